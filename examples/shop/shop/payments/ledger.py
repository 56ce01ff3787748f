from dataclasses import dataclass, field


@dataclass
class Entry:
    reference: str
    amount_cents: int


@dataclass
class Ledger:
    entries: list[Entry] = field(default_factory=list)

    def book(self, reference: str, amount_cents: int) -> None:
        self.entries.append(Entry(reference, amount_cents))

    def balance(self) -> int:
        return sum(entry.amount_cents for entry in self.entries)

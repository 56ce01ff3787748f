import uuid


class Cart:
    def __init__(self):
        self.id = uuid.uuid4().hex
        self.lines: list[tuple[str, int, int]] = []

    def add(self, sku: str, quantity: int, price_cents: int) -> None:
        self.lines.append((sku, quantity, price_cents))

    def total(self) -> int:
        return sum(quantity * price for _, quantity, price in self.lines)

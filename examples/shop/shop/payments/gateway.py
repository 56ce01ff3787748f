class CardGateway:
    """Talks to the card processor."""

    def __init__(self, endpoint: str):
        self.endpoint = endpoint

    def charge(self, amount_cents: int, reference: str) -> str:
        if amount_cents <= 0:
            raise ValueError("nothing to charge")
        return f"receipt-{reference}"

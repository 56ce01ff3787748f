from shop.payments.gateway import CardGateway
from shop.payments.ledger import Ledger


class PaymentService:
    """Charges a card and books the payment."""

    def __init__(self, gateway: CardGateway, ledger: Ledger):
        self.gateway = gateway
        self.ledger = ledger

    def charge(self, amount_cents: int, reference: str) -> str:
        receipt = self.gateway.charge(amount_cents, reference)
        self.ledger.book(reference, amount_cents)
        return receipt

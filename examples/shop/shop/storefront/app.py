from shop.storefront.cart import Cart
from shop.storefront.catalog import Catalog


class Storefront:
    """The web shop's front door: browse the catalog, fill a cart, check out."""

    def __init__(self, payments):
        self.catalog = Catalog()
        self.payments = payments

    def checkout(self, cart: Cart) -> str:
        return self.payments.charge(cart.total(), reference=cart.id)

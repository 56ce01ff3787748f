from dataclasses import dataclass


@dataclass
class Product:
    sku: str
    name: str
    price_cents: int


class Catalog:
    def __init__(self):
        self.products: dict[str, Product] = {}

    def add(self, product: Product) -> None:
        self.products[product.sku] = product

    def find(self, sku: str) -> Product | None:
        return self.products.get(sku)

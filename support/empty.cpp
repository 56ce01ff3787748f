// Placeholder source for a library whose modules are not written yet.

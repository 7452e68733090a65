"""Quantum k-means clustering with swap-test distances (`Centrova`)."""
from .Centrova import Centrova  # noqa: F401

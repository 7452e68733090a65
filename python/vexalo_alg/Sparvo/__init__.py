"""Sparse state encoding of probability distributions (`QSpare_Code`)."""
from .Sparvo import QSpare_Code  # noqa: F401

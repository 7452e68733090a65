"""Amplitude estimation: canonical (`QAE`) and iterative (`IQAE`)."""
from .QAE import QAE, IQAE  # noqa: F401

"""Quantum PCA of small two-feature data sets (`qpca`)."""
from .QPCA import qpca  # noqa: F401

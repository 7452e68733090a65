"""Variational singular value decomposition with two trained register circuits (`SVD`)."""
from .QSVD import SVD  # noqa: F401

"""Quantum support-vector regression (`Quantum_SVR`)."""
from .QSVR import Quantum_SVR  # noqa: F401

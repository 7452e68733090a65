"""Quantum fidelity kernel for support-vector classifiers (`QuantumKernel_corvan`)."""
from .gramor import QuantumKernel_corvan  # noqa: F401

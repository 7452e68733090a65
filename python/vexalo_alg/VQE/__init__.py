"""Variational quantum eigensolver: `vqe_solver` (minimum eigenvalue of a Hermitian
matrix) and `hardware_efficient_circuit` (the hardware-efficient ansatz)."""
from .vqe import vqe_solver, hardware_efficient_circuit  # noqa: F401

"""QUBO: quadratic binary functions, brute force, and their solvers by Grover
adaptive search and by QAOA."""
from .QUBO import QuadraticBinary, QUBO_GAS_fennet, QUBO_QAOA  # noqa: F401

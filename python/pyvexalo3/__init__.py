"""pyvexalo3: quantum circuits, Pauli operators and a CPU state-vector simulator."""
from . import core, hamiltonian, quantum_info  # noqa: F401

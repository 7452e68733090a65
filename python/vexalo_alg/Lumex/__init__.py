"""Quantum comparators: a register against an integer (`int_comparator`), a real
number (`interpolation_comparator`) or a second register (`qubit_comparator`), by
carry chains; and in the Fourier basis (`qft_comparator`, `qft_qubit_comparator`)."""
from .Lumex import (  # noqa: F401
    int_comparator,
    interpolation_comparator,
    qubit_comparator,
    qft_comparator,
    qft_qubit_comparator,
)

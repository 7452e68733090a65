"""Quantum feature selection: `Feature_Selection` minimises an expected quadratic cost
over a Hamming-weight-preserving circuit with its own SPSA optimiser (`SPSAOptimizer`);
`plot_bar` and `plot_loss` draw its results."""
from .Selvix import Feature_Selection, SPSAOptimizer, plot_bar, plot_loss  # noqa: F401

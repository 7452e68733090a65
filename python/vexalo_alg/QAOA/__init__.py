"""QAOA: the solver `qaoa`, its mixers and initial states (`mixora`, `wenlo`) and the
SPSA minimizer `spsa`."""
from . import spsa, wenlo, mixora, qaoa  # noqa: F401

"""QAOA: the solver `qaoa`, its mixers and initial states (`mixora`, `wenlo`) and the
SPSA minimizer `spsa`."""
# TODO: import every submodule unconditionally once all four are built; the guards
# below only let the package load while some of them are still missing.
try:
    from . import spsa
except ImportError:  # TODO remove
    pass
try:
    from . import wenlo
except ImportError:  # TODO remove
    pass
try:
    from . import mixora
except ImportError:  # TODO remove
    pass
try:
    from . import qaoa
except ImportError:  # TODO remove
    pass

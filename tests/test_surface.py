"""The function objects and classes that every module's surface is built from,
seen through the toolkit and SPSA modules."""
import gc
import inspect
import sys
import weakref

import numpy as np
import pytest

from vexalo_alg import plugin
from vexalo_alg.plugin import QFT, hadamard_circuit, parse_quantum_result_dict
from vexalo_alg.QAOA.spsa import spsa_minimize


def test_function_attributes():
    f = parse_quantum_result_dict
    assert f.__name__ == f.__qualname__ == "parse_quantum_result_dict"
    assert repr(f).startswith("<function parse_quantum_result_dict at 0x")
    assert inspect.isroutine(f) and callable(f)
    f.extra = 1  # functions carry a __dict__
    assert f.__dict__["extra"] == 1
    del f.extra
    assert weakref.ref(f)() is f
    with pytest.raises(AttributeError):
        f.__defaults__ = (0,)


def test_methods_bind_through_the_descriptor_protocol():
    class Holder:
        build = QFT
        parse = parse_quantum_result_dict

    h = Holder()
    assert Holder.build is QFT  # looked up on the class: the function itself
    bound = h.build
    assert bound.__self__ is h and bound.__func__ is QFT
    # the instance arrives as the first argument, both through a bound method
    # object and through a direct method call
    with pytest.raises(TypeError, match="Argument 'qubit_list' has incorrect type \\(expected list, got Holder\\)"):
        bound()
    with pytest.raises(TypeError, match="expected dict, got Holder"):
        h.parse([0])
    assert str(inspect.signature(bound)) == "() -> 'QCircuit'"


def test_class_method_qualname_and_override():
    init = hadamard_circuit.__dict__["__init__"]
    assert init.__qualname__ == "hadamard_circuit.__init__"
    assert init.__name__ == "__init__"

    class Counted(hadamard_circuit):
        calls = 0

        def __init__(self, qubit_list):
            Counted.calls += 1
            super().__init__(qubit_list)

    Counted([0, 1])
    assert Counted.calls == 1


def test_kwargs_are_collected_and_signature():
    sig = inspect.signature(spsa_minimize)
    kinds = [p.kind for p in sig.parameters.values()]
    assert kinds[-1] is inspect.Parameter.VAR_KEYWORD
    assert spsa_minimize.__kwdefaults__ is None
    # options given by keyword reach the minimizer; args may also be given by keyword
    seen = []
    spsa_minimize(lambda x, k: seen.append(k) or 0.0, x0=[0.0], args=("k",), maxiter=1, anything=object())
    assert seen == ["k", "k"]


def test_none_only_where_default_is_none():
    with pytest.raises(TypeError, match="expected int, got NoneType"):
        parse_quantum_result_dict({"0": 1.0}, [0], None)
    # bounds=None is the declared default: accepted
    np.random.seed(0)
    spsa_minimize(lambda x: 0.0, [0.0], bounds=None, tol=None, callback=None, maxiter=1)


def test_repeated_calls_do_not_leak_references():
    arg = [0, 1]
    res = {"0": 0.5, "1": 0.5}
    for _ in range(100):
        plugin.QFT(arg)
        parse_quantum_result_dict(res, [0], 1)
    gc.collect()
    before = (sys.getrefcount(arg), sys.getrefcount(res), sys.getrefcount(res["0"]))
    for _ in range(1000):
        plugin.QFT(arg)
        parse_quantum_result_dict(res, [0], 1)
        try:
            plugin.QFT(arg, bogus=1)
        except TypeError:
            pass
    gc.collect()
    assert (sys.getrefcount(arg), sys.getrefcount(res), sys.getrefcount(res["0"])) == before


def _kernel_pair():
    from vexalo_alg.QSVM import QuantumKernel_corvan
    return QuantumKernel_corvan(n_qbits=2).evaluate(np.array([[0.1, 0.2]]), np.array([[0.3, 0.4]]))


def _swap_test_circuit():
    return sys.modules["vexalo_alg.QKmeans.Centrova"]._CentrovaCircuit(0.1, 0.2, 0.3, 0.4)


@pytest.mark.parametrize("module, name, call", [
    ("vexalo_alg.QSVM.gramor", "measure", _kernel_pair),
    ("vexalo_alg.QSVM.gramor", "_run_circuit", _kernel_pair),
    ("vexalo_alg.QKmeans.Centrova", "U3", _swap_test_circuit),
])
def test_native_roads_see_a_deleted_module_name(monkeypatch, module, name, call):
    # a native shortcut stands for module code only while the names it replaces
    # are still there: once one is deleted, the call meets the interpreter's NameError
    import vexalo_alg.QKmeans  # noqa: F401
    import vexalo_alg.QSVM  # noqa: F401
    call()
    monkeypatch.delattr(sys.modules[module], name)
    with pytest.raises(NameError, match=f"^name '{name}' is not defined$"):
        call()

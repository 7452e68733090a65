import collections
import inspect
import math

import numpy as np
import pytest

from pyvexalo3 import core
from pyvexalo3.core import CPUQVM, QCircuit, QGate, QProg, X
from pyvexalo3.quantum_info import StateVector
from vexalo_alg import plugin
from vexalo_alg.plugin import (
    QFT,
    apply_QGate,
    bind_nonnegative_data,
    hadamard_circuit,
    measure_all,
    parse_quantum_result_dict,
    parse_quantum_result_list,
    qft,
)

PUBLIC_NAMES = {
    "math", "Dict", "List", "Optional", "Tuple",
    "QCircuit", "QProg", "QGate", "H", "X", "CR", "SWAP", "measure",
    "hadamard_circuit", "apply_QGate", "measure_all", "qft", "QFT", "bind_nonnegative_data",
    "parse_quantum_result_dict", "parse_quantum_result_list",
}  # fmt: skip


# ---------------------------------------------------------------------------
# numpy reference


def bit(b, q):
    return (b >> q) & 1


def register_value(b, qubits):
    return sum(bit(b, q) << j for j, q in enumerate(qubits))


def with_register(b, qubits, value):
    for j, q in enumerate(qubits):
        b = (b & ~(1 << q)) | (((value >> j) & 1) << q)
    return b


def run_on_basis(circuit, nq, b):
    prep = QCircuit()
    for q in range(nq):
        if bit(b, q):
            prep << X(q)
    prep << circuit
    return StateVector(nq).evolve(prep).ndarray()


def fourier_reference(nq, qubits, b, reverse):
    n = len(qubits)
    N = 2**n
    x = register_value(b, qubits)
    out = np.zeros(2**nq, dtype=complex)
    read = list(reversed(qubits)) if reverse else qubits
    for y in range(N):
        out[with_register(b, read, y)] += np.exp(2j * np.pi * x * y / N) / math.sqrt(N)
    return out


def hadamard_reference(nq, qubits, b):
    state = np.zeros(2**nq, dtype=complex)
    state[b] = 1
    h = np.array([[1, 1], [1, -1]]) / math.sqrt(2)
    for q in qubits:
        psi = state.reshape([2] * nq)  # axis k is qubit nq-1-k
        psi = np.moveaxis(np.tensordot(h, psi, axes=([1], [nq - 1 - q])), 0, nq - 1 - q)
        state = psi.reshape(-1)
    return state


def flip_reference(nq, qubits, b):
    state = np.zeros(2**nq, dtype=complex)
    for q in qubits:
        b ^= 1 << q
    state[b] = 1
    return state


# ---------------------------------------------------------------------------
# module


def test_star_import_hands_on_exactly_the_public_names():
    ns = {}
    exec("from vexalo_alg.plugin import *", ns)
    ns.pop("__builtins__")
    assert set(ns) == PUBLIC_NAMES
    assert not hasattr(plugin, "__all__")
    assert ns["math"] is math
    for name in ["QCircuit", "QProg", "QGate", "H", "X", "CR", "SWAP", "measure"]:
        assert ns[name] is getattr(core, name)
    from typing import Dict, List, Optional, Tuple

    assert (ns["Dict"], ns["List"], ns["Optional"], ns["Tuple"]) == (Dict, List, Optional, Tuple)


@pytest.mark.parametrize(
    "func, text",
    [
        (apply_QGate, "(qubit_list: 'list[int]', func_obj) -> 'QCircuit'"),
        (measure_all, "(qubit_list: 'list[int]', cbit_list: 'list[int]') -> 'QProg'"),
        (bind_nonnegative_data, "(value: 'int', qubit_list: 'list[int]') -> 'QCircuit'"),
        (qft, "(qubit_list: 'list[int]') -> 'QCircuit'"),
        (QFT, "(qubit_list: 'list[int]') -> 'QCircuit'"),
        (hadamard_circuit.__init__, "(self, qubit_list: 'list[int]') -> 'None'"),
    ],
)
def test_signatures_and_docstrings(func, text):
    assert str(inspect.signature(func)) == text
    assert func.__module__ == "vexalo_alg.plugin"
    assert func.__doc__ and any("\u4e00" <= ch <= "\u9fff" for ch in func.__doc__)


@pytest.mark.parametrize("func", [parse_quantum_result_dict, parse_quantum_result_list])
def test_validator_defaults(func):
    assert func.__defaults__ == (-1,)
    assert func.__kwdefaults__ is None
    params = inspect.signature(func).parameters
    assert list(params) == ["result", "qubit_list", "select_max"]
    assert params["select_max"].default == -1


def test_hadamard_circuit_class():
    assert hadamard_circuit.__bases__ == (QCircuit,)
    assert hadamard_circuit.__module__ == "vexalo_alg.plugin"
    assert hadamard_circuit.__qualname__ == "hadamard_circuit"
    assert hadamard_circuit.__doc__
    h = hadamard_circuit([0, 1])
    assert isinstance(h, QCircuit) and h.__dict__ == {}
    h << X(0)  # still an ordinary circuit
    np.testing.assert_allclose(run_on_basis(h, 2, 0), [0.5, 0.5, 0.5, 0.5], atol=1e-12)
    assert isinstance(h.dagger(), QCircuit)

    class Sub(hadamard_circuit):
        def __init__(self, qs):
            super().__init__(qs)
            self.tag = "sub"

    s = Sub([1])
    assert s.tag == "sub" and s.__dict__ == {"tag": "sub"}
    np.testing.assert_allclose(run_on_basis(s, 2, 0), hadamard_reference(2, [1], 0), atol=1e-12)


# ---------------------------------------------------------------------------
# builders on basis states against numpy


CASES = [
    (1, [0]),
    (2, [0, 1]),
    (3, [0, 1, 2]),
    (3, [2, 0]),
    (4, [3, 1, 0, 2]),
    (4, [1, 2, 3]),
]


@pytest.mark.parametrize("nq, qubits", CASES)
def test_builders_on_every_basis_state(nq, qubits):
    for b in range(2**nq):
        np.testing.assert_allclose(
            run_on_basis(QFT(qubits), nq, b), fourier_reference(nq, qubits, b, reverse=False), atol=1e-10
        )
        np.testing.assert_allclose(
            run_on_basis(qft(qubits), nq, b), fourier_reference(nq, qubits, b, reverse=True), atol=1e-10
        )
        np.testing.assert_allclose(
            run_on_basis(hadamard_circuit(qubits), nq, b), hadamard_reference(nq, qubits, b), atol=1e-12
        )
        np.testing.assert_allclose(
            run_on_basis(apply_QGate(qubits, X), nq, b), flip_reference(nq, qubits, b), atol=1e-12
        )


@pytest.mark.parametrize("nq, qubits", CASES)
def test_qft_dagger_inverts_phase_pattern(nq, qubits):
    n = len(qubits)
    for v in range(2**n):
        state = np.zeros(2**nq, dtype=complex)
        for y in range(2**n):
            state[with_register(0, qubits, y)] = np.exp(2j * np.pi * v * y / 2**n) / math.sqrt(2**n)
        # the inverse transform applied to that pattern gives back |v>
        m = np.array([run_on_basis(QFT(qubits).dagger(), nq, b) for b in range(2**nq)]).T
        out = m @ state
        np.testing.assert_allclose(abs(out[with_register(0, qubits, v)]), 1.0, atol=1e-10)


def test_fourier_gate_counts_and_angles():
    text = str(QFT([5, 2, 7]))
    assert text.count("H ") == 3 and text.count("CR") == 3 and text.count("SWAP") == 1
    # a 40-qubit ladder: the gate from q0 to q39 has the angle pi / 2**39 in both builders
    q = list(range(40))
    for build in (qft, QFT):
        lines = str(build(q)).splitlines()
        assert f"CR({math.pi / 2**39!r}) q[0],q[39]" in lines
        assert sum(line.startswith("CR") for line in lines) == 40 * 39 // 2
    assert str(QFT(list(range(4)))).splitlines()[-2:] == ["SWAP q[0],q[3]", "SWAP q[1],q[2]"]


@pytest.mark.parametrize(
    "value, qubits, flipped",
    [
        (0, [], []),
        (0, [4], []),
        (5, [0, 1, 2], [0, 2]),
        (6, [3, 1, 0], [1, 0]),
        (1, [2, 9, 9], [2]),  # elements beyond the highest set bit get no gate
        (2**48 - 1, list(range(48)), list(range(48))),
        (2**70, list(range(71)), [70]),  # a description may name qubits no run could hold
        (2**200 + 3, [0, 1] + list(range(1000, 1199)), [0, 1, 1198]),
    ],
)
def test_bind_nonnegative_data(value, qubits, flipped):
    c = bind_nonnegative_data(value, qubits)
    assert isinstance(c, QCircuit)
    if value < 2**20:
        nq = max(qubits + [0]) + 1
        np.testing.assert_allclose(run_on_basis(c, nq, 0), flip_reference(nq, flipped, 0), atol=0)
    else:
        assert str(c).splitlines() == [f"X q[{q}]" for q in flipped]


def run_measured(prog_builder, nq, set_qubits):
    prog = QProg(nq)
    for q in set_qubits:
        prog << X(q)
    prog << prog_builder
    m = CPUQVM()
    m.run(prog, shots=5)
    return m.result().get_prob_dict()


def test_measure_all_pairs_in_order():
    prog = measure_all([0, 2, 1], [2, 0, 1])
    assert isinstance(prog, QProg)
    # qubit 0 -> cbit 2, qubit 2 -> cbit 0, qubit 1 -> cbit 1; only qubit 2 is set
    assert run_measured(prog, 3, [2]) == {"001": 1.0}
    assert run_measured(prog, 3, [0]) == {"100": 1.0}
    assert isinstance(measure_all([], []), QProg)


def test_empty_lists_and_true_elements():
    assert str(hadamard_circuit([])) == str(QCircuit())
    assert str(apply_QGate([], None)) == str(QCircuit())  # func_obj is never called
    seen = []

    def factory(q):
        seen.append(q)
        return X(q)

    apply_QGate([True, 0], factory)
    assert seen[0] is True
    calls = []
    with pytest.raises(Exception):
        apply_QGate([0, -1], lambda q: calls.append(q) or X(q))
    assert calls == [0, -1]  # negative indices reach the factory unchanged


# ---------------------------------------------------------------------------
# refusals: the first failing check decides


def typed(name, expected, got):
    return f"Argument '{name}' has incorrect type (expected {expected}, got {got})"


@pytest.mark.parametrize(
    "call, exc, text",
    [
        # hadamard_circuit
        (lambda: hadamard_circuit((0,)), TypeError, typed("qubit_list", "list", "tuple")),
        (lambda: hadamard_circuit(None), TypeError, typed("qubit_list", "list", "NoneType")),
        (lambda: hadamard_circuit(range(2)), TypeError, typed("qubit_list", "list", "range")),
        (lambda: hadamard_circuit([0, 1.0]), TypeError, "量子比特索引必须是整数，而非 <class 'float'>"),
        (lambda: hadamard_circuit([0, -3, 0.5]), ValueError, "size_t类型不允许负数，输入索引为 -3"),
        # apply_QGate
        (lambda: apply_QGate((0,), X), TypeError, typed("qubit_list", "list", "tuple")),
        (lambda: apply_QGate([0, "1"], X), TypeError, "量子比特索引必须为整数，而非 <class 'str'>"),
        (lambda: apply_QGate([0], lambda q: 1), TypeError, "func_obj必须返回QGate类型，而非 <class 'int'>"),
        (lambda: apply_QGate([0], lambda q: QCircuit()), TypeError,
         "func_obj必须返回QGate类型，而非 <class 'pyvexalo3.core.QCircuit'>"),
        # measure_all
        (lambda: measure_all([0], (0,)), TypeError, typed("cbit_list", "list", "tuple")),
        (lambda: measure_all([0.5], []), TypeError, "量子比特列表第0个元素必须为整数，而非 <class 'float'>"),
        (lambda: measure_all([0, 1], [0, None]), TypeError, "经典比特列表第1个元素必须为整数，而非 <class 'NoneType'>"),
        (lambda: measure_all([0, 1], [0]), ValueError, "量子比特列表长度（2）与经典比特列表长度（1）不相等"),
        (lambda: measure_all([0, -1], [0, -2]), ValueError, "量子比特索引不能为负数，传入-1"),
        (lambda: measure_all([0, 1], [0, -2]), ValueError, "经典比特索引不能为负数，传入-2"),
        # bind_nonnegative_data
        (lambda: bind_nonnegative_data(True, [0]), TypeError, typed("value", "int", "bool")),
        (lambda: bind_nonnegative_data(np.int64(1), [0]), TypeError, typed("value", "int", "numpy.int64")),
        (lambda: bind_nonnegative_data(1, (0,)), TypeError, typed("qubit_list", "list", "tuple")),
        (lambda: bind_nonnegative_data(-1, [-1]), ValueError, "仅支持非负整数，传入value=-1"),
        (lambda: bind_nonnegative_data(1, [0, 0.5]), TypeError, "量子比特列表第1个元素必须为整数，而非<class 'float'>"),
        (lambda: bind_nonnegative_data(0, [1, -4]), ValueError, "量子比特索引不能为负数，第1个元素为-4"),
        (lambda: bind_nonnegative_data(1, []), ValueError, "量子比特数量不足（需要至少1个，实际传入0个）"),
        (lambda: bind_nonnegative_data(4, [0, 1]), ValueError, "量子比特数量不足（需要至少3个，实际传入2个）"),
        (lambda: bind_nonnegative_data(2**49 - 1, list(range(49))), ValueError,
         "量子比特数量不足（需要至少50个，实际传入49个）"),
        # qft / QFT
        (lambda: QFT(()), TypeError, typed("qubit_list", "list", "tuple")),
        (lambda: qft(None), TypeError, typed("qubit_list", "list", "NoneType")),
        (lambda: QFT([]), ValueError, "量子比特列表不能为空"),
        (lambda: qft([]), ValueError, "量子比特列表不能为空"),
        (lambda: QFT([0, 1.5]), TypeError, "量子比特列表第1个元素必须为整数，而非<class 'float'>"),
        (lambda: qft([3, -2]), ValueError, "量子比特索引不能为负数，第1个元素为-2"),
        (lambda: QFT([-1, 0.5]), ValueError, "量子比特索引不能为负数，第0个元素为-1"),
    ],
)
def test_builder_refusals(call, exc, text):
    with pytest.raises(exc) as e:
        call()
    if text is not None:
        assert str(e.value) == text


def test_list_subclass_is_refused():
    class L(list):
        pass

    with pytest.raises(TypeError, match="expected list, got L"):
        QFT(L([0]))


# ---------------------------------------------------------------------------
# binding


@pytest.mark.parametrize(
    "call, text",
    [
        (lambda: QFT(), "QFT() takes exactly 1 positional argument (0 given)"),
        (lambda: QFT([0], [1]), "QFT() takes exactly 1 positional argument (2 given)"),
        (lambda: QFT([0], qubits=[0]), "QFT() got an unexpected keyword argument 'qubits'"),
        (lambda: QFT(qubits=[0]), "QFT() takes exactly 1 positional argument (0 given)"),
        (lambda: measure_all([0]), "measure_all() takes exactly 2 positional arguments (1 given)"),
        (lambda: measure_all([0], qubit_list=[0]), "measure_all() takes exactly 2 positional arguments (1 given)"),
        (lambda: measure_all([0], [0], qubit_list=[0]), "measure_all() got multiple values for keyword argument 'qubit_list'"),
        (lambda: parse_quantum_result_dict({}), "parse_quantum_result_dict() takes at least 2 positional arguments (1 given)"),
        (lambda: parse_quantum_result_list([], [], -1, 0), "parse_quantum_result_list() takes at most 3 positional arguments (4 given)"),
        (lambda: hadamard_circuit(), "__init__() takes exactly 2 positional arguments (1 given)"),
    ],
)
def test_binding_errors(call, text):
    with pytest.raises(TypeError) as e:
        call()
    assert str(e.value) == text


def test_keywords_bind():
    c = bind_nonnegative_data(qubit_list=[0, 1], value=2)
    np.testing.assert_allclose(run_on_basis(c, 2, 0), flip_reference(2, [1], 0))
    assert parse_quantum_result_list(select_max=1, qubit_list=[0], result=[0.25, 0.75]) == [0.75]
    h = hadamard_circuit(qubit_list=[0])
    assert isinstance(h, hadamard_circuit)


# ---------------------------------------------------------------------------
# validators


def test_dict_copy_and_selection():
    result = {"10": 0.25, "01": 0.25, "11": 0.5}
    copy = parse_quantum_result_dict(result, [0, 1])
    assert copy == result and copy is not result and list(copy) == list(result)
    copy["10"] = 9
    assert result["10"] == 0.25
    top = parse_quantum_result_dict(result, [0, 1], 2)
    assert list(top.items()) == [("11", 0.5), ("01", 0.25)]
    assert parse_quantum_result_dict(result, [0, 1], 0) == {}
    every = parse_quantum_result_dict(result, [0, 1], 4)  # more than the map holds
    assert list(every) == ["11", "01", "10"]
    # values are the caller's objects; only their sum is tested
    odd = {"00": 0.6, "01": 0.6, "10": -0.2}
    assert parse_quantum_result_dict(odd, [0, 1], 3) == {"00": 0.6, "01": 0.6, "10": -0.2}
    assert parse_quantum_result_dict({"": 1.0}, [], 1) == {"": 1.0}
    assert parse_quantum_result_dict({"": 1}, [], 0) == {}
    assert parse_quantum_result_dict({"0": 0.9999995}, [0], 1) == {"0": 0.9999995}  # inside the tolerance
    ten = {format(i, "04b"): 0.1 for i in range(10)}
    assert parse_quantum_result_dict(ten, [0, 1, 2, 3]) == ten


def test_dict_selection_with_numpy_and_int_values():
    result = {"00": np.float64(0.125), "01": 1, "10": np.float64(-0.125), "11": 0}
    top = parse_quantum_result_dict(result, [0, 1], 3)
    assert list(top) == ["01", "00", "11"]
    assert top["00"] is result["00"]


def test_list_copy_and_selection():
    result = [0.25, 0.25, 0.5, 0.0]
    copy = parse_quantum_result_list(result, [0, 1])
    assert copy == result and copy is not result
    assert parse_quantum_result_list(result, [0, 1], 2) == [0.5, 0.25]
    assert parse_quantum_result_list(result, [0, 1], 4) == [0.5, 0.25, 0.25, 0.0]
    assert parse_quantum_result_list(result, [0, 1], 0) == []
    tf = parse_quantum_result_list([True, False], [0])
    assert tf == [True, False] and tf[0] is True
    assert parse_quantum_result_list([1.0], [], 1) == [1.0]
    assert parse_quantum_result_list([np.float64(0.5), 0.5], [7]) == [0.5, 0.5]


@pytest.mark.parametrize(
    "args, exc, text",
    [
        (({"01": 0.5}.items(), [0]), TypeError, typed("result", "dict", "dict_items")),
        ((collections.OrderedDict(a=1), [0]), TypeError, typed("result", "dict", "collections.OrderedDict")),
        (({"0": 1.0}, (0,)), TypeError, typed("qubit_list", "list", "tuple")),
        (({"0": 1.0}, [0], True), TypeError, typed("select_max", "int", "bool")),
        (({"0": 1.0}, [0], np.int64(1)), TypeError, typed("select_max", "int", "numpy.int64")),
        (({"0": 1.0}, [0], None), TypeError, typed("select_max", "int", "NoneType")),
        (({"01": 0.5, "1a": 0.5}, [0, 1]), TypeError, "result的键必须是二进制字符串（如'0110'），而非1a"),
        (({"01": 0.5, 5: 0.5}, [0, 1]), TypeError, "result的键必须是二进制字符串（如'0110'），而非5"),
        (({"01": 0.5, "1a2": 0.5}, [0, 1, 2]), TypeError, "result的键必须是二进制字符串（如'0110'），而非1a2"),
        (({"01": 1.0}, [0, 1, 2]), ValueError, "二进制字符串'01'长度为2，与量子比特数量3不匹配"),
        (({}, [0]), ValueError, "测量概率总和为0，不符合归一化条件（应为1.0）"),
        (({"0": 0.25, "1": 0.25}, [0]), ValueError, "测量概率总和为0.5，不符合归一化条件（应为1.0）"),
        (({"0": 1.000002}, [0]), ValueError, "测量概率总和为1.000002，不符合归一化条件（应为1.0）"),
        (({"000": 1.0}, [0, 1, 2], 9), ValueError, "select_max必须在[-1, 8]范围内，实际传入9"),
        (({"000": 1.0}, [0, 1, 2], -2), ValueError, "select_max必须在[-1, 8]范围内，实际传入-2"),
        (({"0": 1.0}, [0], 2**70), ValueError, f"select_max必须在[-1, 2]范围内，实际传入{2**70}"),
        (({"0": "x"}, [0]), TypeError, None),  # the interpreter's own summation error
    ],
)
def test_dict_refusals(args, exc, text):
    with pytest.raises(exc) as e:
        parse_quantum_result_dict(*args)
    if text is not None:
        assert str(e.value) == text


@pytest.mark.parametrize(
    "args, exc, text",
    [
        (((0.5, 0.5), [0]), TypeError, typed("result", "list", "tuple")),
        (([1.0], None), TypeError, typed("qubit_list", "list", "NoneType")),
        (([0.5, -0.1], [0]), TypeError, "result的元素必须是[0,1]范围内的数字，索引1对应值为-0.1"),
        (([1.5, 0.1], [0]), TypeError, "result的元素必须是[0,1]范围内的数字，索引0对应值为1.5"),
        (([0.5, "0.5"], [0]), TypeError, "result的元素必须是[0,1]范围内的数字，索引1对应值为0.5"),
        (([0.5, np.int64(0)], [0]), TypeError, "result的元素必须是[0,1]范围内的数字，索引1对应值为0"),
        (([0.5, 0.5, 2], [0]), TypeError, "result的元素必须是[0,1]范围内的数字，索引2对应值为2"),  # before length
        (([0.5, 0.5, 0.0], [0]), ValueError, "结果列表长度为3，与量子比特数量1不匹配（应为2）"),
        (([0.5, float("nan")], [0]), ValueError, "测量概率总和为nan，不符合归一化条件（应为1.0）"),
        (([0.5, 0.25], [0]), ValueError, "测量概率总和为0.75，不符合归一化条件（应为1.0）"),
        (([0.5, 0.5], [0], 3), ValueError, "select_max必须在[-1, 2]范围内，实际传入3"),
        (([1.0], [], -5), ValueError, "select_max必须在[-1, 1]范围内，实际传入-5"),
    ],
)
def test_list_refusals(args, exc, text):
    with pytest.raises(exc) as e:
        parse_quantum_result_list(*args)
    assert str(e.value) == text


def test_validators_leave_arguments_alone():
    result = {"1": 0.75, "0": 0.25}
    qubits = [0]
    parse_quantum_result_dict(result, qubits, 1)
    assert list(result.items()) == [("1", 0.75), ("0", 0.25)] and qubits == [0]
    probs = [0.25, 0.75]
    parse_quantum_result_list(probs, qubits, 1)
    assert probs == [0.25, 0.75]

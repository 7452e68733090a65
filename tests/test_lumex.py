"""Quantum comparators (vexalo_alg.Lumex).

The circuits are checked by reading their gate list (the framework's text form) and
running it on a small numpy state simulator over every basis input at once; the
expected answers come from Python's own comparisons. A few readings on superposed
registers go through the framework's simulator and are compared with counts.
"""
import importlib
import inspect
import math
import operator
import re

import numpy as np
import pytest

import qref
import vexalo_alg.Lumex as pkg
from pyvexalo3.core import CNOT, CPUQVM, H, QCircuit, QProg, RY, TOFFOLI, U1, X

L = importlib.import_module("vexalo_alg.Lumex.Lumex")

OPS = {"g": operator.gt, "geq": operator.ge, "s": operator.lt, "seq": operator.le,
       "eq": operator.eq, "neq": operator.ne}
CODES = list(OPS)
TYPE_MSG = "Argument '{}' has incorrect type (expected {}, got {})"


# ---------------------------------------------------------------------------
# Independent reference: the gate list run on numpy states

LINE = re.compile(r"^(\w+)(?:\(([^)]*)\))? ([^.]+)(\.dagger)?(?:\.control\(([^)]*)\))?$")


def gates_of(circuit):
    """(name, qubits, angles, dagger, controls) per line of the circuit's text."""
    out = []
    for line in str(circuit).splitlines():
        m = LINE.match(line)
        assert m, line
        name, params, qs, dag, ctl = m.groups()
        out.append((name, [int(v) for v in re.findall(r"\d+", qs)],
                    [float(v) for v in params.split(",")] if params else [],
                    bool(dag), [int(v) for v in re.findall(r"\d+", ctl)] if ctl else []))
    return out


def one_qubit_ops(gate):
    """The gate as (2x2 matrix, target, controls) steps."""
    name, qs, ps, dag, ctl = gate
    if name == "SWAP":
        a, b = qs
        return [(qref.PX, b, ctl + [a]), (qref.PX, a, ctl + [b]), (qref.PX, b, ctl + [a])]
    if name == "CNOT":
        mat, t, ctl = qref.PX, qs[1], ctl + [qs[0]]
    elif name == "TOFFOLI":
        mat, t, ctl = qref.PX, qs[2], ctl + qs[:2]
    elif name == "CR":
        mat, t, ctl = qref.u1(ps[0]), qs[1], ctl + [qs[0]]
    else:
        mat, t = qref.ONE_QUBIT[name](*ps), qs[0]
    return [(mat.conj().T if dag else mat, t, ctl)]


def run_columns(circuit, nq, inputs):
    """Final states (columns) of the circuit for each basis input index."""
    idx = np.arange(2 ** nq)
    s = np.zeros((2 ** nq, len(inputs)), complex)
    s[inputs, np.arange(len(inputs))] = 1
    for gate in gates_of(circuit):
        for mat, t, ctl in one_qubit_ops(gate):
            sel = ((idx >> t) & 1) == 0
            for c in ctl:
                sel &= ((idx >> c) & 1) == 1
            i0 = idx[sel]
            i1 = i0 | (1 << t)
            a0, a1 = s[i0].copy(), s[i1].copy()
            s[i0] = mat[0, 0] * a0 + mat[0, 1] * a1
            s[i1] = mat[1, 0] * a0 + mat[1, 1] * a1
    return s


def basis_outputs(circuit, nq, inputs):
    """The basis state each input ends in; fails when an output is not a basis state.
    Circuits of X, CNOT and TOFFOLI gates run as bit flips on the input indices."""
    gates = gates_of(circuit)
    if all(g[0] in ("X", "CNOT", "TOFFOLI") for g in gates):
        s = np.array(inputs, dtype=np.int64)
        for gate in gates:
            for _, t, ctl in one_qubit_ops(gate):
                mask = sum(1 << c for c in ctl)
                s = np.where(s & mask == mask, s ^ (1 << t), s)
        return s
    p = np.abs(run_columns(circuit, nq, inputs)) ** 2
    out = p.argmax(axis=0)
    assert np.allclose(p[out, np.arange(len(inputs))], 1, atol=1e-9)
    return out


def value_of(idx, qubits):
    return sum(((idx >> q) & 1) << j for j, q in enumerate(qubits))


def with_bits(qubits, val):
    return sum(((val >> j) & 1) << q for j, q in enumerate(qubits))


def prob_one(states, qubit):
    idx = np.arange(states.shape[0])
    return (np.abs(states[((idx >> qubit) & 1) == 1]) ** 2).sum(axis=0)


def engine_prob(circuit, prep_qubits, nq, qubit, extra=None):
    """Probability that `qubit` reads 1 after H on prep_qubits and the circuit, on
    the framework's simulator."""
    prog = QProg(nq)
    for q in prep_qubits:
        prog << H(q)
    if extra is not None:
        prog << extra
    prog << circuit
    m = CPUQVM()
    m.run(prog, 1)
    return m.result().get_prob_dict([qubit]).get("1", 0.0)


def same_gates(circuit, *ops):
    ref = QCircuit()
    for op in ops:
        ref << op
    assert str(circuit) == str(ref)


def expect_error(call, exc, message=None):
    """call() raises exc, with exactly `message` when one is given."""
    with pytest.raises(exc) as e:
        call()
    if message is not None:
        assert str(e.value) == message


# ---------------------------------------------------------------------------
# The module and the package


def test_module_body_order_and_star_import_names():
    names = [k for k in vars(L) if not k.startswith("__")]
    head = ["QCircuit", "TOFFOLI", "CNOT", "RY", "U1", "X", "np"]
    assert names[:len(head)] == head
    funcs = ["int_comparator", "interpolation_comparator", "qubit_comparator", "_qor", "_zero_control",
             "qft_comparator", "qft_qubit_comparator"]
    assert names[-len(funcs):] == funcs
    ns = {}
    exec("from vexalo_alg.Lumex.Lumex import *", ns)
    assert {k for k in ns if k != "__builtins__"} == {
        "QCircuit", "TOFFOLI", "CNOT", "RY", "U1", "X", "np", "math", "Dict", "List", "Optional", "Tuple",
        "QProg", "QGate", "H", "CR", "SWAP", "measure", "hadamard_circuit", "apply_QGate", "measure_all", "qft",
        "QFT", "bind_nonnegative_data", "parse_quantum_result_dict", "parse_quantum_result_list",
        "int_comparator", "interpolation_comparator", "qubit_comparator", "qft_comparator", "qft_qubit_comparator"}
    import vexalo_alg.plugin as plugin
    assert L.QFT is plugin.QFT and L.X is X and L.np is np


def test_package_offers_the_five_comparators():
    for name in ["int_comparator", "interpolation_comparator", "qubit_comparator", "qft_comparator",
                 "qft_qubit_comparator"]:
        assert getattr(pkg, name) is getattr(L, name)
    assert not hasattr(pkg, "_qor")


@pytest.mark.parametrize("name, params", [
    ("int_comparator", "(value, q_state, q_anc_cmp, function='geq', reuse=False)"),
    ("interpolation_comparator", "(value, q_state, q_anc_cmp, function='g', reuse=False)"),
    ("qubit_comparator", "(q_state_1, q_state_2, q_anc_cmp, function='geq')"),
    ("_qor", "(qbit1, qbit2, q_res)"),
    ("_zero_control", "(q_ctr, circuit_input)"),
    ("qft_comparator", "(value, q_state, q_cmp, function='geq')"),
    ("qft_qubit_comparator", "(q_state_1, q_state_2, q_cmp, function='geq')"),
])
def test_signatures(name, params):
    fn = getattr(L, name)
    assert str(inspect.signature(fn)).split(" ->")[0] == params
    assert fn.__name__ == name and fn.__module__ == "vexalo_alg.Lumex.Lumex"


@pytest.mark.parametrize("call, message", [
    (lambda: L.int_comparator(), "int_comparator() takes at least 3 positional arguments (0 given)"),
    (lambda: L.int_comparator(1, [0], [1], "g", False, 1),
     "int_comparator() takes at most 5 positional arguments (6 given)"),
    (lambda: L._qor(1, 2), "_qor() takes exactly 3 positional arguments (2 given)"),
    (lambda: L._zero_control(1, X(2), 3), "_zero_control() takes exactly 2 positional arguments (3 given)"),
    (lambda: L.qubit_comparator([0], [1], [2], reuse=True),
     "qubit_comparator() got an unexpected keyword argument 'reuse'"),
    (lambda: L.qft_comparator(1, [0], [1], value=2),
     "qft_comparator() got multiple values for keyword argument 'value'"),
])
def test_binding_errors(call, message):
    with pytest.raises(TypeError) as e:
        call()
    assert str(e.value) == message


def test_keywords_bind_every_parameter():
    a = L.int_comparator(q_anc_cmp=[2, 3], value=2, q_state=[0, 1], reuse=True, function="g")
    assert str(a) == str(L.int_comparator(2, [0, 1], [2, 3], "g", True))
    b = L.qft_qubit_comparator(q_cmp=[4], q_state_2=[2, 3], q_state_1=[0, 1], function="s")
    assert str(b) == str(L.qft_qubit_comparator([0, 1], [2, 3], [4], "s"))


# ---------------------------------------------------------------------------
# Building blocks


def test_qor_gates_truth_table_and_self_inverse():
    c = L._qor(4, 7, 2)
    same_gates(c, X(4), X(7), X(2), TOFFOLI(4, 7, 2), X(4), X(7))
    c = L._qor(0, 1, 2)
    ins = np.arange(8)
    out = basis_outputs(c, 3, ins)
    assert list(out) == [i ^ (4 if (i & 1) or (i & 2) else 0) for i in ins]
    twice = QCircuit() << c << c
    assert list(basis_outputs(twice, 3, ins)) == list(ins)


def test_zero_control_wraps_a_bare_control():
    a, b = L._zero_control(3, X(5)), L._zero_control([3], X(5))
    same_gates(a, X(3), X(5).control([3]), X(3))
    assert str(a) == str(b)
    out = basis_outputs(L._zero_control([0, 1], X(4)), 5, np.arange(32))
    assert list(out) == [i ^ (16 if i & 3 == 0 else 0) for i in range(32)]


def test_zero_control_takes_a_circuit():
    c = L._zero_control([0], L._qor(1, 2, 3))
    out = basis_outputs(c, 4, np.arange(16))
    assert list(out) == [i ^ (8 if (i & 1) == 0 and (i & 6) else 0) for i in range(16)]


class ListSub(list):
    pass


@pytest.mark.parametrize("call, exc, message", [
    (lambda: L._zero_control((0, 1), X(4)), TypeError, "量子比特索引必须为整数，而非 <class 'tuple'>"),
    (lambda: L._zero_control(ListSub([0]), X(4)), TypeError, TYPE_MSG.format("qubit_list", "list", "ListSub")),
    (lambda: L._zero_control(0, object()), AttributeError, None),
    (lambda: L._qor(1.0, 2, 3), TypeError, "量子比特索引必须为整数，而非 <class 'float'>"),
    (lambda: L._qor(np.int64(1), 2, 3), TypeError, "量子比特索引必须为整数，而非 <class 'numpy.int64'>"),
])
def test_block_errors(call, exc, message):
    expect_error(call, exc, message)



@pytest.mark.parametrize("call, same_as", [
    (lambda: L.int_comparator(1, ["a"], [None], "geq"), lambda: CNOT("a", None)),
    (lambda: L.int_comparator(3, [0, "a"], [2, None], "g"), lambda: TOFFOLI("a", 2, None)),
    (lambda: L.interpolation_comparator(3.2, [0, "a"], [2, None]), lambda: TOFFOLI("a", 2, None)),
    (lambda: L.qubit_comparator(["a"], [1], [None], "eq"), lambda: CNOT("a", None)),
    (lambda: L.qubit_comparator([0], [None], [2], "eq"), lambda: CNOT(0, 2).control(None)),
])
def test_bad_qubits_fail_as_the_gate_factories_do(call, same_as):
    # the first bad qubit of a gate, in argument order, is the one reported
    with pytest.raises(TypeError) as ref:
        same_as()
    expect_error(call, TypeError, str(ref.value))


# ---------------------------------------------------------------------------
# Integer comparator


@pytest.mark.parametrize("n", [1, 2, 3, 4])
@pytest.mark.parametrize("code", CODES)
def test_int_comparator_truth_table(n, code):
    xs = list(range(n))
    anc = list(range(n, 2 * n))
    r = anc[-1]
    nq = 2 * n
    ins = np.array([x | (r0 << r) for r0 in (0, 1) for x in range(2 ** n)])
    for value in [-2, -1, -0.5] + list(range(2 ** n)) + [2 ** n, 2 ** n + 0.5, 2 ** n + 3]:
        for reuse in (False, True):
            out = basis_outputs(L.int_comparator(value, xs, anc, code, reuse), nq, ins)
            for i, o in zip(ins, out):
                x, r0 = value_of(i, xs), (i >> r) & 1
                assert value_of(o, xs) == x
                assert (o >> r) & 1 == r0 ^ OPS[code](x, value), (value, x, r0, reuse)
                if reuse or n == 1:
                    assert value_of(o, anc[:-1]) == 0


@pytest.mark.parametrize("value, xs, anc, code, reuse, gates", [
    (2, [0, 1], [2, 3], "g", True, [CNOT(0, 2), TOFFOLI(1, 2, 3), CNOT(0, 2)]),
    (5, [0, 1, 2], [3, 4, 5], "geq", False, [CNOT(0, 3), L._qor(1, 3, 4), TOFFOLI(2, 4, 5)]),
    (5, [0, 1, 2], [3, 4, 5], "eq", False,
     [CNOT(0, 3), L._zero_control(1, CNOT(3, 4)), TOFFOLI(2, 4, 5)]),
    (0, [0, 1, 2], [3, 4, 5], "geq", True,
     [X(3), L._qor(1, 3, 4), L._qor(2, 4, 5), L._qor(1, 3, 4), X(3)]),
    (1, [0, 1], [2, 3], "g", True, [L._qor(1, 2, 3)]),
    (1, 0, 1, "geq", False, [CNOT(0, 1)]),
    (4, [0, 1], [2, 3], "s", False, [X(3)]),
    (4, [0, 1], [2, 3], "g", False, []),
    (-1, [0, 1], [2, 3], "s", False, [X(3), X(3)]),
    (-1, [0, 1], [2, 3], "eq", False, []),
    (-1, [0, 1], [2, 3], "neq", False, [X(3)]),
])
def test_int_comparator_gate_lists(value, xs, anc, code, reuse, gates):
    same_gates(L.int_comparator(value, xs, anc, code, reuse), *gates)


@pytest.mark.parametrize("truthy, falsy", [(1, 0), ("yes", ""), ([0], None)])
def test_reuse_is_taken_by_truth_value(truthy, falsy):
    on = str(L.int_comparator(2, [0, 1, 2], [3, 4, 5], "g", True))
    off = str(L.int_comparator(2, [0, 1, 2], [3, 4, 5], "g", False))
    assert on != off
    assert str(L.int_comparator(2, [0, 1, 2], [3, 4, 5], "g", truthy)) == on
    assert str(L.int_comparator(2, [0, 1, 2], [3, 4, 5], "g", falsy)) == off
    assert str(L.interpolation_comparator(2.3, [0, 1, 2], [3, 4, 5], "g", truthy)) == \
        str(L.interpolation_comparator(2.3, [0, 1, 2], [3, 4, 5], "g", True))


def test_int_comparator_on_a_superposition():
    c = L.int_comparator(2, [0, 1], [2, 3], "g", True)
    assert engine_prob(c, [0, 1], 4, 3) == pytest.approx(0.25)
    assert engine_prob(c, [0, 1], 4, 2) == pytest.approx(0.0)
    c = L.int_comparator(5, [0, 1, 2], [3, 4, 5], "seq")
    assert engine_prob(c, [0, 1, 2], 6, 5) == pytest.approx(6 / 8)


def test_int_comparator_tuple_and_range_registers():
    a = L.int_comparator(3, (0, 1, 2), range(3, 6), "neq", True)
    assert str(a) == str(L.int_comparator(3, [0, 1, 2], [3, 4, 5], "neq", True))


@pytest.mark.parametrize("call, exc, message", [
    (lambda: L.int_comparator(1, [0, 1], [2, 3], "GEQ"), NameError, "method is not recognized"),
    (lambda: L.int_comparator(-1, [0, 1], [2, 3], "ge"), NameError, "method is not recognized"),
    (lambda: L.int_comparator(4, [0, 1], [2, 3], None), NameError, "method is not recognized"),
    (lambda: L.int_comparator(1, [0, 1], [], "bad"), IndexError, None),
    (lambda: L.int_comparator(2.5, [0, 1, 2], [3, 4, 5]), ValueError, None),
    (lambda: L.int_comparator(2.0, [0, 1, 2], [3, 4, 5]), ValueError, None),
    (lambda: L.int_comparator(None, [0, 1], [2, 3]), TypeError, None),
    (lambda: L.int_comparator(3, [0, 1, 2], [3], "g"), IndexError, None),
])
def test_int_comparator_errors(call, exc, message):
    expect_error(call, exc, message)


def test_int_comparator_out_of_range_non_integers_pass():
    assert str(L.int_comparator(8.5, [0, 1, 2], [3, 4, 5], "seq")) == str(QCircuit() << X(5))
    assert str(L.int_comparator(-0.5, [0, 1, 2], [3, 4, 5], "geq")) == str(QCircuit() << X(5))


# An integer value of any numpy type is the Python int of the same value: no
# fixed-width wrap (np.uint8(4) - 5 is 255 in numpy), no overflow warning.
# (value, register width)
NUMPY_VALUES = [(np.uint8(4), 2), (np.uint8(255), 2), (np.uint8(255), 8), (np.uint8(3), 2), (np.uint64(4), 2),
                (np.uint64(2 ** 64 - 1), 2), (np.uint16(300), 8), (np.int8(-1), 2), (np.int8(127), 8),
                (np.int64(2), 2)]


@pytest.mark.filterwarnings("error")
@pytest.mark.parametrize("value, n", NUMPY_VALUES, ids=repr)
def test_int_comparator_numpy_integer_values(value, n):
    xs, anc = list(range(n)), list(range(n, 2 * n))
    r = anc[-1]
    ins = np.arange(2 ** n)
    for code in CODES:
        c = L.int_comparator(value, xs, anc, code, True)
        assert str(c) == str(L.int_comparator(int(value), xs, anc, code, True))
        out = basis_outputs(c, 2 * n, ins)
        assert [(o >> r) & 1 for o in out] == [OPS[code](x, int(value)) for x in range(2 ** n)], code


# ---------------------------------------------------------------------------
# Interpolation comparator


def interp_expected(value, x, code):
    value_int = int(round(value + 1e-10))
    p = max(value - value_int + 0.5, 0)
    g = 1.0 if x > value_int else (1 - p if x == value_int else 0.0)
    return g if code == "g" else 1 - g


@pytest.mark.parametrize("n", [1, 2, 3, 4])
@pytest.mark.parametrize("code", ["g", "s"])
def test_interpolation_comparator_readings(n, code):
    xs = list(range(n))
    anc = list(range(n, 2 * n))
    r = anc[-1]
    ins = np.array([x | (r0 << r) for r0 in (0, 1) for x in range(2 ** n)])
    values = [0, 0.2, 0.5, 0.7, 1, 1.3, 1.5, 2.5, 3.3, 4.2, 6.8, 2 ** n - 1, 2 ** n - 0.5 - 1e-6, 2 ** n - 0.5,
              2 ** n + 2]
    for value in values:
        for reuse in (False, True):
            states = run_columns(L.interpolation_comparator(value, xs, anc, code, reuse), 2 * n, ins)
            idx = np.arange(2 ** (2 * n))
            for col, i in enumerate(ins):
                x, r0 = value_of(i, xs), (i >> r) & 1
                pr = np.abs(states[:, col]) ** 2
                # the register is unchanged
                assert pr[value_of(idx, xs) == x].sum() == pytest.approx(1)
                want = interp_expected(value, x, code)
                assert prob_one(states[:, [col]], r)[0] == pytest.approx(want if r0 == 0 else 1 - want), \
                    (value, x, r0, reuse)
                if reuse and n >= 3:
                    assert pr[value_of(idx, anc[1:-1]) == 0].sum() == pytest.approx(1)


def test_interpolation_comparator_worked_example():
    # value 3.3: rounded to 3 (bits 1, 1, 0), value_res 0.8
    angle = 2 * math.asin(math.sqrt(3.3 - 3 + 0.5))
    c = L.interpolation_comparator(3.3, [0, 1, 2], [3, 4, 5], "g", True)
    ops = gates_of(c)
    assert [g[0] for g in ops][2:] == ["TOFFOLI", "X", "X", "X", "TOFFOLI", "X", "X", "TOFFOLI"]
    (name, qs, ps, _, ctl) = ops[1]
    assert (name, qs, ctl) == ("RY", [3], [0]) and ps[0] == pytest.approx(angle)
    p = engine_prob(c, [0, 1, 2], 6, 5)
    assert p == pytest.approx((4 + 0.2) / 8)
    # x = 7, x = 3 and x = 0 one by one
    for x, want in [(7, 1.0), (3, 0.2), (0, 0.0)]:
        prep = QCircuit()
        for j in range(3):
            if (x >> j) & 1:
                prep << X(j)
        assert engine_prob(c, [], 6, 5, extra=prep) == pytest.approx(want)


@pytest.mark.parametrize("value, xs, anc, code, kinds", [
    (3.5, [0, 1], [2, 3], "g", []),
    (3.5, [0, 1], [2, 3], "s", ["X"]),
    (2.5, [0, 1], [2, 3], "g", ["CNOT", "RY", "TOFFOLI"]),
    (0.7, 0, 1, "g", ["CNOT", "RY"]),
    (0, [0, 1], [2, 3], "g", ["X", "X", "RY", "X", "X", "X", "X", "TOFFOLI", "X", "X"]),
])
def test_interpolation_comparator_gate_kinds(value, xs, anc, code, kinds):
    assert [g[0] for g in gates_of(L.interpolation_comparator(value, xs, anc, code))] == kinds


def test_interpolation_comparator_reuse_pass_length():
    base = {n: len(gates_of(L.interpolation_comparator(1.2, list(range(n)), list(range(n, 2 * n)))))
            for n in (2, 3, 4)}
    more = {n: len(gates_of(L.interpolation_comparator(1.2, list(range(n)), list(range(n, 2 * n)), "g", True)))
            for n in (2, 3, 4)}
    # value_int 1: bits 1, 0, 0, ...: the repeated steps are six-gate OR blocks
    assert more == {2: base[2], 3: base[3] + 6, 4: base[4] + 12}


@pytest.mark.parametrize("call, exc, message", [
    (lambda: L.interpolation_comparator(-1, [0, 1], [2, 3], "geq"), NameError, "method is not recognized"),
    (lambda: L.interpolation_comparator(1, [0, 1], [2, 3], "G"), NameError, "method is not recognized"),
    (lambda: L.interpolation_comparator(-0.2, [0, 1], [2, 3]), ValueError, "Negative input"),
    (lambda: L.interpolation_comparator(float("-inf"), [0, 1], [2, 3]), ValueError, "Negative input"),
    (lambda: L.interpolation_comparator(float("inf"), [0, 1], [2, 3]), OverflowError, None),
    (lambda: L.interpolation_comparator(float("nan"), [0, 1], [2, 3]), ValueError, None),
    (lambda: L.interpolation_comparator("1", [0, 1], [2, 3]), TypeError, None),
    (lambda: L.interpolation_comparator(1, [0, 1], [], "x"), IndexError, None),
])
def test_interpolation_comparator_errors(call, exc, message):
    expect_error(call, exc, message)


# ---------------------------------------------------------------------------
# Register comparator


@pytest.mark.parametrize("n1", [1, 2, 3, 4])
@pytest.mark.parametrize("n2", [1, 2, 3, 4])
def test_qubit_comparator_truth_table(n1, n2):
    s1 = list(range(n1))
    s2 = list(range(n1, n1 + n2))
    na = min(n1, n2)
    anc = list(range(n1 + n2, n1 + n2 + na))
    r = anc[-1]
    nq = n1 + n2 + na
    ins = np.array([with_bits(s1, a) | with_bits(s2, b) | (r0 << r)
                    for r0 in (0, 1) for a in range(2 ** n1) for b in range(2 ** n2)])
    for code in CODES:
        out = basis_outputs(L.qubit_comparator(s1, s2, anc, code), nq, ins)
        for i, o in zip(ins, out):
            a, b, r0 = value_of(i, s1), value_of(i, s2), (i >> r) & 1
            assert value_of(o, s1) == a and value_of(o, s2) == b
            assert (o >> r) & 1 == r0 ^ OPS[code](a, b), (code, a, b, r0)


@pytest.mark.parametrize("s1, s2, anc, code, gates", [
    ([0], [1], [2], "geq", [X(2), L._zero_control(0, CNOT(1, 2))]),
    ([0, 1], [2, 3], [4, 5], "g",
     [L._zero_control(2, CNOT(0, 4)), X(3), L._qor(1, 4, 5).control([3]), X(3),
      TOFFOLI(1, 4, 5).control([3]), X(3), X(3)]),
    ([0, 1, 2], [3, 4], [5, 6], "eq",
     [CNOT(3, 5).control(0), L._zero_control([3, 0], X(5)), X(1), X(2),
      L._zero_control(4, CNOT(5, 6)).control([1, 2]), X(1), TOFFOLI(4, 5, 6).control([1, 2]), X(1), X(1), X(2)]),
    (0, 1, 2, "g", [L._zero_control(1, CNOT(0, 2))]),
    ([], [0, 1], [2], "neq", [X(2)]),
])
def test_qubit_comparator_gate_lists(s1, s2, anc, code, gates):
    same_gates(L.qubit_comparator(s1, s2, anc, code), *gates)


def test_qubit_comparator_exchange_flip_follows_the_pre_flip():
    assert gates_of(L.qubit_comparator([0, 1, 2], [3, 4], [5, 6], "s"))[:2] == gates_of(QCircuit() << X(6) << X(6))
    assert gates_of(L.qubit_comparator([0, 1, 2], [3, 4], [5, 6], "neq"))[:2] == \
        gates_of(QCircuit() << X(6) << CNOT(3, 5).control(0))


def test_qubit_comparator_on_a_superposition():
    c = L.qubit_comparator([0, 1], [2, 3], [4, 5], "g")
    assert engine_prob(c, [0, 1], 6, 5, extra=QCircuit() << X(3)) == pytest.approx(0.25)


def test_qubit_comparator_one_qubit_against_a_longer_register_keeps_one_ancilla():
    c = L.qubit_comparator([0], [1, 2, 3], [4], "seq")
    assert max(q for g in gates_of(c) for q in g[1] + g[4]) == 4
    # x = 1 against y = 4: the lowest bits alone (1 > 0) would say "greater"
    prep = QCircuit() << X(0) << X(3)
    assert engine_prob(c, [], 5, 4, extra=prep) == pytest.approx(1.0)


@pytest.mark.parametrize("call, exc, message", [
    (lambda: L.qubit_comparator([0], [1], [2], "GEQ"), NameError, "Distribution is not recognized"),
    (lambda: L.qubit_comparator([0], [1], [2], "ge"), NameError, "Distribution is not recognized"),
    (lambda: L.qubit_comparator([0], [1], [2], None), NameError, "Distribution is not recognized"),
    (lambda: L.qubit_comparator([0], [1], [], "ge"), IndexError, None),
    (lambda: L.qubit_comparator([0, 1], (2, 3), [4, 5]), TypeError, TYPE_MSG.format("qubit_list", "list", "tuple")),
    (lambda: L.qubit_comparator([0, 1, 2], [3, 4, 5], [6, 7]), IndexError, None),
])
def test_qubit_comparator_errors(call, exc, message):
    expect_error(call, exc, message)


# ---------------------------------------------------------------------------
# Fourier-basis comparators


@pytest.mark.parametrize("n, m", [(1, 1), (2, 1), (3, 1), (2, 2)])
@pytest.mark.parametrize("code", ["geq", "g", "s", "seq"])
def test_qft_comparator_truth_table(n, m, code):
    xs = list(range(n))
    cmp_ = list(range(n, n + m))
    nq = n + m
    starts = [0, 1] if m == 1 else [0]
    ins = np.array([x | (c << n) for c in starts for x in range(2 ** n)])
    for value in range(-3, 2 ** n + 3):
        out = basis_outputs(L.qft_comparator(value, xs, cmp_, code), nq, ins)
        v = value + 1 if code in ("g", "seq") else value
        for i, o in zip(ins, out):
            x, c = value_of(i, xs), value_of(i, cmp_)
            assert value_of(o, xs) == x
            if m == 1 and 0 <= value < 2 ** n:
                assert (o >> n) & 1 == c ^ OPS[code](x, value), (value, x, c)
            d = (x + (c << n) - v) % 2 ** (n + m)
            flip = (2 ** m - 1) if code in ("g", "geq") else 0
            assert value_of(o, cmp_) == (d >> n) ^ flip, (value, x, c)


@pytest.mark.parametrize("value", [2 ** 60 + 5, -(2 ** 62) + 3, 2 ** 70 - 1, 3 * 2 ** 45 + 6, np.int64(2 ** 62 + 1)])
@pytest.mark.parametrize("code", ["geq", "g"])
def test_qft_comparator_keeps_large_values_exact(value, code):
    # the phases of a large value must not lose its low bits
    n, m = 3, 2
    xs, cmp_ = [0, 1, 2], [3, 4]
    ins = np.arange(2 ** (n + m))
    out = basis_outputs(L.qft_comparator(value, xs, cmp_, code), n + m, ins)
    v = int(value) + 1 if code == "g" else int(value)
    for i, o in zip(ins, out):
        x, c = int(value_of(i, xs)), int(value_of(i, cmp_))
        d = (x + (c << n) - v) % 2 ** (n + m)
        assert value_of(o, xs) == x
        assert value_of(o, cmp_) == (d >> n) ^ (2 ** m - 1), (x, c)


@pytest.mark.parametrize("k", [0, 1, 2, 3])
@pytest.mark.parametrize("n", [1, 2, 3])
@pytest.mark.parametrize("code", ["geq", "g", "s", "seq"])
def test_qft_qubit_comparator_truth_table(k, n, code):
    s1 = list(range(k))
    s2 = list(range(k, k + n))
    r = k + n
    ins = np.array([with_bits(s1, a) | with_bits(s2, b) | (c << r)
                    for c in (0, 1) for a in range(2 ** k) for b in range(2 ** n)])
    out = basis_outputs(L.qft_qubit_comparator(s1, s2, [r], code), k + n + 1, ins)
    shift = 1 if code in ("geq", "s") else 0
    for i, o in zip(ins, out):
        a, b, c = value_of(i, s1), value_of(i, s2), (i >> r) & 1
        assert value_of(o, s1) == a and value_of(o, s2) == b
        if a + shift - b <= 2 ** n:
            assert (o >> r) & 1 == c ^ OPS[code](a, b), (a, b, c)
        else:
            borrow = (((b + (c << n) - a - shift) % 2 ** (n + 1)) >> n)
            assert (o >> r) & 1 == borrow ^ (code in ("s", "seq")), (a, b, c)


@pytest.mark.parametrize("code, last_exact", [("g", 0), ("seq", 0), ("geq", -1), ("s", -1)])
def test_qft_qubit_comparator_exact_ranges_of_the_docstring(code, last_exact):
    # exact for a - b <= 2**n under 'g' and 'seq', for a - b < 2**n under 'geq' and 's'
    # (n = len(q_state_2)); at the first difference past its range every pair reads wrong
    for k, n in [(2, 1), (3, 1), (3, 2)]:
        s1, s2, r = list(range(k)), list(range(k, k + n)), k + n
        ins = [with_bits(s1, a) | with_bits(s2, b) for a in range(2 ** k) for b in range(2 ** n)]
        out = basis_outputs(L.qft_qubit_comparator(s1, s2, [r], code), k + n + 1, np.array(ins))
        for i, o in zip(ins, out):
            a, b = value_of(i, s1), value_of(i, s2)
            right = (o >> r) & 1 == OPS[code](a, b)
            if a - b <= 2 ** n + last_exact:
                assert right, (k, n, a, b)
            elif a - b == 2 ** n + last_exact + 1:
                assert not right, (k, n, a, b)
    # the docstring's example: a = 2, b = 0 on registers of 2 and 1 qubits reads 'geq' as 0
    assert basis_outputs(L.qft_qubit_comparator([0, 1], [2], [3], "geq"), 4, np.array([2]))[0] >> 3 == 0


def test_qft_qubit_comparator_second_result_qubit_holds_the_borrow():
    out = basis_outputs(L.qft_qubit_comparator([0, 1], [2, 3], [4, 5], "seq"), 6,
                        np.arange(16))
    for i, o in zip(range(16), out):
        a, b = i & 3, i >> 2
        assert (o >> 4) & 1 == (a <= b) and (o >> 5) & 1 == (a > b)


@pytest.mark.parametrize("code, want", [("g", 0.25), ("geq", 0.5), ("s", 0.5), ("seq", 0.75)])
def test_fourier_comparators_on_a_superposition(code, want):
    c = L.qft_comparator(2, [0, 1], [2], code)
    assert engine_prob(c, [0, 1], 3, 2) == pytest.approx(want)
    c = L.qft_qubit_comparator([0, 1], [2, 3], 4, code)
    assert engine_prob(c, [0, 1], 5, 4, extra=QCircuit() << X(3)) == pytest.approx(want)


def test_qft_comparator_gate_list():
    from vexalo_alg.plugin import QFT
    pi = np.pi
    c = L.qft_comparator(1, [0, 1], [2], "geq")
    f_all, f_rem = pi * 2.0 ** (1 - 3), pi * 2.0 ** (1 - 2)
    same_gates(c, QFT([0, 1, 2]), *[U1(q, (-f_all) * 2 ** i * 1) for i, q in enumerate([0, 1, 2])],
               QFT([0, 1, 2]).dagger(), QFT([0, 1]), *[U1(q, f_rem * 2 ** i * 1) for i, q in enumerate([0, 1])],
               QFT([0, 1]).dagger(), X(2))



def test_fourier_comparators_call_qft_through_the_module(monkeypatch):
    import vexalo_alg.plugin as plugin
    calls = []

    class Traced(QCircuit):
        def dagger(self):
            calls.append("dagger")
            return QCircuit.dagger(self)

    def qft(qubits):
        calls.append(list(qubits))
        return Traced() << plugin.QFT(qubits)

    monkeypatch.setattr(L, "QFT", qft)
    c = L.qft_comparator(1, [0, 1], [2], "geq")
    assert calls == [[0, 1, 2], [0, 1, 2], "dagger", [0, 1], [0, 1], "dagger"]
    monkeypatch.undo()
    assert str(c) == str(L.qft_comparator(1, [0, 1], [2], "geq"))
    monkeypatch.setattr(L, "QFT", qft)
    calls.clear()
    L.qft_qubit_comparator([0], [1, 2], [3], "s")
    assert calls == [[1, 2, 3], [1, 2, 3], "dagger", [1, 2], [1, 2], "dagger"]

@pytest.mark.filterwarnings("error")
@pytest.mark.parametrize("value, n", [(np.uint8(255), 8), (np.int8(127), 7), (np.uint8(2), 2),
                                      (np.uint64(2 ** 64 - 1), 2), (np.int64(2 ** 63 - 1), 2), (np.int8(-1), 2)],
                         ids=repr)
def test_fourier_and_interpolation_comparators_numpy_integer_values(value, n):
    xs = list(range(n))
    for code in ["geq", "g", "s", "seq"]:
        c = L.qft_comparator(value, xs, [n], code)
        assert str(c) == str(L.qft_comparator(int(value), xs, [n], code))
        if 0 <= value < 2 ** n:
            out = basis_outputs(c, n + 1, np.arange(2 ** n))
            assert [(o >> n) & 1 for o in out] == [OPS[code](x, int(value)) for x in range(2 ** n)], code
    if value >= 0:
        anc = list(range(n, 2 * n))
        for code in ["g", "s"]:
            assert str(L.interpolation_comparator(value, xs, anc, code)) == \
                str(L.interpolation_comparator(int(value), xs, anc, code))


def test_qft_comparator_empty_result_register_is_the_identity():
    c = L.qft_comparator(3, [0, 1, 2], [], "geq")
    assert list(basis_outputs(c, 3, np.arange(8))) == list(range(8))


def test_qft_comparator_non_integer_value_leaves_superpositions():
    s = run_columns(L.qft_comparator(1.5, [0, 1], [2]), 3, np.arange(4))
    assert (np.abs(s) ** 2).max(axis=0).max() < 0.99


@pytest.mark.parametrize("call, exc, message", [
    (lambda: L.qft_comparator(1, [0, 1], [2], "eq"), NameError, "method is not recognized"),
    (lambda: L.qft_qubit_comparator([0], [1], [2], "neq"), NameError, "method is not recognized"),
    (lambda: L.qft_comparator(1, [0, 1], [2], None), NameError, "method is not recognized"),
    (lambda: L.qft_comparator(1, 0, [2]), TypeError, None),
    (lambda: L.qft_comparator(1, (0, 1), (2,)), TypeError, TYPE_MSG.format("qubit_list", "list", "tuple")),
    (lambda: L.qft_comparator(1, [], [2]), ValueError, "量子比特列表不能为空"),
    (lambda: L.qft_comparator(1, [], [], "bad"), ValueError, "量子比特列表不能为空"),
    (lambda: L.qft_comparator(1, [0, -1], [2], "bad"), ValueError, "量子比特索引不能为负数，第1个元素为-1"),
    (lambda: L.qft_comparator(1, [0, 1.0], [2]), TypeError, "量子比特列表第1个元素必须为整数，而非<class 'float'>"),
    (lambda: L.qft_qubit_comparator([0], [1], [], "bad"), IndexError, None),
    (lambda: L.qft_qubit_comparator(0, [1, 2], [3]), TypeError, None),
    (lambda: L.qft_qubit_comparator([0], [], [3]), ValueError, "量子比特列表不能为空"),
])
def test_fourier_comparator_errors(call, exc, message):
    expect_error(call, exc, message)


def test_bare_result_qubit_and_tuple_leading_register():
    assert str(L.qft_comparator(2, [0, 1], 2, "g")) == str(L.qft_comparator(2, [0, 1], [2], "g"))
    assert str(L.qft_qubit_comparator((0, 1), [2, 3], 4)) == str(L.qft_qubit_comparator([0, 1], [2, 3], [4]))

"""Quantum PCA (vexalo_alg.QPCA): holder, data preparation, the fixed phase
estimation and its inverse, the transition and flag circuits, and the driver."""
import importlib
import inspect
import math
import re

import numpy as np
import pytest

import qref
import vexalo_alg.QPCA as pkg
from pyvexalo3.core import CPUQVM, QCircuit, QProg, RY, CNOT, H

M = importlib.import_module("vexalo_alg.QPCA.QPCA")
PI = math.pi

# The worked data set: covariance [[58/3, 34/3], [34/3, 113/6]], distinct eigenvalues.
DATA = np.array([[-1, 2], [-2, -1], [-1, -2], [1, 3], [2, 1], [3, 2]])
# Covariance 2 * identity: two equal eigenvalues.
EQUAL = np.array([[1.0, 0.0], [-1.0, 0.0], [0.0, 1.0], [0.0, -1.0]])


# ---------------------------------------------------------------------------
# Reading circuits as gate tuples for the numpy reference (tests/qref.py)

LINE = re.compile(r"^(\w+)(?:\(([^)]*)\))? ([q\[\]\d,]+)(?:\.control\(([q\[\]\d,]+)\))?$")


def qubits_of(text):
    return [int(x) for x in re.findall(r"\d+", text)]


def gates(circuit):
    """The circuit's primitive operations as qref tuples, e.g. ("CR", 1, 2, angle)
    or ("ctrl", [2], ("U3", 3, t, p, l))."""
    out = []
    for line in str(circuit).splitlines():
        mt = LINE.match(line)
        assert mt, line
        name, params, qs, ctrl = mt.groups()
        angles = [float(p) for p in params.split(",")] if params else []
        g = (name, *qubits_of(qs), *angles)
        out.append(("ctrl", qubits_of(ctrl), g) if ctrl else g)
    return out


def ctrl(c, g):
    return ("ctrl", [c], g)


# The gate tables, written out from the algorithm.
OPEN = [("H", 1), ("H", 2)]
CLOSE = [("SWAP", 1, 2), ("H", 2), ("CR", 1, 2, -PI / 2), ("H", 1)]
W = [ctrl(2, ("U3", 3, -PI / 2, -PI / 2, PI / 2))]
BELOW = [("U1", 2, 5 * PI / 4), ("CNOT", 1, 3), ("U1", 1, PI)]
BETWEEN = [("U1", 2, 3 * PI / 4), ("CNOT", 1, 3)]
FOUR = [("X", 3), ("CR", 3, 4, PI / 4), ("CNOT", 2, 3), ("CR", 3, 4, -PI / 4), ("CNOT", 2, 3),
        ("CR", 2, 4, PI / 4), ("X", 3), ctrl(3, ("Y", 4)), ("CNOT", 3, 4), ("CNOT", 2, 3),
        ("CNOT", 3, 4), ctrl(3, ("Y", 4)), ("CNOT", 2, 3), ctrl(2, ("Y", 4)), ("CNOT", 2, 4),
        ("CR", 3, 4, PI / 4), ("CNOT", 2, 3), ("CR", 3, 4, -PI / 4), ("CNOT", 2, 3),
        ("CR", 2, 4, PI / 4), ctrl(1, ("Y", 3)), ("CNOT", 1, 3), ("CNOT", 4, 1), ("CNOT", 1, 3),
        ctrl(1, ("Y", 3)), ("CNOT", 4, 1), ctrl(4, ("Y", 3)), ("CNOT", 4, 3)]

HEAD = [("H", 1), ctrl(1, ("U1", 2, PI / 2)), ("H", 2), ("SWAP", 1, 2)]
TAIL = [("H", 1), ("H", 2)]
W_INV = [ctrl(2, ("U3", 3, -PI / 2, PI / 2, -PI / 2))]
BELOW_INV = [("U1", 1, -PI), ("CNOT", 1, 3), ("U1", 2, -5 * PI / 4)]
BETWEEN_INV = [("CNOT", 1, 3), ("U1", 2, -3 * PI / 4)]
FOUR_INV = [("CNOT", 4, 3), ctrl(4, ("Y", 3)), ("CNOT", 4, 1), ctrl(1, ("Y", 3)), ("CNOT", 1, 3),
            ("CNOT", 4, 1), ("CNOT", 1, 3), ctrl(1, ("Y", 3)), ("CR", 2, 4, -PI / 4), ("CNOT", 2, 3),
            ("CR", 3, 4, PI / 4), ("CNOT", 2, 3), ("CR", 3, 4, -PI / 4), ("CNOT", 2, 4),
            ctrl(2, ("Y", 4)), ("CNOT", 2, 3), ctrl(3, ("Y", 4)), ("CNOT", 3, 4), ("CNOT", 2, 3),
            ("CNOT", 3, 4), ctrl(3, ("Y", 4)), ("X", 3), ("CR", 2, 4, -PI / 4), ("CNOT", 2, 3),
            ("CR", 3, 4, PI / 4), ("CNOT", 2, 3), ("CR", 3, 4, -PI / 4), ("X", 3)]

# variant -> (forward gates, inverse gates)
VARIANTS = {
    "below": (OPEN + W + BELOW + CLOSE, HEAD + BELOW_INV + W_INV + TAIL),
    "between": (OPEN + W + BETWEEN + CLOSE, HEAD + BETWEEN_INV + W_INV + TAIL),
    "neither": (OPEN + W + CLOSE, HEAD + W_INV + TAIL),
    "four": (OPEN + FOUR + CLOSE, HEAD + FOUR_INV + TAIL),
    "other": (OPEN + CLOSE, HEAD + TAIL),
}

# (m, tao, n) -> variant; the builders see the eigenvalues as m.
SELECTION = [
    (([1.0, 2.0], 0.0, 2), "below"),
    (([2.0, 1.0], 0.5, 2), "below"),
    ((np.array([1.0, 2.0]), 1.0, 2), "between"),          # tao equal to min(m)
    (([1.0, 2.0], 1.5, 2), "between"),
    (([1.0, 2.0], 2.0, 2), "neither"),                    # tao equal to max(m)
    (([1.0, 2.0], 7.0, 2), "neither"),
    (([3.0, 3.0], 3.0, 2), "neither"),                    # equal eigenvalues
    (([1.0, 2.0], float("nan"), 2), "neither"),
    (([1.0, 2.0], 1.5, 2.0), "between"),
    ((None, None, 4), "four"),
    ((None, None, 4.0), "four"),
    ((None, None, 3), "other"),
    ((None, None, 0), "other"),
    ((None, None, 8), "other"),
]


def state(n, gate_list, start=0):
    return qref.unitary(n, gate_list) @ qref.basis(n, start)


def clock_probs(psi):
    """Probabilities of the clock reading j = 2*q1 + q2."""
    return qref.probs_over(psi, [2, 1])


# ---------------------------------------------------------------------------
# Module surface


def test_import_binds_toolkit_and_framework_names():
    for name in ("CPUQVM", "QCircuit", "QProg", "TOFFOLI", "SWAP", "CNOT", "U1", "U3", "CR", "I", "H",
                 "X", "Y", "measure", "np", "math", "sys", "apply_QGate", "QFT", "measure_all",
                 "hadamard_circuit", "parse_quantum_result_dict", "Dict", "List", "QGate"):
        assert hasattr(M, name), name
    assert M.QProg is QProg and M.np is np and M.sys is importlib.import_module("sys")
    assert pkg.qpca is M.qpca
    sigs = {
        "_init_cir": "(qm, state_vector, n=2)",
        "_phase_estimation_cir": "(q_list, m, tao, n=2)",
        "_transition_cir": "(q_list, n=2)",
        "_cnot_cir": "(q_list)",
        "_transition_reverse_cir": "(q_list, n=2)",
        "_phase_estimation_reverse_cir": "(q_list, m, tao, n=2)",
        "_measure_cir": "(prog, q_list, c_list)",
        "_preprocessing": "(x)",
        "qpca": "(sample_A, k)",
    }
    for name, sig in sigs.items():
        text = str(inspect.signature(getattr(M, name)))
        assert re.sub(r" -> .*$", "", re.sub(r": '?\w+'?", "", text)) == sig, name


@pytest.mark.parametrize("call, msg", [
    (lambda: M.qpca(DATA), "qpca() takes exactly 2 positional arguments (1 given)"),
    (lambda: M.qpca(DATA, 1, 2), "qpca() takes exactly 2 positional arguments (3 given)"),
    (lambda: M.qpca(DATA, 1, k=1), "qpca() got multiple values for keyword argument 'k'"),
    (lambda: M._transition_cir([0, 1, 2], m=2), "_transition_cir() got an unexpected keyword argument 'm'"),
    (lambda: M._phase_estimation_cir([0, 1, 2, 3]), "_phase_estimation_cir() takes at least 3 positional arguments (1 given)"),
])
def test_bad_binding(call, msg):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == msg


# ---------------------------------------------------------------------------
# Holder, data preparation, measurement


def test_holder():
    qm = M._QMachine(3, 99)
    assert qm.q_list == [0, 1, 2]
    assert isinstance(qm.machine, CPUQVM)
    assert set(vars(qm)) == {"machine", "q_list"}
    assert qm.__del__() is None
    assert M._QMachine(q_bit_count=5, c_bit_count=None).q_list == [0, 1, 2, 3, 4]


def test_init_cir_runs_identity_on_the_holder():
    qm = M._QMachine(5, 5)
    assert M._init_cir(qm, None) is None
    # one gate, no measurement: the exact state |0> on the one qubit used
    assert qm.machine.result().get_prob_list([0]) == [1.0, 0.0]
    with pytest.raises(IndexError):
        M._init_cir(type("Q", (), {"q_list": [], "machine": CPUQVM()})(), None)
    with pytest.raises(AttributeError):
        M._init_cir(object(), None)


def test_preprocessing_worked_example():
    norm_x, cov = M._preprocessing(DATA)
    assert norm_x.dtype == np.float64 and cov.dtype == np.float64
    np.testing.assert_allclose(norm_x, DATA - [1 / 3, 5 / 6], rtol=0, atol=1e-14)
    np.testing.assert_allclose(norm_x[0], [-4 / 3, 7 / 6], rtol=1e-15)
    np.testing.assert_allclose(cov, [[58 / 3, 34 / 3], [34 / 3, 113 / 6]], rtol=1e-14)
    one_row = M._preprocessing(np.array([[4.0, -2.0, 7.0]]))
    assert not one_row[0].any() and one_row[1].shape == (3, 3) and not one_row[1].any()


@pytest.mark.parametrize("x, exc, msg", [
    (np.zeros(4), ValueError, "need more than 1 value to unpack"),
    (np.float64(3.0), ValueError, "need more than 0 values to unpack"),
    (np.zeros((2, 2, 2)), ValueError, "too many values to unpack (expected 2)"),
    ([[1, 2], [3, 4]], AttributeError, "shape"),
    (type("X", (), {"shape": 5})(), TypeError, "cannot unpack non-iterable int object"),
    (type("X", (), {"shape": (2, 2.0)})(), TypeError, "'float' object cannot be interpreted as an integer"),
])
def test_preprocessing_rejects(x, exc, msg):
    with pytest.raises(exc, match=re.escape(msg)):
        M._preprocessing(x)


def test_measure_cir_builds_a_new_program():
    p = QProg()
    p << H(0)
    before = str(p)
    qc = M._measure_cir(p, [0, 1], [0, 1])
    assert isinstance(qc, QProg) and qc is not p
    assert str(qc) == "MEASURE q[0] -> c[0]\nMEASURE q[1] -> c[1]\n"
    assert str(p) == before


# ---------------------------------------------------------------------------
# Phase estimation and its inverse


@pytest.mark.parametrize("args, variant", SELECTION)
def test_phase_estimation_gates_per_variant(args, variant):
    m, tao, n = args
    q = list(range(8))
    fwd, inv = VARIANTS[variant]
    assert gates(M._phase_estimation_cir(q, m, tao, n)) == fwd
    assert gates(M._phase_estimation_reverse_cir(q_list=q, m=m, tao=tao, n=n)) == inv
    if n == 2:  # the default
        assert gates(M._phase_estimation_cir(q, m, tao)) == fwd
        assert gates(M._phase_estimation_reverse_cir(q, m, tao)) == inv


@pytest.mark.parametrize("args, count", [
    (([1, 2], 0), 10), (([1, 2], 1.5), 9), (([1, 2], 2), 7), ((None, None, 4), 34), ((None, None, 5), 6),
])
def test_gate_counts(args, count):
    q = list(range(5))
    for build in (M._phase_estimation_cir, M._phase_estimation_reverse_cir):
        assert repr(build(q, *args)) == f"<QCircuit of {count} operation(s)>"


def test_qubits_are_taken_from_the_list_by_position():
    q = [6, 9, 4, 11, 2]
    got = gates(M._phase_estimation_cir(q, [1, 2], 1.5))
    ref = OPEN + W + BETWEEN + CLOSE
    relabel = lambda g: tuple(q[x] if isinstance(x, int) else x for x in g)
    assert got == [("ctrl", [q[g[1][0]]], relabel(g[2])) if g[0] == "ctrl" else relabel(g) for g in ref]


@pytest.mark.parametrize("variant, eig, clock", [
    # eigenvectors of the system register and the clock reading j = 2*q1 + q2 they give
    ("below", [1, 1], 3),     # |+> has phase 3/4
    ("below", [1, -1], 2),    # |-> has phase 1/2
    ("between", [1, 1], 2),
    ("between", [1, -1], 1),
    ("four", [1, 0, 0, 0], 0),
    ("four", [0, 1, 0, 0], 2),   # (q3, q4) = (1, 0): phase 1/2
    ("four", [0, 0, 1, 0], 1),   # (0, 1): phase 1/4
    ("four", [0, 0, 0, 1], 3),
])
def test_phase_estimation_reads_eigenphases(variant, eig, clock):
    args = {"below": ([1, 2], 0, 2), "between": ([1, 2], 1.5, 2), "four": (None, None, 4)}[variant]
    c = M._phase_estimation_cir(list(range(5)), *args)
    sys_vec = np.array(eig, complex) / np.linalg.norm(eig)
    # system register on q3 (and q4): basis index bits 3 and 4
    psi0 = np.zeros(32, complex)
    for k, amp in enumerate(sys_vec):
        psi0[k << 3] = amp
    psi = qref.unitary(5, gates(c)) @ psi0
    probs = clock_probs(psi)
    assert probs[clock] == pytest.approx(1, abs=1e-12)
    # the system register is left as it was
    proj = psi.reshape(-1)[[(k << 3) | ((clock >> 1) << 1) | ((clock & 1) << 2) for k in range(len(eig))]]
    assert abs(abs(np.vdot(sys_vec, proj)) - 1) < 1e-12


def test_incomplete_variant_and_other_n_clock_distribution():
    for start in (0, 8):  # q3 = 0 or 1: the result does not depend on it
        psi = state(5, gates(M._phase_estimation_cir(list(range(5)), [1, 2], 5)), start)
        np.testing.assert_allclose(clock_probs(psi), [(2 + 2 ** 0.5) / 4, 0, (2 - 2 ** 0.5) / 4, 0], atol=1e-12)
        psi = state(5, gates(M._phase_estimation_cir(list(range(5)), None, None, 3)), start)
        np.testing.assert_allclose(clock_probs(psi), [1, 0, 0, 0], atol=1e-12)


@pytest.mark.parametrize("args", [a for a, _ in SELECTION], ids=[v for _, v in SELECTION])
def test_inverse_undoes_forward_exactly(args):
    q = list(range(5))
    fwd = gates(M._phase_estimation_cir(q, *args))
    inv = gates(M._phase_estimation_reverse_cir(q, *args))
    u = qref.unitary(5, fwd + inv)
    np.testing.assert_allclose(u, np.eye(32), atol=1e-14)


@pytest.mark.parametrize("variant, args", [("below", ([1, 2], 0)), ("between", ([1, 2], 1.5)),
                                           ("neither", ([1, 1], 1)), ("four", (None, None, 4)),
                                           ("other", (None, None, 3))])
def test_engine_runs_the_circuits_as_the_reference(variant, args):
    prep = [("RY", 3, 0.7), ("RY", 4, 1.9), ("CNOT", 3, 0), ("RY", 1, 0.4)]
    for build in (M._phase_estimation_cir, M._phase_estimation_reverse_cir):
        c = build(list(range(5)), *args)
        p = QProg()
        p << RY(3, 0.7) << RY(4, 1.9) << CNOT(3, 0) << RY(1, 0.4) << c
        vm = CPUQVM()
        vm.run(p, 1)
        got = vm.result().get_prob_list(list(range(5)))
        ref = np.abs(state(5, prep + gates(c))) ** 2
        np.testing.assert_allclose(got, ref, atol=1e-12)


@pytest.mark.parametrize("build", [M._phase_estimation_cir, M._phase_estimation_reverse_cir])
@pytest.mark.parametrize("q, m, tao, n, exc", [
    ([0, 1, 2], [1, 2], 1.5, 2, IndexError),
    ([0, 1, 2, 3], None, None, 4, IndexError),
    ([0, 1, 2, 3], [], 1.5, 2, ValueError),
    ([0, 1, 2, 3], [1, 2], None, 2, TypeError),
    ([0, 1, 2, 3], 5, 1.5, 2, TypeError),
])
def test_phase_estimation_errors(build, q, m, tao, n, exc):
    with pytest.raises(exc):
        build(q, m, tao, n)


def test_short_lists_that_suffice():
    assert len(gates(M._phase_estimation_cir([0, 1, 2], None, None, 3))) == 6
    assert len(gates(M._phase_estimation_reverse_cir([0, 1, 2, 3], [1, 2], 0))) == 10
    assert len(gates(M._phase_estimation_cir((0, 1, 2, 3, 4), None, None, 4))) == 34


# ---------------------------------------------------------------------------
# Transition and flag circuits


def apply_classical(gate_list, bits):
    """Runs X / CNOT / TOFFOLI tuples on an integer basis state."""
    for g in gate_list:
        *ctrls, t = g[1:]
        if all((bits >> c) & 1 for c in ctrls):
            bits ^= 1 << t
    return bits


def bit(b, q):
    return (b >> q) & 1


@pytest.mark.parametrize("n, fwd, rev", [
    (2, [("X", 2), ("CNOT", 2, 1)], [("CNOT", 2, 1), ("X", 2)]),
    (2.0, [("X", 2), ("CNOT", 2, 1)], [("CNOT", 2, 1), ("X", 2)]),
    (4, [("X", 2), ("TOFFOLI", 1, 2, 7), ("X", 2), ("CNOT", 7, 1)],
        [("CNOT", 7, 1), ("X", 2), ("TOFFOLI", 1, 2, 7), ("X", 2)]),
    (4.0, [("X", 2), ("TOFFOLI", 1, 2, 7), ("X", 2), ("CNOT", 7, 1)],
          [("CNOT", 7, 1), ("X", 2), ("TOFFOLI", 1, 2, 7), ("X", 2)]),
    (3, [("X", 2)], [("X", 2)]),
])
def test_transition_gates_and_action(n, fwd, rev):
    q = list(range(8))
    assert gates(M._transition_cir(q, n)) == fwd
    assert gates(M._transition_reverse_cir(q, n)) == rev
    for b in range(256):
        out = apply_classical(fwd, b)
        c1, c2, a = bit(b, 1), bit(b, 2), bit(b, 7)
        if n == 2:
            want = (1 - (c1 ^ c2), 1 - c2, a)
        elif n == 4:
            a2 = a ^ (c1 & (1 - c2))
            want = (c1 ^ a2, c2, a2)
        else:
            want = (c1, 1 - c2, a)
        assert (bit(out, 1), bit(out, 2), bit(out, 7)) == want
        assert out & ~0b10000110 == b & ~0b10000110
        assert apply_classical(rev, out) == b


def test_transition_default_and_short_list():
    assert gates(M._transition_cir([0, 1, 2])) == [("X", 2), ("CNOT", 2, 1)]
    assert gates(M._transition_reverse_cir([0, 1, 2])) == [("CNOT", 2, 1), ("X", 2)]
    for build in (M._transition_cir, M._transition_reverse_cir):
        with pytest.raises(IndexError):
            build(list(range(5)), 4)
    with pytest.raises(IndexError):
        M._cnot_cir([0, 1])


def test_flag_circuit():
    flag = gates(M._cnot_cir(list(range(3))))
    assert flag == [("X", 1), ("X", 2), ("TOFFOLI", 1, 2, 0), ("X", 1), ("X", 2), ("X", 0)]
    for b in range(8):
        assert apply_classical(flag, b) == b ^ (bit(b, 1) | bit(b, 2))


@pytest.mark.parametrize("n, flips", [
    (2, {(0, 0): 1, (1, 0): 1, (0, 1): 0, (1, 1): 1}),
    (3, {(0, 0): 1, (1, 0): 1, (0, 1): 0, (1, 1): 1}),
    (4, {(0, 0): 0, (1, 0): 0, (0, 1): 1, (1, 1): 1}),
])
def test_transition_flag_reverse_flips_only_the_flag(n, flips):
    q = list(range(8))
    seq = gates(M._transition_cir(q, n)) + gates(M._cnot_cir(q)) + gates(M._transition_reverse_cir(q, n))
    for b in range(256):
        if bit(b, 7) and n == 4:
            continue  # the ancilla is 0 on entry
        assert apply_classical(seq, b) == b ^ flips[(bit(b, 1), bit(b, 2))]


# ---------------------------------------------------------------------------
# Driver


def driver_gates(m, tao, n=2):
    q = list(range(5))
    return (gates(M._phase_estimation_cir(q, m, tao, n)) + gates(M._transition_cir(q, n)) + gates(M._cnot_cir(q))
            + gates(M._transition_reverse_cir(q, n)) + gates(M._phase_estimation_reverse_cir(q, m, tao, n)))


def flag_outcomes(m, tao):
    """Reference probabilities of the outcomes with the flag qubit at 1, by key."""
    p = np.abs(state(5, driver_gates(m, tao))) ** 2
    return {format(i, "05b"): p[i] for i in range(32) if i & 1 and p[i] > 1e-12}


class Spy:
    """Stands in for the holder class: records the runs on a real simulator."""

    made = []

    def __init__(self, q_bit_count, c_bit_count):
        Spy.made.append((q_bit_count, c_bit_count))
        Spy.last = self
        self.q_list = QProg(q_bit_count).qubits()
        self.runs = []
        real = CPUQVM()
        spy = self

        class Machine:
            def run(self, prog, shots):
                spy.runs.append((str(prog), shots))
                return real.run(prog, shots)

            def result(self):
                return real.result()

        self.machine = Machine()


@pytest.fixture
def spy(monkeypatch):
    Spy.made = []
    monkeypatch.setattr(M, "_QMachine", Spy)
    return Spy


def test_worked_example_projection_is_near_the_reference(spy):
    lam = np.linalg.eigvals(M._preprocessing(DATA)[1])
    ref = flag_outcomes(lam, lam.sum() / 2)
    assert ref.keys() == {"00001", "01001"}
    np.testing.assert_allclose(list(ref.values()), [0.25, 0.25], atol=1e-12)

    out = M.qpca(DATA, 1)
    assert isinstance(out, np.ndarray) and out.shape == (6, 1) and out.dtype == np.float64
    # the component vector behind the projection (the centred data have rank 2)
    norm_x = DATA - DATA.mean(axis=0)
    v = np.linalg.lstsq(norm_x, out[:, 0], rcond=None)[0]
    np.testing.assert_allclose(norm_x @ v, out[:, 0], atol=1e-12)
    # two post-selected outcomes: the fourth powers are the weights p and 1 - p
    assert v[0] ** 4 + v[1] ** 4 == pytest.approx(1, abs=1e-12)
    # p is a binomial proportion over about 8192 / 2 post-selected shots
    sigma = math.sqrt(0.25 / 4096)
    assert abs(v[0] ** 4 - 0.5) < 6 * sigma + 1e-4
    assert spy.made == [(5, 5)]
    [(init, s1), (main, s2)] = Spy.last.runs
    assert (s1, s2) == (1000, 8192)
    assert init == "I q[0]\n"
    assert main.count("MEASURE") == 5 and main.rstrip().endswith("MEASURE q[4] -> c[4]")


@pytest.mark.parametrize("data, k, variant", [
    (DATA, 1, "between"), (DATA, 2, "below"), (EQUAL, 1, "neither"), (EQUAL, 2, "below"),
])
def test_driver_composes_the_variant_chosen_by_k(spy, data, k, variant):
    M.qpca(data, k)
    main, _ = Spy.last.runs[1]
    fwd, inv = VARIANTS[variant]
    q = list(range(5))
    body = fwd + gates(M._transition_cir(q)) + gates(M._cnot_cir(q)) + gates(M._transition_reverse_cir(q)) + inv
    lines = main.splitlines()
    assert gates("\n".join(lines[:-5])) == body
    assert lines[-5:] == [f"MEASURE q[{j}] -> c[{j}]" for j in range(5)]


@pytest.mark.parametrize("k", [1, 1.0, True, np.int64(1)])
def test_equal_eigenvalues_give_the_row_sums(k):
    # neither variant: every outcome with the flag at 1 is 00001, so the vector is (1, 1)
    lam = np.linalg.eigvals(M._preprocessing(EQUAL)[1])
    assert flag_outcomes(lam, lam.sum() / 2) == pytest.approx({"00001": 1.0}, abs=1e-12)
    out = M.qpca(EQUAL, k)
    np.testing.assert_array_equal(out, EQUAL.sum(axis=1, keepdims=True))


@pytest.mark.parametrize("k", [2, 2.0])
def test_k_two_returns_zero_after_the_run(spy, k):
    out = M.qpca(DATA, k)
    assert type(out) is int and out == 0
    assert [s for _, s in Spy.last.runs] == [1000, 8192]


@pytest.mark.filterwarnings("ignore::RuntimeWarning")
def test_constant_rows_give_zeros():
    out = M.qpca(np.array([[2.0, -3.0]] * 4), 1)
    np.testing.assert_array_equal(out, np.zeros((4, 1)))
    assert M.qpca(np.array([[5, 5]]), 2) == 0


@pytest.mark.parametrize("k", [0, 3, 1.5, -1, None, "1"])
def test_bad_k_raises_without_printing_or_simulating(spy, capsys, k):
    with pytest.raises(ValueError) as info:
        M.qpca(DATA, k)
    assert str(info.value) == "The K Error!"
    assert spy.made == []
    assert capsys.readouterr() == ("", "")


@pytest.mark.parametrize("cols", [1, 3, 4, 5])
def test_other_feature_counts_are_rejected_first(spy, capsys, cols):
    data = np.arange(6.0 * cols).reshape(6, cols) ** 2
    for k in (1, 2, 7):
        with pytest.raises(ValueError, match=f"exactly 2 feature columns, got {cols}"):
            M.qpca(data, k)
    assert spy.made == []
    assert capsys.readouterr() == ("", "")


def test_bad_data_propagates():
    with pytest.raises(AttributeError):
        M.qpca([[1, 2], [3, 4]], 1)
    with pytest.raises(ValueError, match="need more than 1 value"):
        M.qpca(np.arange(4.0), 1)


class FakeResult:
    """A holder whose run yields a chosen result map."""

    def __init__(self, result):
        self.result_map = result

    def __call__(self, q_bit_count, c_bit_count):
        fake = self

        class Machine:
            def run(self, prog, shots):
                return None

            def result(self):
                return self

            def get_prob_dict(self, qubits):
                assert qubits == [0, 1, 2, 3, 4]
                return dict(fake.result_map)

        holder = type("Holder", (), {})()
        holder.q_list = [0, 1, 2, 3, 4]
        holder.machine = Machine()
        return holder


@pytest.mark.parametrize("result, first, last", [
    # map order decides: the first and the last entry with the flag at 1
    ({"01001": 0.12345678, "00000": 0.5, "00111": 0.2, "00001": 1 / 8192}, 0.1235, 0.0001),
    ({"00001": 0.33333, "10101": 0.00004, "11111": 0.66667}, 0.3333, 0.6667),
    ({"00110": 0.9, "10011": 0.1}, 0.1, 0.1),
])
def test_projection_from_rounded_first_and_last_frequencies(monkeypatch, result, first, last):
    monkeypatch.setattr(M, "_QMachine", FakeResult(result))
    kept = [float("%.4f" % v) for key, v in result.items() if key[-1] == "1"]
    total = float(np.sum(np.array(kept)))
    vec = np.array([(first / total) ** 0.25, (last / total) ** 0.25])
    norm_x = DATA - DATA.mean(axis=0)
    out = M.qpca(DATA, 1)
    np.testing.assert_allclose(out[:, 0], norm_x @ vec, rtol=1e-14, atol=1e-14)


def test_empty_post_selection(monkeypatch):
    monkeypatch.setattr(M, "_QMachine", FakeResult({"00000": 0.5, "00010": 0.5}))
    with pytest.raises(IndexError):
        M.qpca(DATA, 1)
    assert M.qpca(DATA, 2) == 0
    # the same with the real simulator: without the flag circuit the flag stays 0
    monkeypatch.undo()
    monkeypatch.setattr(M, "_cnot_cir", lambda q_list: QCircuit())
    with pytest.raises(IndexError):
        M.qpca(DATA, 1)

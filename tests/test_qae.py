"""Amplitude estimation (vexalo_alg.QAE): canonical QAE and iterative IQAE."""
import importlib
import math

import numpy as np
import pytest

import vexalo_alg.QAE as pkg
from pyvexalo3.core import CNOT, QCircuit, RY, X
from pyvexalo3.quantum_info import StateVector

M = importlib.import_module("vexalo_alg.QAE.QAE")
QAE, IQAE = M.QAE, M.IQAE

TYPE_MSG = "Argument '{}' has incorrect type (expected {}, got {})"

# ---------------------------------------------------------------------------
# Independent numpy reference: qubit j is bit j of the basis index.


def ry(t):
    return np.array([[math.cos(t / 2), -math.sin(t / 2)], [math.sin(t / 2), math.cos(t / 2)]], complex)


XM = np.array([[0, 1], [1, 0]], complex)


def op_on(n, mat, target, controls=()):
    full = np.zeros((2 ** n, 2 ** n), complex)
    for col in range(2 ** n):
        if any(not (col >> c) & 1 for c in controls):
            full[col, col] = 1
            continue
        b = (col >> target) & 1
        for r in range(2):
            full[(col & ~(1 << target)) | (r << target), col] += mat[r, b]
    return full


class Prep:
    """A state preparation given as a gate list: ("RY", q, angle) or ("CX", c, t),
    q being positions in the register handed to the callable. Counts its calls."""

    def __init__(self, ops):
        self.ops = ops
        self.calls = 0

    def __call__(self, qubits):
        self.calls += 1
        c = QCircuit()
        for kind, a, b in self.ops:
            c << (RY(qubits[a], b) if kind == "RY" else CNOT(qubits[a], qubits[b]))
        return c

    def matrix(self, n):
        u = np.eye(2 ** n, dtype=complex)
        for kind, a, b in self.ops:
            g = op_on(n, ry(b), a) if kind == "RY" else op_on(n, XM, b, (a,))
            u = g @ u
        return u


def good_mask(n, targets, pattern):
    """Basis states whose target qubits show the pattern (first character = highest target)."""
    targets = sorted(targets)
    want = {t: (pattern[len(targets) - 1 - i] != "0") for i, t in enumerate(targets)}
    return np.array([all(((i >> t) & 1) == want[t] for t in targets) for i in range(2 ** n)])


def probability(prep, n, targets, pattern):
    state = prep.matrix(n)[:, 0]
    return float(np.sum(np.abs(state[good_mask(n, targets, pattern)]) ** 2))


def canonical_reference(a, n_anc):
    """The estimate of phase estimation over an iterate with eigenphases +-theta/pi
    (in turns), a = sin^2(theta): the most probable reading y, first in ascending
    order among equals, mapped to sin^2(pi*y/2^n_anc)."""
    big_m = 2 ** n_anc
    theta = math.asin(math.sqrt(a))
    x = np.arange(big_m)
    probs = np.zeros(big_m)
    for phi in (theta / math.pi, -theta / math.pi):
        for y in range(big_m):
            probs[y] += 0.5 * abs(np.exp(2j * math.pi * x * (phi - y / big_m)).sum() / big_m) ** 2
    best = int(np.flatnonzero(probs >= probs.max() - 1e-12)[0])
    return math.sin(math.pi * best / big_m) ** 2


def circuit_matrix(circ, n):
    cols = []
    for j in range(2 ** n):
        c = QCircuit()
        for q in range(n):
            if (j >> q) & 1:
                c << X(q)
        c << circ
        cols.append(np.asarray(StateVector(n).evolve(c).ndarray()).reshape(-1))
    return np.array(cols).T


# A two-qubit preparation with P(q0 = 1) = 0.3 and P(q1 = 1) = 0.376 (correlated).
TWO = Prep([("RY", 0, 2 * math.asin(math.sqrt(0.3))), ("CX", 0, 1), ("RY", 1, 0.9)])
# Three qubits, entangled.
THREE = Prep([("RY", 0, 1.1), ("RY", 1, 0.4), ("CX", 0, 2), ("RY", 2, 0.7), ("CX", 1, 0)])
# The worked example: RY(pi/3) on qubit 0, then X on qubit 1 controlled by qubit 0.
EXAMPLE = Prep([("RY", 0, math.pi / 3), ("CX", 0, 1)])


# ---------------------------------------------------------------------------
# Module


def test_module_and_package_names():
    assert pkg.QAE is QAE and pkg.IQAE is IQAE
    for name in ("CPUQVM", "QCircuit", "QProg", "X", "H", "Z", "RX", "np", "pi", "Grover", "amp_operator",
                 "Union", "List", "QFT", "measure_all", "hadamard_circuit", "math"):
        assert hasattr(M, name), name
    assert M.pi == np.pi and M.np is np
    assert {"__init__", "__del__", "_Q_cir", "run"} <= set(vars(QAE))
    assert {"__init__", "__del__", "run", "_measure", "_findnextk", "_chernoff_confint"} <= set(vars(IQAE))


# ---------------------------------------------------------------------------
# QAE: constructor


def test_qae_attributes_in_order():
    e = QAE(EXAMPLE, 2, 0, 0.01, "1")
    assert list(vars(e)) == ["operator", "epsilon", "qnumber", "machine_type", "machine", "n_anc",
                             "max_anc_qubits", "res_index", "target_state"]
    assert e.operator is EXAMPLE and e.epsilon == 0.01 and e.qnumber == 2
    assert e.machine_type == "CPU" and type(e.machine).__name__ == "CPUQVM"
    assert (e.n_anc, e.max_anc_qubits, e.res_index, e.target_state) == (7, 14, [0], "1")
    assert EXAMPLE.calls == 0


@pytest.mark.parametrize("eps, n_anc", [(1e-3, 10), (0.01, 7), (0.3, 2), (0.25, 2), (0.5, 1), (2.0 ** -14, 14),
                                        (1, 0), (np.float32(0.5), 1)])
def test_qae_phase_qubits(eps, n_anc):
    e = QAE(None, 1, 0, eps)
    assert e.n_anc == n_anc and type(e.epsilon) is float and e.epsilon == float(eps)


@pytest.mark.parametrize("kwargs, exc, msg", [
    (dict(epsilon=6.1e-5), ValueError, "Require lower epsilon"),
    (dict(res_index=(0, 1), target_state="11"), ValueError, "the length of res_index and target_state not equal"),
    (dict(res_index=[0, 1], target_state="1"), ValueError, "the length of res_index and target_state not equal"),
    (dict(qnumber=True), TypeError, TYPE_MSG.format("qnumber", "int", "bool")),
    (dict(qnumber=np.int64(2)), TypeError, TYPE_MSG.format("qnumber", "int", "numpy.int64")),
    (dict(target_state=1), TypeError, TYPE_MSG.format("target_state", "str", "int")),
    (dict(epsilon="0.1"), TypeError, "must be real number"),
    (dict(epsilon=0.0), ValueError, "epsilon must be a positive finite number"),
    (dict(epsilon=-0.1), ValueError, "epsilon must be a positive finite number"),
    (dict(epsilon=float("nan")), ValueError, "epsilon must be a positive finite number"),
    (dict(epsilon=float("inf")), ValueError, "epsilon must be a positive finite number"),
])
def test_qae_constructor_errors(kwargs, exc, msg):
    args = dict(operator_in=EXAMPLE, qnumber=2)
    args.update(kwargs)
    with pytest.raises(exc, match=msg.replace("(", r"\(").replace(")", r"\)")):
        QAE(**args)


def test_qae_defaults_and_wrapping():
    e = QAE()
    assert (e.operator, e.qnumber, e.res_index, e.epsilon, e.target_state, e.n_anc) == (None, 0, [-1], 1e-3, "1", 10)
    assert QAE(None, 3, 2).res_index == [2]
    lst = [0, 1]
    assert QAE(None, 2, lst, 0.1, "11").res_index is lst


# ---------------------------------------------------------------------------
# QAE: the iterate and the estimate


@pytest.mark.parametrize("prep, n, res_index, pattern", [
    (EXAMPLE, 2, [0, 1], "11"),
    (EXAMPLE, 2, [0, 1], "01"),
    (THREE, 3, -1, "1"),
    (THREE, 3, [2, 0], "10"),
    (THREE, 3, [0, 1, 2], "000"),
])
def test_q_cir_matches_reference(prep, n, res_index, pattern):
    e = QAE(prep, n, res_index, 0.1, pattern)
    calls = prep.calls
    q = e._Q_cir(list(range(n)))
    assert prep.calls == calls + 2
    targets = sorted(i % n for i in e.res_index)
    u = prep.matrix(n)
    for i, t in enumerate(targets):
        if pattern[len(targets) - 1 - i] == "0":
            u = op_on(n, XM, t) @ u
    p = np.diag(good_mask(n, targets, "1" * len(targets)).astype(complex))
    s0 = np.eye(2 ** n, dtype=complex)
    s0[0, 0] = -1
    ref = u @ s0 @ u.conj().T @ (2 * p - np.eye(2 ** n))
    assert np.allclose(circuit_matrix(q, n), ref, atol=1e-10)


def test_q_cir_wraps_a_replaced_res_index():
    e = QAE(EXAMPLE, 2, [0], 0.1)
    e.res_index = 1
    e._Q_cir([0, 1])
    assert e.res_index == [1]


def test_worked_example():
    e = QAE(EXAMPLE, 2, [0, 1], 0.01, "11")
    assert e.n_anc == 7
    r = e.run()
    # the two phase readings y and 2**n_anc - y are equally likely and give the same
    # estimate up to the last bit, so rounding may pick either
    assert isinstance(r, np.float64) and r == pytest.approx(0.24294862790338914, rel=1e-14)
    assert r == pytest.approx(QAE(EXAMPLE, 2, [1, 0], 0.01, "11").run(), rel=1e-14)
    assert r == pytest.approx(canonical_reference(0.25, 7), rel=1e-12)


@pytest.mark.parametrize("prep, n, res_index, pattern, eps", [
    (TWO, 2, 0, "1", 0.05),
    (TWO, 2, -1, "1", 0.05),
    (TWO, 2, [0, 1], "10", 2.0 ** -6),
    (THREE, 3, [2, 0], "01", 0.02),
    (THREE, 3, [0, 1, 2], "000", 0.1),
])
def test_canonical_estimate_against_reference(prep, n, res_index, pattern, eps):
    e = QAE(prep, n, res_index, eps, pattern)
    targets = [i % n for i in e.res_index]
    a = probability(prep, n, targets, pattern)
    r = e.run()
    assert r == pytest.approx(canonical_reference(a, e.n_anc), rel=1e-9, abs=1e-12)
    assert abs(r - a) <= math.pi / 2 ** e.n_anc


def test_certain_and_impossible_patterns():
    assert QAE(lambda q: QCircuit(), 1, 0, 0.1, "1").run() == 0.0
    assert QAE(lambda q: QCircuit() << X(q[0]), 1, 0, 0.1, "1").run() == 1.0
    assert QAE(lambda q: QCircuit() << X(q[0]), 1, 0, 0.1, "0").run() == 0.0


def test_run_calls_the_preparation_per_iterate_and_stores_nothing():
    prep = Prep(EXAMPLE.ops)
    e = QAE(prep, 2, [0, 1], 0.25, "11")
    before = dict(vars(e))
    e.run()
    assert prep.calls == 2 ** (e.n_anc + 1) - 1
    assert vars(e) == before


def test_run_uses_an_overridden_iterate():
    class Counting(QAE):
        n = 0

        def _Q_cir(self, q_operator):
            type(self).n += 1
            return super()._Q_cir(q_operator)

    Counting(EXAMPLE, 2, [0, 1], 0.125, "11").run()
    assert Counting.n == 7


def test_run_without_phase_qubits_fails_in_qft():
    with pytest.raises(ValueError, match="量子比特列表不能为空"):
        QAE(EXAMPLE, 2, [0, 1], 1, "11").run()


@pytest.mark.parametrize("qnumber, res_index, pattern, exc, msg", [
    (0, -1, "1", ValueError, "qnumber must be at least 1"),
    (2, 2, "1", IndexError, "res_index 2 is outside the register of 2 qubit"),
    (2, -3, "1", IndexError, "res_index -3 is outside the register"),
    (2, [0, -2], "11", ValueError, "res_index names qubit position 0 more than once"),
    (2, [], "", ValueError, "res_index must name at least one qubit"),
    (2, (0, 1), "1", TypeError, "res_index must hold integers"),
    (2, [0.0], "1", TypeError, "res_index must hold integers"),
])
def test_run_refuses_bad_registers_before_preparing(qnumber, res_index, pattern, exc, msg):
    prep = Prep(EXAMPLE.ops)
    e = QAE(prep, qnumber, res_index, 0.1, pattern)
    with pytest.raises(exc, match=msg):
        e.run()
    with pytest.raises(exc, match=msg):
        e._Q_cir(list(range(qnumber)))
    assert prep.calls == 0


def test_run_refuses_a_target_state_changed_to_another_length():
    e = QAE(EXAMPLE, 2, [0, 1], 0.1, "11")
    e.target_state = "1"
    with pytest.raises(ValueError, match="the length of res_index and target_state not equal"):
        e.run()


# ---------------------------------------------------------------------------
# IQAE: constructor


def n_max(eps, alpha=0.05, ratio=2.0):
    return (32 / (1 - 2 * np.sin(np.pi / 14)) ** 2) * np.log((2 / alpha) * np.log(np.pi / 4 / eps) / np.log(ratio))


def test_iqae_attributes_in_order():
    prep = Prep(TWO.ops)
    e = IQAE(prep, 2)
    assert list(vars(e)) == ["epsilon", "alpha", "method", "ratio", "qnumber", "res_index", "machine_type", "n_sum",
                             "machine", "qlist", "clist", "operatorA", "a_l", "a_u", "N_max", "draw"]
    assert (e.epsilon, e.alpha, e.method, e.ratio, e.qnumber, e.res_index) == (0.001, 0.05, "cher", 2.0, 2, -1)
    assert (e.machine_type, e.n_sum, e.qlist, e.clist, e.a_l, e.a_u, e.draw) == ("CPU", 0, [0, 1], [0, 1], 0, 0, False)
    assert type(e.a_l) is int and e.operatorA is prep and prep.calls == 0
    assert isinstance(e.N_max, np.float64) and e.N_max == n_max(0.001) and 618 < e.N_max < 619
    assert IQAE(prep, 2, -1, 0.01).N_max == pytest.approx(574.45, abs=0.01)


@pytest.mark.parametrize("kwargs, exc, msg", [
    (dict(qnumber=True), TypeError, TYPE_MSG.format("qnumber", "int", "bool")),
    (dict(qnumber=2.0), TypeError, TYPE_MSG.format("qnumber", "int", "float")),
    (dict(res_index=1.0), TypeError, TYPE_MSG.format("res_index", "int", "float")),
    (dict(res_index=None), TypeError, TYPE_MSG.format("res_index", "int", "NoneType")),
    (dict(epsilon=None), TypeError, "must be real number"),
    (dict(epsilon=0), ValueError, "epsilon must be a positive finite number"),
    (dict(epsilon=-1e-3), ValueError, "epsilon must be a positive finite number"),
    (dict(epsilon=float("nan")), ValueError, "epsilon must be a positive finite number"),
])
def test_iqae_constructor_errors(kwargs, exc, msg):
    args = dict(operator_in=TWO, qnumber=2)
    args.update(kwargs)
    with pytest.raises(exc, match=msg.replace("(", r"\(").replace(")", r"\)")):
        IQAE(**args)


def test_iqae_numpy_epsilon_is_stored_as_float():
    e = IQAE(TWO, 2, -1, np.float64(0.01))
    assert type(e.epsilon) is float and e.epsilon == 0.01


# ---------------------------------------------------------------------------
# IQAE: one measurement


def measured_probability(prep, n, res_index, k):
    """P(qubit res_index reads 1) after A and k iterates A S0 A^dagger Z_measured."""
    a = prep.matrix(n)
    m = res_index % n
    s0 = np.eye(2 ** n)
    s0[0, 0] = -1
    zf = np.diag([-1.0 if (i >> m) & 1 else 1.0 for i in range(2 ** n)])
    state = a[:, 0]
    for _ in range(k):
        state = a @ s0 @ a.conj().T @ zf @ state
    return sum(abs(state[i]) ** 2 for i in range(2 ** n) if (i >> m) & 1)


@pytest.mark.parametrize("res_index, k", [(-1, 0), (-1, 1), (1, 3), (0, 0), (0, 1), (-2, 2)])
def test_measure_counts_follow_the_examined_qubit(res_index, k):
    # res_index 0 checks that the iterate marks the examined qubit, not the last one
    e = IQAE(TWO, 2, res_index)
    p = measured_probability(TWO, 2, res_index, k)
    n = 4000
    c = e._measure(k, n)
    assert type(c) is int
    assert abs(c / n - p) < 5 * math.sqrt(p * (1 - p) / n) + 1e-9
    assert e.n_sum == 0


def test_measure_with_no_outcome_one_and_draw(capsys):
    e = IQAE(lambda q: QCircuit(), 2)
    assert e._measure(0, 50) == 0
    assert capsys.readouterr().out == ""
    e.draw = True
    e._measure(1, 5)
    out = capsys.readouterr().out
    assert "Z q[1]" in out and "MEASURE" not in out
    assert e.draw is True


@pytest.mark.parametrize("args, name", [((1.0, 10), "k"), ((True, 10), "k"), ((1, np.int64(10)), "n_round")])
def test_measure_argument_types(args, name):
    with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type"):
        IQAE(TWO, 2)._measure(*args)


@pytest.mark.parametrize("qnumber, res_index, exc, msg", [
    (0, -1, ValueError, "qnumber must be at least 1"),
    (2, 2, IndexError, "res_index 2 is outside the register of 2 qubit"),
    (2, -3, IndexError, "res_index -3 is outside the register"),
])
def test_measure_refuses_bad_registers(qnumber, res_index, exc, msg):
    prep = Prep(TWO.ops)
    with pytest.raises(exc, match=msg):
        IQAE(prep, qnumber, res_index)._measure(1, 10)
    assert prep.calls == 0


# ---------------------------------------------------------------------------
# IQAE: next power


@pytest.mark.parametrize("args, expected", [
    ((0, 0.0, 0.25, True), (0, True)),
    ((0, 0.1, 0.12, True), (2, True)),
    ((0, 0.2, 0.22, True), (4, False)),
    ((1, 0.1, 0.12, True), (1, True)),
    ((0, 7 / 32, 1 / 4, False), (3, True)),
    ((0, 1 / 4, 9 / 32, True), (3, False)),
    ((0, 0, 1, False), (0, False)),
    ((0, np.float64(0.1), 0.12, True), (2, True)),
])
def test_findnextk_table(args, expected):
    r = IQAE(TWO, 2)._findnextk(*args)
    assert type(r) is tuple and r == expected and type(r[0]) is int


def test_findnextk_returns_the_given_flag_object():
    flag = object()
    assert IQAE(TWO, 2)._findnextk(0, 0.0, 0.25, flag)[1] is flag


@pytest.mark.parametrize("args, exc, msg", [
    ((1.0, 0.1, 0.2, True), TypeError, TYPE_MSG.format("k_i", "int", "float")),
    ((0, "a", 0.2, True), TypeError, "must be real number"),
    ((0, 0.2, 0.2, True), ValueError, "theta_l < theta_u"),
    ((0, 0.3, 0.2, True), ValueError, "theta_l < theta_u"),
    ((0, float("nan"), 0.2, True), ValueError, "theta_l < theta_u"),
    ((0, 0.1, float("inf"), True), ValueError, "theta_l < theta_u"),
])
def test_findnextk_errors(args, exc, msg):
    with pytest.raises(exc, match=msg.replace("(", r"\(").replace(")", r"\)")):
        IQAE(TWO, 2)._findnextk(*args)


@pytest.mark.parametrize("ratio", [1.0, 0.5, float("nan")])
def test_findnextk_needs_a_ratio_above_one(ratio):
    e = IQAE(TWO, 2)
    e.ratio = ratio
    with pytest.raises(ValueError, match="ratio must be larger than 1"):
        e._findnextk(0, 0.1, 0.12, True)
    with pytest.raises(TypeError):  # the argument conversions come first
        e._findnextk(0.0, 0.1, 0.12, True)


# ---------------------------------------------------------------------------
# IQAE: Chernoff interval


@pytest.mark.parametrize("args, expected, types", [
    ((0.5, 100, 6), (0.5 - math.sqrt(math.log(240) / 200), 0.5 + math.sqrt(math.log(240) / 200)), (float, float)),
    ((0.0, 10, 6), (0, math.sqrt(math.log(240) / 20)), (int, float)),
    ((1.0, 100, 6), (1 - math.sqrt(math.log(240) / 200), 1), (float, int)),
    ((0.5, 10, 6), (0, 1), (int, int)),
    ((1, 10, 6), (1 - math.sqrt(math.log(240) / 20), 1), (float, int)),
])
def test_chernoff_table(args, expected, types):
    lo, hi = IQAE(TWO, 2)._chernoff_confint(*args)
    assert (lo, hi) == pytest.approx(expected, rel=1e-14)
    assert isinstance(lo, types[0]) and isinstance(hi, types[1])
    assert (type(lo) is int) == (types[0] is int) and (type(hi) is int) == (types[1] is int)


def test_chernoff_with_no_shots_spans_everything():
    with pytest.warns(RuntimeWarning):
        r = IQAE(TWO, 2)._chernoff_confint(0.5, 0, 6)
    assert r == (0, 1) and type(r[0]) is int and type(r[1]) is int


@pytest.mark.parametrize("args, name", [((0.5, 10.0, 6), "shots"), ((0.5, True, 6), "shots"),
                                        ((0.5, 10, 6.0), "max_rounds"), ((0.5, None, 6), "shots")])
def test_chernoff_argument_types(args, name):
    with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type"):
        IQAE(TWO, 2)._chernoff_confint(*args)


# ---------------------------------------------------------------------------
# IQAE: the estimation loop


class Replay(IQAE):
    """Plays back given counts and records the loop's calls. `counts` is a list, or a
    callable of (k, n_round)."""

    def __init__(self, counts, epsilon=0.01):
        super().__init__(TWO, 2, -1, epsilon)
        self.counts = counts
        self.measured = []
        self.intervals = []

    def _measure(self, k, n_round):
        self.measured.append((k, n_round, self.n_sum))
        if callable(self.counts):
            return self.counts(k, n_round)
        return self.counts[len(self.measured) - 1]

    def _chernoff_confint(self, value, shots, max_rounds):
        self.intervals.append((value, shots, max_rounds))
        return super()._chernoff_confint(value, shots, max_rounds)


def hit_probability(a, k):
    """P(outcome 1) after k Grover iterates when A gives outcome 1 with probability a."""
    return math.sin((2 * k + 1) * math.asin(math.sqrt(a))) ** 2


def expected_counts(a):
    """The rounded expected count of outcome 1, as the worked example's table has them."""
    return lambda k, n_round: round(n_round * hit_probability(a, k))


def test_hit_probability_matches_the_matrix_reference():
    prep = Prep([("RY", 0, 1.9)])
    for k in (0, 1, 2, 7):
        assert hit_probability(math.sin(0.95) ** 2, k) == pytest.approx(measured_probability(prep, 1, 0, k), abs=1e-12)


# The worked example, probability 0.25: (k, shots run, n_sum after the step), the
# proportion and the shots its interval is computed from. Each interval counts only
# the shots taken at its own power in this call (45 at step 9, not the 378 of the
# whole call), so the loop takes a second step at K = 10 and at K = 26 and then
# gathers 3-shot steps at K = 70 until the limit of 20 steps.
WORKED_STEPS = [(0, 33, 33), (0, 39, 72), (0, 42, 114), (0, 43, 157), (0, 43, 200), (0, 44, 244), (0, 44, 288),
                (0, 45, 333), (2, 45, 378), (2, 46, 424), (6, 47, 471), (6, 49, 520)] + \
               [(17, 3, 520 + 3 * i) for i in range(1, 9)]
WORKED_RES = [(8, 33), (18, 72), (28, 114), (39, 157), (50, 200), (61, 244), (72, 288), (83, 333), (11, 45), (22, 91),
              (12, 47), (24, 96)] + [(i, 3 * i) for i in range(1, 9)]


def test_worked_example_replayed():
    e = Replay(expected_counts(0.25))
    r = e.run()
    assert e.measured == WORKED_STEPS
    # the example's given counts, where its steps are still the same
    assert [expected_counts(0.25)(k, n) for k, n, _ in WORKED_STEPS[:9]] == [8, 10, 10, 11, 11, 11, 11, 11, 11]
    assert [v for v, _, _ in e.intervals] == [m / n for m, n in WORKED_RES]
    assert [s for _, s, _ in e.intervals] == [n for _, n in WORKED_RES]
    assert {m for _, _, m in e.intervals} == {6}
    assert e.n_sum == 544 and e.draw is False
    assert isinstance(r, np.float64) and r == (e.a_l + e.a_u) / 2
    assert e.a_l < 0.25 < e.a_u and abs(r - 0.25) < 0.01


def test_each_run_counts_only_its_own_shots():
    # n_sum keeps the total of every call, but a second call's intervals are those of
    # its own shots, exactly as in the first call
    e = Replay(expected_counts(0.3))
    e.run()
    first, first_intervals = e.n_sum, list(e.intervals)
    e.intervals.clear()
    e.run()
    assert e.intervals == first_intervals
    assert e.n_sum == 2 * first


@pytest.mark.parametrize("theta", [1.7, 1.86])
def test_bounds_stay_in_one_turn(theta):
    # With these counts a bound lands on the edge of its turn (thetai_max = 1 in the
    # lower half) while the next step keeps the power: placed back by its own integer
    # part it jumped a whole turn and the interval came out inverted, around a of 0.005.
    a = math.sin(theta / 2) ** 2
    e = Replay(expected_counts(a))
    r = e.run()
    assert e.a_l <= a <= e.a_u
    assert abs(r - a) <= 0.01


def test_large_epsilon_returns_one_half_without_measuring():
    with pytest.warns(RuntimeWarning):  # N_max and l_max are not numbers here, and unused
        e = Replay([], epsilon=1.0)
        r = e.run()
    assert r == 0.5 and e.a_l == 0.0 and e.a_u == 1.0 and e.n_sum == 0 and e.measured == []


def test_clop_prints_and_runs_single_shots(capsys):
    e = Replay([0] * 20)
    e.method = "clop"
    e.run()
    assert capsys.readouterr().out == "未完成\n"
    assert {n for _, n, _ in e.measured} == {1}
    other = Replay([0] * 20)
    other.method = "other"
    other.run()
    assert capsys.readouterr().out == "" and {n for _, n, _ in other.measured} == {1}


def test_stops_after_twenty_steps():
    class NoGrowth(Replay):
        def _findnextk(self, k_i, theta_l, theta_u, up):
            return k_i, up

    e = NoGrowth([10] * 25)
    r = e.run()
    assert len(e.measured) == 20
    lo, hi = e.a_l, e.a_u
    assert hi - lo > 0.02 and r == (lo + hi) / 2


def test_draw_prints_only_the_first_measurement(capsys):
    e = IQAE(TWO, 2, -1, 0.05)
    e.draw = True
    e.run()
    out = capsys.readouterr().out
    assert out.count("RY(") >= 1 and "MEASURE" not in out
    assert e.draw is False
    first_program = out
    e.run()
    assert capsys.readouterr().out == ""
    assert first_program


@pytest.mark.parametrize("attr, value, msg", [
    ("epsilon", 0.78, "too large"),  # below pi/4, but N_max is negative
    ("epsilon", 0.0, "epsilon must be a positive finite number"),
    ("epsilon", float("nan"), "epsilon must be a positive finite number"),
    ("ratio", 1.0, "ratio must be larger than 1"),
    ("ratio", 0.5, "ratio must be larger than 1"),
    ("alpha", 0.0, "alpha must be a positive finite number"),
])
def test_run_refuses_limits_before_any_shot(attr, value, msg):
    e = Replay([5] * 20, epsilon=0.01)
    setattr(e, attr, value)
    if attr == "epsilon" and value == 0.78:
        e.N_max = n_max(0.78)
        assert e.N_max < 0
    with pytest.raises(ValueError, match=msg):
        e.run()
    assert e.measured == [] and e.n_sum == 0 and (e.a_l, e.a_u) == (0, 0)


def test_constructed_with_a_too_large_epsilon_refuses_to_run():
    e = IQAE(TWO, 2, -1, 0.78)
    assert e.N_max == n_max(0.78) and e.N_max < 0
    with pytest.raises(ValueError, match="too large"):
        e.run()
    assert e.n_sum == 0


class Sampled(IQAE):
    """Draws each measurement from numpy's binomial law at the reference probability
    of A = RY(theta), with a seeded generator, so that a survey is repeatable."""

    def __init__(self, theta, epsilon, rng):
        super().__init__(lambda q: QCircuit() << RY(q[0], theta), 1, 0, epsilon)
        self.a_true = math.sin(theta / 2) ** 2
        self.rng = rng

    def _measure(self, k, n_round):
        return int(self.rng.binomial(n_round, hit_probability(self.a_true, k)))


@pytest.mark.parametrize("eps", [0.01, 0.001])
def test_survey_keeps_the_precision(eps):
    # 12 angles x 10 runs. With intervals counted from every shot of the call about
    # one run in ten ended more than epsilon off, a few with inverted intervals; a
    # sound loop misses in at most alpha of the runs and its final interval holds a.
    rng = np.random.default_rng(20240611)
    runs = misses = outside = 0
    for theta in np.linspace(0.1, 3.0, 12):
        for _ in range(10):
            e = Sampled(theta, eps, rng)
            r = e.run()
            runs += 1
            assert e.a_l <= e.a_u, (theta, e.a_l, e.a_u)
            misses += abs(r - e.a_true) > eps
            outside += not (e.a_l <= e.a_true <= e.a_u)
    assert misses <= 0.05 * runs and outside <= 0.05 * runs


def test_live_estimates_keep_the_precision():
    # The engine's own sampling, which no seed reaches. The final interval holds a
    # but for a chance well under alpha; a run ends more than epsilon off in up to a
    # few percent of runs at some probabilities (it stopped at the step limit with the
    # interval still wide), so the bound on those is loose.
    eps = 0.01
    for res_index, a in [(-1, measured_probability(TWO, 2, -1, 0)), (0, 0.3)]:
        misses = outside = 0
        for _ in range(20):
            e = IQAE(TWO, 2, res_index, eps)
            r = e.run()
            assert e.a_l <= e.a_u
            misses += abs(r - a) > eps
            outside += not (e.a_l <= a <= e.a_u)
        assert outside <= 2 and misses <= 6


@pytest.mark.parametrize("counts, ci, msg", [
    (lambda k, n: n + 1, None, "_measure counted"),
    (lambda k, n: -1, None, "_measure counted"),
    (lambda k, n: 0, (0.6, 0.4), "0 <= lower <= upper <= 1"),
    (lambda k, n: 0, (-0.1, 0.4), "0 <= lower <= upper <= 1"),
    (lambda k, n: 0, (0.1, float("nan")), "0 <= lower <= upper <= 1"),
])
def test_run_refuses_impossible_counts_and_intervals(counts, ci, msg):
    e = Replay(counts)
    if ci is not None:
        e._chernoff_confint = lambda value, shots, max_rounds: ci
    with pytest.raises(ValueError, match=msg):
        e.run()
    assert (e.a_l, e.a_u) == (0, 0)

"""The pyvexalo3 framework checked against a small dense-matrix reference."""
import cmath
import math

import numpy as np
import pytest

from pyvexalo3.core import (BARRIER, CNOT, CPUQVM, CR, CZ, H, I, QCircuit, QGate, QProg, RX, RY, RZ, SWAP,
                            TOFFOLI, U1, U2, U3, X, Y, Z, Encode, draw_qprog, measure)
from pyvexalo3.hamiltonian import Hamiltonian, PauliOperator
from pyvexalo3.quantum_info import StateVector

# --------------------------------------------------------------------------
# Reference: dense matrices, qubit j = bit j of the basis index.

import qref
from qref import PX, PY, PZ, SQ2, expm_pauli, op_on, u3


ONE_QUBIT = {
    "I": (lambda q: I(q), np.eye(2)),
    "H": (lambda q: H(q), np.array([[SQ2, SQ2], [SQ2, -SQ2]])),
    "X": (lambda q: X(q), PX),
    "Y": (lambda q: Y(q), PY),
    "Z": (lambda q: Z(q), PZ),
    "RX": (lambda q: RX(q, 0.7), expm_pauli(PX, 0.7)),
    "RY": (lambda q: RY(q, -1.3), expm_pauli(PY, -1.3)),
    "RZ": (lambda q: RZ(q, 2.1), expm_pauli(PZ, 2.1)),
    "U1": (lambda q: U1(q, 0.4), np.diag([1, cmath.exp(0.4j)])),
    "U2": (lambda q: U2(q, 0.3, -0.8), u3(math.pi / 2, 0.3, -0.8)),
    "U3": (lambda q: U3(q, 0.5, 1.1, -0.2), u3(0.5, 1.1, -0.2)),
}


def run_state(circ, n):
    return StateVector(n).evolve(circ).ndarray()


def ket0(n):
    v = np.zeros(2 ** n, complex)
    v[0] = 1
    return v


def random_state_prep(n, rng):
    """A circuit and its reference unitary that spread |0> over all basis states."""
    c = QCircuit()
    u = np.eye(2 ** n, dtype=complex)
    for q in range(n):
        a, b = rng.uniform(0, 2 * math.pi, 2)
        c << RY(q, a) << RZ(q, b)
        u = op_on(n, expm_pauli(PZ, b), [q]) @ op_on(n, expm_pauli(PY, a), [q]) @ u
    return c, u


# --------------------------------------------------------------------------
# Gate matrices


@pytest.mark.parametrize("name", sorted(ONE_QUBIT))
@pytest.mark.parametrize("q", [0, 2])
def test_one_qubit_gates_match_reference(name, q):
    make, mat = ONE_QUBIT[name]
    n = 3
    rng = np.random.default_rng(1)
    prep, u = random_state_prep(n, rng)
    c = QCircuit()
    c << prep << make(q)
    expected = op_on(n, mat, [q]) @ u @ ket0(n)
    np.testing.assert_allclose(run_state(c, n), expected, atol=1e-12)


@pytest.mark.parametrize("gate, mat, targets, controls", [
    (lambda: CNOT(2, 0), PX, [0], [2]),
    (lambda: CZ(0, 1), PZ, [1], [0]),
    (lambda: CR(1, 2, 0.9), np.diag([1, cmath.exp(0.9j)]), [2], [1]),
    (lambda: TOFFOLI(0, 2, 1), PX, [1], [0, 2]),
    (lambda: SWAP(0, 2), np.array([[1, 0, 0, 0], [0, 0, 1, 0], [0, 1, 0, 0], [0, 0, 0, 1]]), [0, 2], []),
    (lambda: BARRIER([0, 1, 2]), np.eye(2), [0], []),
    (lambda: BARRIER((1,)), np.eye(2), [0], []),
])
def test_multi_qubit_gates_match_reference(gate, mat, targets, controls):
    n = 3
    prep, u = random_state_prep(n, np.random.default_rng(2))
    c = QCircuit()
    c << prep << gate()
    expected = op_on(n, mat, targets, controls) @ u @ ket0(n)
    np.testing.assert_allclose(run_state(c, n), expected, atol=1e-12)


def test_named_identities():
    # U2(0, pi) is H; CR on a set control is U1 on the target
    n = 2
    for a, b in [(U2(0, 0, math.pi), H(0)), (CR(1, 0, 0.3), U1(0, 0.3))]:
        prep = QCircuit()
        prep << X(1) << RY(0, 0.4)
        ca, cb = QCircuit(), QCircuit()
        ca << prep << a
        cb << prep << b
        np.testing.assert_allclose(run_state(ca, n), run_state(cb, n), atol=1e-12)


def test_angles_accept_numpy_and_sympy_numbers():
    sympy = pytest.importorskip("sympy")
    for angle in (np.float64(0.5), np.int64(1), np.float32(0.5), sympy.Rational(1, 2), sympy.pi / 4):
        c = QCircuit()
        c << RX(np.int64(0), angle)
        np.testing.assert_allclose(run_state(c, 1), expm_pauli(PX, float(angle)) @ ket0(1), atol=1e-6)


# --------------------------------------------------------------------------
# control, dagger, appends


def test_control_keeps_global_phase():
    # RX(2 pi) = -I: controlled it becomes a relative phase -1
    c = QCircuit()
    c << RX(0, 2 * math.pi)
    prog = QCircuit()
    prog << H(1) << c.control(1)
    np.testing.assert_allclose(run_state(prog, 2), [SQ2, 0, -SQ2, 0], atol=1e-12)
    # the same on a gate
    prog = QCircuit()
    prog << H(1) << RX(0, 2 * math.pi).control([1])
    np.testing.assert_allclose(run_state(prog, 2), [SQ2, 0, -SQ2, 0], atol=1e-12)


def test_nested_controls_accumulate():
    inner = QCircuit()
    inner << X(0) << RZ(0, 0.6)
    twice = inner.control(1).control([2])
    ref_inner = expm_pauli(PZ, 0.6) @ PX
    n = 3
    prep, u = random_state_prep(n, np.random.default_rng(3))
    c = QCircuit()
    c << prep << twice
    expected = op_on(n, ref_inner, [0], [1, 2]) @ u @ ket0(n)
    np.testing.assert_allclose(run_state(c, n), expected, atol=1e-12)
    # control([]) means no control
    c2 = QCircuit()
    c2 << prep << inner.control([])
    np.testing.assert_allclose(run_state(c2, n), op_on(n, ref_inner, [0]) @ u @ ket0(n), atol=1e-12)


def random_circuit(n, depth, rng):
    gates = []
    for _ in range(depth):
        kind = rng.integers(0, 8)
        q = [int(x) for x in rng.permutation(n)[:3]]
        t = float(rng.uniform(-3, 3))
        if kind == 0:
            gates.append(H(q[0]))
        elif kind == 1:
            gates.append(RX(q[0], t))
        elif kind == 2:
            gates.append(U3(q[0], t, 0.3, -t))
        elif kind == 3 and n > 1:
            gates.append(CNOT(q[0], q[1]))
        elif kind == 4 and n > 1:
            gates.append(CR(q[0], q[1], t))
        elif kind == 5 and n > 2:
            gates.append(TOFFOLI(q[0], q[1], q[2]))
        elif kind == 6 and n > 1:
            gates.append(SWAP(q[0], q[1]))
        else:
            gates.append(Y(q[0]))
    c = QCircuit()
    for g in gates:
        c << g
    return c


@pytest.mark.parametrize("n", [1, 2, 3, 4, 5, 6])
def test_dagger_inverts_random_circuits(n):
    rng = np.random.default_rng(10 + n)
    c = random_circuit(n, 25, rng)
    prep, u = random_state_prep(n, rng)
    whole = QCircuit()
    whole << prep << c << c.dagger()
    np.testing.assert_allclose(run_state(whole, n), u @ ket0(n), atol=1e-10)
    # dagger of a controlled circuit is the controlled dagger
    if n > 1:
        sub = random_circuit(n - 1, 10, rng)
        w = QCircuit()
        w << prep << sub.control(n - 1) << sub.control(n - 1).dagger()
        np.testing.assert_allclose(run_state(w, n), u @ ket0(n), atol=1e-10)


def reference_of(ops, n):
    """Reference unitary of a list of (matrix, targets, controls)."""
    u = np.eye(2 ** n, dtype=complex)
    for mat, targets, controls in ops:
        u = op_on(n, mat, targets, controls) @ u
    return u


@pytest.mark.parametrize("n", [1, 2, 3, 4, 5, 6])
def test_random_circuits_match_reference(n):
    rng = np.random.default_rng(100 + n)
    c = QCircuit()
    ops = []
    for _ in range(30):
        kind = int(rng.integers(0, 6))
        qs = [int(x) for x in rng.permutation(n)]
        t = float(rng.uniform(-3, 3))
        if kind == 0 or n == 1:
            name = sorted(ONE_QUBIT)[int(rng.integers(0, len(ONE_QUBIT)))]
            make, mat = ONE_QUBIT[name]
            c << make(qs[0])
            ops.append((mat, [qs[0]], []))
        elif kind == 1:
            c << CNOT(qs[0], qs[1])
            ops.append((PX, [qs[1]], [qs[0]]))
        elif kind == 2:
            c << CR(qs[0], qs[1], t)
            ops.append((np.diag([1, cmath.exp(1j * t)]), [qs[1]], [qs[0]]))
        elif kind == 3:
            c << SWAP(qs[0], qs[1])
            ops.append((op_on(2, np.eye(2), [0])[[0, 2, 1, 3]], [qs[0], qs[1]], []))
        elif kind == 4 and n > 2:
            c << RY(qs[0], t).control([qs[1], qs[2]])
            ops.append((expm_pauli(PY, t), [qs[0]], [qs[1], qs[2]]))
        else:
            c << U3(qs[0], t, -t, 0.5).dagger()
            ops.append((u3(t, -t, 0.5).conj().T, [qs[0]], []))
    np.testing.assert_allclose(run_state(c, n), reference_of(ops, n) @ ket0(n), atol=1e-10)


def test_append_returns_left_operand_and_snapshots():
    inner = QCircuit()
    inner << X(0)
    outer = QCircuit()
    assert (outer << inner) is outer
    inner << X(0)  # later change does not leak into the earlier append
    np.testing.assert_allclose(run_state(outer, 1), [0, 1], atol=1e-12)
    # appending the same object k times applies it k times
    rot = QCircuit()
    for _ in range(20):
        rot << RY(0, 0.1)
    many = QCircuit()
    for _ in range(7):
        many << rot
    np.testing.assert_allclose(run_state(many, 1), expm_pauli(PY, 140 * 0.1) @ ket0(1), atol=1e-12)
    # a circuit appended to itself
    selfc = QCircuit()
    selfc << RY(0, 0.2)
    selfc << selfc << selfc
    np.testing.assert_allclose(run_state(selfc, 1), expm_pauli(PY, 0.8) @ ket0(1), atol=1e-12)


def test_control_and_dagger_leave_receiver_unchanged():
    c = QCircuit()
    c << RY(0, 0.3) << X(1)
    before = run_state(c, 3)
    c.control(2)
    c.dagger()
    g = RY(0, 0.3)
    g.control(1)
    g.dagger()
    c2 = QCircuit()
    c2 << g << X(1)
    np.testing.assert_allclose(run_state(c, 3), before)
    np.testing.assert_allclose(run_state(c2, 3), before)


def test_subclass_of_qcircuit():
    class Layer(QCircuit):
        def __init__(self, qs):
            super().__init__()
            for q in qs:
                self << H(q)

    layer = Layer([0, 1])
    assert isinstance(layer, QCircuit)
    assert (layer << X(2)) is layer
    np.testing.assert_allclose(np.abs(run_state(layer, 3)) ** 2, [0] * 4 + [0.25] * 4, atol=1e-12)


# --------------------------------------------------------------------------
# programs, results, bit order


def test_program_qubits_and_width():
    p = QProg(np.int64(3))
    assert p.qubits() == [0, 1, 2] and type(p.qubits()) is list
    assert all(type(q) is int for q in p.qubits())
    assert p.qubits() is not p.qubits()
    assert p.cbits() == [0, 1, 2]
    p << X(4)
    m = CPUQVM()
    m.run(p, 1)
    d = m.result().get_prob_dict()
    assert len(next(iter(d))) == 5 and d["10000"] == 1.0


def test_bit_order_of_keys_lists_and_states():
    p = QProg(3)
    p << X(0) << H(2)
    m = CPUQVM()
    m.run(p, shots=1)
    r = m.result()
    d = r.get_prob_dict()
    assert list(d) == ["000", "001", "010", "011", "100", "101", "110", "111"]
    assert d["001"] == pytest.approx(0.5) and d["101"] == pytest.approx(0.5)
    assert all(type(v) is float and 0 <= v <= 1 for v in d.values())
    assert r.get_prob_dict([2, 0]) == pytest.approx({"00": 0, "01": 0, "10": 0.5, "11": 0.5})
    lst = r.get_prob_list([0, 2])
    assert type(lst) is list and lst == pytest.approx([0, 0.5, 0, 0.5])
    c = QCircuit()
    c << X(0) << H(2)
    np.testing.assert_allclose(run_state(c, 3), [0, SQ2, 0, 0, 0, SQ2, 0, 0], atol=1e-12)


def test_sampling_statistics_and_counts():
    p = QProg(3)
    p << RY(0, 2 * math.acos(math.sqrt(0.2))) << CNOT(0, 1) << X(2)
    p << measure([0, 1], [0, 1])
    m = CPUQVM()
    shots = 20000
    m.run(p, shots)
    r = m.result()
    counts = r.get_counts()
    assert list(counts) == ["00", "11"]
    assert all(type(v) is int for v in counts.values()) and sum(counts.values()) == shots
    # 5 sigma of a binomial with p = 0.8
    assert abs(counts["11"] - 0.8 * shots) < 5 * math.sqrt(shots * 0.16)
    freq = r.get_prob_dict()
    assert freq == pytest.approx({k: v / shots for k, v in counts.items()})
    assert r.get_prob_dict([1]) == pytest.approx({"0": counts["00"] / shots, "1": counts["11"] / shots})


def test_fresh_machines_sample_independent_streams():
    # 16 uniform qubits, 64 shots each: two machines drawing the same stream would
    # give the same outcomes; independent ones essentially never do
    p = QProg(16)
    for q in range(16):
        p << H(q)
    p << measure(list(range(16)), list(range(16)))
    seen = []
    for _ in range(4):
        m = CPUQVM()
        m.run(p, 64)
        seen.append(m.result().get_counts())
    assert all(seen[i] != seen[j] for i in range(4) for j in range(i))
    # unmeasured programs sample on get_counts: two calls draw afresh
    e = QProg(16)
    for q in range(16):
        e << H(q)
    m = CPUQVM()
    m.run(e, 64)
    r = m.result()
    assert r.get_counts() != r.get_counts()


def test_measurement_mid_circuit_is_simulated_per_shot():
    # measuring then flipping: the classical bit keeps the measured value
    p = QProg(1)
    p << H(0) << measure(0, 0) << X(0) << measure(0, 1)
    m = CPUQVM()
    m.run(p, 400)
    counts = m.result().get_counts()
    assert set(counts) <= {"01", "10"} and sum(counts.values()) == 400
    assert min(counts.values()) > 100


def test_one_shot_first_key_is_the_outcome():
    p = QProg(2)
    p << X(1) << measure([0, 1], [0, 1])
    m = CPUQVM()
    m.run(p, 1)
    assert next(iter(m.result().get_prob_dict())) == "10"


def test_exact_run_ignores_shots():
    p = QProg(1)
    p << RY(0, 1.0)
    m = CPUQVM()
    m.run(p, -1)
    assert m.result().get_prob_list() == pytest.approx([math.cos(0.5) ** 2, math.sin(0.5) ** 2])


def test_draw_and_text_forms():
    p = QProg(2)
    p << H(0) << CNOT(0, 1) << measure(1, 1)
    text = draw_qprog(p)
    assert isinstance(text, str) and "CNOT" in text and "H" in text
    assert "CNOT" in str(p)
    c = QCircuit()
    c << RX(0, 0.5)
    assert "RX" in str(c)


# --------------------------------------------------------------------------
# amplitude encoding


@pytest.mark.parametrize("vec", [
    [0.5, 0.5, 0.5, 0.5],
    [0, 0, 0, 1],
    [1, 0, 0, 0],
    [-1, 0, 0, 0],
    [0.5j, -0.5, 0.5, -0.5j],
    np.exp(1j * np.arange(8)) / math.sqrt(8),
])
def test_amplitude_encode_exact(vec):
    vec = np.asarray(vec, complex)
    k = int(math.log2(len(vec)))
    e = Encode()
    e.amplitude_encode(list(range(k)), vec)
    c = e.get_circuit()
    np.testing.assert_allclose(run_state(c, k), vec, atol=1e-12)
    # usable inside larger circuits: dagger undoes it
    w = QCircuit()
    w << c << c.dagger()
    np.testing.assert_allclose(run_state(w, k), ket0(k), atol=1e-12)


def test_amplitude_encode_on_listed_qubits_and_controlled():
    e = Encode()
    e.amplitude_encode([2, 0], [0.6, 0.8j, 0, 0])  # qubit 2 is the low bit of the vector
    state = run_state(e.get_circuit(), 3)
    expected = np.zeros(8, complex)
    expected[0], expected[4] = 0.6, 0.8j
    np.testing.assert_allclose(state, expected, atol=1e-12)
    c = QCircuit()
    c << X(1) << e.get_circuit().control(1)
    expected = np.zeros(8, complex)
    expected[2], expected[6] = 0.6, 0.8j
    np.testing.assert_allclose(run_state(c, 3), expected, atol=1e-12)


@pytest.mark.parametrize("qubits, vec", [
    ([0, 1], [1, 0, 0]),
    ([0], [float("nan"), 1]),
    ([0], [0, 0]),
    ([0, 0], [1, 0, 0, 0]),
])
def test_amplitude_encode_rejects(qubits, vec):
    with pytest.raises(ValueError):
        Encode().amplitude_encode(qubits, vec)


# --------------------------------------------------------------------------
# Pauli algebra


def pauli_matrix(op, n):
    mats = {"X": PX, "Y": PY, "Z": PZ}
    total = np.zeros((2 ** n, 2 ** n), complex)
    for t in op.terms():
        m = np.eye(2 ** n, dtype=complex)
        for f in t.paulis():
            m = op_on(n, mats[f.pauli_char()], [f.qbit()]) @ m
        total += t.coef() * m
    return total


def test_pauli_algebra_matches_matrices():
    a = PauliOperator({"X0": 1.0}) + PauliOperator({"Z1": 0.5}) * PauliOperator({"Y0": 2.0})
    b = PauliOperator({"Y0": 1j}) - 0.25 * PauliOperator({"I": 1}) + PauliOperator({"Z0": 3})
    ma, mb = pauli_matrix(a, 2), pauli_matrix(b, 2)
    np.testing.assert_allclose(pauli_matrix(a * b, 2), ma @ mb, atol=1e-12)
    np.testing.assert_allclose(pauli_matrix(b * a, 2), mb @ ma, atol=1e-12)
    np.testing.assert_allclose(pauli_matrix(a + b, 2), ma + mb, atol=1e-12)
    np.testing.assert_allclose(pauli_matrix(a - b, 2), ma - mb, atol=1e-12)
    c = PauliOperator({"X0": 1})
    c += b
    c *= a
    np.testing.assert_allclose(pauli_matrix(c, 2), (pauli_matrix(PauliOperator({"X0": 1}), 2) + mb) @ ma, atol=1e-12)


def test_pauli_terms_order_merge_and_zero():
    op = PauliOperator({"Z1": 1.0}) + PauliOperator({"I": 2.0}) + PauliOperator({"Z1": -1.0})
    terms = op.terms()
    assert len(terms) == 2
    assert terms[0].coef() == 0 and type(terms[0].coef()) is complex
    assert [f.qbit() for f in terms[0].paulis()] == [1]
    assert terms[0].paulis()[0].is_Z() and terms[0].paulis()[0].pauli_char() == "Z"
    assert terms[1].paulis() == [] and terms[1].coef() == 2
    assert PauliOperator({"": 1.0}) == PauliOperator({"I": 1.0})


@pytest.mark.parametrize("scalar", [2, 2.0, 2 + 0j, np.float64(2), np.int64(2), "sympy"])
def test_number_on_the_left(scalar):
    if scalar == "sympy":
        sympy = pytest.importorskip("sympy")
        scalar = sympy.Integer(2)
    op = scalar * PauliOperator({"Z3": 1.5})
    assert isinstance(op, PauliOperator)
    assert op.terms()[0].coef() == 3


def test_hamiltonian():
    op = PauliOperator({"Z0": 1.0}) + PauliOperator({"X1": 0.5})
    h = Hamiltonian(op)
    p1, p2 = h.pauli_operator(), h.pauli_operator()
    assert p1 == op and p1 is not p2
    assert [t.coef() for t in h.terms()] == [1, 0.5]


# --------------------------------------------------------------------------
# bad input


@pytest.mark.parametrize("make, exc", [
    (lambda: H(-1), ValueError),
    (lambda: H(1.0), TypeError),
    (lambda: H("0"), TypeError),
    (lambda: CNOT(1, 1), ValueError),
    (lambda: SWAP(2, 2), ValueError),
    (lambda: TOFFOLI(0, 1, 0), ValueError),
    (lambda: X(0).control(0), ValueError),
    (lambda: CNOT(0, 1).control([1]), ValueError),
    (lambda: RX(0, float("nan")), ValueError),
    (lambda: RX(0, "a"), TypeError),
    (lambda: H(10 ** 30), ValueError),
    (lambda: QProg(-1), ValueError),
    (lambda: QProg(2.0), TypeError),
    (lambda: PauliOperator({"Q0": 1}), ValueError),
    (lambda: PauliOperator({"Z": 1}), ValueError),
    (lambda: QCircuit() << 5, TypeError),
])
def test_bad_input_raises(make, exc):
    with pytest.raises(exc):
        make()


def test_controlling_a_circuit_on_its_own_qubit():
    c = QCircuit()
    c << H(0) << X(1)
    with pytest.raises(ValueError):
        c.control(1)


def test_too_many_qubits_is_memory_error():
    p = QProg(2)
    p << H(60)
    with pytest.raises(MemoryError):
        CPUQVM().run(p, 1)
    with pytest.raises(MemoryError):
        StateVector(50)


def test_result_queries_outside_the_program():
    p = QProg(2)
    p << H(0)
    m = CPUQVM()
    m.run(p, 1)
    with pytest.raises(ValueError):
        m.result().get_prob_dict([5])
    with pytest.raises(ValueError):
        CPUQVM().result()
    with pytest.raises(ValueError):
        StateVector(1).evolve(p and QCircuit() << H(3))


def test_measured_program_needs_shots():
    p = QProg(1)
    p << measure(0, 0)
    with pytest.raises(ValueError):
        CPUQVM().run(p, 0)


# --------------------------------------------------------------------------
# results over repeated qubits, extreme amplitudes, infinite coefficients,
# large qubit indices, very many shots


def bell_and_spread():
    """3 qubits: a non-trivial state and its reference vector."""
    c = QCircuit()
    c << RY(0, 0.7) << CNOT(0, 1) << RY(2, 2.1) << CR(2, 1, 0.4) << H(1)
    u = qref.unitary(3, [("RY", 0, 0.7), ("CNOT", 0, 1), ("RY", 2, 2.1), ("CR", 2, 1, 0.4), ("H", 1)])
    return c, u[:, 0]


@pytest.mark.parametrize("qubits", [[0, 0], [1, 0, 1], [2, 2, 2], [0, 1, 0, 2], [2, 0, 2]])
def test_probabilities_over_repeated_qubits(qubits):
    # outcome bit j is the value of the j-th listed qubit, a repeated qubit repeats its bit
    c, state = bell_and_spread()
    ref = qref.probs_over(state, qubits)
    p = QProg(3)
    p << c
    m = CPUQVM()
    m.run(p, 1)
    r = m.result()
    assert r.get_prob_list(qubits) == pytest.approx(ref, abs=1e-12)
    d = r.get_prob_dict(qubits)
    assert [d[format(k, f"0{len(qubits)}b")] for k in range(2 ** len(qubits))] == pytest.approx(ref, abs=1e-12)
    # the sampled road reads the same keys
    pm = QProg(3)
    pm << c << measure([0, 1, 2], [0, 1, 2])
    shots = 4000
    m.run(pm, shots)
    freq = m.result().get_prob_dict(qubits)
    for key, f in freq.items():
        pk = ref[int(key, 2)]
        assert abs(f - pk) <= 6 * math.sqrt(pk * (1 - pk) / shots) + 1e-12, key


@pytest.mark.parametrize("vec", [
    [1e200, -1e200j, 3e199, 0],
    [1e-200, 0, 2e-200, 1e-200j],
    [1e308, 1e308, -1e308, 1e308j],
    [5e-324, 0, 0, 0],
    [1e-300, 1e300, 0, 0],
])
def test_amplitude_encode_scales_huge_and_tiny_vectors(vec):
    v = np.asarray(vec, complex)
    big = np.max(np.abs(np.concatenate([v.real, v.imag])))
    scaled = v.real / big + 1j * (v.imag / big)
    expected = scaled / np.linalg.norm(scaled)
    e = Encode()
    e.amplitude_encode([0, 1], vec)
    np.testing.assert_allclose(run_state(e.get_circuit(), 2), expected, atol=1e-12)


@pytest.mark.parametrize("key, value", [
    ("Z0", float("inf")), ("Z0 Z1", -float("inf")), ("I", float("inf")), ("X2", complex(0, float("inf"))),
    ("Z1", complex(float("inf"), 1.0)),
])
def test_infinite_coefficient_kept_as_given(key, value):
    # stored as complex(value) is, without a NaN part from 0 * inf
    coef = PauliOperator({key: value}).terms()[0].coef()
    want = complex(value)
    assert repr(coef) == repr(want)


def test_circuits_name_qubits_beyond_the_simulated_range():
    big = 2 ** 32 - 2
    g = H(big).control([70, 2 ** 31])
    assert "q[4294967294]" in str(g) and "q[2147483648]" in str(g)
    c = QCircuit()
    c << H(3_000_000) << CNOT(0, 100)
    assert "q[3000000]" in str(c.control([5]).dagger())
    with pytest.raises(ValueError):
        c.control([3_000_000])  # a control on a qubit the circuit uses
    p = QProg(71)
    assert p.qubits() == list(range(71))
    p << c
    with pytest.raises(ValueError):  # description yes, simulation no
        CPUQVM().run(p, 1)
    with pytest.raises(ValueError):
        StateVector(3).evolve(c)


def test_very_many_shots_are_counted_not_stored():
    p = QProg(3)
    p << RY(0, 2 * math.acos(math.sqrt(0.3))) << H(2) << measure([0, 2], [0, 1])
    m = CPUQVM()
    shots = 2 ** 62
    m.run(p, shots)
    r = m.result()
    counts = r.get_counts()
    assert sum(counts.values()) == shots and all(type(v) is int for v in counts.values())
    ref = {"00": 0.15, "01": 0.35, "10": 0.15, "11": 0.35}  # key: c[1] c[0] = q[2] q[0]
    for key, p_ref in ref.items():
        # binomial spread is ~1e-9 relative: far inside this bound
        assert counts[key] / shots == pytest.approx(p_ref, rel=1e-6)
    assert r.get_prob_dict() == pytest.approx(ref, rel=1e-6)
    # an exact run sampled on request, as many times
    q = QProg(1)
    q << H(0)
    m.run(q, 10 ** 15)
    c = m.result().get_counts()
    assert sum(c.values()) == 10 ** 15 and c["0"] / 10 ** 15 == pytest.approx(0.5, rel=1e-6)


def test_counted_sampling_is_unbiased_at_moderate_means():
    # counts drawn by conditional binomials with means of about 12: a draw biased by
    # even +0.015 in its mean moves shots towards the outcomes drawn first, so the
    # first half of every run of 4096 consecutive outcomes would get more than half
    n = 20
    p = QProg(n)
    for q in range(n):
        p << H(q)
    p << measure(list(range(n)), list(range(n)))
    m = CPUQVM()
    first = total = 0
    for _ in range(3):
        m.run(p, 12 * 2 ** n)
        obs = np.array(m.result().get_prob_list()) * (12 * 2 ** n)  # frequencies as counts
        first += obs.reshape(-1, 2, 2048)[:, 0, :].sum()
        total += obs.sum()
    assert abs(first - total / 2) / math.sqrt(total / 4) < 4.5


@pytest.mark.parametrize("n, shots", [(3, 2 ** 17), (16, 2 ** 20), (13, 3 * 10 ** 9), (4, 2 ** 62)])
def test_counted_sampling_follows_the_distribution(n, shots):
    # many shots are drawn as counts per outcome: the counts must still be a
    # multinomial sample of |amp|^2 (product state: reference probabilities exact)
    rng = np.random.default_rng(n)
    thetas = rng.uniform(0.3, 2.8, n)
    p = QProg(n)
    for q, t in enumerate(thetas):
        p << RY(q, float(t))
    p << measure(list(range(n)), list(range(n)))
    m = CPUQVM()
    m.run(p, shots)
    counts = m.result().get_counts()
    assert sum(counts.values()) == shots
    p1 = np.sin(thetas / 2) ** 2
    ref = np.ones(1)
    for q in range(n):  # index bit q = qubit q
        ref = np.concatenate([ref * (1 - p1[q]), ref * p1[q]])
    obs = np.zeros(2 ** n)
    for key, c in counts.items():
        obs[int(key, 2)] = c
    expected = ref * shots
    # chi-square with the outcomes expected fewer than 5 times pooled into one bin
    big = expected >= 5
    o, e = obs[big], expected[big]
    if not big.all():
        o, e = np.append(o, obs[~big].sum()), np.append(e, expected[~big].sum())
    chi2 = float(np.sum((o - e) ** 2 / e))
    df = len(o) - 1
    assert (chi2 - df) / math.sqrt(2 * df) < 7, chi2

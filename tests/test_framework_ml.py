"""The framework operations the kernel, regression, clustering and encoding modules
build on, in the combinations they use, checked against the numpy reference."""
import cmath
import math

import numpy as np
import pytest

import qref
from pyvexalo3.core import CPUQVM, CZ, H, QCircuit, QProg, RX, RY, U2, U3, X, measure
from pyvexalo3.quantum_info import StateVector


def random_circuit(n, rng):
    """RX / RY / U2 / CZ layers: the circuit and its qref gate tuples."""
    c, gates = QCircuit(), []
    for _ in range(2):
        for q in range(n):
            a, b, p = rng.uniform(-3, 3, 3)
            c << RX(q, a) << RY(q, b) << U2(q, p, 0.7)
            gates += [("RX", q, a), ("RY", q, b), ("U2", q, p, 0.7)]
        for q in range(n - 1):
            c << CZ(q, q + 1)
            gates.append(("CZ", q, q + 1))
    return c, gates


def test_measured_program_counts_every_qubit_into_its_own_bit():
    rng = np.random.default_rng(11)
    n = 3
    c, gates = random_circuit(n, rng)
    prog = QProg(n)
    qubits = prog.qubits()
    assert qubits == [0, 1, 2]
    prog << c << measure(qubits, qubits)
    m = CPUQVM()
    m.run(prog, 1024)
    counts = m.result().get_counts()
    assert type(counts) is dict and sum(counts.values()) == 1024
    assert all(type(v) is int and len(k) == n for k, v in counts.items())
    probs = qref.probs_over(qref.unitary(n, gates) @ qref.basis(n, 0), qubits)
    for k, v in counts.items():
        p = probs[int(k, 2)]  # rightmost character is qubit 0
        assert abs(v / 1024 - p) < 6 * math.sqrt(max(p * (1 - p), 1 / 1024) / 1024)


def test_circuit_then_its_inverse_reads_all_zero():
    rng = np.random.default_rng(5)
    c, _ = random_circuit(3, rng)
    prog = QProg(3)
    prog << c << c.dagger() << measure([0, 1, 2], [0, 1, 2])
    m = CPUQVM()
    m.run(prog, 1024)
    assert m.result().get_counts() == {"000": 1024}
    # one flipped qubit shows at its own position of the key
    prog = QProg(3)
    prog << X(0) << measure([0, 1, 2], [0, 1, 2])
    m.run(prog, 10)
    assert m.result().get_counts() == {"001": 10}


def test_exact_overlap_program_lists_every_outcome():
    rng = np.random.default_rng(3)
    a, b = rng.uniform(-3, 3, (2, 2))
    enc = lambda s: QCircuit() << H(0) << H(1) << RY(0, s[0]) << RY(1, s[1]) << CZ(0, 1) << RX(0, s[1]) << RX(1, s[0])
    ref = lambda s: qref.unitary(2, [("H", 0), ("H", 1), ("RY", 0, s[0]), ("RY", 1, s[1]), ("CZ", 0, 1),
                                     ("RX", 0, s[1]), ("RX", 1, s[0])])
    prog = QProg(2)
    qv = prog.qubits()
    prog << enc(a) << enc(b).dagger()
    m = CPUQVM()
    m.run(prog, 1000)
    d = m.result().get_prob_dict(qv)
    assert list(d) == ["00", "01", "10", "11"]
    want = qref.probs_over(ref(b).conj().T @ ref(a) @ qref.basis(2, 0), qv)
    assert [d[k] for k in ("00", "01", "10", "11")] == pytest.approx(want, abs=1e-12)
    assert abs(sum(d.values()) - 1) < 1e-12


@pytest.mark.parametrize("theta, phi, lam", [(0.3, 1.2, -0.4), (2.9, -2.0, 0.0), (math.pi, 0.5, 0.5)])
def test_u3_prepares_the_documented_state(theta, phi, lam):
    c = QCircuit() << U3(0, theta, phi, lam)
    state = StateVector(1).evolve(c).ndarray()
    np.testing.assert_allclose(state, [math.cos(theta / 2), cmath.exp(1j * phi) * math.sin(theta / 2)], atol=1e-12)


def test_state_vector_evolve_returns_a_new_state():
    rng = np.random.default_rng(9)
    c1, g1 = random_circuit(2, rng)
    c2, g2 = random_circuit(2, rng)
    zero = StateVector(2)
    s1 = zero.evolve(c1)
    s2 = s1.evolve(c2)
    a0, a1, a2 = zero.ndarray(), s1.ndarray(), s2.ndarray()
    assert a2.dtype == np.complex128 and a2.shape == (4,)
    np.testing.assert_allclose(a0, qref.basis(2, 0), atol=0)
    np.testing.assert_allclose(a1, qref.unitary(2, g1) @ qref.basis(2, 0), atol=1e-12)
    np.testing.assert_allclose(a2, qref.unitary(2, g1 + g2) @ qref.basis(2, 0), atol=1e-12)


def test_fresh_machines_sample_independently():
    prog = QProg(1)
    prog << H(0) << measure([0], [0])
    seen = set()
    for _ in range(20):
        m = CPUQVM()
        m.run(prog, 64)
        seen.add(m.result().get_counts().get("0", 0))
    assert len(seen) > 1

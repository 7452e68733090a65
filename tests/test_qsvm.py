"""Quantum fidelity kernel (vexalo_alg.QSVM): feature-map circuit, its sampled run
and the kernel evaluator, checked against a numpy state-vector reference."""
import importlib
import inspect
import math
import re

import numpy as np
import pytest
from scipy import stats
from scipy.optimize import least_squares

import qref
import vexalo_alg.QSVM as pkg
from pyvexalo3.quantum_info import StateVector

G = importlib.import_module("vexalo_alg.QSVM.gramor")
Kernel = G.QuantumKernel_corvan
PI = np.pi
SHOTS = 1024

# ---------------------------------------------------------------------------
# Independent reference


def feature_gates(z, n):
    """Two passes of the feature map of z, as qref gate tuples."""
    gates = []
    for _ in range(2):
        for k in range(n):
            gates += [("U2", k, 0.0, PI), ("U1", k, 2.0 * z[k])]
        gates += [("CNOT", 0, 1), ("U1", 1, 2.0 * (PI - z[0]) * (PI - z[1])), ("CNOT", 0, 1)]
    return gates


def overlap_amp(x, y, n):
    """<0|V(y)^dagger V(x)|0>."""
    vx_ = qref.unitary(n, feature_gates(x, n))
    vy_ = qref.unitary(n, feature_gates(y, n))
    return (vy_.conj().T @ vx_)[0, 0]


def fidelity(x, y, n):
    return abs(overlap_amp(x, y, n)) ** 2


def exact_kernel(X, Y, n):
    return np.array([[fidelity(x, y, n) for y in Y] for x in X])


def hadamard_all(s, n):
    t = s.reshape((2,) * n)
    for ax in range(n):
        a0, a1 = np.take(t, 0, axis=ax), np.take(t, 1, axis=ax)
        t = np.stack([a0 + a1, a0 - a1], axis=ax) / math.sqrt(2)
    return t.reshape(-1)


def map_state(z, n):
    """V(z)|0> without gate matrices, for many qubits: each pass is H on every qubit,
    then the phases 2 z_k on qubit k and the entangling phase where q_0 != q_1."""
    bits = (np.arange(2 ** n)[:, None] >> np.arange(n)) & 1
    ent = 2.0 * (PI - z[0]) * (PI - z[1])
    phase = np.exp(1j * (bits @ (2.0 * np.asarray(z[:n])) + ent * (bits[:, 0] ^ bits[:, 1])))
    s = qref.basis(n, 0)
    for _ in range(2):
        s = phase * hadamard_all(s, n)
    return s


def pair_with_fidelity(target):
    """Two 2-feature vectors whose exact fidelity is close to `target`, and that fidelity."""
    x = np.array([0.3, 1.1])
    start = x + [0.1, 0.04] if target > 0.5 else [0.2, 2.3]
    sol = least_squares(lambda y: [fidelity(x, y, 2) - target], start, xtol=1e-15, ftol=1e-15, gtol=1e-15)
    return x, sol.x, fidelity(x, sol.x, 2)


def sampling_bound(p):
    """6 sigma of a 1024-shot frequency, with a floor for p near 0 or 1 and room
    for the 0.0001 of an all-zero outcome never seen."""
    return 6 * math.sqrt(max(p * (1 - p), 4.0 / SHOTS) / SHOTS) + 1e-4


def psd_part(k):
    d, u = np.linalg.eigh(k)
    return u @ np.diag(np.maximum(0, d)) @ u.T


def parse(circuit):
    """The circuit's text as (name, qubits, params) tuples."""
    out = []
    for line in str(circuit).strip().splitlines():
        m = re.fullmatch(r"(\w+)(?:\(([^)]*)\))? (.*)", line)
        params = tuple(float(p) for p in m.group(2).split(",")) if m.group(2) else ()
        qubits = tuple(int(q) for q in re.findall(r"q\[(\d+)\]", m.group(3)))
        out.append((m.group(1), qubits, params))
    return out


def expected_gate_list(x, y, n):
    """The documented gate order: two passes of x (closing CNOT left out), then two
    inverse passes of y (opening CNOT left out)."""
    g = []
    ex = 2.0 * (PI - x[0]) * (PI - x[1])
    ey = -2.0 * (PI - y[0]) * (PI - y[1])
    layer = lambda z: [e for k in range(n) for e in (("U2", (k,), (0.0, PI)), ("U1", (k,), (2.0 * z[k],)))]
    inv = lambda z: [e for k in range(n) for e in (("U1", (k,), (-2.0 * z[k],)), ("U2", (k,), (0.0, PI)))]
    cx = ("CNOT", (0, 1), ())
    g += layer(x) + [cx, ("U1", (1,), (ex,)), cx] + layer(x) + [cx, ("U1", (1,), (ex,))]
    g += [("U1", (1,), (ey,)), cx] + inv(y) + [cx, ("U1", (1,), (ey,)), cx] + inv(y)
    return g


def same_gates(got, want):
    assert [(n, q) for n, q, _ in got] == [(n, q) for n, q, _ in want]
    for (_, _, pg), (_, _, pw) in zip(got, want):
        np.testing.assert_allclose(pg, pw, rtol=0, atol=1e-12)


@pytest.fixture
def rng():
    return np.random.default_rng(20261214)


class FakeRun:
    """Stands in for the module's _run_circuit: records the pairs it is given and
    returns counts from `counts(x, y)`."""

    def __init__(self, counts):
        self.counts = counts
        self.calls = []

    def __call__(self, n_qbits, x, y):
        self.calls.append((n_qbits, tuple(np.asarray(x).tolist()), tuple(np.asarray(y).tolist())))
        return self.counts(x, y)


# ---------------------------------------------------------------------------
# Module surface


def test_module_surface():
    assert pkg.QuantumKernel_corvan is Kernel
    core = importlib.import_module("pyvexalo3.core")
    plugin = importlib.import_module("vexalo_alg.plugin")
    for name in ("CPUQVM", "QCircuit", "QProg", "CNOT", "U1", "U2", "measure"):
        assert getattr(G, name) is getattr(core, name)
    # the toolkit's public names arrive with it
    assert G.parse_quantum_result_dict is plugin.parse_quantum_result_dict and G.np is np
    assert "kernel" in Kernel.__doc__ and "svm" in Kernel.__doc__
    sig = inspect.signature(Kernel.__init__)
    assert list(sig.parameters) == ["self", "batch_size", "n_qbits"]
    assert Kernel.__init__.__defaults__ == (100, None)
    assert Kernel.__init__.__annotations__ == {"batch_size": "int", "return": "None"}
    assert Kernel.evaluate.__annotations__ == {"x_vec": "np.ndarray", "y_vec": "np.ndarray", "return": "np.ndarray"}
    assert inspect.signature(Kernel.evaluate).parameters["y_vec"].default is None
    k = Kernel(7, 3)
    assert (k._batch_size, k._n_qbits) == (7, 3)


@pytest.mark.parametrize("bad, tname", [(True, "bool"), (10.0, "float"), (None, "NoneType"),
                                        (np.int64(5), "numpy.int64"), ("3", "str")])
def test_constructor_demands_exact_int(bad, tname):
    with pytest.raises(TypeError) as e:
        Kernel(batch_size=bad, n_qbits=2)
    assert str(e.value) == f"Argument 'batch_size' has incorrect type (expected int, got {tname})"


@pytest.mark.parametrize("bad", [0, -1, -100])
def test_constructor_refuses_batch_size_below_one(bad):
    # a batch size below 1 would compute nothing and still return a matrix
    with pytest.raises(ValueError, match="batch_size must be a positive integer"):
        Kernel(batch_size=bad, n_qbits=2)


def test_evaluate_refuses_a_batch_size_set_below_one_later():
    k = Kernel(n_qbits=2)
    for bad in (0, -5):
        k._batch_size = bad
        with pytest.raises(ValueError):
            k.evaluate(np.array([[0.1, 0.2], [0.3, 0.4]]))


# ---------------------------------------------------------------------------
# Feature-map circuit and its run


@pytest.mark.parametrize("n", [2, 3, 4])
def test_build_circuit_gate_order_and_state(n, rng):
    x = rng.uniform(-2, 4, n + 2)  # the elements beyond n are never read
    y = rng.uniform(-2, 4, n + 2)
    c = G._build_circuit(list(range(n)), n, x, y)
    got = parse(c)
    assert len(got) == 8 * n + 10
    same_gates(got, expected_gate_list(x, y, n))
    # qubits beyond the first two get only their one-qubit gates
    assert all(name in ("U1", "U2") for name, q, _ in got if any(i >= 2 for i in q))
    # as an operator: V(y)^dagger V(x), against the numpy reference
    vx_ = qref.unitary(n, feature_gates(x, n))
    vy_ = qref.unitary(n, feature_gates(y, n))
    want = vy_.conj().T @ vx_ @ qref.basis(n, 0)
    np.testing.assert_allclose(StateVector(n).evolve(c).ndarray(), want, atol=1e-10)


def test_build_circuit_reads_only_the_first_n_features_and_leaves_inputs_alone():
    x, y = [0.4, 1.3, 9.0], [2.2, -0.7, -5.0]
    xc, yc = list(x), list(y)
    a = str(G._build_circuit([0, 1], 2, x, y))
    b = str(G._build_circuit([0, 1], 2, [0.4, 1.3, 123.0], [2.2, -0.7]))
    assert a == b and x == xc and y == yc
    # x_0 = pi: the entangling phases of x are 0 and their gates are still there
    gates = parse(G._build_circuit([0, 1], 2, [PI, 0.5], y))
    q1_phases = [p for name, q, p in gates if name == "U1" and q == (1,)]
    assert len(q1_phases) == 8 and q1_phases[1] == q1_phases[3] == (0.0,)


def test_build_circuit_identity_for_equal_vectors(rng):
    x = rng.uniform(0, 3, 3)
    state = StateVector(3).evolve(G._build_circuit([0, 1, 2], 3, x, x)).ndarray()
    np.testing.assert_allclose(abs(state), qref.basis(3, 0).real, atol=1e-10)


@pytest.mark.parametrize("qlist, n, x, y, exc", [
    ([0], 1, [0.1], [0.2], IndexError),          # no second qubit
    ([], 0, [0.1], [0.2], IndexError),           # no qubit at all
    ([0, 1], 2, [0.1], [0.2, 0.3], IndexError),  # x too short
    ([0, 1], 2, [0.1, 0.2], [0.3], IndexError),  # y too short
    ([0, 1], 2.0, [0.1, 0.2], [0.3, 0.4], TypeError),
    ([0, 1], 2, [0.1, "a"], [0.3, 0.4], TypeError),
])
def test_build_circuit_errors(qlist, n, x, y, exc):
    with pytest.raises(exc):
        G._build_circuit(qlist, n, x, y)


def test_run_circuit_counts(rng):
    x, y = rng.uniform(0, 2, 3), rng.uniform(0, 2, 3)
    counts = G._run_circuit(3, x, y)
    assert type(counts) is dict and sum(counts.values()) == SHOTS
    assert all(type(v) is int and len(k) == 3 and set(k) <= {"0", "1"} for k, v in counts.items())
    p = fidelity(x, y, 3)
    assert abs(counts.get("000", 0) / SHOTS - p) < sampling_bound(p)
    assert G._run_circuit(2, [0.3, 0.9], [0.3, 0.9]) == {"00": SHOTS}
    with pytest.raises(IndexError):
        G._run_circuit(1, [0.3], [0.4])


# ---------------------------------------------------------------------------
# Kernel values


@pytest.mark.parametrize("n, cols", [(2, 2), (3, 3), (3, 5)])
def test_non_symmetric_entries_match_exact_fidelity(n, cols, rng):
    X = rng.uniform(0, 2, (5, cols))
    Y = rng.uniform(0, 2, (4, cols))
    K = Kernel(n_qbits=n).evaluate(X, Y)
    assert K.shape == (5, 4) and K.dtype == np.float64
    ref = exact_kernel(X, Y, n)
    for p, v in zip(ref.ravel(), K.ravel()):
        assert abs(v - p) < sampling_bound(p)


def test_symmetric_kernel_is_psd_projection_near_the_exact_one(rng):
    n = 3
    X = rng.uniform(0, 2, (8, n))
    K = Kernel(n_qbits=n).evaluate(X)
    assert K.shape == (8, 8) and K.dtype == np.float64
    np.testing.assert_allclose(K, K.T, atol=1e-12)
    assert np.linalg.eigvalsh(K).min() > -1e-10
    # the projection is a contraction: its distance to the projected exact kernel
    # is at most the sampling error of the raw entries
    ref = exact_kernel(X, X, n)
    bound = math.sqrt(sum(2 * sampling_bound(ref[i, j]) ** 2 for i in range(8) for j in range(i + 1, 8)))
    assert np.linalg.norm(K - psd_part(ref)) < bound


@pytest.mark.parametrize("target, rows", [
    (0.003, 300),    # about one entry in twenty never sees the all-zero outcome
    (0.012, 1000),   # a mean count near 12, where a careless binomial sampler is off
    (0.5, 300),
    (0.93, 300),
    (0.9995, 300),   # nearly every shot reads all-zero
])
def test_entry_counts_follow_the_binomial_law(target, rows):
    # every entry of this kernel has the same exact fidelity p: the rows differ only
    # in a feature beyond n_qbits, so each entry is one independent 1024-shot count
    x, y, p = pair_with_fidelity(target)
    assert abs(p - target) < 1e-6
    tag = np.arange(rows, dtype=float)[:, None]
    K = Kernel(n_qbits=2).evaluate(np.hstack([np.tile(x, (rows, 1)), tag]), np.hstack([np.tile(y, (rows, 1)), tag]))
    assert K.shape == (rows, rows)
    counts = np.where(K == 0.0001, 0.0, K * SHOTS).ravel()
    assert np.array_equal(counts, np.round(counts)) and counts.min() >= 0 and counts.max() <= SHOTS
    n_draws = counts.size
    assert abs(counts.mean() - SHOTS * p) < 5 * math.sqrt(SHOTS * p * (1 - p) / n_draws)
    # chi-square of the histogram against Binomial(1024, p), tails merged
    observed = np.bincount(counts.astype(int), minlength=SHOTS + 1)
    expected = stats.binom.pmf(np.arange(SHOTS + 1), SHOTS, p) * n_draws
    chi, bins, o_acc, e_acc = 0.0, 0, 0.0, 0.0
    for o, e in zip(observed, expected):
        o_acc, e_acc = o_acc + o, e_acc + e
        if e_acc >= 20:
            chi += (o_acc - e_acc) ** 2 / e_acc
            bins, o_acc, e_acc = bins + 1, 0.0, 0.0
    chi += (o_acc - e_acc) ** 2 / max(e_acc, 1e-300)
    assert stats.chi2.sf(chi, bins) > 1e-6, (chi, bins)


def test_symmetric_entries_are_mirrored_1024_shot_frequencies(rng):
    # the exact kernel of these samples is far from singular, so every sampled matrix
    # is positive definite and the projection gives back its entries unchanged
    n, m, reps = 3, 6, 300
    X = rng.uniform(0, 2, (m, n))
    ref = exact_kernel(X, X, n)
    assert np.linalg.eigvalsh(ref).min() > 0.2
    k = Kernel(n_qbits=n)
    runs = np.array([k.evaluate(X) for _ in range(reps)])
    assert np.all(np.abs(runs - runs.transpose(0, 2, 1)) < 1e-12)
    assert np.all(np.abs(runs[:, range(m), range(m)] - 1) < 1e-12)
    iu = np.triu_indices(m, 1)
    upper = runs[:, iu[0], iu[1]] * SHOTS
    assert np.all(np.abs(upper - np.round(upper)) < 1e-9)
    p = ref[iu]
    var = p * (1 - p) / SHOTS
    assert np.all(np.abs(runs[:, iu[0], iu[1]].mean(axis=0) - p) < 5 * np.sqrt(var / reps) + 1e-4 / reps)
    # the spread of each entry is that of one 1024-shot frequency (not of a pair of them)
    ratio = runs[:, iu[0], iu[1]].var(axis=0, ddof=1) / np.maximum(var, 1e-12)
    assert np.all(ratio[var > 1e-5] > 0.6) and np.all(ratio[var > 1e-5] < 1.5)


def test_wide_states_match_the_reference():
    # 16 qubits: states are simulated one after another, each on every core
    n = 16
    for small in (2, 3):
        z = np.linspace(0.2, 1.7, small)
        want = qref.unitary(small, feature_gates(z, small)) @ qref.basis(small, 0)
        np.testing.assert_allclose(map_state(z, small), want, atol=1e-12)
    r = np.random.default_rng(3)
    X = r.uniform(0, 2, (3, n))
    Y = X[:2] + r.normal(0, 0.1, (2, n))
    K = Kernel(n_qbits=n).evaluate(X, Y)
    ref = np.array([[abs(np.vdot(map_state(y, n), map_state(x, n))) ** 2 for y in Y] for x in X])
    assert ref[0, 0] > 0.3 and ref[1, 1] > 0.3
    assert all(abs(v - p) < sampling_bound(p) for p, v in zip(ref.ravel(), K.ravel()))


def test_equal_rows_give_one_without_sampling():
    k = Kernel(n_qbits=2)
    np.testing.assert_allclose(k.evaluate(np.zeros((5, 3))), np.ones((5, 5)), atol=1e-12)
    X = np.array([[0.2, 0.4], [0.2, 0.4]])
    assert k.evaluate(X, np.array([[0.2, 0.4]] * 3)).tolist() == [[1.0] * 3] * 2
    # rows that differ only beyond n_qbits have fidelity 1 and are sampled: all 1024 shots
    assert k.evaluate([[0.2, 0.4, 1.0]], [[0.2, 0.4, 2.0], [0.2, 0.4, 3.0]]).tolist() == [[1.0, 1.0]]


def blas_threads():
    from threadpoolctl import threadpool_info

    return [i["num_threads"] for i in threadpool_info() if i["user_api"] == "blas"]


@pytest.mark.parametrize("fails", [False, True])
def test_projection_runs_blas_on_one_thread_and_restores_it(monkeypatch, fails, rng):
    real_eigh = np.linalg.eigh
    seen = []

    def spy(a):
        seen.append(blas_threads())
        if fails:
            raise np.linalg.LinAlgError("no convergence")
        return real_eigh(a)

    before = blas_threads()
    monkeypatch.setattr(np.linalg, "eigh", spy)
    X = rng.uniform(0, 2, (6, 2))
    if fails:
        with pytest.raises(np.linalg.LinAlgError, match="no convergence"):
            Kernel(n_qbits=2).evaluate(X)
    else:
        K = Kernel(n_qbits=2).evaluate(X)
        assert np.linalg.eigvalsh(K).min() > -1e-10
    assert seen and all(t == 1 for t in seen[0])
    assert blas_threads() == before


def test_sklearn_svc_takes_evaluate_as_its_kernel(rng):
    from sklearn.svm import SVC

    X = rng.uniform(0, 2, (12, 2))
    labels = (X[:, 0] > 1).astype(int)
    k = Kernel(n_qbits=2)
    clf = SVC(kernel=k.evaluate).fit(X, labels)
    pred = clf.predict(rng.uniform(0, 2, (5, 2)))
    assert pred.shape == (5,) and set(pred) <= {0, 1}


def test_unseen_all_zero_outcome_gives_the_fallback_value():
    # y chosen with the numpy reference so that V(x)|0> and V(y)|0> are orthogonal
    x = np.array([0.3, 1.1])
    sol = least_squares(lambda y: [overlap_amp(x, y, 2).real, overlap_amp(x, y, 2).imag], [0.2, 2.3],
                        xtol=1e-15, ftol=1e-15, gtol=1e-15)
    assert fidelity(x, sol.x, 2) < 1e-24
    K = Kernel(n_qbits=2).evaluate(x, sol.x)
    assert K.tolist() == [[0.0001]]


@pytest.mark.parametrize("batch", [1, 3, 7, 10_000])
def test_batch_sizes_give_the_same_kernel(batch, rng):
    X = rng.uniform(0, 2, (6, 2))
    K = Kernel(batch_size=batch, n_qbits=2).evaluate(X, X[:4] + 0.5)
    ref = exact_kernel(X, X[:4] + 0.5, 2)
    assert all(abs(v - p) < sampling_bound(p) for p, v in zip(ref.ravel(), K.ravel()))
    S = Kernel(batch_size=batch, n_qbits=2).evaluate(X)
    assert np.linalg.eigvalsh(S).min() > -1e-10 and np.allclose(S, S.T)


# ---------------------------------------------------------------------------
# Evaluator roads, with a deterministic stand-in for the sampled run


def test_symmetric_road_runs_the_upper_triangle_in_order(monkeypatch):
    fake = FakeRun(lambda x, y: {"00": 3, "01": 1})
    monkeypatch.setattr(G, "_run_circuit", fake)
    X = np.array([[0.0, 0.1], [1.0, 0.2], [2.0, 0.3], [3.0, 0.4]])
    k = Kernel(batch_size=2, n_qbits=2)
    for second in (None, X, X.tolist()):
        fake.calls.clear()
        k.evaluate(X, second)
        want = [(2, tuple(X[i]), tuple(X[j])) for i in range(4) for j in range(i + 1, 4)]
        assert fake.calls == want


def test_non_symmetric_road_runs_every_pair_row_major(monkeypatch):
    fake = FakeRun(lambda x, y: {"00": 1, "11": 1})
    monkeypatch.setattr(G, "_run_circuit", fake)
    X = np.array([[0.0, 0.1], [1.0, 0.2]])
    Y = np.array([[5.0, 0.0], [0.0, 0.1], [7.0, 1.0]])  # Y[1] equals X[0]: no run, entry 1
    K = Kernel(n_qbits=2).evaluate(X, Y)
    assert [(c[1], c[2]) for c in fake.calls] == [(tuple(X[i]), tuple(Y[j])) for i in range(2) for j in range(3)
                                                  if (i, j) != (0, 1)]
    assert K.tolist() == [[0.5, 1.0, 0.5], [0.5, 0.5, 0.5]]


def test_projection_of_repeated_eigenvalues(monkeypatch):
    # every pair gives 0.25: the matrix has one eigenvalue repeated n-1 times and is
    # already positive semidefinite, so the projection must leave it unchanged
    monkeypatch.setattr(G, "_run_circuit", FakeRun(lambda x, y: {"00": 1, "01": 3}))
    X = np.arange(12.0).reshape(6, 2)
    K = Kernel(n_qbits=2).evaluate(X)
    want = 0.75 * np.eye(6) + 0.25
    assert K.dtype == np.float64
    np.testing.assert_allclose(K, want, atol=1e-12)


def test_projection_clips_negative_eigenvalues(monkeypatch):
    table = {(0, 1): 0.9, (1, 2): 0.9, (0, 2): 0.0}
    monkeypatch.setattr(G, "_run_circuit", FakeRun(
        lambda x, y: {"00": table[(int(x[0]), int(y[0]))], "11": 1 - table[(int(x[0]), int(y[0]))]}))
    X = np.array([[0.0, 0.0], [1.0, 0.0], [2.0, 0.0]])
    K = Kernel(n_qbits=2).evaluate(X)
    raw = np.array([[1, 0.9, 0.0], [0.9, 1, 0.9], [0.0, 0.9, 1]])
    assert np.linalg.eigvalsh(raw).min() < -0.2
    np.testing.assert_allclose(K, psd_part(raw), atol=1e-12)


def test_duplicate_rows_take_one_without_a_run(monkeypatch):
    fake = FakeRun(lambda x, y: {"00": 1, "01": 1})
    monkeypatch.setattr(G, "_run_circuit", fake)
    X = np.array([[0.5, 0.5], [0.5, 0.5], [1.0, 2.0]])
    K = Kernel(n_qbits=2).evaluate(X)
    assert len(fake.calls) == 2
    np.testing.assert_allclose(K, psd_part(np.array([[1, 1, 0.5], [1, 1, 0.5], [0.5, 0.5, 1]])), atol=1e-12)


class Boom(dict):
    def __init__(self, exc):
        super().__init__()
        self.exc = exc

    def __getitem__(self, key):
        raise self.exc


@pytest.mark.parametrize("counts", [
    {"01": 10, "11": 2},       # the all-zero outcome never seen
    Boom(RuntimeError("x")),   # an unreadable map
    {"00": "a", "01": 2},      # a count that cannot be divided
])
def test_unreadable_counts_give_the_fallback_value(monkeypatch, counts):
    monkeypatch.setattr(G, "_run_circuit", lambda n, x, y: counts)
    K = Kernel(n_qbits=2).evaluate([[0.1, 0.2]], [[0.3, 0.4], [0.1, 0.2]])
    assert K.tolist() == [[0.0001, 1.0]]


def test_interrupts_are_not_absorbed(monkeypatch):
    monkeypatch.setattr(G, "_run_circuit", lambda n, x, y: Boom(KeyboardInterrupt()))
    with pytest.raises(KeyboardInterrupt):
        Kernel(n_qbits=2).evaluate([[0.1, 0.2]], [[0.3, 0.4]])


def test_run_errors_propagate(monkeypatch):
    def fail(n, x, y):
        raise RuntimeError("simulator down")

    monkeypatch.setattr(G, "_run_circuit", fail)
    with pytest.raises(RuntimeError, match="simulator down"):
        Kernel(n_qbits=2).evaluate([[0.1, 0.2], [0.3, 0.4]])


@pytest.mark.parametrize("name", ["CPUQVM", "QProg", "QCircuit", "measure"])
def test_replaced_framework_names_are_used_per_entry(monkeypatch, name, rng):
    # _run_circuit reads these from the module: a replacement sees every entry's run
    real = getattr(G, name)
    calls = []

    def wrapped(*args):
        calls.append(args)
        return real(*args)

    monkeypatch.setattr(G, name, wrapped)
    X, Y = rng.uniform(0, 2, (3, 2)), rng.uniform(0, 2, (2, 2))
    K = Kernel(n_qbits=2).evaluate(X, Y)
    assert len(calls) == 6
    ref = exact_kernel(X, Y, 2)
    assert all(abs(v - p) < sampling_bound(p) for p, v in zip(ref.ravel(), K.ravel()))


def test_replaced_feature_map_builder_is_used(monkeypatch):
    # _run_circuit builds through the module's _build_circuit
    empty = G.QCircuit
    monkeypatch.setattr(G, "_build_circuit", lambda q, n, x, y: empty())
    K = Kernel(n_qbits=2).evaluate([[0.1, 0.2]], [[0.3, 0.4]])
    assert K.tolist() == [[1.0]]


# ---------------------------------------------------------------------------
# Shapes and input errors


def test_single_samples_and_one_dimensional_inputs():
    k = Kernel(n_qbits=2)
    assert k.evaluate([0.3, 0.4]).tolist() == [[1.0]]
    assert k.evaluate(np.array([[0.3, 0.4]])).tolist() == [[1.0]]
    K = k.evaluate(np.array([[0.3, 0.4], [1.0, 2.0]]), [1.0, 2.0])
    assert K.shape == (2, 1) and K[1, 0] == 1.0
    assert k.evaluate(np.zeros((0, 2)), np.zeros((3, 2))).shape == (0, 3)


def test_too_few_qubits_fail_at_the_first_run():
    for n in (0, 1):
        k = Kernel(n_qbits=n)
        assert k.evaluate([[0.3, 0.4]]).tolist() == [[1.0]]  # nothing to run
        with pytest.raises(IndexError):
            k.evaluate([[0.3, 0.4], [0.5, 0.6]])
    with pytest.raises(IndexError):  # rows shorter than n_qbits
        Kernel(n_qbits=3).evaluate([[0.3, 0.4], [0.5, 0.6]])
    with pytest.raises(ValueError, match="finite"):
        Kernel(n_qbits=2).evaluate([[0.3, np.nan], [0.5, 0.6]])


@pytest.mark.parametrize("x, y, exc, msg", [
    (np.zeros((2, 2, 2)), np.zeros((1, 1, 1)), ValueError, "x_vec must be a 1D or 2D array"),
    (np.zeros((2, 2)), np.zeros((1, 2, 2)), ValueError, "y_vec must be a 1D or 2D array"),
    (np.zeros((2, 2)), np.zeros((2, 3)), ValueError,
     "x_vec and y_vec have incompatible dimensions.\nx_vec has 2 dimensions, but y_vec has 3."),
    (np.float64(1.0), None, IndexError, None),
])
def test_input_errors(x, y, exc, msg):
    with pytest.raises(exc) as e:
        Kernel(n_qbits=2).evaluate(x, y)
    if msg:
        assert str(e.value) == msg


def test_missing_qubit_count_fails_before_any_run():
    with pytest.raises(TypeError):
        Kernel().evaluate([0.3, 0.4])


def test_fresh_simulators_are_independent():
    # each entry samples on its own: repeated evaluations differ
    X = np.array([[0.1, 0.2], [1.3, 0.4], [0.7, 2.0]])
    k = Kernel(n_qbits=2)
    runs = {tuple(k.evaluate(X, X + 0.3).ravel()) for _ in range(5)}
    assert len(runs) > 1

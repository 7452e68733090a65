"""Quantum support-vector regression (vexalo_alg.QSVR): encoding circuit, exact
kernel values and the regressor, checked against numpy and scikit-learn."""
import importlib
import re

import matplotlib
import numpy as np
import pytest
from sklearn.decomposition import PCA
from sklearn.preprocessing import StandardScaler
from sklearn.svm import SVR

import qref
import vexalo_alg.QSVR as pkg
from pyvexalo3.quantum_info import StateVector

M = importlib.import_module("vexalo_alg.QSVR.QSVR")
QSVR = M.Quantum_SVR
PI = np.pi

# ---------------------------------------------------------------------------
# Independent reference


def encoding_gates(qb, cs):
    n = len(qb)
    g = [("H", q) for q in qb]
    g += [("RY", qb[i], cs[i]) for i in range(n)]
    g += [("CZ", qb[0], qb[1])]
    g += [("RX", qb[i], cs[n - 1 - i]) for i in range(n)]
    return g


def ref_state(s):
    return qref.unitary(2, encoding_gates([0, 1], s)) @ qref.basis(2, 0)


def ref_kernel(X, Y):
    sx = np.array([ref_state(x) for x in X]).reshape(len(X), 4)
    sy = np.array([ref_state(y) for y in Y]).reshape(len(Y), 4)
    return abs(sx @ sy.conj().T) ** 2


def parse(circuit):
    out = []
    for line in str(circuit).strip().splitlines():
        m = re.fullmatch(r"(\w+)(?:\(([^)]*)\))? (.*)", line)
        params = tuple(float(p) for p in m.group(2).split(",")) if m.group(2) else ()
        out.append((m.group(1), tuple(int(q) for q in re.findall(r"q\[(\d+)\]", m.group(3))), params))
    return out


@pytest.fixture
def rng():
    return np.random.default_rng(7)


@pytest.fixture
def model(rng):
    """A fitted-size problem: 12 samples of 2 features."""
    X = rng.uniform(0, 10, (12, 2))
    y = 2 * np.sin(X[:, 0]) + 1.5 * np.cos(X[:, 1])
    return QSVR(X, y)


# ---------------------------------------------------------------------------
# Module surface


def test_module_surface():
    assert pkg.Quantum_SVR is QSVR
    core = importlib.import_module("pyvexalo3.core")
    for name in ("CPUQVM", "QCircuit", "QProg", "RX", "RY", "CZ", "H"):
        assert getattr(M, name) is getattr(core, name)
    assert M.np is np and M.SVR is SVR and M.StandardScaler is StandardScaler and M.PCA is PCA
    assert M.plt is importlib.import_module("matplotlib.pyplot")
    for name in ("train_test_split", "mean_squared_error", "r2_score", "parse_quantum_result_dict", "QFT"):
        assert hasattr(M, name)
    # importing runs no demonstration
    assert not hasattr(M, "n_samples") and not hasattr(M, "n_features") and M.X is core.X


# ---------------------------------------------------------------------------
# Encoding circuit


@pytest.mark.parametrize("n", [2, 3, 4])
def test_cir_real_against_reference(n, rng):
    cs = rng.uniform(-3, 3, n + 1)
    qb = list(range(n))
    c = QSVR.cir_real(qb, cs)
    want = encoding_gates(qb, cs)
    got = parse(c)
    assert [(g[0], g[1]) for g in got] == [(w[0], tuple(w[1:3]) if w[0] == "CZ" else (w[1],)) for w in want]
    np.testing.assert_allclose(StateVector(n).evolve(c).ndarray(), qref.unitary(n, want) @ qref.basis(n, 0),
                               atol=1e-12)


def test_cir_real_three_qubits_gate_list():
    got = parse(QSVR.cir_real([0, 1, 2], (0.1, 0.2, 0.3)))
    assert got == [("H", (0,), ()), ("H", (1,), ()), ("H", (2,), ()),
                   ("RY", (0,), (0.1,)), ("RY", (1,), (0.2,)), ("RY", (2,), (0.3,)), ("CZ", (0, 1), ()),
                   ("RX", (0,), (0.3,)), ("RX", (1,), (0.2,)), ("RX", (2,), (0.1,))]


@pytest.mark.parametrize("qb, cs", [([0], [0.1]), ([], [0.1, 0.2]), ([0, 1, 2], [0.1, 0.2])])
def test_cir_real_index_errors(qb, cs):
    with pytest.raises(IndexError):
        QSVR.cir_real(qb, cs)


# ---------------------------------------------------------------------------
# Kernel values (exact)


def test_dist_is_the_exact_fidelity(model, rng):
    for _ in range(5):
        x, y = rng.uniform(-3, 3, 2), rng.uniform(-3, 3, 2)
        v = model.dist(x, y)
        assert abs(v - ref_kernel([x], [y])[0, 0]) < 1e-12
        assert abs(v - model.dist(y, x)) < 1e-12
    assert model.dist([0.4, 0.9], [0.4, 0.9]) == pytest.approx(1, abs=1e-12)
    # reverse order of the RX features: these would be 0 and 0.25 otherwise
    assert model.dist((0, 0), (PI, 0)) == pytest.approx(1, abs=1e-12)
    assert model.dist((0, 0), (PI / 2, 0)) == pytest.approx(0.5, abs=1e-12)
    assert model.dist([0.4, 0.9, 5.0], [1.0, 2.0, -3.0]) == model.dist([0.4, 0.9], [1.0, 2.0])


def test_k_kernel_matrix(model, rng):
    X, Y = rng.uniform(-3, 3, (7, 2)), rng.uniform(-3, 3, (5, 3))
    K = model.k_kernel(X, Y)
    assert K.shape == (7, 5) and K.dtype == np.float64
    np.testing.assert_allclose(K, ref_kernel(X, Y), atol=1e-12)
    # each entry is what dist gives for the pair
    assert K[3, 2] == model.dist(X[3], Y[2])
    S = model.k_kernel(X, X)
    np.testing.assert_allclose(S, S.T, atol=1e-12)
    np.testing.assert_allclose(np.diag(S), 1, atol=1e-12)
    # plain nested lists are rows too
    np.testing.assert_allclose(model.k_kernel(X.tolist(), Y.tolist()), K, atol=0)
    assert model.k_kernel(np.zeros((0, 2)), Y).shape == (0, 5)


def test_k_kernel_goes_through_dist(model):
    class Counting(QSVR):
        calls = 0

        def dist(self, x, y):
            Counting.calls += 1
            return 0.5

    obj = Counting.__new__(Counting)
    K = obj.k_kernel(np.zeros((3, 2)), np.ones((2, 2)))
    assert Counting.calls == 6 and (K == 0.5).all()


@pytest.mark.parametrize("name", ["CPUQVM", "QProg", "parse_quantum_result_dict"])
def test_k_kernel_sees_replaced_module_names(model, monkeypatch, name, rng):
    # dist reads these from the module: a replacement takes part in every entry
    real = getattr(M, name)
    calls = []

    def wrapped(*args, **kw):
        calls.append(args)
        return real(*args, **kw)

    monkeypatch.setattr(M, name, wrapped)
    X, Y = rng.uniform(-3, 3, (3, 2)), rng.uniform(-3, 3, (4, 2))
    K = model.k_kernel(X, Y)
    assert len(calls) == 12
    np.testing.assert_allclose(K, ref_kernel(X, Y), atol=1e-12)


@pytest.mark.parametrize("X, exc", [(np.zeros((2, 1)), IndexError), (np.array([[0.1, np.inf]]), ValueError)])
def test_k_kernel_errors(model, X, exc):
    with pytest.raises(exc):
        model.k_kernel(X, np.zeros((2, 2)))


# ---------------------------------------------------------------------------
# Regressor


def test_one_column_gets_a_zero_column(rng):
    x = rng.normal(3, 2, (9, 1))
    m = QSVR(x, list(range(9)))
    assert m.x.shape == (9, 2) and (m.x[:, 1] == 0).all()
    np.testing.assert_allclose(m.x[:, 0], (x[:, 0] - x.mean()) / x.std(), atol=1e-12)


@pytest.mark.parametrize("cols", [2, 5])
def test_two_or_more_columns_become_principal_scores(cols, rng):
    x = rng.normal(0, 1, (15, cols)) @ rng.normal(0, 1, (cols, cols))
    m = QSVR(x, np.zeros(15))
    assert m.x.shape == (15, 2)
    z = (x - x.mean(0)) / x.std(0)
    np.testing.assert_allclose(m.x, PCA(n_components=2).fit_transform(z), atol=1e-10)
    assert m.x[:, 0].var() >= m.x[:, 1].var()
    if cols == 2:
        assert not np.allclose(m.x, z)  # rotated, not the standardised input


def test_get_res_matches_svr_on_the_numpy_kernel(model):
    pred, y = model.get_res()
    assert y is model.y and pred.shape == (12,)
    K = ref_kernel(model.x, model.x)
    want = SVR(kernel="precomputed", gamma=0.1).fit(K, model.y).predict(K)
    np.testing.assert_allclose(pred, want, atol=1e-6)
    # a second call fits again and gives the same predictions
    np.testing.assert_allclose(model.get_res()[0], pred, atol=0)


def test_bad_inputs_pass_the_libraries_errors():
    with pytest.raises(ValueError):
        QSVR(np.zeros(5), np.zeros(5))  # not two-dimensional
    with pytest.raises(ValueError):
        QSVR(np.arange(6.0).reshape(3, 2) ** 2, np.zeros(4)).get_res()  # targets of another length


def test_show_res_draws_the_surface(model, monkeypatch):
    from mpl_toolkits.mplot3d import Axes3D

    plt = M.plt
    assert matplotlib.get_backend().lower() == "agg"
    drawn = {}
    for name in ("scatter", "plot_surface"):
        original = getattr(Axes3D, name)

        def record(self, *args, _name=name, _orig=original, **kw):
            drawn[_name] = (args, kw)
            return _orig(self, *args, **kw)

        monkeypatch.setattr(Axes3D, name, record)
    shown = []
    monkeypatch.setattr(plt, "show", lambda *a, **k: shown.append(plt.gcf()))
    assert model.show_res() is None
    fig = shown[0]
    ax = fig.axes[0]
    assert ax.name == "3d" and tuple(fig.get_size_inches()) == (10, 7)
    assert ax.get_title() == "SVR with 2-Dimensional Input"
    assert (ax.get_xlabel(), ax.get_ylabel(), ax.get_zlabel()) == ("X[:, 0]", "X[:, 1]", "y")
    (sx, sy, sz), kw = drawn["scatter"]
    assert (sx == model.x[:, 0]).all() and (sy == model.x[:, 1]).all() and sz is model.y
    assert kw == {"color": "darkorange", "label": "data"}
    (X0, X1, Z), kw = drawn["plot_surface"]
    assert kw == {"color": "navy", "alpha": 0.5, "label": "SVR prediction"}
    # both grid axes run from min(column 0) to max(column 1)
    axis = np.linspace(model.x[:, 0].min(), model.x[:, 1].max(), 30)
    np.testing.assert_array_equal(X0, np.tile(axis, (30, 1)))
    np.testing.assert_array_equal(X1, np.tile(axis[:, None], (1, 30)))
    grid = np.c_[X0.ravel(), X1.ravel()]
    K = ref_kernel(model.x, model.x)
    svr = SVR(kernel="precomputed", gamma=0.1).fit(K, model.y)
    np.testing.assert_allclose(Z, svr.predict(ref_kernel(grid, model.x)).reshape(30, 30), atol=1e-6)
    plt.close(fig)

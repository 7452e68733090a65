"""Variational SVD: constructor, ansatz, loss and readouts against a numpy reference,
and trained singular values against numpy's svd."""
import importlib
import inspect
import math

import numpy as np
import pytest

import qref
from pyvexalo3.core import QCircuit, X
from pyvexalo3.quantum_info import StateVector
from vexalo_alg import QSVD

M = importlib.import_module("vexalo_alg.QSVD.QSVD")
SVD = M.SVD


def ansatz_matrix(n, para, depth):
    """Reference matrix of the ansatz on n qubits: per layer RY on every qubit, then a
    CNOT chain j -> j+1."""
    gates = []
    for i in range(depth):
        gates += [("RY", j, para[j + n * i]) for j in range(n)]
        gates += [("CNOT", j, j + 1) for j in range(n - 1)]
    return qref.unitary(n, gates).real if n else np.eye(1)


def reference(matrix, depth, ls):
    """(loss, amplitude matrix) of the model, from plain matrix products."""
    a = np.asarray(matrix, float)
    q0, q1 = (int(math.ceil(math.log2(s))) for s in a.shape)
    pad = np.zeros((2 ** q0, 2 ** q1))
    pad[:a.shape[0], :a.shape[1]] = a
    u = ansatz_matrix(q0, ls[:q0 * depth], depth)
    v = ansatz_matrix(q1, ls[q0 * depth:(q0 + q1) * depth], depth)
    psi = u @ pad @ v.T / np.linalg.norm(a)
    k = min(psi.shape)
    return 1 - np.sum(np.diag(psi[:k, :k]) ** 2), psi.T


def test_module_surface():
    assert QSVD.SVD is SVD
    for name in ("np", "pd", "CPUQVM", "QCircuit", "QProg", "RY", "X", "minimize", "StateVector",
                 "parse_quantum_result_list", "Encode"):
        assert hasattr(M, name), name
    assert M.pd.__name__ == "pandas"
    assert not hasattr(M, "__all__")
    sig = lambda f: str(inspect.signature(f)).split(" ->")[0]  # noqa: E731
    assert sig(SVD.__init__) == "(self, matrix_in=None, depth=8)"
    assert sig(SVD.cir) == "(self, qlist, para)"
    assert sig(SVD.loss) == "(self, ls, return_type=True)"
    assert sig(SVD.QSVD_min) == "(self)"
    assert sig(SVD.return_diag) == "(self, par)"
    assert sig(SVD.max_eig) == "(self, return_mat='0', par=None, max_index=0)"


# ---------------------------------------------------------------------------
# Constructor

def test_constructor_attributes():
    np.random.seed(3)
    m = np.arange(15).reshape(3, 5)
    s = SVD(m)
    assert (s.q0, s.q1, s.iter_depth) == (2, 3, 8)
    assert type(s.q0) is int and type(s.q1) is int
    expected = np.zeros((4, 8), int)
    expected[:3, :5] = m
    np.testing.assert_array_equal(s.q_matrix, expected)
    assert s.q_matrix.dtype == m.dtype
    assert s.normal_value == pytest.approx(np.linalg.norm(m))
    np.random.seed(3)
    np.testing.assert_array_equal(s.parameter, 0.5 * np.pi * np.random.random(40))
    np.testing.assert_array_equal(s.matrix, m)


def test_constructor_power_of_two_sides_and_norm():
    s = SVD(matrix_in=[[3, 0], [0, 4]], depth=2)
    assert s.normal_value == 5.0 and isinstance(s.normal_value, np.floating)
    np.testing.assert_array_equal(s.q_matrix, [[3, 0], [0, 4]])
    assert s.parameter.shape == (4,) and np.all((s.parameter >= 0) & (s.parameter < np.pi / 2))


@pytest.mark.parametrize("matrix,depth,exc,text", [
    (None, 8, TypeError, "please input data with 2 dimension !"),
    ([1, 2, 3], 8, TypeError, "please input data with 2 dimension !"),
    ([1, 2, 3], 1, TypeError, "please input data with 2 dimension !"),
    (np.ones((2, 2, 2)), 8, TypeError, "please input data with 2 dimension !"),
    (np.eye(2), 1, ValueError, "please input integer number in 2~10 !"),
    (np.eye(2), 11, ValueError, "please input integer number in 2~10 !"),
    (np.eye(2), True, ValueError, "please input integer number in 2~10 !"),
    (np.eye(2), 2.5, ValueError, "please input integer number in 2~10 !"),
    (np.eye(2), "3", ValueError, "please input integer number in 2~10 !"),
])
def test_constructor_errors(matrix, depth, exc, text):
    with pytest.raises(exc) as e:
        SVD(matrix, depth)
    assert str(e.value) == text


def test_constructor_depth_forms():
    assert SVD(np.eye(2), 2).iter_depth == 2 and SVD(np.eye(2), 10).iter_depth == 10
    assert len(SVD(np.eye(2), np.int64(3)).parameter) == 6
    with pytest.raises(TypeError):
        SVD(np.eye(2), 4.0)  # equal to an accepted depth, but not a size
    with pytest.raises(TypeError):
        SVD()


@pytest.mark.parametrize("matrix", [np.zeros((2, 2)), np.zeros((3, 5)), [[0, 0]], [[0.0]]])
def test_zero_matrix_is_refused_before_anything_is_drawn(matrix):
    state = np.random.get_state()[1].copy()
    with pytest.raises(ValueError, match="zero"):
        SVD(matrix, 2)
    np.testing.assert_array_equal(np.random.get_state()[1], state)


def test_empty_matrix():
    with pytest.raises(OverflowError), np.errstate(divide="ignore"):
        SVD(np.zeros((0, 3)), 2)


# ---------------------------------------------------------------------------
# Ansatz

@pytest.mark.parametrize("n,depth", [(1, 2), (2, 3), (3, 2), (4, 4)])
def test_cir_against_reference(n, depth):
    s = SVD(np.eye(2), depth)
    para = np.random.default_rng(n).uniform(-3, 3, n * depth + 2)  # extra entries unused
    c = s.cir(list(range(n)), para)
    assert type(c) is QCircuit
    got = np.array([StateVector(n).evolve(_on_basis(n, k, c)).ndarray() for k in range(2 ** n)]).T
    np.testing.assert_allclose(got, ansatz_matrix(n, para, depth), atol=1e-12)


def _on_basis(n, k, c):
    """Basis state k prepared with X gates, then the circuit c."""
    out = QCircuit()
    for j in range(n):
        if (k >> j) & 1:
            out << X(j)
    return out << c


def test_cir_shapes_and_errors():
    s = SVD(np.eye(2), 3)
    assert str(s.cir([], [])) == ""
    text = str(s.cir(qlist=[5], para=[0.1, 0.2, 0.3]))
    assert text.splitlines() == ["RY(0.1) q[5]", "RY(0.2) q[5]", "RY(0.3) q[5]"]
    with pytest.raises(IndexError):
        s.cir([0, 1], [0.1] * 5)
    with pytest.raises(IndexError):  # the missing angle is met before the bad qubit is used
        s.cir([0, "a"], [0.1])


# ---------------------------------------------------------------------------
# Loss

@pytest.mark.parametrize("shape,depth", [((2, 2), 2), ((3, 5), 2), ((4, 2), 3), ((1, 4), 2), ((8, 8), 3), ((5, 3), 4)])
def test_loss_against_reference(shape, depth):
    rng = np.random.default_rng(sum(shape) * depth)
    m = rng.normal(size=shape)
    s = SVD(m, depth)
    ls = rng.uniform(-np.pi, np.pi, (s.q0 + s.q1) * depth)
    want_loss, want_amp = reference(m, depth, ls)
    got = s.loss(ls)
    assert isinstance(got, np.floating)
    assert got == pytest.approx(want_loss, abs=1e-12)
    assert s.loss(list(ls)) == pytest.approx(want_loss, abs=1e-12)
    amp, idx = s.loss(ls, return_type=False)
    assert amp.shape == (2 ** s.q1, 2 ** s.q0) and amp.dtype == np.float64
    np.testing.assert_allclose(amp, want_amp, atol=1e-12)
    assert isinstance(idx, np.integer) and idx == np.argmax(np.abs(want_amp))


@pytest.mark.parametrize("matrix,want", [([[1, 0], [0, 1]], 0.0), ([[0, 1], [1, 0]], 1.0), ([[0, 2], [0, 0]], 1.0)])
def test_loss_zero_angles(matrix, want):
    assert SVD(matrix, 2).loss(np.zeros(4)) == pytest.approx(want, abs=1e-12)


def test_amplitude_matrix_is_transposed():
    amp, idx = SVD([[0, 2], [0, 0]], 2).loss([0, 0, 0, 0], return_type=False)
    np.testing.assert_allclose(amp, [[0, 0], [1, 0]], atol=1e-12)
    assert idx == 2


@pytest.mark.parametrize("rt,pair", [(None, True), (0, True), (False, True), (True, False), ("yes", False), (2, False)])
def test_loss_return_forms(rt, pair):
    s = SVD(np.eye(2), 2)
    out = s.loss(np.zeros(4), rt)
    assert isinstance(out, tuple) == pair


def test_loss_angle_arrays():
    m = np.random.default_rng(1).normal(size=(4, 4))
    s = SVD(m, 2)
    ls = np.random.default_rng(2).uniform(0, 3, 8)
    base = s.loss(ls)
    assert s.loss(np.concatenate([ls, [5.0, 6.0]])) == base  # extra angles ignored
    assert s.loss(tuple(ls)) == pytest.approx(base, abs=1e-14)
    assert s.loss(ls.astype(">f8")) == base  # either byte order
    assert s.loss(np.repeat(ls, 2)[::2]) == base  # a strided view
    assert s.loss(ls.astype(np.float32)) == pytest.approx(s.loss(ls.astype(np.float32).astype(float)), abs=1e-14)
    with pytest.raises(IndexError):
        s.loss(ls[:7])
    with pytest.raises(TypeError):
        s.loss(3.0)
    with pytest.raises(ValueError):
        s.loss(np.full(8, np.nan))


def test_one_row_matrix():
    s = SVD([[1.0, 2.0, 2.0, 4.0]], 2)
    assert (s.q0, s.q1) == (0, 2)
    amp, _ = s.loss(np.zeros(4), return_type=False)
    assert amp.shape == (4, 1)
    # 1 - probability that the column register reads 0
    assert s.loss(np.zeros(4)) == pytest.approx(1 - 1 / 25, abs=1e-12)


def test_one_by_one_matrix():
    s = SVD([[-3.0]], 2)
    assert (s.q0, s.q1) == (0, 0)
    assert s.loss([]) == pytest.approx(0.0)
    np.testing.assert_allclose(s.return_diag([]), [[3.0]])


def test_loss_follows_changes_of_the_matrix():
    # the encoded state is kept per matrix: an in-place change, a new norm or another
    # object must not reuse a stale one
    rng = np.random.default_rng(4)
    a, b = rng.normal(size=(4, 4)), rng.normal(size=(4, 4))
    sa, sb = SVD(a, 2), SVD(b, 2)
    ls = rng.uniform(0, 3, 8)
    for _ in range(2):
        assert sa.loss(ls) == pytest.approx(reference(a, 2, ls)[0], abs=1e-12)
        assert sb.loss(ls) == pytest.approx(reference(b, 2, ls)[0], abs=1e-12)
    sa.q_matrix[1, 2] += 5.0
    a2 = sa.q_matrix.copy()
    sa.normal_value = np.linalg.norm(a2)
    assert sa.loss(ls) == pytest.approx(reference(a2, 2, ls)[0], abs=1e-12)
    sa.q_matrix = b.copy()
    sa.normal_value = np.linalg.norm(b)
    assert sa.loss(ls) == sb.loss(ls)


def test_overridden_cir_is_called_with_keywords():
    calls = []

    class Logged(SVD):
        def cir(self, qlist, para):
            calls.append((list(qlist), list(para)))
            return super().cir(qlist=qlist, para=para)

    m = np.random.default_rng(5).normal(size=(4, 2))
    s = Logged(m, 2)
    ls = list(np.random.default_rng(6).uniform(0, 3, 7))
    assert s.loss(ls) == pytest.approx(reference(m, 2, ls)[0], abs=1e-12)
    assert calls == [([0, 1], ls[:4]), ([2], ls[4:6])]


def test_replaced_validator_is_called(monkeypatch):
    seen = []
    orig = M.parse_quantum_result_list

    def parse(result, qubit_list, select_max=-1):
        seen.append((len(result), qubit_list, select_max))
        return orig(result, qubit_list, select_max=select_max)

    monkeypatch.setattr(M, "parse_quantum_result_list", parse)
    m = np.random.default_rng(7).normal(size=(2, 4))
    s = SVD(m, 2)
    ls = np.random.default_rng(8).uniform(0, 3, 6)
    assert s.loss(ls) == pytest.approx(reference(m, 2, ls)[0], abs=1e-12)
    assert seen == [(8, [0, 1, 2], -1)]


# ---------------------------------------------------------------------------
# Training and readout

@pytest.mark.parametrize("shape,depth,seed", [((2, 2), 2, 1), ((3, 3), 3, 2), ((4, 4), 4, 3), ((2, 4), 3, 4)])
def test_trained_singular_values_match_numpy(shape, depth, seed):
    m = np.random.default_rng(seed).uniform(-1, 1, shape)
    np.random.seed(seed)
    s = SVD(m, depth)
    start = s.parameter.copy()
    par = s.QSVD_min()
    np.testing.assert_array_equal(s.parameter, start)
    assert par.shape == start.shape
    assert s.loss(par) < 1e-8
    diag = SVD(m, depth).return_diag(par)
    k = min(diag.shape)
    sv = np.sort(np.diagonal(diag))[::-1][:min(shape)]
    np.testing.assert_allclose(sv, np.linalg.svd(m, compute_uv=False), atol=1e-4)
    # the vectors of each diagonal position: A v = +-sigma u
    for i in range(k):
        u = s.max_eig("0", par, i)[:shape[0]]
        v = s.max_eig("1", par, i)[:shape[1]]
        sigma = diag[i, i]
        if sigma > 1e-3:
            assert min(np.linalg.norm(m @ v - sigma * u), np.linalg.norm(m @ v + sigma * u)) < 1e-3


def test_qsvd_min_restarts_from_parameter():
    np.random.seed(9)
    s = SVD(np.array([[1.0, 2.0], [0.5, -1.0]]), 2)
    np.testing.assert_array_equal(s.QSVD_min(), s.QSVD_min())


def test_return_diag():
    np.testing.assert_allclose(SVD([[1, -2], [3, -4]], 2).return_diag(np.zeros(4)), [[1, 3], [2, 4]], atol=1e-12)
    m = np.random.default_rng(10).normal(size=(2, 5))
    s = SVD(m, 2)
    par = np.random.default_rng(11).uniform(0, 3, 8)
    d = s.return_diag(par)
    assert d.shape == (8, 2) and np.all(d >= 0)
    np.testing.assert_allclose(d, np.abs(reference(m, 2, par)[1]) * np.linalg.norm(m), atol=1e-12)


@pytest.mark.parametrize("mat", ["0", "1"])
def test_max_eig_rows_of_the_circuits(mat):
    m = np.random.default_rng(12).normal(size=(8, 4))
    s = SVD(m, 3)
    par = np.random.default_rng(13).uniform(-3, 3, 15)
    u = ansatz_matrix(3, par[:9], 3)
    v = ansatz_matrix(2, par[9:15], 3)
    for idx in range(8):
        got = s.max_eig(mat, par, idx)
        want = u[idx] if mat == "0" else v[idx % 4]
        np.testing.assert_allclose(got, want, atol=1e-12)
        assert np.linalg.norm(got) == pytest.approx(1.0)


def test_max_eig_edge_cases():
    s = SVD(np.eye(8, 2), 2)  # q0 = 3, q1 = 1
    zero = np.zeros(8)
    np.testing.assert_array_equal(s.max_eig("0", zero, 0), np.eye(8)[0])
    np.testing.assert_array_equal(s.max_eig("1", zero, 0), [1.0, 0.0])
    np.testing.assert_array_equal(s.max_eig("1", zero, 6), [1.0, 0.0])  # only the low q1 bits
    par = np.random.default_rng(14).uniform(0, 3, 8)
    np.testing.assert_array_equal(s.max_eig("0", par, 9), s.max_eig("0", par, 1))
    np.testing.assert_array_equal(s.max_eig("0", par, -1), s.max_eig("0", par, 7))
    for other in ("2", 0, 1, None):
        assert s.max_eig(other, par, 0) is None
    with pytest.raises(TypeError, match="'NoneType' object is unsliceable"):
        s.max_eig("0")
    with pytest.raises(ValueError):
        s.max_eig("2", par, 1.5)

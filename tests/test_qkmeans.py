"""Quantum k-means: swap-test distances against a numpy reference, the clustering loop
and its bounds."""
import importlib
import inspect
import math

import numpy as np
import pytest

import qref
from vexalo_alg import QKmeans

M = importlib.import_module("vexalo_alg.QKmeans.Centrova")
Centrova = M.Centrova
SHOTS = 1024
REDRAW = "CALCULATE ERROR!RECALCULATE!"


def u3_state(theta, phi):
    return qref.u3(theta, phi, 0) @ np.array([1, 0], complex)


def swap_p1(theta0, phi0, theta, phi):
    """Probability of ancilla outcome 1 of the swap test: (1 - |<a|b>|^2) / 2."""
    ov = np.vdot(u3_state(theta0, phi0), u3_state(theta, phi))
    return (1 - abs(ov) ** 2) / 2


def coord_p1(point, centre):
    """The same for two coordinate pairs: second coordinate polar, first azimuth."""
    ang = lambda v: (v + 1) * math.pi / 2  # noqa: E731
    return swap_p1(ang(point[1]), ang(point[0]), ang(centre[1]), ang(centre[0]))


def within_sampling(freq, p):
    """A 1024-shot frequency against its probability, 6 sigma (exact when p is 0)."""
    return abs(freq - p) <= 6 * math.sqrt(p * (1 - p) / SHOTS) + 1e-12


def test_module_surface():
    assert QKmeans.Centrova is Centrova
    for name in ("np", "deepcopy", "pi", "CPUQVM", "QCircuit", "QProg", "SWAP", "U3", "H", "measure",
                 "draw_qprog", "_CentrovaCircuit", "_point_centroid_distances"):
        assert hasattr(M, name), name
    c = Centrova()
    assert (c.K, c.tol) == (2, 0.01) and type(c.K) is int
    c = Centrova(k=4, tol=0.5)
    assert vars(c) == {"K": 4, "tol": 0.5}
    sig = lambda f: str(inspect.signature(f)).split(" ->")[0]  # noqa: E731
    assert sig(Centrova.__init__) == "(self, k=2, tol=0.01)"
    assert sig(Centrova.fit) == "(self, data)"
    assert sig(M._CentrovaCircuit) == "(theta0, phi0, theta, phi)"
    assert sig(M._point_centroid_distances) == "(point, centroids, k)"


# ---------------------------------------------------------------------------
# Swap test

@pytest.mark.parametrize("angles", [
    (0.0, 0.0, 0.0, 0.0),            # equal states: never 1
    (0.7, 2.1, 0.7, 2.1),
    (0.0, 1.3, math.pi, 0.4),        # poles: 1/2 whatever the azimuths
    (math.pi / 2, 0.0, math.pi / 2, math.pi),
    (1.1, 0.2, 2.4, 2.9),            # azimuths matter away from the poles
    (2.4, 0.2, 1.1, 2.9),
    (0.3, 2.0, 2.5, 0.1),
])
def test_swap_test_frequency(angles):
    res = M._CentrovaCircuit(*angles)
    assert set(res) <= {"0", "1"}
    assert math.isclose(sum(res.values()), 1.0)
    for v in res.values():
        assert (v * SHOTS).is_integer()
    assert within_sampling(res.get("1", 0.0), swap_p1(*angles))


def test_swap_test_keywords_and_mean_over_runs():
    p = swap_p1(1.0, 0.5, 2.0, 2.5)
    freqs = [M._CentrovaCircuit(theta0=1.0, phi0=0.5, theta=2.0, phi=2.5).get("1", 0.0) for _ in range(40)]
    # 40 independent runs: the mean is within 6 sigma of the probability
    assert abs(np.mean(freqs) - p) <= 6 * math.sqrt(p * (1 - p) / (SHOTS * 40))
    assert len(set(freqs)) > 1  # sampled, not exact


def test_swap_test_bad_angle():
    with pytest.raises(ValueError):
        M._CentrovaCircuit(float("nan"), 0, 0, 0)
    with pytest.raises(TypeError):
        M._CentrovaCircuit("a", 0, 0, 0)


@pytest.mark.parametrize("point,centres", [
    ((0.2, -0.4), [[0.2, -0.4], [-1.0, -1.0], [1.0, 1.0]]),
    ((-1.0, -1.0), [[1.0, -1.0], [-1.0, 1.0], [0.0, 0.0]]),   # second coordinate is the polar angle
    ((0.5, 0.3, 9.0), [[0.5, 0.3, -4.0], [-0.5, 0.1, 2.0]]),  # third coordinate ignored
    ((0.0, -1.0), [[-1.0, 0.0], [0.6, 0.6]]),
])
def test_point_centroid_distances(point, centres):
    dist = M._point_centroid_distances(np.array(point), np.array(centres), len(centres))
    assert type(dist) is list and len(dist) == len(centres)
    for d, c in zip(dist, centres):
        assert within_sampling(d, coord_p1(point, c))
        if coord_p1(point, c) < 1e-15:
            assert d == 0


def test_point_centroid_distances_first_k_rows_and_errors():
    centres = np.array([[0.0, -1.0], [0.0, 1.0], [0.0, 0.0]])
    assert M._point_centroid_distances([0.0, -1.0], centres, 0) == []
    d = M._point_centroid_distances([0.0, -1.0], centres, 2)
    assert len(d) == 2 and d[0] == 0 and within_sampling(d[1], 0.5)
    with pytest.raises(IndexError):
        M._point_centroid_distances([0.0, -1.0], centres, 4)
    with pytest.raises(IndexError):
        M._point_centroid_distances([0.0], centres, 1)


@pytest.mark.parametrize("k, exc, text", [
    (1.0, TypeError, "'float' object cannot be interpreted as an integer"),
    ("2", TypeError, "'str' object cannot be interpreted as an integer"),
    (2 ** 70, OverflowError, "Python int too large to convert to C long: 1180591620717411303424"),
])
def test_point_centroid_distances_count_is_read_as_range_reads_it(k, exc, text):
    centres = np.array([[0.0, -1.0], [0.0, 1.0]])
    assert len(M._point_centroid_distances([0.0, -1.0], centres, np.int64(2))) == 2
    with pytest.raises(exc) as info:
        M._point_centroid_distances([0.0, -1.0], centres, k)
    assert str(info.value) == text


def test_replaced_swap_test_is_called():
    calls = []

    def fake(theta0, phi0, theta, phi):
        calls.append((theta0, phi0, theta, phi))
        return {"0": 1.0} if theta == theta0 else {"0": 0.75, "1": 0.25}

    orig = M._CentrovaCircuit
    M._CentrovaCircuit = fake
    try:
        d = M._point_centroid_distances([1.0, -1.0], [[1.0, -1.0], [-1.0, 0.0]], 2)
    finally:
        M._CentrovaCircuit = orig
    assert d == [0, 0.25] and type(d[0]) is int
    # point first: polar angle from the second coordinate, azimuth from the first
    assert calls == [(0.0, math.pi, 0.0, math.pi), (0.0, math.pi, math.pi / 2, 0.0)]


def test_replaced_framework_names_are_used(monkeypatch):
    # a replaced draw_qprog (or any framework name of the module) sees every swap
    # test, whether it runs alone, per point or in a clustering pass
    drawn = []
    orig = M.draw_qprog

    def draw(prog):
        drawn.append(prog)
        return orig(prog)

    monkeypatch.setattr(M, "draw_qprog", draw)
    res = M._CentrovaCircuit(0.0, 1.3, math.pi, 0.4)
    assert len(drawn) == 1 and within_sampling(res.get("1", 0.0), 0.5)
    assert orig(drawn[0]) == orig(drawn[-1])
    point, centres = (0.2, -0.4), [[0.2, -0.4], [-1.0, 1.0], [0.6, 0.1]]
    dist = M._point_centroid_distances(np.array(point), np.array(centres), 3)
    assert len(drawn) == 4 and dist[0] == 0
    for d, c in zip(dist, centres):
        assert within_sampling(d, coord_p1(point, c))
    data = np.array([[-1.0, -1.0], [-0.9, -1.0], [1.0, 1.0], [0.9, 1.0]])
    np.random.seed(0)
    centers, labels = Centrova(k=1).fit(data)
    assert len(drawn) - 4 in (4, 8)  # 4 rows x 1 centre, one or two passes
    assert labels.tolist() == [0] * 4


# ---------------------------------------------------------------------------
# Clustering loop

BLOB_CENTRES = np.array([[0.0, -0.9], [-0.9, 0.1], [0.2, 0.1]])  # near |0>, +x and +y on the Bloch sphere


@pytest.fixture
def blobs():
    rng = np.random.default_rng(7)
    truth = np.repeat(np.arange(3), 15)
    pts = BLOB_CENTRES[truth] + rng.normal(0, 0.04, (45, 2))
    extra = rng.normal(0, 1, (45, 1))  # a third feature that does not drive the distances
    return np.hstack([pts, extra]), truth


def scripted_randn(monkeypatch, draws):
    """numpy.random.randn returning the given arrays in turn; returns the call log."""
    calls = []

    def randn(*shape):
        calls.append(shape)
        return draws[len(calls) - 1]

    monkeypatch.setattr(np.random, "randn", randn)
    return calls


def same_partition(a, b):
    pairs = set(zip(a.tolist(), b.tolist()))
    return len(pairs) == len(set(a.tolist())) == len(set(b.tolist()))


def test_fit_recovers_separated_blobs(blobs, monkeypatch):
    data, truth = blobs
    # starting centres near the blobs, in another order, 0.2 off in both coordinates
    start = np.hstack([BLOB_CENTRES[[2, 0, 1]] + [[0.2, -0.2], [-0.2, 0.2], [0.2, 0.2]], np.zeros((3, 1))])
    scripted_randn(monkeypatch, [(start - data.mean(axis=0)) / data.std(axis=0)])
    centers, labels = Centrova(k=3).fit(data)
    assert centers.shape == (3, 3) and labels.shape == (45,)
    assert same_partition(labels, truth)
    assert labels[0] == 1 and labels[15] == 2 and labels[30] == 0
    # each centre is the mean of its rows over every column, the third included
    for i in range(3):
        np.testing.assert_allclose(centers[i], data[labels == i].mean(axis=0), rtol=0, atol=1e-12)


@pytest.mark.parametrize("dtype", [np.int64, np.float32])
def test_fit_other_element_types(dtype):
    # two groups of orthogonal states: (-1, -1) is |0>, (1, 1) is |1> up to a phase
    data = np.array([[-1, -1], [1, 1], [-1, -1], [1, 1], [1, 1]], dtype=dtype)
    np.random.seed(0)
    centers, labels = Centrova(k=2).fit(data)
    assert same_partition(labels, np.array([0, 1, 0, 1, 1]))
    for i in range(2):
        np.testing.assert_allclose(centers[i].astype(float), data[labels == i].astype(float).mean(axis=0))


def test_fit_tol_above_one_returns_starting_centres(blobs, capsys):
    data, _ = blobs
    np.random.seed(5)
    expected = np.random.randn(3, 3) * data.std(axis=0) + data.mean(axis=0)
    np.random.seed(5)
    centers, labels = Centrova(k=3, tol=2).fit(data=data)
    assert labels is None
    np.testing.assert_array_equal(centers, expected)
    assert capsys.readouterr().out == ""


def test_fit_single_cluster_is_the_column_means(blobs):
    data, _ = blobs
    centers, labels = Centrova(k=1).fit(data)
    np.testing.assert_allclose(centers, data.mean(axis=0, keepdims=True), atol=1e-12)
    assert labels.tolist() == [0] * len(data)


def test_empty_cluster_prints_and_redraws(monkeypatch, capsys):
    # rows on the northern half of the Bloch sphere; a first draw with one centre at
    # each pole leaves the southern centre without rows
    north = np.array([[0.0, -0.95], [0.05, -0.9], [-0.05, -0.92]])
    mid = np.array([[0.0, -0.2], [0.05, -0.15], [-0.05, -0.22]])
    data = np.vstack([north, mid])
    mean, std = data.mean(axis=0), data.std(axis=0)
    bad = (np.array([[0.0, -1.0], [0.0, 1.0]]) - mean) / std
    good = (np.vstack([north.mean(axis=0), mid.mean(axis=0)]) - mean) / std
    calls = scripted_randn(monkeypatch, [bad, good])
    centers, labels = Centrova(k=2).fit(data)
    assert capsys.readouterr().out == REDRAW + "\n"
    assert calls == [(2, 2), (2, 2)]
    assert labels.tolist() == [0, 0, 0, 1, 1, 1]
    np.testing.assert_allclose(centers, [north.mean(axis=0), mid.mean(axis=0)], atol=1e-12)


def reference_fit(data, k, tol, dist, draw):
    """The clustering loop in plain numpy with a given distance and starting draws."""
    mean, std = data.mean(axis=0), data.std(axis=0)
    new = draw() * std + mean
    old = np.zeros_like(new)
    err, upper, labels = np.linalg.norm(new - old), None, None
    upper = err + 1
    while abs(err - upper) > tol:
        d = np.array([[dist(x, c) for c in new] for x in data])
        labels = d.argmin(axis=1)
        if len(np.unique(labels)) != k:
            new = draw() * std + mean
            continue
        old = new.copy()
        for i in range(k):
            new[i] = data[labels == i].mean(axis=0)
        upper, err = err, np.linalg.norm(new - old)
        if err < tol:
            break
    return new, labels


@pytest.mark.parametrize("k,tol,seed", [(2, 0.01, 1), (3, 0.01, 2), (4, 1e-9, 3), (3, 0.3, 4)])
def test_loop_matches_reference_with_exact_distances(monkeypatch, k, tol, seed):
    # an exact, deterministic distance in place of the swap test pins down the loop:
    # starting draws, assignment, update and both exits
    dist = lambda x, c: float(np.sum((x[:2] - c[:2]) ** 2))  # noqa: E731
    seen = []

    def euclid(point, centroids, kk):
        seen.append(kk)
        return [dist(np.asarray(point), np.asarray(centroids[i])) for i in range(kk)]

    monkeypatch.setattr(M, "_point_centroid_distances", euclid)
    data = np.random.default_rng(seed).uniform(-1, 1, (40, 3))
    np.random.seed(seed)
    expected = reference_fit(data, k, tol, dist, lambda: np.random.randn(k, 3))
    np.random.seed(seed)
    centers, labels = Centrova(k, tol).fit(data)
    np.testing.assert_array_equal(centers, expected[0])
    np.testing.assert_array_equal(labels, expected[1])
    assert set(seen) == {k}


def test_fewer_rows_than_clusters_is_refused(capsys):
    state = np.random.get_state()[1].copy()
    with pytest.raises(ValueError, match="rows"):
        Centrova(k=3).fit(np.array([[0.1, 0.2], [0.3, 0.4]]))
    with pytest.raises(ValueError):
        Centrova(k=1).fit(np.zeros((0, 2)))
    assert capsys.readouterr().out == ""
    np.testing.assert_array_equal(np.random.get_state()[1], state)  # refused before any draw


def test_negative_tol_stops_at_the_pass_bound():
    data = np.array([[0.0, -0.9], [0.05, -0.9], [0.0, 0.9], [0.05, 0.9]])
    with pytest.raises(RuntimeError, match="1000"):
        Centrova(k=2, tol=-1).fit(data)
    c = Centrova(k=2, tol=-1)
    c.max_passes = 3
    with pytest.raises(RuntimeError, match="max_passes = 3"):
        c.fit(data)


def test_identical_rows_stop_at_the_redraw_bound(capsys):
    # with every row equal no draw can give both centres a row
    data = np.tile([[0.3, -0.2]], (5, 1))
    with pytest.raises(RuntimeError, match="max_redraws"):
        Centrova(k=2).fit(data)
    assert capsys.readouterr().out == (REDRAW + "\n") * Centrova.max_redraws
    c = Centrova(k=2)
    c.max_redraws = 2
    with pytest.raises(RuntimeError):
        c.fit(data)
    assert capsys.readouterr().out.count(REDRAW) == 2


def test_bad_data_shapes():
    with pytest.raises(IndexError):
        Centrova().fit(np.array([0.1, 0.2, 0.3]))
    with pytest.raises(IndexError):
        Centrova().fit(np.array([[0.1], [0.2], [0.3]]))
    centers, labels = Centrova(tol=2).fit(np.array([[0.1], [0.2], [0.3]]))  # no pass, no distance
    assert centers.shape == (2, 1) and labels is None

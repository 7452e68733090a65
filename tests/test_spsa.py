import inspect
import math

import numpy as np
import pytest

from vexalo_alg.QAOA import spsa
from vexalo_alg.QAOA.spsa import spsa_minimize


def quadratic(x):
    return float(np.sum((np.asarray(x) - np.array([0.3, -0.2, 0.5])[: len(x)]) ** 2))


class Recorder:
    """Objective that records every point it is given."""

    def __init__(self, f=quadratic):
        self.f = f
        self.points = []

    def __call__(self, x, *args):
        self.points.append(np.array(x, copy=True))
        return self.f(x)


def reference(func, x0, maxiter, a=1.0, c=1.0, alpha=0.602, gamma=0.101, A=10, lo=None, hi=None):
    """Plain numpy SPSA, written out from the gain sequences, for comparison."""
    x = np.asarray(x0, dtype=float)
    if lo is not None:
        x = np.clip(x, lo, hi)
    for k in range(1, max(maxiter, 1) + 1):
        ak = a / (k + A) ** alpha
        ck = c / k**gamma
        delta = np.random.choice([-1, 1], size=len(x))
        xp, xm = x + ck * delta, x - ck * delta
        if lo is not None:
            xp, xm = np.clip(xp, lo, hi), np.clip(xm, lo, hi)
        den = xp - xm
        diff = func(xp) - func(xm)
        grad = np.divide(diff, den, out=np.zeros_like(den), where=den != 0)
        x = x - ak * grad
        if lo is not None:
            x = np.clip(x, lo, hi)
    return x


def test_module_surface():
    public = {k for k in vars(spsa) if not k.startswith("_")}
    assert public == {"np", "spsa_minimize"}
    assert spsa.np is np
    assert callable(spsa._check_bounds) and callable(spsa._jail_inside)
    assert not hasattr(spsa, "__all__")
    sig = inspect.signature(spsa_minimize)
    assert str(sig) == "(func, x0, args=(), tol=None, bounds=None, callback=None, **options)"
    assert spsa_minimize.__defaults__ == ((), None, None, None)
    assert spsa_minimize.__module__ == "vexalo_alg.QAOA.spsa"
    assert spsa_minimize.__name__ == "spsa_minimize"


def test_first_iteration_by_hand():
    f = lambda x: 3.0 * x[0] - 2.0 * x[1] + x[0] * x[1]  # noqa: E731
    x0 = [0.5, -1.0]
    np.random.seed(7)
    delta = np.random.choice([-1, 1], size=2)
    ak = 1.0 / 11**0.602
    ck = 1.0
    xp = np.array(x0) + ck * delta
    xm = np.array(x0) - ck * delta
    grad = (f(xp) - f(xm)) / (xp - xm)
    expected = np.array(x0) - ak * grad

    np.random.seed(7)
    got = spsa_minimize(f, x0, maxiter=1)
    assert isinstance(got, np.ndarray)
    np.testing.assert_array_equal(got, expected)


@pytest.mark.parametrize(
    "options, bounds",
    [
        ({}, None),
        ({"a": 0.3, "c": 0.2, "alpha": 0.7, "gamma": 0.2, "A": 3}, None),
        ({"maxiter": 25}, [(-0.1, 0.4)]),
        ({"maxiter": 40, "a": 2.0}, [(0, 1), (-1, 0), (0.2, 0.6)]),
    ],
)
def test_run_matches_reference(options, bounds):
    x0 = [1.0, 2.0, -3.0]
    maxiter = options.get("maxiter", 100)
    kw = {k: v for k, v in options.items() if k != "maxiter"}
    lo = hi = None
    if bounds is not None:
        b = np.array(bounds, dtype=float)
        if len(b) == 1:
            b = np.tile(b, (3, 1))
        lo, hi = b[:, 0], b[:, 1]
    np.random.seed(123)
    expected = reference(quadratic, x0, maxiter, lo=lo, hi=hi, **kw)
    np.random.seed(123)
    got = spsa_minimize(quadratic, x0, bounds=bounds, **options)
    np.testing.assert_allclose(got, expected, rtol=0, atol=1e-12)


def test_seed_reproduces_and_minimises():
    np.random.seed(5)
    a = spsa_minimize(quadratic, [0.0, 0.0, 0.0], maxiter=300)
    np.random.seed(5)
    b = spsa_minimize(quadratic, [0.0, 0.0, 0.0], maxiter=300)
    np.testing.assert_array_equal(a, b)
    np.testing.assert_allclose(a, [0.3, -0.2, 0.5], atol=0.05)


@pytest.mark.parametrize("maxiter, iterations", [(None, 100), (1, 1), (0, 1), (-3, 1), (7, 7)])
def test_evaluation_and_callback_counts(maxiter, iterations):
    rec = Recorder()
    seen = []
    opts = {} if maxiter is None else {"maxiter": maxiter}
    spsa_minimize(rec, [0.1, 0.2], callback=seen.append, **opts)
    assert len(rec.points) == 2 * iterations
    assert len(seen) == iterations


def test_evaluation_order_and_callback_vectors():
    calls = []

    def f(x):
        calls.append(x.copy())
        return float(x.sum())

    kept = []
    x0 = np.array([0.2, 0.4])
    x0_copy = x0.copy()
    np.random.seed(3)
    delta = np.random.choice([-1, 1], size=2)
    np.random.seed(3)
    spsa_minimize(f, x0, callback=kept.append, maxiter=3)
    ck = 1.0
    np.testing.assert_allclose(calls[0], x0 + ck * delta)  # x+ first
    np.testing.assert_allclose(calls[1], x0 - ck * delta)
    # each callback vector keeps its own values: nothing is changed in place
    assert len({id(v) for v in kept}) == 3
    assert not np.array_equal(kept[0], kept[2])
    np.testing.assert_array_equal(x0, x0_copy)


def test_args_are_passed_after_the_vector():
    received = []

    def f(x, p, q):
        received.append((p, q))
        return float(np.sum(x))

    spsa_minimize(f, [0.0], args=[2, "s"], maxiter=2)
    assert received == [(2, "s")] * 4


def test_unknown_option_is_ignored():
    np.random.seed(9)
    a = spsa_minimize(quadratic, [0.0, 0.0], maxiter=5, bogus=123)
    np.random.seed(9)
    b = spsa_minimize(quadratic, [0.0, 0.0], maxiter=5)
    np.testing.assert_array_equal(a, b)


@pytest.mark.parametrize(
    "options, shown",
    [
        ({"a": 0}, "0"),
        ({"c": -1.0}, "-1.0"),
        ({"A": 0}, "0"),
        ({"alpha": 1e-9}, "1e-09"),
        ({"gamma": 1e-9}, "1e-09"),
        ({"a": 1e-9, "c": 0.0}, "1e-09"),  # a is tested before c
        ({"c": 0, "A": -2}, "0"),
    ],
)
def test_too_small_parameter(options, shown):
    rec = Recorder()
    with pytest.raises(ValueError) as e:
        spsa_minimize(rec, [0.0], bounds=[(2, 1)], **options)
    assert str(e.value) == "Parameter is too small or is less than 0: " + shown
    assert rec.points == []


def test_parameter_none_is_interpreters_type_error():
    with pytest.raises(TypeError, match="'<' not supported"):
        spsa_minimize(quadratic, [0.0], a=None)


def test_empty_bounds_warn_and_run_unbounded(capsys):
    np.random.seed(4)
    a = spsa_minimize(quadratic, [5.0, 5.0], bounds=[], maxiter=10)
    out = capsys.readouterr().out
    assert out == "Warning: empty bounds are treated as no bounds.\n"
    np.random.seed(4)
    b = spsa_minimize(quadratic, [5.0, 5.0], maxiter=10)
    np.testing.assert_array_equal(a, b)


@pytest.mark.parametrize(
    "bounds, lo, hi",
    [
        ([(0, 1)], [0, 0, 0], [1, 1, 1]),
        ([(0, 1), (0, 1), (2, 3)], [0, 0, 2], [1, 1, 3]),
        (np.array([[-0.5, 0.0], [0.1, 0.2], [0.0, 0.0]]), [-0.5, 0.1, 0.0], [0.0, 0.2, 0.0]),
    ],
)
def test_every_point_stays_in_bounds(bounds, lo, hi):
    rec = Recorder(lambda x: float(np.sum((x - 10) ** 2)))
    seen = []
    np.random.seed(11)
    x = spsa_minimize(rec, [5.0, -5.0, 0.5], bounds=bounds, callback=seen.append, maxiter=30)
    pts = np.array(rec.points + seen + [x])
    assert np.all(pts >= np.array(lo) - 0) and np.all(pts <= np.array(hi))
    assert not np.isnan(pts).any()


def test_start_outside_bounds_is_clipped_before_first_evaluation():
    rec = Recorder()
    spsa_minimize(rec, [9.0, -9.0], bounds=[(-1, 1)], c=0.01, maxiter=1)
    assert np.all(np.abs(rec.points[0]) <= 1)
    np.testing.assert_allclose(np.abs(rec.points[0]), [1.0, 1.0], atol=0.011)


def test_fixed_parameter_has_zero_gradient():
    # lower == upper: both trial points coincide there; that component must not
    # become NaN and the other parameters still move toward the minimum
    bounds = [(-1, 1), (0.7, 0.7), (-1, 1)]
    np.random.seed(2)
    x = spsa_minimize(quadratic, [0.0, 0.7, 0.0], bounds=bounds, maxiter=300)
    assert not np.isnan(x).any()
    assert x[1] == 0.7
    np.testing.assert_allclose(x[[0, 2]], [0.3, 0.5], atol=0.1)
    b = np.array(bounds, dtype=float)
    np.random.seed(2)
    expected = reference(quadratic, [0.0, 0.7, 0.0], 300, lo=b[:, 0], hi=b[:, 1])
    np.testing.assert_allclose(x, expected, rtol=0, atol=1e-12)


@pytest.mark.parametrize(
    "bounds, exc, text",
    [
        ([(0, 1)] * 3, IndexError, "Dimension of ``bounds`` does not match the dimension of variable ``x``."),
        ([(0, 1), (2, 1), (0, 1), (0, 1)], ValueError, "One of the lower bounds is greater than an upper bound."),
        ([(2, 1)] * 3, ValueError, "One of the lower bounds is greater than an upper bound."),  # before dimension
        ((0, 1), IndexError, None),  # a bare pair fails in the column selection
    ],
)
def test_bounds_errors_before_any_evaluation(bounds, exc, text):
    rec = Recorder()
    with pytest.raises(exc) as e:
        spsa_minimize(rec, [0.0, 0.0, 0.0, 0.0], bounds=bounds)
    if text is not None:
        assert str(e.value) == text
    assert rec.points == []


def test_check_bounds_and_jail_inside():
    b = spsa._check_bounds(3, [(0, 1)])
    np.testing.assert_array_equal(b, [[0, 1]] * 3)
    b2 = spsa._check_bounds(2, [(0, 1), (2, 3)])
    np.testing.assert_array_equal(b2, [[0, 1], [2, 3]])
    x = np.array([-1.0, 5.0])
    assert spsa._jail_inside(x, None) is x
    np.testing.assert_array_equal(spsa._jail_inside(x, b2), [0.0, 3.0])


def test_tolerance():
    rec = Recorder(lambda x: 0.0)  # zero gradient: stops after one iteration
    spsa_minimize(rec, [1.0, 2.0], tol=1e-3)
    assert len(rec.points) == 2
    rec = Recorder(lambda x: 0.0)
    spsa_minimize(rec, [1.0, 2.0], tol=0, maxiter=6)  # a norm is never < 0
    assert len(rec.points) == 12
    rec = Recorder(lambda x: float(np.sum(x)))
    spsa_minimize(rec, [1.0, 2.0], tol=1e-9, maxiter=4)  # never reached
    assert len(rec.points) == 8


def test_one_parameter_and_exceptions_propagate():
    np.random.seed(0)
    x = spsa_minimize(lambda x: (x[0] - 0.25) ** 2, np.array([1.0]), maxiter=200)
    assert x.shape == (1,) and math.isclose(x[0], 0.25, abs_tol=0.05)

    class Boom(Exception):
        pass

    def bad(x):
        raise Boom

    with pytest.raises(Boom):
        spsa_minimize(bad, [0.0])
    with pytest.raises(Boom):
        spsa_minimize(quadratic, [0.0], callback=bad)


def test_bad_start_vector_is_an_exception():
    with pytest.raises(ValueError):
        spsa_minimize(quadratic, [[0.0, 1.0], [2.0, 3.0]], bounds=[(0, 1)])

"""Quantum feature selection (vexalo_alg.QmRMR): the weight-preserving ansatz, the
expected cost, the SPSA optimiser, the driver and the plots."""
import importlib
import inspect
import itertools
import math

import matplotlib
import matplotlib.pyplot as plt
import numpy as np
import pytest

import qref
import vexalo_alg.QmRMR as pkg
from pyvexalo3.core import CPUQVM, QCircuit, QProg, X

M = importlib.import_module("vexalo_alg.QmRMR.Selvix")
Feature_Selection, SPSAOptimizer = M.Feature_Selection, M.SPSAOptimizer


# ---------------------------------------------------------------------------
# Independent numpy reference of the ansatz and of the cost


def n_angles(n):
    return (n // 2) * (n - 1)


def ref_gates(n, w, para):
    gates = [("X", i) for i in range(w)]
    pairs = [[i, i + 1] for i in range(0, n - 1, 2)] + [[i, i + 1] for i in range(1, n - 1, 2)]
    k = 0
    for _ in range(n // 2):
        for lo, hi in pairs:
            gates += [("CNOT", hi, lo), ("ctrl", [lo], ("RY", hi, para[k])), ("CNOT", hi, lo)]
            k += 1
    return gates


def ref_map(n, w, para):
    """Outcome probabilities keyed as the simulator keys them (rightmost = qubit 0)."""
    state = qref.unitary(n, ref_gates(n, w, para)) @ qref.basis(n, 0)
    return {format(i, "0{}b".format(n)): abs(a) ** 2 for i, a in enumerate(state)}


def ref_terms(probs, Q, u):
    """(sum p * u.x, sum p * x^T Q x), x read from the key left to right."""
    Q, u = np.asarray(Q, float), np.asarray(u, float)
    lin = quad = 0.0
    for key, p in probs.items():
        x = np.array([int(ch) for ch in key], float)
        lin += p * (u @ x)
        quad += p * (x @ Q @ x)
    return lin, quad


def problem(n, seed):
    rng = np.random.default_rng(seed)
    return rng.normal(size=(n, n)), rng.normal(size=n)  # Q deliberately not symmetric


def angles(n, seed, extra=0):
    return np.random.default_rng(seed).uniform(-np.pi, np.pi, n_angles(n) + extra)


class Overridden(Feature_Selection):
    """Same ansatz through an override: cal_loss must run it on the full state."""

    def Circuit(self, qbs, para):
        return super().Circuit(qbs=qbs, para=para)


# ---------------------------------------------------------------------------
# Ansatz


@pytest.mark.parametrize("n,w", [(1, 0), (1, 1), (2, 1), (3, 1), (3, 2), (4, 0), (4, 2), (5, 2), (5, 3),
                                 (5, 5), (6, 3)])
def test_ansatz_matches_reference_and_keeps_the_weight(n, w):
    para = angles(n, seed=10 * n + w)
    fs = Feature_Selection(np.zeros((n, n)), [0.0] * n, w)
    got = fs.get_theory(para)
    want = ref_map(n, w, para)
    assert list(got) == sorted(want)  # every outcome listed, zeros included
    for key, p in want.items():
        assert got[key] == pytest.approx(p, abs=1e-12)
    for key, p in got.items():
        if p > 1e-12:
            assert key.count("1") == w
    assert sum(p for k, p in got.items() if k.count("1") == w) == pytest.approx(1.0, abs=1e-12)


@pytest.fixture
def parser_calls(monkeypatch):
    """Records every call of the module's parser name, then forwards it."""
    calls = []
    real = M.parse_quantum_result_dict

    def spy(result, qubit_list, select_max=-1):
        calls.append((dict(result), list(qubit_list), select_max))
        return real(result, qubit_list, select_max=select_max)

    monkeypatch.setattr(M, "parse_quantum_result_dict", spy)
    return calls


def refuse_map(result, qubit_list, select_max=-1):
    raise ValueError("refused")


def test_get_theory_validates_through_the_toolkit(parser_calls, monkeypatch):
    got = Feature_Selection(np.zeros((3, 3)), [0] * 3, 1).get_theory(np.array([0.3, 0.8]))
    assert parser_calls == [(got, [0, 1, 2], -1)]
    monkeypatch.setattr(M, "parse_quantum_result_dict", refuse_map)
    with pytest.raises(ValueError, match="refused"):
        Feature_Selection(np.zeros((3, 3)), [0] * 3, 1).get_theory(np.array([0.3, 0.8]))


def test_all_zero_angles_keep_the_starting_key():
    got = Feature_Selection(np.zeros((6, 6)), [0] * 6, 3).get_theory(np.zeros(15))
    assert got["000111"] == pytest.approx(1.0)


@pytest.mark.parametrize("theta", [0.0, 0.7, np.pi, -2.1])
def test_two_features_rotate_the_one_between_them(theta):
    got = Feature_Selection(np.zeros((2, 2)), [0, 0], 1).get_theory(np.array([theta]))
    assert got["01"] == pytest.approx(math.cos(theta / 2) ** 2, abs=1e-12)
    assert got["10"] == pytest.approx(math.sin(theta / 2) ** 2, abs=1e-12)
    assert got["00"] == got["11"] == 0.0


def test_extra_angles_are_ignored_and_one_too_few_fails():
    fs = Feature_Selection(np.zeros((6, 6)), [0] * 6, 3)
    para = angles(6, seed=3, extra=3)
    assert fs.get_theory(para) == fs.get_theory(para[:15])
    assert fs.cal_loss(para) == fs.cal_loss(para[:15])
    for call in (fs.get_theory, fs.cal_loss):
        with pytest.raises(IndexError):
            call(para[:14])
    # n = 1 reads no angle at all
    assert Feature_Selection(np.zeros((1, 1)), [0], 1).get_theory([]) == {"0": 0.0, "1": 1.0}


@pytest.mark.parametrize("select_num,exc", [(4, IndexError), (2.0, TypeError)])
def test_bad_select_num(select_num, exc):
    fs = Feature_Selection(np.zeros((3, 3)), [0, 0, 0], select_num)
    for call in (fs.get_theory, fs.cal_loss):
        with pytest.raises(exc):
            call(np.zeros(2))
    assert fs.l1 == [] and fs.l2 == []


def test_negative_select_num_adds_no_x():
    got = Feature_Selection(np.zeros((3, 3)), [0, 0, 0], -2).get_theory(np.array([0.4, 1.1]))
    assert got["000"] == pytest.approx(1.0)


def test_circuit_accepts_any_register_and_keyword_arguments():
    fs = Feature_Selection(None, [0, 0, 0], 1)
    para = np.array([0.9, -0.4])
    prog = QProg(5)
    prog << fs.Circuit(qbs=[4, 2, 0], para=para)  # positions 0, 1, 2 are qubits 4, 2, 0
    m = CPUQVM()
    m.run(prog, 1000)
    got = m.result().get_prob_dict([4, 2, 0])
    want = ref_map(3, 1, para)
    for key, p in want.items():
        assert got[key] == pytest.approx(p, abs=1e-12)


def test_control_is_a_controlled_ry():
    theta = 1.3
    for ctrl_on in (0, 1):
        prog = QProg(3)
        c = QCircuit()
        if ctrl_on:
            c << X(0) << X(2)
        c << M.control([0, 2], 1, theta)
        prog << c
        m = CPUQVM()
        m.run(prog, 1000)
        probs = m.result().get_prob_list([1])
        assert probs[1] == pytest.approx(math.sin(theta / 2) ** 2 if ctrl_on else 0.0, abs=1e-12)


# ---------------------------------------------------------------------------
# Cost


@pytest.mark.parametrize("cls", [Feature_Selection, Overridden])
@pytest.mark.parametrize("n,w", [(2, 1), (3, 2), (4, 2), (5, 1), (5, 3), (6, 3)])
def test_cost_matches_brute_force_expectation(cls, n, w):
    Q, u = problem(n, seed=n + 7 * w)
    para = angles(n, seed=n * w)
    fs = cls(Q, u, w)
    got = fs.cal_loss(para)
    lin, quad = ref_terms(ref_map(n, w, para), Q, u)
    assert isinstance(got, np.float64)
    assert got == pytest.approx(quad + lin, abs=1e-10)
    assert fs.l1 == [pytest.approx(-lin, abs=1e-10)]
    assert fs.l2 == [pytest.approx(quad, abs=1e-10)]


def test_cost_reads_keys_left_to_right():
    fs = Feature_Selection(np.array([[1, 2], [3, 4]]), [10, 20], 1)
    assert fs.cal_loss([0.0]) == pytest.approx(24)  # key "01": feature 1
    assert fs.cal_loss([np.pi]) == pytest.approx(11)  # key "10": feature 0
    assert fs.l1 == [pytest.approx(-20), pytest.approx(-10)]
    assert fs.l2 == [pytest.approx(4), pytest.approx(1)]


def test_cost_follows_the_callers_arrays():
    # the object keeps the caller's arrays: changes made in place count at the next call
    Q, u = problem(5, seed=1)
    para = angles(5, seed=2)
    fs = Feature_Selection(Q, u, 2)
    assert fs.quadratic is Q and fs.linear is u
    first = fs.cal_loss(para)
    Q[0, 3] += 5.0
    u[4] -= 2.0
    lin, quad = ref_terms(ref_map(5, 2, para), Q, u)
    second = fs.cal_loss(para)
    assert second != first
    assert second == pytest.approx(quad + lin, abs=1e-10)


def test_cost_uses_an_instance_circuit():
    def all_ones(qbs, para):
        c = QCircuit()
        for q in qbs:
            c << X(q)
        return c

    Q, u = problem(4, seed=5)
    fs = Feature_Selection(Q, u, 2)
    fs.Circuit = all_ones  # the outcome "1111" whatever the angles
    assert fs.cal_loss(np.zeros(6)) == pytest.approx(Q.sum() + u.sum(), abs=1e-12)


@pytest.mark.parametrize("Q,u", [(np.zeros((3, 3)), [1.0, 2.0]), (np.zeros((3, 2)), [1.0, 2.0, 3.0]),
                                 (np.zeros(3), [1.0, 2.0, 3.0])])
def test_cost_shape_mismatch(Q, u):
    fs = Feature_Selection(Q, [0, 0, 0], 1)
    fs.linear = u  # qb_num stays 3
    with pytest.raises(ValueError):
        fs.cal_loss(np.zeros(2))
    assert fs.l1 == [] and fs.l2 == []


@pytest.mark.parametrize("u,Q,exc", [
    (np.array([1 + 1j, 2.0, 0.5]), np.zeros((3, 3)), TypeError),  # a cast would drop the imaginary part
    (np.array(["1", "2", "3"]), np.zeros((3, 3)), TypeError),  # a cast would read the text as numbers
    ([None, 2.0, 3.0], np.zeros((3, 3)), TypeError),  # a cast would make it nan
    ([1.0, 2.0, 3.0], None, ValueError),
])
def test_cost_refuses_coefficients_that_are_not_real_numbers(u, Q, exc):
    fs = Feature_Selection(Q, u, 1)
    with pytest.raises(exc):
        fs.cal_loss(np.zeros(2))
    assert fs.l1 == [] and fs.l2 == []


@pytest.mark.parametrize("where", ["linear", "quadratic"])
def test_non_finite_coefficient_makes_its_term_nan(where):
    # every outcome is listed, zeros included, and 0 * inf is nan in numpy's products
    Q, u = problem(4, seed=3)
    para = angles(4, seed=4)
    lin, quad = ref_terms(ref_map(4, 2, para), Q, u)
    if where == "linear":
        u[0] = np.inf
    else:
        Q[3, 0] = -np.inf
    fs = Feature_Selection(Q, u, 2)
    assert np.isnan(fs.cal_loss(para))
    if where == "linear":
        assert np.isnan(fs.l1[0]) and fs.l2[0] == pytest.approx(quad, abs=1e-10)
    else:
        assert np.isnan(fs.l2[0]) and fs.l1[0] == pytest.approx(-lin, abs=1e-10)


def test_rebound_gate_names_are_used_by_the_ansatz(monkeypatch):
    seen = []
    real_control, real_x = M.control, M.X

    def control(q1, q2, theta):
        seen.append(("control", q1, q2, float(theta)))
        return real_control(q1, q2, theta)

    def x(q):
        seen.append(("X", q))
        return real_x(q)

    monkeypatch.setattr(M, "control", control)
    monkeypatch.setattr(M, "X", x)
    Q, u = problem(4, seed=11)
    para = angles(4, seed=12)
    fs = Feature_Selection(Q, u, 2)
    circuit = fs.Circuit(qbs=[0, 1, 2, 3], para=para)
    assert isinstance(circuit, QCircuit)
    pairs = [(0, 1), (2, 3), (1, 2)] * 2
    assert seen == [("X", 0), ("X", 1)] + [("control", lo, hi, pytest.approx(t))
                                           for (lo, hi), t in zip(pairs, para)]
    seen.clear()
    lin, quad = ref_terms(ref_map(4, 2, para), Q, u)
    assert fs.cal_loss(para) == pytest.approx(quad + lin, abs=1e-10)
    assert len(seen) == 2 + 6  # the cost ran the ansatz through the rebound names


def test_rebound_parser_validates_the_cost_map(parser_calls, monkeypatch):
    Q, u = problem(3, seed=6)
    para = np.array([0.4, -1.2])
    fs = Feature_Selection(Q, u, 2)
    lin, quad = ref_terms(ref_map(3, 2, para), Q, u)
    assert fs.cal_loss(para) == pytest.approx(quad + lin, abs=1e-10)
    assert fs.l1 == [pytest.approx(-lin, abs=1e-10)] and fs.l2 == [pytest.approx(quad, abs=1e-10)]
    ((result, qubits, select_max),) = parser_calls
    assert qubits == [0, 1, 2] and select_max == -1
    assert result == pytest.approx(ref_map(3, 2, para), abs=1e-12)

    monkeypatch.setattr(M, "parse_quantum_result_dict", refuse_map)
    with pytest.raises(ValueError, match="refused"):
        fs.cal_loss(para)
    assert len(fs.l1) == len(fs.l2) == 1


# ---------------------------------------------------------------------------
# Best outcome


def test_select_key_filters_and_keeps_ties_in_map_order():
    fs = Feature_Selection(None, [0] * 4, 2)
    key, top = fs.select_key({"0011": 0.1, "0101": 0.4, "0110": 0.4, "1111": 0.1})
    assert key == "0101"
    assert list(top.items()) == [("0101", 0.4), ("0110", 0.4), ("0011", 0.1)]


def test_select_key_keeps_ten_and_rounds_after_sorting():
    fs = Feature_Selection(None, [0] * 6, 3)
    keys = ["".join(b) for b in itertools.product("01", repeat=6) if b.count("1") == 3]
    probs = {k: (i + 1) / 1000.0 for i, k in enumerate(keys)}
    probs[keys[0]] = 0.12341  # rounds to the same value as the next one ...
    probs[keys[1]] = 0.12344  # ... which is larger and must come first
    probs["111111"] = 0.9
    key, top = fs.select_key(probs)
    assert key == keys[1]
    assert list(top) == [keys[1], keys[0]] + keys[19:11:-1]
    assert top[keys[0]] == top[keys[1]] == 0.123


def test_select_key_without_a_qualifying_key():
    fs = Feature_Selection(None, [0, 0], 1)
    assert fs.select_key({"00": 0.0, "01": 0.0}) == ("01", {"01": 0.0})
    with pytest.raises(StopIteration):
        fs.select_key({"00": 1.0, "11": 0.0})


# ---------------------------------------------------------------------------
# SPSA


def test_spsa_defaults_and_attributes():
    sig = inspect.signature(SPSAOptimizer.__init__)
    assert [(p.name, p.default) for p in list(sig.parameters.values())[2:]] == [
        ("a", 0.1), ("c", 0.1), ("alpha", 0.602), ("beta", 0.101), ("max_iters", 1000)]
    f = len
    opt = SPSAOptimizer(f, 1, 2, 3, 4, 5)
    assert (opt.objective_function, opt.a, opt.c, opt.alpha, opt.beta, opt.max_iters) == (f, 1, 2, 3, 4, 5)


def test_spsa_first_iteration_by_hand():
    weights = np.array([1.0, -2.0, 3.0])
    seen = []

    def f(x):
        seen.append(np.array(x, copy=True))
        return np.float64(np.sum(weights * x ** 2) + x[0])

    x0 = np.array([0.5, -1.0, 2.0])
    start = x0.copy()
    np.random.seed(42)
    params, history = SPSAOptimizer(f, max_iters=1).optimize(x0)

    np.random.seed(42)
    delta = np.random.choice([-1, 1], size=3)
    a1, c1 = 0.1 / 2 ** 0.602, 0.1 / 2 ** 0.101
    fx = lambda x: float(np.sum(weights * x ** 2) + x[0])
    plus, minus = start + c1 * delta, start - c1 * delta
    grad = (fx(plus) - fx(minus)) / (2 * c1 * delta)
    want = start - a1 * grad

    np.testing.assert_allclose(params, want, rtol=0, atol=1e-15)
    for got_x, ref_x in zip(seen, [start, plus, minus, want]):
        np.testing.assert_allclose(got_x, ref_x, rtol=0, atol=1e-15)
    assert len(seen) == 4
    assert history == [pytest.approx(fx(start)), pytest.approx(fx(want))]
    assert all(type(h) is float for h in history)
    np.testing.assert_array_equal(x0, start)
    assert params is not x0


def test_spsa_exact_derivative_in_one_dimension():
    calls = []

    def f(x):
        calls.append(1)
        return x[0] ** 2

    params, history = SPSAOptimizer(f, max_iters=2).optimize(np.array([1.0]))
    a1, a2 = 0.1 / 2 ** 0.602, 0.1 / 3 ** 0.602
    assert params[0] == pytest.approx((1 - 2 * a1) * (1 - 2 * a2), abs=1e-14)
    assert history == pytest.approx([1.0, (1 - 2 * a1) ** 2, ((1 - 2 * a1) * (1 - 2 * a2)) ** 2], abs=1e-14)
    assert len(calls) == 7


@pytest.mark.parametrize("max_iters", [0, -3])
def test_spsa_without_iterations_returns_the_start(max_iters):
    x0 = np.array([0.3, 0.4])
    state = np.random.get_state()[1].copy()
    params, history = SPSAOptimizer(lambda x: np.float64(x.sum()), max_iters=max_iters).optimize(x0)
    assert params is x0 and history == [pytest.approx(0.7)]
    np.testing.assert_array_equal(np.random.get_state()[1], state)  # no draw


def test_spsa_failures_propagate():
    calls = []

    def f(x):
        calls.append(1)
        return 1.0

    with pytest.raises(TypeError):
        SPSAOptimizer(f, max_iters=2.0).optimize(np.zeros(2))
    assert len(calls) == 1

    def boom(x):
        raise KeyError("from the objective")

    with pytest.raises(KeyError, match="from the objective"):
        SPSAOptimizer(boom).optimize(np.zeros(2))


# ---------------------------------------------------------------------------
# Driver


def brute_force(Q, u, w):
    n = len(u)
    best = None
    for ones in itertools.combinations(range(n), w):
        x = np.zeros(n)
        x[list(ones)] = 1
        cost = x @ Q @ x + u @ x
        if best is None or cost < best[0]:
            best = (cost, [int(v) for v in x])
    return best[1]


def test_selection_finds_the_brute_force_optimum():
    rng = np.random.default_rng(4)
    Q = rng.normal(scale=3.0, size=(5, 5))
    u = np.array([5.0, -20.0, 10.0, 20.0, -15.0])
    best = brute_force(Q, u, 2)
    # neither a palindrome (a reversed reading would pass) nor the optimum of -u
    assert best != best[::-1] and best != brute_force(Q, -u, 2)
    fs = Feature_Selection(Q, u, 2)
    his, selection, dic = fs.get_his_res(np.full(n_angles(5), np.pi / 2))
    assert selection == best
    assert len(his) == 201 and len(fs.l1) == len(fs.l2) == 601
    assert his[-1] < his[0]
    assert "".join(map(str, selection)) == next(iter(dic))
    assert all(k.count("1") == 2 for k in dic) and len(dic) == 10
    # the history is that of cal_loss at the start and after each iteration
    assert his[0] == pytest.approx(fs.l2[0] - fs.l1[0])


def test_selection_is_repeatable_and_reseeds_numpy():
    Q, u = problem(4, seed=9)
    start = angles(4, seed=1)
    np.random.seed(0)
    first = Feature_Selection(Q, u, 2).get_his_res(start)
    after = np.random.random()
    fs = Feature_Selection(Q, u, 2)
    second = fs.get_his_res(start)
    assert first == second
    np.random.seed(1234)
    for _ in range(200):
        np.random.choice([-1, 1], size=6)
    assert np.random.random() == after
    fs.get_his_res(start)  # the histories keep growing
    assert len(fs.l1) == len(fs.l2) == 1202


def test_selection_uses_the_module_optimizer_and_unpacks_pairs(monkeypatch):
    made = []

    class Stub:
        def __init__(self, objective_function, max_iters):
            made.append((objective_function, max_iters))

        def optimize(self, initial_params):
            return initial_params, [1.5]

    monkeypatch.setattr(M, "SPSAOptimizer", Stub)
    fs = Feature_Selection(np.zeros((2, 2)), [0.0, 0.0], 1)
    assert fs.get_his_res(np.array([np.pi])) == ([1.5], [1, 0], {"10": 1.0, "01": 0.0})
    assert made == [(fs.cal_loss, 200)]

    class Three(Feature_Selection):
        def select_key(self, dit):
            return "01", {}, None

    with pytest.raises(ValueError, match=r"too many values to unpack \(expected 2\)"):
        Three(np.zeros((2, 2)), [0.0, 0.0], 1).get_his_res(np.array([0.0]))


def test_selection_with_negative_select_num_fails_after_optimising():
    fs = Feature_Selection(np.eye(3), [1.0, 2.0, 3.0], -1)
    with pytest.raises(StopIteration):
        fs.get_his_res(np.zeros(2))
    assert len(fs.l1) == 601


# ---------------------------------------------------------------------------
# Plots (headless)


@pytest.fixture
def shown(monkeypatch):
    """What the current axes hold each time a plot is shown."""
    assert matplotlib.get_backend().lower() == "agg"
    frames = []

    def show(*args, **kwargs):
        fig = plt.gcf()
        fig.canvas.draw()
        ax = plt.gca()
        frames.append({
            "colors": [matplotlib.colors.to_hex(p.get_facecolor()) for p in ax.patches],
            "heights": [p.get_height() for p in ax.patches],
            "labels": [t.get_text() for t in ax.get_xticklabels()],
            "lines": [(list(l.get_xdata()), list(l.get_ydata())) for l in ax.get_lines()],
        })

    monkeypatch.setattr(plt, "show", show)
    plt.clf()
    yield frames
    plt.close("all")


def test_plot_bar_marks_the_first_largest_value(shown):
    assert M.plot_bar({"0101": 0.4, "0110": 0.4, "0011": 0.2}) is None
    (frame,) = shown
    assert frame["colors"] == ["#ff0000", "#0000ff", "#0000ff"]
    assert frame["heights"] == [0.4, 0.4, 0.2]
    assert frame["labels"] == ["0101", "0110", "0011"]
    assert plt.gcf().axes == []  # cleared after showing
    M.plot_bar({"1": 3})
    assert shown[1]["colors"] == ["#ff0000"]


def test_plot_bar_of_an_empty_dict(shown):
    with pytest.raises(ValueError):
        M.plot_bar({})
    assert shown == [] and plt.gcf().axes == []


@pytest.mark.parametrize("los", [list(np.linspace(3.0, 1.0, 201)), []])
def test_plot_loss_over_iteration_numbers(shown, los):
    assert M.plot_loss(los) is None
    ((xs, ys),) = shown[0]["lines"]
    assert xs == list(range(1, len(los) + 1)) and ys == los
    assert plt.gcf().axes == []


# ---------------------------------------------------------------------------
# Module surface


def test_module_and_package_surface():
    import numpy
    import vexalo_alg.plugin as plugin

    assert pkg.Feature_Selection is Feature_Selection
    assert M.plt is plt and M.np is numpy
    assert not hasattr(M, "__all__")
    for name in [n for n in vars(plugin) if not n.startswith("_")]:
        assert getattr(M, name) is getattr(plugin, name)
    for name in ("CPUQVM", "QCircuit", "QProg", "CNOT", "X", "RY", "plot_bar", "plot_loss", "control"):
        assert hasattr(M, name)
    assert list(inspect.signature(Feature_Selection).parameters) == ["quadratic", "linear", "select_num"]
    fs = Feature_Selection("Q", [1, 2, 3], 2)
    assert list(vars(fs)) == ["quadratic", "linear", "qb_num", "select_num", "l1", "l2"]
    assert fs.qb_num == 3 and fs.l1 == [] and fs.l2 == []
    with pytest.raises(TypeError):
        Feature_Selection(None, 5, 1)

import itertools
import math

import numpy as np
import pytest
import sympy as sp

from pyvexalo3.core import CPUQVM, QCircuit, QProg, X
from pyvexalo3.hamiltonian import PauliOperator
from pyvexalo3.quantum_info import StateVector
from vexalo_alg import QUBO as qubo_pkg
from vexalo_alg.QUBO import QUBO as Q
from vexalo_alg.QUBO.QUBO import (
    QUBO_GAS_fennet,
    QUBO_QAOA,
    QuadraticBinary,
    _bit_to_list,
    _get_index,
    _pre_init_select,
    _quadratic_func_to_coeff,
)

x0, x1, x2, x3 = sp.symbols("x0 x1 x2 x3")
EXAMPLE = -0.5 * x0 * x1 - 0.7 * x0 * x1 + 0.9 * x1 * x2 + 1.3 * x0 - x1 - 0.5 * x2
TYPE_MSG = "Argument '{}' has incorrect type (expected {}, got {})"
NO_VARS = "无法从给定函数创建多项式：函数中没有变量。"


# ---------------------------------------------------------------------------
# numpy reference


def q_value(A, b, c, x):
    """Q(x) with every entry of A counted (both triangles and the diagonal)."""
    A = np.asarray(A, dtype=float).reshape(len(x), len(x)) if len(x) else np.zeros((0, 0))
    x = np.asarray(x, dtype=float)
    return float(c + np.dot(b, x) + x @ A @ x) if len(x) else float(c)


def brute_force(A, b, c):
    n = len(b)
    values = {xs: q_value(A, b, c, xs) for xs in itertools.product((0, 1), repeat=n)}
    best = min(values.values())
    return [list(xs) for xs, v in values.items() if v == best], best


def random_problem(rng, n, integer):
    if integer:
        A = rng.integers(-4, 5, size=(n, n))
        b = rng.integers(-4, 5, size=n)
        return np.triu(A, 1).tolist(), b.tolist(), int(rng.integers(-3, 4))
    # quarters: every sum is exact, so ties are real ties
    A = np.triu(rng.integers(-8, 9, size=(n, n)) / 4, 1)
    return A.tolist(), (rng.integers(-8, 9, size=n) / 4).tolist(), float(rng.integers(-4, 5) / 4)


def value_register(circuit, key_bits, key_qubits, res_qubits):
    """Probabilities over the value register after `circuit` on a key basis state."""
    nq = max(list(key_qubits) + list(res_qubits)) + 1
    prog = QProg(nq)
    for q, bit in zip(key_qubits, key_bits):
        if bit:
            prog << X(q)
    prog << circuit
    machine = CPUQVM()
    machine.run(prog, shots=-1)
    return machine.result().get_prob_dict(list(res_qubits))


def twos_complement_key(value, m):
    return format(int(value) % 2**m, "0{}b".format(m))


# ---------------------------------------------------------------------------
# module frame


def test_module_binds_its_imports_and_package_offers_classes():
    import typing

    from pyvexalo3 import core
    from vexalo_alg import Grover, plugin
    from vexalo_alg.QAOA import qaoa

    assert (Q.Union, Q.Optional, Q.List) == (typing.Union, typing.Optional, typing.List)
    assert Q.np is np and Q.sp is sp
    assert (Q.QCircuit, Q.U1, Q.Z) == (core.QCircuit, core.U1, core.Z)
    assert Q.PauliOperator is PauliOperator
    assert Q.hadamard_circuit is plugin.hadamard_circuit and Q.QFT is plugin.QFT
    assert Q.Grover is Grover.Grover and Q.GroverAdaptiveSearch is Grover.GroverAdaptiveSearch
    assert Q.qaoa is qaoa
    assert QUBO_GAS_fennet.__bases__ == (QuadraticBinary,) and QUBO_QAOA.__bases__ == (QuadraticBinary,)
    assert (qubo_pkg.QuadraticBinary, qubo_pkg.QUBO_GAS_fennet, qubo_pkg.QUBO_QAOA) == (
        QuadraticBinary, QUBO_GAS_fennet, QUBO_QAOA)
    assert Q.QuadraticBinary.query_qnumber.__annotations__["return"] == "List[int]"


# ---------------------------------------------------------------------------
# coefficients


@pytest.mark.parametrize(
    "expr, quadratic, linear, constant",
    [
        (EXAMPLE, [[0, -1.2, 0], [0, 0, 0.9], [0, 0, 0]], [1.3, -1.0, -0.5], 0.0),
        (3 * x0**2 - 2 * x0 * x1 + x1 + 4, [[0, -2.0], [0, 0]], [3.0, 1.0], 4.0),
        (x0 + 2 * x0**2, [[0.0]], [3.0], 0.0),  # x and x**2 both add into b
        (x0, [[0.0]], [1.0], 0.0),
    ],
)
def test_coefficients_from_expression(expr, quadratic, linear, constant):
    A, b, c = _quadratic_func_to_coeff(expr)
    assert A.dtype == np.float64 and b.dtype == np.float64 and type(c) is np.float64
    np.testing.assert_allclose(A, quadratic, atol=1e-12)
    np.testing.assert_allclose(b, linear, atol=1e-12)
    assert c == pytest.approx(constant)
    qb = QuadraticBinary(expr)
    np.testing.assert_allclose(qb.quadratic, quadratic, atol=1e-12)
    np.testing.assert_allclose(qb.linear, linear, atol=1e-12)


@pytest.mark.parametrize("expr", [x0**3, x0 * x1 * x2 + x0, x0**2 * x1, x0**2 * x1**2, x0 + x1**4])
def test_terms_above_degree_two_are_refused(expr):
    with pytest.raises(ValueError, match="degree"):
        _quadratic_func_to_coeff(expr)
    with pytest.raises(ValueError, match="degree"):
        QUBO_GAS_fennet(expr)


@pytest.mark.parametrize("problem", [sp.Integer(7), sp.Float(1.5)])
def test_expression_without_variables(problem):
    with pytest.raises(ValueError) as e:
        QuadraticBinary(problem)
    assert str(e.value) == NO_VARS


@pytest.mark.parametrize("problem", [[1, 2], (1,), None, 3, "x0"])
def test_problem_of_other_kind(problem):
    for cls in (QuadraticBinary, QUBO_GAS_fennet, QUBO_QAOA):
        with pytest.raises(ValueError) as e:
            cls(problem)
        assert str(e.value) == "Input error."


def test_dictionary_problems():
    lin = [1, -2]
    qb = QuadraticBinary({"quadratic": None, "linear": lin, "constant": 0.5})
    assert qb.linear is lin and qb.quadratic == [[0, 0], [0, 0]]
    assert qb.quadratic[0] is qb.quadratic[1]
    assert qb.qubobytraversal() == ([[0, 1]], -1.5)

    quad = [[1, 0], [0, 1]]
    qb = QuadraticBinary({"quadratic": quad, "linear": None, "constant": 0})
    assert qb.quadratic is quad and qb.linear == [0, 0]
    assert qb.function_value([1, 1]) == 2.0

    qb = QuadraticBinary({"quadratic": [[0, 1], [1, 0]], "linear": [0, 0], "constant": 0})
    assert qb.function_value([1, 1]) == 2.0

    qb = QuadraticBinary({"quadratic": None, "linear": None, "constant": 2})
    assert (qb.linear, qb.quadratic) == ([0], [[0]])
    assert qb.function_value([1]) == 2.0 and qb.qubobytraversal() == ([[0], [1]], 2.0)

    qb = QuadraticBinary({"quadratic": [], "linear": [], "constant": 1.5})
    assert qb.function_value([]) == 1.5 and qb.qubobytraversal() == ([[]], 1.5)

    # held by reference: later changes show
    lin = [1.0, 1.0]
    qb = QuadraticBinary({"quadratic": None, "linear": lin, "constant": 0})
    lin[1] = -3.0
    assert qb.qubobytraversal() == ([[0, 1]], -3.0)

    with pytest.raises(ValueError) as e:
        QuadraticBinary({"quadratic": [[0, 1], [0, 0]], "linear": [1], "constant": 0})
    assert str(e.value) == "Quadratic size should be eqaul to linear size"
    with pytest.raises(KeyError):
        QuadraticBinary({"quadratic": None, "linear": None})


# ---------------------------------------------------------------------------
# function value and exhaustive search


@pytest.mark.parametrize(
    "expr, x, value, expected",
    [
        (EXAMPLE, [0, 1, 0], -1.0, ([[0, 1, 0]], -1.0)),
        (3 * x0**2 - 2 * x0 * x1 + x1 + 4, [1, 1], 6.0, ([[0, 0]], 4.0)),
        (x0 * x1, [1, 1], 1.0, ([[0, 0], [0, 1], [1, 0]], 0.0)),
        (x0, [1], 1.0, ([[0]], 0.0)),
    ],
)
def test_function_value_and_traversal_examples(expr, x, value, expected):
    qb = QuadraticBinary(expr)
    assert qb.function_value(x) == pytest.approx(value)
    assert type(qb.function_value(np.array(x))) is float
    got, best = qb.qubobytraversal()
    assert got == expected[0] and best == pytest.approx(expected[1]) and type(best) is float


@pytest.mark.parametrize("n, integer, as_array", [(1, True, False), (4, True, True), (5, False, False), (6, False, True)])
def test_traversal_against_reference(n, integer, as_array):
    rng = np.random.default_rng(n)
    for _ in range(4):
        A, b, c = random_problem(rng, n, integer)
        if as_array:
            A, b = np.array(A), np.array(b)
        qb = QuadraticBinary({"quadratic": A, "linear": b, "constant": c})
        assert qb.qubobytraversal() == brute_force(A, b, c)
        for xs in itertools.product((0, 1), repeat=n):
            assert qb.function_value(list(xs)) == q_value(A, b, c, xs)


class Recomputed(QuadraticBinary):
    """Evaluates through the generic road (an overriding function_value)."""

    def function_value(self, var_array):
        return super().function_value(var_array)


@pytest.mark.parametrize(
    "coeffs",
    [
        # irregular floats, both triangles, diagonal, mixed int / float / numpy scalars
        lambda r: (r.normal(size=(5, 5)).tolist(), r.normal(size=5).tolist(), float(r.normal())),
        lambda r: (r.normal(size=(5, 5)), list(r.integers(-3, 4, size=5)), np.float64(0.3)),
        lambda r: ([[int(v) for v in row] for row in r.integers(-9, 9, size=(4, 4))], [1.5, -2, 0.1, 7], 3),
        lambda r: ([[0.1, 1e308], [1e308, 1e308]], [0.0, -0.0], 0.0),  # finite terms, infinite sums
        lambda r: ([[1, 2], [3, 4]], [1, 2], 2**60),  # a large int constant
    ],
)
def test_traversal_matches_function_value_exactly(coeffs):
    # the fast road and the road through function_value must agree bit for bit
    A, b, c = coeffs(np.random.default_rng(7))
    problem = {"quadratic": A, "linear": b, "constant": c}
    fast = QuadraticBinary(problem).qubobytraversal()
    slow = Recomputed(problem).qubobytraversal()
    assert fast[0] == slow[0]
    assert repr(fast[1]) == repr(slow[1])


@pytest.mark.parametrize("problem, where", [
    ({"quadratic": [[0, 1], [0, 0]], "linear": [float("nan"), 1], "constant": 0}, r"linear\[0\] = nan"),
    ({"quadratic": [[0, float("inf")], [0, 0]], "linear": [1, 1], "constant": 0}, r"quadratic\[0\]\[1\] = inf"),
    ({"quadratic": [[0, 0], [0, 0]], "linear": [1, 1], "constant": -np.inf}, r"constant = -inf"),
])
@pytest.mark.parametrize("cls", [QuadraticBinary, Recomputed])
def test_traversal_refuses_non_finite_coefficients(problem, where, cls):
    # no minimum exists: an error naming the coefficient, not ([], inf) as if solved
    with pytest.raises(ValueError, match=where):
        cls(problem).qubobytraversal()


def test_traversal_calls_an_overriding_function_value():
    class Flat(QuadraticBinary):
        def function_value(self, var_array):
            return 1.0 if var_array == [1, 0] else 2

    assert Flat(x0 + x1).qubobytraversal() == ([[1, 0]], 1.0)
    qb = QuadraticBinary(x0 + x1)
    qb.function_value = lambda v: -sum(v)
    assert qb.qubobytraversal() == ([[1, 1]], -2.0)


@pytest.mark.parametrize(
    "t, n, bits", [(6, 3, [1, 1, 0]), (1, 3, [0, 0, 1]), (0, 2, [0, 0]), (0, 0, []), (2**70 + 1, 71, [1] + [0] * 69 + [1])]
)
def test_bit_to_list(t, n, bits):
    assert _bit_to_list(t, n) == bits


@pytest.mark.parametrize("t, n, exc", [(4, 2, ValueError), (-1, 3, ValueError), (1.0, 2, TypeError), (1, -1, ValueError)])
def test_bit_to_list_refuses_values_outside_its_width(t, n, exc):
    with pytest.raises(exc):
        _bit_to_list(t, n)


def test_get_index():
    assert _get_index((2, 0, 1, 1), 1) == [2, 3]
    assert _get_index((0, 0), 2) == []
    assert _get_index(np.array([2.0, 2, 1]), 2) == [0, 1]


def test_pre_init_select():
    A = [[0, -1.2, 0], [0, 0, 0.9], [0, 0, 0]]
    assert _pre_init_select(A, [1.3, -1, -0.5], 0) == pytest.approx((1.3 - 1 - 0.5) / 3 + (-1.2 + 0.9) / 9)
    assert _pre_init_select([[0, 1], [1, 0]], [0, 0], 0) == 0.25  # below the diagonal is not read
    assert _pre_init_select([[2]], [1], 5) == 8.0
    with pytest.raises(ZeroDivisionError):
        _pre_init_select([], [], 0)


# ---------------------------------------------------------------------------
# value register and value circuit


@pytest.mark.parametrize(
    "problem, widths",
    [
        ({"quadratic": [[0, 1], [0, 0]], "linear": [1, -1], "constant": 0}, [2, 3]),
        (EXAMPLE, [3, 3]),
        ({"quadratic": None, "linear": None, "constant": 5}, [1, 4]),
        ({"quadratic": None, "linear": None, "constant": -4}, [1, 3]),
        (3 * x0 - x1, [2, 3]),
        ({"quadratic": [[0, 0], [0, 0]], "linear": [0, 0], "constant": 0}, [2, 0]),
        ({"quadratic": [], "linear": [], "constant": 0}, [1, 0]),
        # a negative part above -1 still needs the sign qubit
        (-0.1 * x0, [1, 1]),
        (-0.5 * x0, [1, 1]),
        ({"quadratic": None, "linear": [-0.25, -0.25], "constant": 0}, [2, 1]),
        (-0.1 * x0 + 0.2 * x1, [2, 2]),
    ],
)
def test_query_qnumber(problem, widths):
    got = QuadraticBinary(problem).query_qnumber()
    assert got == widths
    assert isinstance(got[0], np.integer) and type(got[1]) is int


@pytest.mark.parametrize(
    "A, b, c, extra",
    [
        ([[0, 1], [0, 0]], [1, -1], 0, 0),  # worked example
        ([[0, 0], [0, 0]], [3, -1], 0, 0),
        ([[0, 0], [0, 0]], [0, 0], 5, 0),  # only a constant
        ([[0, 0], [0, 0]], [0, 0], -4, 0),
        ([[0, 1.5, -2], [1.5, 2, 0], [-1, 0, 0]], [-1, 0, 3], -2, 0),  # symmetric halves, diagonal
        ([[0, -3, 2], [0, 0, -1], [0, 0, 0]], [2, 1, -4], 1, 2),  # wider register
        ([[0, 4], [0, 0]], [3, 2], 0, -1),  # narrower register wraps around
    ],
)
def test_value_register_holds_twos_complement_value(A, b, c, extra):
    qb = QuadraticBinary({"quadratic": A, "linear": b, "constant": c})
    n, m = qb.query_qnumber()
    m += extra
    key, res = list(range(n)), list(range(n, n + m))
    circuit = qb.cir(key, res)
    for xs in itertools.product((0, 1), repeat=n):
        value = q_value(A, b, c, xs)
        probs = value_register(circuit, xs, key, res)
        expected = twos_complement_key(value, m)
        assert probs[expected] == pytest.approx(1.0, abs=1e-9), (xs, value)
        if extra >= 0:
            # the last qubit is the sign
            assert (expected[0] == "1") == (value < 0)


def test_value_circuit_undoes_and_is_deterministic():
    A, b, c = [[0, -3, 2], [0, 1, -1], [0, 0, 0]], [2, 1, -4], 1
    qb = QuadraticBinary({"quadratic": A, "linear": b, "constant": c})
    key, res = [4, 1, 0], [2, 3, 5, 6]  # scattered qubits
    circuit = qb.cir(key, res)
    assert str(circuit) == str(qb.cir(key, res))
    probe = QCircuit()
    probe << X(4) << X(0)  # x = (1, 0, 1)
    probe << circuit << circuit.dagger()
    state = StateVector(7).evolve(probe).ndarray()
    ref = np.zeros(2**7)
    ref[(1 << 4) | 1] = 1
    np.testing.assert_allclose(np.abs(state), ref, atol=1e-9)


def test_gate_layout_of_value_circuit():
    def lines(problem, key, res):
        return str(QuadraticBinary(problem).cir(key, res)).splitlines()

    upper = lines({"quadratic": [[0, 2], [0, 0]], "linear": [1, 0], "constant": 0}, [0, 1], [2, 3])
    sym = lines({"quadratic": [[0, 1], [1, 0]], "linear": [1, 0], "constant": 0}, [0, 1], [2, 3])
    assert upper == sym
    # cancelling pair, cancelling variable and a zero constant emit nothing
    bare = lines({"quadratic": [[0, 0], [0, 0]], "linear": [0, 0], "constant": 0}, [0, 1], [2, 3])
    cancel = lines({"quadratic": [[-1, 3], [-3, 0]], "linear": [1, 0], "constant": 0.0}, [0, 1], [2, 3])
    assert bare == cancel
    # m gates per non-zero coefficient: constant, x0, x1, pair
    full = lines({"quadratic": [[0, 1], [0, 0]], "linear": [1, 1], "constant": 1}, [0, 1], [2, 3])
    assert len(full) == len(bare) + 4 * 2
    # a key register shorter than the variables encodes only its own variables
    short = QuadraticBinary({"quadratic": [[0, 5], [0, 0]], "linear": [1, 7], "constant": 0}).cir([0], [1, 2])
    assert value_register(short, [1], [0], [1, 2])["01"] == pytest.approx(1.0)


@pytest.mark.parametrize("bad, exc", [(None, TypeError), ("a", TypeError), (-1, ValueError), (10**30, ValueError)])
def test_value_circuit_refuses_a_bad_key_element_even_without_gates(bad, exc):
    # x1 has no non-zero coefficient, so no gate names q_key[1]; it is refused all the same
    qb = QuadraticBinary({"quadratic": [[0, 0], [0, 0]], "linear": [1, 0], "constant": 0})
    with pytest.raises(exc):
        qb.cir([0, bad], [2, 3])


def test_value_circuit_errors():
    qb = QuadraticBinary({"quadratic": [[0, 0], [0, 0]], "linear": [0, 0], "constant": 0})
    with pytest.raises(ValueError) as e:
        qb.cir([0, 1], [])
    assert str(e.value) == "量子比特列表不能为空"
    qb = QuadraticBinary(x0 + x1)
    with pytest.raises(TypeError) as e:
        qb.cir([0, 1], (2, 3))
    assert str(e.value) == TYPE_MSG.format("qubit_list", "list", "tuple")
    with pytest.raises(ValueError):
        qb.cir([0, 2], [2, 3])  # a key qubit inside the value register


# ---------------------------------------------------------------------------
# QUBO by Grover adaptive search


def test_gas_callbacks():
    g = QUBO_GAS_fennet(EXAMPLE)
    assert g.init_value == 0.0
    assert g._value_function("011") == pytest.approx(-0.9)
    assert g._value_function("110") == pytest.approx(-0.6)
    assert g._value_function("010") == pytest.approx(-1.0)
    assert type(g._value_function("010")) is np.float64
    assert g._value_function([0, 0, 1]) == pytest.approx(1.3)
    assert g._n_value_function(0) == 3
    h = QUBO_GAS_fennet(x0 - 2 * x1)
    assert h._n_value_function(0) == 2
    assert h._n_value_function(-10) == 5  # shifted by +10: max 11


def oracle_reference(A, b, c, t, n, m):
    """Uniform index register, value register |0>, sign -1 where Q(x) < t."""
    ref = np.zeros(2 ** (n + m))
    for xs in itertools.product((0, 1), repeat=n):
        index = sum(bit << i for i, bit in enumerate(xs))
        ref[index] = (-1 if q_value(A, b, c, xs) < t else 1) / math.sqrt(2**n)
    return ref


@pytest.mark.parametrize(
    "A, b, c, thresholds",
    [
        ([[0, 0], [0, 0]], [1, -2], 0, [0, -2, -1, 1, 5]),
        ([[0, -3, 2], [0, 0, -1], [0, 0, 0]], [2, 1, -4], 1, [-3, -1, 0, 1, 2, 4, 10]),
        ([[0, 2, 0], [-1, 3, 0], [1, 0, 0]], [0, -1, -2], -2, [-4, -3, -2, 0, 1]),
    ],
)
def test_oracle_marks_exactly_the_assignments_below_threshold(A, b, c, thresholds):
    g = QUBO_GAS_fennet({"quadratic": A, "linear": b, "constant": c})
    n = len(b)
    for t in thresholds:
        m = g._n_value_function(t)
        oracle = g._flip_oracle_function(list(range(n + m)), t)
        prep = QCircuit()
        for q in range(n):
            prep << Q.H(q)
        state = StateVector(n + m).evolve(prep << oracle).ndarray()
        np.testing.assert_allclose(state, oracle_reference(A, b, c, t, n, m), atol=1e-9)


def success_rate(solver, expected, runs, **kw):
    hits = 0
    for _ in range(runs):
        xs, value = solver.run(**kw)
        hits += value == pytest.approx(expected[1]) and sorted(xs) == expected[0]
    return hits / runs


@pytest.mark.parametrize(
    "problem, kw",
    [
        (EXAMPLE, {"init_value": 0, "continue_times": 10}),
        ({"quadratic": [[0, -3, 2, 0], [0, 0, -1, 2], [0, 0, 0, -2], [0, 0, 0, 0]], "linear": [2, 1, -4, 1],
          "constant": 1}, {"continue_times": 8}),
        (-0.1 * x0, {}),  # a negative value above -1 (the width used to come out -2)
    ],
)
def test_gas_finds_minimum(problem, kw):
    np.random.seed(11)
    solver = QUBO_GAS_fennet(problem)
    expected = solver.qubobytraversal()
    assert success_rate(solver, expected, 20, **kw) >= 0.7


def test_gas_run_arguments(capsys):
    g = QUBO_GAS_fennet(EXAMPLE)
    for bad, name in [(True, "bool"), (5.0, "float"), (None, "NoneType"), (np.int64(5), "numpy.int64")]:
        with pytest.raises(TypeError) as e:
            g.run(continue_times=bad)
        assert str(e.value) == TYPE_MSG.format("continue_times", "int", name)
    # a threshold at the minimum marks nothing: no improvement, the threshold comes back
    xs, value = g.run(continue_times=0, init_value=-1.0)
    assert value == -1.0 and xs in ([], [[0, 1, 0]])
    g.run(continue_times=1, process_show=True)
    assert "rotations:" in capsys.readouterr().out


def test_gas_on_all_zero_function_fails_in_value_circuit():
    g = QUBO_GAS_fennet({"quadratic": [[0, 0], [0, 0]], "linear": [0, 0], "constant": 3})
    with pytest.raises(ValueError) as e:
        g.run()
    assert str(e.value) == "量子比特列表不能为空"


# ---------------------------------------------------------------------------
# QUBO by QAOA


def pauli_diagonal(op, n):
    """<s|H|s> for every basis state s of n qubits (qubit q = bit q of s)."""
    diag = np.zeros(2**n, dtype=complex)
    for term in op.terms():
        for s in range(2**n):
            sign = 1
            for f in term.paulis():
                assert f.is_Z()
                sign *= -1 if (s >> f.qbit()) & 1 else 1
            diag[s] += term.coef() * sign
    return diag


class Recorder:
    calls = []

    def __init__(self, problem, init_circuit=None, mixer_circuit=None, norm=False):
        self.problem = problem

    def run(self, **kw):
        Recorder.calls.append((self.problem, kw))
        return ({"00": 1.0}, [0.1, 0.2], -1.0)


@pytest.mark.parametrize(
    "problem",
    [
        EXAMPLE,
        {"quadratic": [[0, 1], [1, 0]], "linear": [0, 0], "constant": 0},
        {"quadratic": [[2, 0], [0, 0]], "linear": [1, 0], "constant": 0},
        {"quadratic": [[0, 1.5, 0], [-0.5, 1, 0], [2, 0, 0]], "linear": [-1, 0, 2], "constant": 0.75},
        {"quadratic": [[0, 0, 0], [0, 0, 3], [0, 0, 0]], "linear": [0, 0, -1], "constant": 0},  # x0 all zero
    ],
)
def test_qaoa_problem_operator(problem, monkeypatch):
    monkeypatch.setattr(Q.qaoa, "QAOA", Recorder)
    Recorder.calls = []
    solver = QUBO_QAOA(problem)
    assert solver.run(layer=3, optimizer="COBYLA", optimizer_option={"tol": 1e-3}) == {"00": 1.0}
    (H, kw), = Recorder.calls
    assert kw == {"layer": 3, "loss_type": "default", "optimize_type": "default", "optimizer": "COBYLA",
                  "optimizer_option": {"tol": 1e-3}}
    n = len(solver.quadratic)
    # every variable keeps its qubit, even one whose coefficients are all zero
    qubits = {f.qbit() for term in H.terms() for f in term.paulis()}
    assert qubits == set(range(n))
    A, b, c = solver.quadratic, solver.linear, solver.constant
    diag = pauli_diagonal(H, n)
    for s in range(2**n):
        xs = [(s >> (n - 1 - i)) & 1 for i in range(n)]  # x_i on qubit n-1-i
        assert diag[s] == pytest.approx(q_value(A, b, c, xs), abs=1e-12)


@pytest.mark.parametrize("layer", [None, 0, -1, 2.0])
def test_qaoa_layer_must_be_positive_integer(layer):
    solver = QUBO_QAOA(EXAMPLE)
    with pytest.raises(ValueError) as e:
        solver.run() if layer is None else solver.run(layer=layer)
    assert str(e.value) == "layer number must be a positive integer"


def test_qaoa_finds_minimum():
    np.random.seed(3)
    solver = QUBO_QAOA(EXAMPLE)
    tops = []
    for _ in range(10):
        result = solver.run(layer=3, optimizer="SLSQP", optimizer_option={"options": {"eps": 0.001}})
        assert sorted(result) == ["".join(k) for k in itertools.product("01", repeat=3)]
        assert sum(result.values()) == pytest.approx(1.0)
        tops.append(max(result, key=result.get))
    assert tops.count("010") >= 5

"""QAOA solver (vexalo_alg.QAOA.qaoa).

Probabilities and energies are checked against small numpy references (the diagonal
of the problem evaluated outcome by outcome, exp(-i*gamma*H) and exp(+i*beta*X)
applied to explicit state vectors); losses against the formulas written out in Python.
"""
import itertools

import numpy as np
import pytest
import scipy.interpolate
import scipy.special
import sympy as sp

import vexalo_alg.QAOA.qaoa as qaoa
from pyvexalo3.core import QCircuit, RX
from pyvexalo3.hamiltonian import Hamiltonian, PauliOperator
from vexalo_alg import plugin
from vexalo_alg.QAOA import mixora, spsa
from vexalo_alg.QAOA.qaoa import QAOA, p_0, p_1, parameter_interpolate, pauli_z_operator_to_circuit, problem_to_z_operator

x0, x1, x2, x3 = sp.symbols("x0 x1 x2 x3")
EXAMPLE = 2 * x0 * x1 + 3 * x2 - 1


def P(key, c=1.0):
    return PauliOperator({key: c})


def coefficients(op):
    """{factor text: complex coefficient}, like terms merged, zeros dropped."""
    out = {}
    for t in op.terms():
        key = " ".join(f"{f.pauli_char()}{f.qbit()}" for f in sorted(t.paulis(), key=lambda f: f.qbit()))
        out[key] = out.get(key, 0) + t.coef()
    return {k: v for k, v in out.items() if abs(v) > 1e-12}


def diagonal(op, n):
    """<i|H|i> of a Z operator over n qubits, term by term."""
    d = np.zeros(2**n)
    for t in op.terms():
        zs = [f.qbit() for f in t.paulis() if f.is_Z()]
        for i in range(2**n):
            d[i] += t.coef().real * (-1) ** sum((i >> q) & 1 for q in zs)
    return d


def key(i, n):
    return format(i, f"0{n}b")


def qaoa_probabilities(energies, gammas, betas):
    """|<x|U|+>|^2 with U = prod_l exp(+i b_l X...) exp(-i g_l diag(energies))."""
    n = int(np.log2(len(energies)))
    psi = np.full(2**n, 2 ** (-n / 2), dtype=complex)
    for g, b in zip(gammas, betas):
        psi = psi * np.exp(-1j * g * np.asarray(energies))
        rx = np.array([[np.cos(b), 1j * np.sin(b)], [1j * np.sin(b), np.cos(b)]])
        psi = psi.reshape([2] * n)
        for q in range(n):
            axis = n - 1 - q  # qubit q is bit q of the index
            psi = np.moveaxis(np.tensordot(rx, psi, axes=([1], [axis])), 0, axis)
        psi = psi.reshape(-1)
    return np.abs(psi) ** 2


def f_values(expr, symbols):
    n = len(symbols)
    return [float(expr.subs({s: (i >> k) & 1 for k, s in enumerate(symbols)})) for i in range(2**n)]


# --------------------------------------------------------------------------
# Module


def test_module_names_in_import_and_definition_order():
    names = list(vars(qaoa))
    public = [n for n in names if not n.startswith("__")]
    assert public[:10] == ["CPUQVM", "QCircuit", "QProg", "I", "H", "RZ", "RX", "CNOT", "measure", "PauliOperator"]
    assert public[-6:] == ["p_1", "p_0", "problem_to_z_operator", "parameter_interpolate",
                           "pauli_z_operator_to_circuit", "QAOA"]
    assert qaoa.b_interp is scipy.interpolate.barycentric_interpolate
    assert qaoa.np is np and qaoa.sp is sp and qaoa.spsa is spsa and qaoa.Hamiltonian is Hamiltonian
    for name in [n for n in vars(mixora) if not n.startswith("_")]:
        assert getattr(qaoa, name) is getattr(mixora, name)
    for name in [n for n in vars(plugin) if not n.startswith("_")]:
        assert getattr(qaoa, name) is getattr(plugin, name)
    assert names.index("parse_quantum_result_dict") > names.index("xy_mixer")  # the toolkit comes last
    assert pauli_z_operator_to_circuit.__defaults__ == (np.pi,)
    assert QAOA.run.__defaults__ == (1, None, -1, None, None, None, None)
    methods = [n for n in vars(QAOA) if not n.startswith("__")]
    assert methods == ["calculate_energy", "_init_circuit", "_phase_circuit", "_mixer_circuit", "_qaoa_circuit",
                       "run_qaoa_circuit", "_loss_function_default", "_loss_function_cvar", "_loss_function_Gibbs",
                       "_loss_function", "_check_bounds", "_optimize_qaoa_parameter_default",
                       "_optimize_qaoa_parameter_interp", "_check_layer_and_generate_initial_para", "run"]


# --------------------------------------------------------------------------
# Binary polynomial to Z Hamiltonian


@pytest.mark.parametrize(
    "norm, expected",
    [
        (False, {"": 1, "Z0": -0.5, "Z1": -0.5, "Z2": -1.5, "Z0 Z1": 0.5}),
        (True, {"": 5 / 4, "Z0": -5 / 8, "Z1": -5 / 8, "Z2": -15 / 8, "Z0 Z1": 5 / 8}),
    ],
)
def test_worked_example_coefficients(norm, expected):
    op = problem_to_z_operator(EXAMPLE, norm)
    got = coefficients(op)
    assert got.keys() == expected.keys()
    for k, v in expected.items():
        assert got[k] == pytest.approx(v, abs=1e-12)
    assert len(op.terms()) == 5


@pytest.mark.parametrize(
    "expr, expected",
    [
        (x0, coefficients(p_1(0))),
        (x0**2, {"": 0.5, "Z0": -0.5}),
        (x0 * x1, {"": 0.25, "Z0": -0.25, "Z1": -0.25, "Z0 Z1": 0.25}),
        # x1 alone survives the expansion; its term stays on qubit 1
        ((x0 + x1) ** 2 - x0**2 - 2 * x0 * x1, {"": 0.5, "Z1": -0.5}),
        (sp.Integer(3), {"": 3}),  # no variable at all: the identity
        (x1 - 1 + x0 * 0, {"": -0.5, "Z0": -0.5}),  # free symbols of the expression itself
    ],
)
def test_small_polynomials(expr, expected):
    got = coefficients(problem_to_z_operator(expr))
    assert got.keys() == expected.keys()
    for k, v in expected.items():
        assert got[k] == pytest.approx(v, abs=1e-12)


def test_variables_sorted_by_name_and_diagonal_equals_polynomial():
    xs = sp.symbols("x0:11")
    got = coefficients(problem_to_z_operator(sum(xs) + 5 * xs[10] + 2 * xs[2]))
    assert got["Z2"] == -3 and got["Z3"] == -1.5 and got["Z10"] == -0.5  # x0, x1, x10, x2, ..., x9
    assert coefficients(problem_to_z_operator(xs[2] + xs[10] - xs[10])) == {"": 0.5, "Z0": -0.5}
    a, b, c, z0 = sp.symbols("a b c z0")  # a problem variable named like the new symbols
    expr = 3 * a * b * c - sp.Rational(5, 2) * b * z0 + a**3 - 4 * c + sp.Float(0.25) * z0 + 7
    symbols = [a, b, c, z0]
    d = diagonal(problem_to_z_operator(expr), 4)
    assert d == pytest.approx(f_values(expr, symbols), abs=1e-12)


@pytest.mark.parametrize("expr", [sp.Integer(0), x0 - x0 + sp.I * x1 - sp.I * x1])
def test_norm_of_zero_operator_is_refused(expr):
    with pytest.raises(ValueError, match="mean absolute"):
        problem_to_z_operator(expr, norm=True)
    problem_to_z_operator(expr, norm=0)  # read by truth value: no normalisation


def test_projectors():
    assert coefficients(p_1(3)) == {"": 0.5, "Z3": -0.5}
    assert coefficients(p_0(3)) == {"": 0.5, "Z3": 0.5}
    assert p_1("7") == p_1(7)
    d = diagonal(p_1(0) * p_0(1), 2)
    assert list(d) == [0, 1, 0, 0]


# --------------------------------------------------------------------------
# Object


def test_constructor_kinds():
    q = QAOA(x0 * (x1 + 1) - x0 * x1)
    assert q.problem == x0 and q.problem_dimension == 2  # counted before simplification
    assert vars(q) == {
        "measure_type": None, "optimizer": None, "optimize_option": None, "shots": None, "optimize_type": None,
        "temperature": None, "alpha": None, "loss_type": None, "problem": x0, "operator": q.operator,
        "problem_dimension": 2, "init_circuit": None, "mixer_circuit": None, "layer": None, "iter": 0,
        "circuit_iter": 0, "energy_dict": {}}
    op = P("Z0 Z2", 1.0) + P("I", 2.0)
    q = QAOA(problem=op)
    assert q.problem is op and q.operator is op and q.problem_dimension == 2
    h = Hamiltonian(op)
    q = QAOA(h)
    assert q.problem == op and q.operator == op and q.problem is not q.operator
    for bad in ([x0], 3, None, "x0"):
        with pytest.raises(TypeError, match="^problem must be a sympy expression or a PauliOperator$"):
            QAOA(bad)


# --------------------------------------------------------------------------
# Circuits and runs


def test_worked_example_probability_table():
    q = QAOA(EXAMPLE)
    result = q.run_qaoa_circuit([0.4], [0.3])
    energies = f_values(EXAMPLE, [x0, x1, x2])
    ref = qaoa_probabilities(energies, [0.4], [0.3])
    assert list(result) == [key(i, 3) for i in range(8)]
    assert [result[key(i, 3)] for i in range(8)] == pytest.approx(ref, abs=1e-12)
    assert q.layer == 1 and q.circuit_iter == 1


def test_two_layers_match_reference_and_zero_phase_is_uniform():
    q = QAOA(EXAMPLE)
    uniform = q.run_qaoa_circuit([0, 0], [1, 1], -1.0)
    assert list(uniform.values()) == pytest.approx([0.125] * 8, abs=1e-12) and q.layer == 2
    energies = f_values(EXAMPLE, [x0, x1, x2])
    result = q.run_qaoa_circuit(np.array([0.7, -0.2, 9.9]), np.array([0.1, 0.5]))  # tail beyond layer ignored
    ref = qaoa_probabilities(energies, [0.7, -0.2], [0.1, 0.5])
    assert [result[key(i, 3)] for i in range(8)] == pytest.approx(ref, abs=1e-12)


def test_circuit_gate_order():
    q = QAOA(P("Z0 Z1", 1.0) + P("Z1", 2.0) + P("I", 5.0))
    q.run_qaoa_circuit([0.5, 0.25], [0.125, 1.0])
    lines = str(q.circuit).splitlines()
    layer0 = ["CNOT q[0],q[1]", "RZ(1) q[1]", "CNOT q[0],q[1]", "RZ(2) q[1]", "I q[0]", "I q[1]",
              "RX(-0.25) q[0]", "RX(-0.25) q[1]"]
    layer1 = ["CNOT q[0],q[1]", "RZ(0.5) q[1]", "CNOT q[0],q[1]", "RZ(1) q[1]", "I q[0]", "I q[1]",
              "RX(-2) q[0]", "RX(-2) q[1]"]
    assert lines == ["H q[0]", "H q[1]"] + layer0 + layer1


def test_pauli_z_operator_to_circuit():
    op = P("Z0 Z1 Z2", 0.5) + P("X1", 2.0) + P("I", 1.5) + P("Z1", 1 + 2j) + P("X0 Z2", 0.25)
    circuit, constant = pauli_z_operator_to_circuit(op, [4, 5, 6], 0.3)
    assert constant == 3.5
    assert str(circuit).splitlines() == [
        "CNOT q[4],q[5]", "CNOT q[5],q[6]", "RZ(0.3) q[6]", "CNOT q[5],q[6]", "CNOT q[4],q[5]",
        "RZ(0.6) q[5]", "RZ(0.15) q[6]", "I q[4]", "I q[5]", "I q[6]"]
    same, constant = pauli_z_operator_to_circuit(Hamiltonian(op), [4, 5, 6], 0.3)  # any object with terms()
    assert str(same) == str(circuit) and constant == 3.5
    circuit, constant = pauli_z_operator_to_circuit(P("X0", 1.0), [0, 1])
    assert str(circuit).splitlines() == ["I q[0]", "I q[1]"] and constant == 1.0
    assert pauli_z_operator_to_circuit(P("Z0", 1.0), [0])[1] == 0
    with pytest.raises(IndexError):
        pauli_z_operator_to_circuit(P("Z3", 1.0), [0, 1])


def test_hooks_called_with_qubit_list_and_minus_two_beta():
    calls = []

    def init(qlist):
        calls.append(("init", list(qlist)))
        c = QCircuit()
        for qb in qlist:
            c << RX(qb, 0.0)
        return c

    def mixer(qlist, angle):
        calls.append(("mixer", list(qlist), angle))
        return QCircuit()

    q = QAOA(x0 + x1, init_circuit=init, mixer_circuit=mixer)
    q.run_qaoa_circuit([0.1, 0.2], [0.5, 0.25])
    assert calls == [("init", [0, 1]), ("mixer", [0, 1], -1.0), ("mixer", [0, 1], -0.5)]
    q.mixer_circuit = None  # read at every build
    q.run_qaoa_circuit([0.1, 0.2], [0.5, 0.25])
    assert len(calls) == 4


@pytest.mark.parametrize("shots, exc, text", [(0, ValueError, "Invalid shots number: 0"),
                                              (-2, ValueError, "Invalid shots number: -2"),
                                              (-0.5, ValueError, "Invalid shots number: -0.5"),
                                              (None, TypeError, None)])
def test_invalid_shots(shots, exc, text):
    q = QAOA(EXAMPLE)
    with pytest.raises(exc) as e:
        q.run_qaoa_circuit([0.1], [0.2], shots)
    if text:
        assert str(e.value) == text
    assert q.circuit_iter == 0 and isinstance(q.circuit, QCircuit)


def test_sampled_run_gives_frequencies():
    q = QAOA(EXAMPLE)
    result = q.run_qaoa_circuit([0.4], [0.3], 1000)
    assert set(result) <= {key(i, 3) for i in range(8)}
    assert sum(result.values()) == pytest.approx(1.0)
    assert all(abs(v * 1000 - round(v * 1000)) < 1e-9 for v in result.values())
    assert q.circuit_iter == 1


# --------------------------------------------------------------------------
# Energies and losses


def test_calculate_energy_both_kinds():
    q = QAOA(EXAMPLE)
    assert q.calculate_energy([1, 0, 0]) == -1 and q.calculate_energy([0, 1, 1]) == 2
    with pytest.raises(IndexError):
        q.calculate_energy([0, 0, 0, 0])
    with pytest.raises(TypeError):
        q.calculate_energy([0, 0])
    op = problem_to_z_operator(EXAMPLE)
    q = QAOA(op)
    assert q.calculate_energy([1, 0, 0]) == -1.0 and q.calculate_energy([0, 1, 1]) == 2.0
    q = QAOA(P("X1 Z0", 2.0) + P("Y0", 3.0))
    assert q.calculate_energy([1, 0]) == -2.0 + 3.0 and q.calculate_energy([0, 1]) == 5.0
    assert QAOA(PauliOperator()).calculate_energy([1]) == 0


def test_energy_cache_filled_from_keys():
    q = QAOA(EXAMPLE)
    assert q._loss_function_default({"001": 1.0}) == -1.0
    assert q.energy_dict == {"001": -1}
    q.energy_dict["001"] = 10  # the cache wins over the problem
    assert q._loss_function_default({"001": 0.5, "110": 0.5}) == 0.5 * 10 + 0.5 * 2
    q = QAOA(x0 * (x1 + 1) - x0 * x1)  # simplification removed x1, its qubit stays
    with pytest.raises(IndexError):
        q._loss_function_default({"01": 1.0})


@pytest.fixture
def small():
    """An object whose cache already holds the energies 4, 1 and 0 of "00", "01", "10"."""
    q = QAOA(x0 + x1)
    q.energy_dict.update({"00": 4, "01": 1, "10": 0})
    return q


def test_cvar(small):
    m = {"00": 0.5, "01": 0.3, "10": 0.2}
    small.alpha = 0.6
    assert small._loss_function_cvar(m) == pytest.approx(2.1)
    small.alpha = 1
    assert small._loss_function_cvar(m) == pytest.approx(small._loss_function_default(m))
    small.alpha = 0
    assert small._loss_function_cvar({"11": 0.7, "00": 0.3}) == 0.0
    assert small.energy_dict["11"] == 2  # cached although outside the weight limit
    small.alpha = True
    assert small._loss_function_cvar(m) == pytest.approx(2.3)
    # equal weights straddling the limit: the first listed fills the partial step
    small.alpha = 0.5
    assert small._loss_function_cvar({"01": 0.4, "10": 0.3, "00": 0.3}) == pytest.approx(0.4 * 1 + 0.1 * 0)
    assert small._loss_function_cvar({}) == 0.0 and small._loss_function_default({}) == 0.0


@pytest.mark.parametrize("alpha", [1.5, -0.1, np.int64(1), None, "0.5", np.float32(0.5)])
def test_cvar_level_refused(small, alpha):
    small.alpha = alpha
    with pytest.raises(ValueError, match="^CVaR method needs parameter alpha to be a number between 0~1$"):
        small._loss_function_cvar({"00": 1.0})


def direct_gibbs(m, energies, T):
    lost = 0.0
    for k, p in m.items():
        lost += p * np.exp(-energies[k] / T)
    return -np.log(lost)


def test_gibbs_equals_direct_form(small):
    m = {"00": 0.5, "01": 0.3, "10": 0.2}
    for T in (1, 0.3, np.float64(0.05), True):
        small.temperature = T
        assert small._loss_function_Gibbs(m) == direct_gibbs(m, small.energy_dict, T)
    small.temperature = 1
    assert small._loss_function_Gibbs({"01": 1.0}) == pytest.approx(1.0)
    with np.errstate(divide="ignore"):
        assert small._loss_function_Gibbs({}) == np.inf


@pytest.mark.parametrize("shift", [-2000.0, 2000.0])
def test_gibbs_does_not_overflow(shift):
    q = QAOA(x0 + x1)
    q.energy_dict.update({"00": shift + 4, "01": shift + 1, "10": shift, "11": shift - 50})
    q.temperature = 0.5
    m = {"00": 0.5, "01": 0.3, "10": 0.2, "11": 0.0}
    E = np.array([shift + 4, shift + 1, shift])
    ref = -scipy.special.logsumexp(-E / 0.5, b=[0.5, 0.3, 0.2])
    with np.errstate(all="raise"):
        assert q._loss_function_Gibbs(m) == pytest.approx(ref, rel=1e-12)


@pytest.mark.parametrize("T", [0, 0.0, False])
def test_gibbs_zero_temperature_refused(small, T):
    small.temperature = T
    with pytest.raises(ValueError, match="temperature"):
        small._loss_function_Gibbs({"00": 1.0})
    assert len(small.energy_dict) == 3


@pytest.mark.parametrize("T", [1.5, -0.1, np.int64(1), None])
def test_gibbs_level_refused(small, T):
    small.temperature = T
    with pytest.raises(ValueError, match="^Gibbs free energy method needs parameter temperature to be a number"):
        small._loss_function_Gibbs({"00": 1.0})


class OneByOne(QAOA):
    """Energies through an overriding method: one call per outcome."""

    def calculate_energy(self, x):
        self.calls = getattr(self, "calls", 0) + 1
        return super().calculate_energy(x)


PROBLEMS = [
    EXAMPLE,
    sp.Rational(1, 3) * x0 * x1 - sp.Float(0.7) * x2 + sp.Rational(5, 7) * x1 * x2 * x3 - 2,
    sp.sqrt(2) * x0 * x1 + x2 - x3 / 3,  # numpy float64 energies
    problem_to_z_operator(3 * x0 * x1 - x2 + sp.Rational(1, 3) * x3, True),
    10**30 * x0 + 10**30 * x1 - x2,  # beyond int64
]


@pytest.mark.parametrize("problem", PROBLEMS)
@pytest.mark.parametrize("loss", ["default", "CVaR", "Gibbs"])
def test_native_losses_equal_one_by_one(problem, loss):
    np.random.seed(5)
    paras = np.random.random(4)
    fast, slow = QAOA(problem), OneByOne(problem)
    for q in (fast, slow):
        q.layer, q.shots, q.loss_type, q.alpha, q.temperature = 2, -1, loss, 0.35, 0.8
    values = [fast._loss_function(paras), fast._loss_function(paras)]  # second from the filled cache
    ref = slow._loss_function(paras)
    assert slow.calls == 2**slow.problem_dimension
    assert values[0] == ref and values[1] == ref and type(values[0]) is type(ref)
    assert list(fast.energy_dict.items()) == list(slow.energy_dict.items())
    assert [type(v) for v in fast.energy_dict.values()] == [type(v) for v in slow.energy_dict.values()]
    # the losses of the map itself give the same numbers
    fast.layer = 2
    m = fast.run_qaoa_circuit(paras[:2], paras[2:])
    method = {"default": fast._loss_function_default, "CVaR": fast._loss_function_cvar,
              "Gibbs": fast._loss_function_Gibbs}[loss]
    assert method(m) == ref
    assert fast.iter == 2 and fast.circuit_iter == 3


def test_changed_cache_is_read_again():
    q = QAOA(EXAMPLE)
    q.layer, q.shots, q.loss_type = 1, -1, "default"
    before = q._loss_function([0.3, 0.2])
    q.energy_dict["000"] = 50
    after = q._loss_function([0.3, 0.2])
    m = q.run_qaoa_circuit([0.3], [0.2])
    assert after == q._loss_function_default(m) and after > before


def test_overridden_run_and_loss_go_through_the_object():
    class Custom(QAOA):
        def run_qaoa_circuit(self, gammas, betas, shots=-1):
            self.seen = (list(gammas), list(betas), shots)
            return {"000": 0.25, "111": 0.75}

        def _loss_function_cvar(self, measure_result):
            return ("cvar", measure_result)

    q = Custom(EXAMPLE)
    q.layer, q.shots, q.loss_type = 1, -1, "default"
    assert q._loss_function([0.1, 0.2]) == pytest.approx(0.25 * -1 + 0.75 * 4)
    assert q.seen == ([0.1], [0.2], -1)
    q.loss_type = "CVaR"
    assert q._loss_function([0.1, 0.2]) == ("cvar", {"000": 0.25, "111": 0.75})
    assert q.iter == 2


def test_wrong_loss_name_after_circuit_run():
    q = QAOA(EXAMPLE)
    q.layer, q.shots, q.loss_type = 1, -1, "cvar"
    with pytest.raises(ValueError) as e:
        q._loss_function([0.1, 0.2])
    assert str(e.value) == "wrong loss types, only support default, CVaR, Gibbs"
    assert q.circuit_iter == 1 and q.iter == 0


# --------------------------------------------------------------------------
# Layer, initial-angle and bound checks


@pytest.mark.parametrize("layer", [0, -1, 2.0, "2", None, np.int64(2)])
def test_layer_refused(layer):
    q = QAOA(EXAMPLE)
    q.optimize_type = "default"
    with pytest.raises(ValueError, match="^layer number must be a positive integer$"):
        q._check_layer_and_generate_initial_para(layer)


def test_initial_angles_default():
    q = QAOA(EXAMPLE)
    q.optimize_type = "default"
    np.random.seed(7)
    para, start = q._check_layer_and_generate_initial_para(2)
    np.random.seed(7)
    assert list(para) == list(np.random.random(4) * np.pi) and start is None and q.layer == 2
    assert q._check_layer_and_generate_initial_para(1, [1, 2, 3, 4])[0].tolist() == [1, 3]
    assert q._check_layer_and_generate_initial_para(2, [1, 2, 3, 4, 5]) == ([1, 2, 3, 4], None)
    np.random.seed(3)
    para, _ = q._check_layer_and_generate_initial_para(3, [10, 20, 30, 40, 50])
    np.random.seed(3)
    r, s = np.random.random(1) * np.pi, np.random.random(1) * np.pi
    assert para.tolist() == [10, 20, r[0], 30, 40, 50, s[0]] and q.layer == 3
    para, _ = q._check_layer_and_generate_initial_para(True, [])
    assert len(para) == 2 and q.layer is True


def test_initial_angles_interp():
    q = QAOA(EXAMPLE)
    q.optimize_type = "interp"
    with pytest.raises(ValueError, match="^Interpolation method requires initial parameters.$"):
        q._check_layer_and_generate_initial_para(3)
    with pytest.raises(ValueError, match="^Interpolation method initial parameter size should less than final layer.$"):
        q._check_layer_and_generate_initial_para(1, [0.1, 0.2])
    assert q.layer == 1
    v = [0.1, 0.2]
    para, start = q._check_layer_and_generate_initial_para(3, v)
    assert para is v and start == 1
    q.optimize_type = "other"
    q.layer = 5
    assert q._check_layer_and_generate_initial_para(2) == (None, None) and q.layer == 5


def test_bounds():
    q = QAOA(EXAMPLE)
    para = [0] * 6
    g, b = q._check_bounds(para, [(0, 1)], None)
    assert g == [(0, 1)] * 3 and b == [(-np.inf, np.inf)] * 3
    four = [(0, 1), (0, 2), (0, 3), (0, 4)]
    assert q._check_bounds(para, four, four[:3])[0] == four[:3]
    exact = ((0, 1), (0, 2), (0, 3))
    assert q._check_bounds(para, exact, exact)[1] is exact
    assert q._check_bounds([0, 0], [(0, 1), (0, 2)], [(1, 2)]) == ([(0, 1)], [(1, 2)])
    with pytest.raises(ValueError, match="^Shape of parameter bounds should be same with the layer$"):
        q._check_bounds(para, [(0, 1), (0, 2)], None)


# --------------------------------------------------------------------------
# Optimisation, INTERP growth and the run driver


class Counting(QAOA):
    def _loss_function(self, paras):
        self.trials = getattr(self, "trials", []) + [np.array(paras, dtype=float)]
        return super()._loss_function(paras)


def test_default_run_counters_and_sorted_result():
    q = Counting(EXAMPLE)
    np.random.seed(2)
    result, para, loss = q.run(layer=2, optimizer="COBYLA", optimizer_option={"options": {"maxiter": 15}}, alphaa=3)
    k = len(q.trials) - 1  # the optimiser's evaluations; the last one is the run's own
    assert q.iter == k + 1 and q.circuit_iter == k + 2
    assert list(result.values()) == sorted(result.values(), reverse=True)
    assert sorted(result) == [key(i, 3) for i in range(8)]
    assert loss == q._loss_function_default(q.run_qaoa_circuit(para[:2], para[2:]))
    assert (q.loss_type, q.optimize_type, q.optimizer, q.alpha, q.temperature, q.shots, q.layer) == (
        "default", "default", "COBYLA", 1, 1, -1, 2)
    cached = dict(q.energy_dict)
    q.run(layer=1, optimizer="COBYLA", optimizer_option={"options": {"maxiter": 5}})
    assert q.iter > k + 1 and q.energy_dict == cached


def test_spsa_road_keeps_bounds():
    q = Counting(EXAMPLE)
    np.random.seed(4)
    _, para, _ = q.run(layer=2, optimizer="SPSA", optimizer_option={"maxiter": 6},
                       gamma_bounds=[(0, 1)], beta_bounds=[(0.2, 0.3), (0.1, 0.4)])
    trials = np.array(q.trials)
    assert len(trials) == 2 * 6 + 1 and q.iter == len(trials) and q.circuit_iter == len(trials) + 1
    assert np.all((trials[:, :2] >= 0) & (trials[:, :2] <= 1))
    assert np.all((trials[:, 2] >= 0.2) & (trials[:, 2] <= 0.3) & (trials[:, 3] >= 0.1) & (trials[:, 3] <= 0.4))


class _IterRaisesTypeError:
    def __iter__(self):
        raise TypeError("own iteration failure")


def _python_unpack_error(value):
    try:
        a, b = value
    except Exception as e:  # noqa: BLE001 - the interpreter's own outcome is the reference
        return type(e), str(e)
    return None


@pytest.mark.parametrize("make", [
    lambda: 5, lambda: None, lambda: (1,), lambda: [], lambda: (1, 2, 3), lambda: iter(range(9)),
    lambda: "abc", lambda: _IterRaisesTypeError(),
], ids=["int", "None", "one", "empty", "three", "long-iterator", "str", "iter-raises"])
def test_bounds_pair_unpacks_as_the_interpreter_does(make):
    class Odd(QAOA):
        def _check_bounds(self, *args):
            return make()

    exc, text = _python_unpack_error(make())
    with pytest.raises(exc) as info:
        Odd(EXAMPLE)._optimize_qaoa_parameter_default([0.1, 0.2], None, None)
    assert str(info.value) == text


def test_optimiser_errors():
    q = QAOA(EXAMPLE)
    with pytest.raises(ValueError, match="spsa"), pytest.warns(RuntimeWarning):
        q.run(optimizer="spsa")
    with pytest.raises(TypeError, match="multiple values for keyword argument 'bounds'"):
        q.run(optimizer_option={"bounds": None})
    with pytest.raises(TypeError, match="argument after \\*\\* must be a mapping"):
        q.run(optimizer_option=[1])
    with pytest.raises(TypeError):
        q.run(layer=2, gamma_bounds=((0, 1), (0, 1)), beta_bounds=[(0, 1)])


def test_run_refusals_leave_settings():
    q = QAOA(EXAMPLE)
    with pytest.raises(ValueError, match="^layer number must be a positive integer$"):
        q.run(layer=None, shots=5, loss_type="Gibbs", optimizer="SPSA", temperature=0.5)
    assert (q.loss_type, q.optimize_type, q.optimizer, q.temperature, q.shots) == ("Gibbs", "default", "SPSA", 0.5, 5)
    with pytest.raises(ValueError, match="^wrong optimize type, only support default, interp$"):
        q.run(optimize_type="Default")
    assert q.circuit_iter == 0 and q.layer is None


def test_parameter_interpolate(capsys):
    assert parameter_interpolate([0.4, 0.8]).tolist() == [0.4, 0.2, 0.4, 0.8]
    assert capsys.readouterr().out == "warning of one-element interpolation\n"
    got = parameter_interpolate(np.array([0.1, 0.2, 0.2, 0.1]))
    assert got == pytest.approx([0.1, 0.15, 0.25, 0.2, 0.15, 0.05], abs=1e-12)
    assert capsys.readouterr().out == ""


def test_interp_growth(capsys):
    class Steps(QAOA):
        def _optimize_qaoa_parameter_default(self, initial_para, gamma_bounds, beta_bounds, **options):
            self.steps = getattr(self, "steps", []) + [(self.layer, len(initial_para), list(gamma_bounds))]
            return super()._optimize_qaoa_parameter_default(initial_para, gamma_bounds, beta_bounds, **options)

    q = Steps(EXAMPLE)
    result, para, loss = q.run(layer=3, optimize_type="interp", initial_para=[0.2, 0.3, 9.0], optimizer="COBYLA",
                               optimizer_option={"options": {"maxiter": 8}}, gamma_bounds=[(0, 1)])
    assert [s[:2] for s in q.steps] == [(1, 2), (2, 4), (3, 6)]
    assert [s[2] for s in q.steps] == [[(0, 1)], [(0, 1)] * 2, [(0, 1)] * 3]
    assert capsys.readouterr().out == "warning of one-element interpolation\n"
    assert q.layer == 3 and len(para) == 6 and len(result) == 8
    with pytest.raises(ValueError, match="^start layer number should be a positive integer and less than final layer$"):
        q.run(layer=2, optimize_type="interp", initial_para=[])
    q.layer = 3
    for start, text in [(2.0, "start layer number should be a positive integer"),
                        (3, "start layer number should be a positive integer and less than final layer")]:
        with pytest.raises(ValueError, match=f"^{text}$"):
            q._optimize_qaoa_parameter_interp([0.1, 0.2], start)
    with pytest.raises(ValueError, match="^Shape of parameter bounds should be same with the layer$"):
        q.run(layer=4, optimize_type="interp", initial_para=[0.2, 0.3], optimizer="COBYLA",
              optimizer_option={"options": {"maxiter": 8}}, gamma_bounds=[(0, 1), (0, 2)])
    assert q.layer == 2  # refused at the step to three layers


def test_run_finds_minimum_of_small_qubo():
    problem = 3 * x0 * x1 + 2 * x1 * x2 - 2 * x0 * x2 - x0 + x1 - 2 * x2 + 2 * x0 * x1 * x2
    values = {key(i, 3): f for i, f in enumerate(f_values(problem, [x0, x1, x2]))}
    best = min(values, key=values.get)
    assert list(values.values()).count(values[best]) == 1
    np.random.seed(11)
    hits = 0
    for _ in range(3):
        result, _, _ = QAOA(problem).run(layer=3, optimizer="L-BFGS-B")
        hits += next(iter(result)) == best and result[best] > 0.5
    assert hits >= 2


def test_pauli_operator_problem_of_the_qubo_road():
    H = 2 * p_1(0) * p_1(1) - 1.5 * p_1(1) + 0.5 * p_1(2)
    q = QAOA(problem=H)
    np.random.seed(1)
    result, para, loss = q.run(layer=1, loss_type="default", optimize_type="default", optimizer="COBYLA",
                               optimizer_option={"options": {"maxiter": 20}})
    assert len(result) == 8 and q.problem_dimension == 3
    assert loss == pytest.approx(sum(p * q.energy_dict[k] for k, p in q.run_qaoa_circuit(para[:1], para[1:]).items()))

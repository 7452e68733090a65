"""Grover search and Grover adaptive search (vexalo_alg.Grover)."""
import inspect
import math
import warnings

import numpy as np
import pytest

import vexalo_alg.Grover as G
import vexalo_alg.plugin as plugin
from pyvexalo3.core import BARRIER, CPUQVM, H, QCircuit, QProg, TOFFOLI, X, Z
from pyvexalo3.quantum_info import StateVector
from vexalo_alg.Grover import Searix

TYPE_MSG = "Argument '{}' has incorrect type (expected {}, got {})"


# ---------------------------------------------------------------------------
# Independent numpy reference

def hadamard_all(n):
    h = np.array([[1, 1], [1, -1]]) / math.sqrt(2)
    out = np.array([[1.0]])
    for _ in range(n):
        out = np.kron(h, out)
    return out


def phase_flip(n, marked):
    d = np.ones(2 ** n)
    for i in marked:
        d[i] *= -1
    return np.diag(d)


def zero_reflection(n):
    d = np.ones(2 ** n)
    d[0] = -1
    return np.diag(d)


def grover_reference(n, marked, k):
    """H layer, then k times A S0 A^dagger Sf, as amplitudes over n qubits."""
    a = hadamard_all(n)
    step = a @ zero_reflection(n) @ a.conj().T @ phase_flip(n, marked)
    psi = a[:, 0]
    for _ in range(k):
        psi = step @ psi
    return psi


def key_index(key):
    return int(key, 2)


# ---------------------------------------------------------------------------
# Running circuits

def unitary(circuit, n):
    """Columns: the circuit applied to each basis state of n qubits."""
    cols = []
    for b in range(2 ** n):
        prep = QCircuit()
        for q in range(n):
            if (b >> q) & 1:
                prep << X(q)
        prep << circuit
        cols.append(StateVector(n).evolve(prep).ndarray())
    return np.array(cols).T


def amplitudes(circuit, n):
    return StateVector(n).evolve(circuit).ndarray()


def prob_list(circuit, n, qubits=None):
    prog = QProg(n)
    prog << circuit
    m = CPUQVM()
    m.run(prog, 1)
    return np.array(m.result().get_prob_list(qubits))


class Recorder:
    """A circuit factory that records its calls and returns what `build` makes."""

    def __init__(self, build, log=None, name="f"):
        self.build, self.calls, self.log, self.name = build, [], log, name

    def __call__(self, *args):
        self.calls.append(args)
        if self.log is not None:
            self.log.append(self.name)
        return self.build(*args)


def work_qubit_oracle(qs):
    """Phase flip of qubits 0 and 1 both 1, through work qubit 2 (back to 0 afterwards)."""
    c = QCircuit()
    c << TOFFOLI(0, 1, 2) << Z(2) << TOFFOLI(0, 1, 2)
    return c


# ---------------------------------------------------------------------------
# Module frame

def test_package_offers_module_names():
    for name in ["Grover", "GroverAdaptiveSearch", "amp_operator", "iter_num", "iter_analysis",
                 "mark_data_reflection"]:
        assert getattr(G, name) is getattr(Searix, name)
    # the toolkit's names arrive with it, the framework's are the same objects
    for name in ["hadamard_circuit", "apply_QGate", "measure_all", "QFT", "parse_quantum_result_dict"]:
        assert getattr(Searix, name) is getattr(plugin, name)
    assert Searix.QCircuit is QCircuit and Searix.H is H and Searix.np is np
    assert Searix.Grover.__bases__ == (object,)
    assert Searix.GroverAdaptiveSearch.__bases__ == (object,)


def test_defaults_and_signatures():
    sig = inspect.signature
    assert list(sig(G.Grover).parameters) == ["in_operator", "flip_operator", "zero_flip", "mark_data",
                                              "amplify_operator"]
    assert G.Grover.__init__.__defaults__ == (None,) * 5
    assert G.Grover.cir.__defaults__ == (None, None, None, 1)
    assert G.iter_analysis.__defaults__ == (1,)
    assert G.amp_operator.__defaults__ == (None,) * 6
    assert G.mark_data_reflection.__defaults__ == (None, None)
    assert G.GroverAdaptiveSearch.__init__.__defaults__ == (None, None)
    assert G.GroverAdaptiveSearch.run.__defaults__ == (3, None, None, "random", False)


def test_plain_attributes():
    g = G.Grover()
    assert vars(g) == {"in_operator": plugin.hadamard_circuit, "flip_operator": None, "u_s": None,
                       "amplify": None}
    s = G.GroverAdaptiveSearch(5, 3)
    assert vars(s) == {"_current_min": 5, "n_index": 3, "n_value": None, "init_circuit": None,
                       "oracle_circuit": None}


# ---------------------------------------------------------------------------
# amp_operator

def test_amp_operator_defaults_match_reference():
    # oracle Z(1), then A^dagger, S0, A on [0, 1]: A S0 A^dagger Sf
    u = unitary(G.amp_operator(q_input=[0, 1]), 2)
    a = hadamard_all(2)
    z1 = np.diag([1, 1, -1, -1])
    np.testing.assert_allclose(u, a @ zero_reflection(2) @ a.T @ z1, atol=1e-12)


def test_amp_operator_three_qubit_zero_reflection():
    u = unitary(G.amp_operator(q_input=[0, 1, 2], q_flip=[0]), 3)
    a = hadamard_all(3)
    z0 = np.diag([1 if i % 2 == 0 else -1 for i in range(8)])
    np.testing.assert_allclose(u, a @ zero_reflection(3) @ a.T @ z0, atol=1e-12)


def test_amp_operator_bare_index():
    # all three registers are [3]: H (X Z X) H Z on qubit 3 only
    u = unitary(G.amp_operator(3), 4)
    h = hadamard_all(1)
    xzx = np.array([[-1, 0], [0, 1]])
    one = h @ xzx @ h @ np.diag([1, -1])
    np.testing.assert_allclose(u, np.kron(one, np.eye(8)), atol=1e-12)


def test_amp_operator_factory_calls():
    log = []
    q_input, q_flip, q_zero = [0, 1], [0, 1, 2], [0, 1]
    fin = Recorder(lambda q: plugin.apply_QGate(q, H), log, "in")
    fflip = Recorder(work_qubit_oracle, log, "flip")
    fzero = Recorder(zero_circuit, log, "zero")
    G.amp_operator(q_input, q_flip, q_zero, fin, fflip, fzero)
    assert log == ["in", "in", "flip", "zero"]
    assert all(c[0] is q_input for c in fin.calls)
    assert fflip.calls[0][0] is q_flip and fzero.calls[0][0] is q_zero


def zero_circuit(q):
    c = QCircuit()
    for x in q:
        c << X(x)
    c << Z(q[-1]).control(q[:-1])
    for x in q:
        c << X(x)
    return c


def test_amp_operator_register_defaults():
    fflip = Recorder(lambda q: QCircuit())
    fzero = Recorder(lambda q: QCircuit())
    q_input = [0, 1, 2]
    G.amp_operator(q_input, flip_operator=fflip, zero_flip=fzero)
    assert fflip.calls[0][0] == [2]          # last qubit of q_input
    assert fzero.calls[0][0] is q_input      # the list itself, not a copy
    G.amp_operator(q_input, 1, 4, flip_operator=fflip, zero_flip=fzero)
    assert fflip.calls[1][0] == [1] and fzero.calls[1][0] == [4]
    # q_flip left None with q_zero given: the last qubit of q_input
    G.amp_operator(q_input, None, [0], flip_operator=fflip, zero_flip=fzero)
    assert fflip.calls[2][0] == [2]
    # a given zero_flip is called even for an empty q_zero
    G.amp_operator(q_input, None, [], zero_flip=fzero)
    assert fzero.calls[3][0] == []


def test_amp_operator_custom_oracle_with_work_qubit():
    prep = plugin.apply_QGate([0, 1], H)
    c = QCircuit()
    c << prep << G.amp_operator([0, 1], [0, 1, 2], [0, 1], flip_operator=work_qubit_oracle)
    p = prob_list(c, 3, [0, 1])
    np.testing.assert_allclose(p, [0, 0, 0, 1], atol=1e-12)


def test_amp_operator_leaves_arguments_alone():
    q = [0, 1]
    G.amp_operator(q, q, q)
    assert q == [0, 1]


@pytest.mark.parametrize("kwargs, exc, msg", [
    ({}, TypeError, "量子比特索引必须为整数，而非 <class 'NoneType'>"),
    ({"q_input": (0, 1)}, TypeError, TYPE_MSG.format("qubit_list", "list", "tuple")),
    ({"q_input": []}, IndexError, "list index out of range"),           # default q_flip of an empty register
    ({"q_input": [0], "q_flip": []}, IndexError, "list index out of range"),  # default oracle
    ({"q_input": [0], "q_zero": []}, IndexError, "list index out of range"),  # default zero reflection
    ({"q_input": [0], "in_operator": lambda q: 5}, AttributeError, "dagger"),
    ({"q_input": [0], "flip_operator": lambda q: 5}, TypeError, None),
])
def test_amp_operator_errors(kwargs, exc, msg):
    with pytest.raises(exc) as info:
        G.amp_operator(**kwargs)
    if msg is not None:
        assert msg in str(info.value)


# ---------------------------------------------------------------------------
# mark_data_reflection

@pytest.mark.parametrize("qubits, marks, marked", [
    ([0, 1, 2], "101", ["101"]),
    ([0, 1, 2], ["101", "001"], ["101", "001"]),
    ([0, 1, 2], ("000", "111"), ["000", "111"]),
    ([0, 1, 2], ["101", "101"], ["101", "101"]),  # a repeated string cancels its own flip
    ([0, 1, 2], [], []),
    ([0, 1, 2], "1101", ["101"]),           # only the last len(qubits) characters count
    ([0, 1, 2], "x01", ["101"]),            # any character but "0" reads as 1
    ([2, 0], "10", ["10"]),                 # last character -> qubits[0], here qubit 2
    ([1], "0", ["0"]),                      # one qubit: Z behind X gates, no control
    ([0, 1, 2], [["1", "0", "1"]], ["101"]),  # any sequence of characters
])
def test_mark_data_reflection_flips_marked_states(qubits, marks, marked):
    n = max(qubits) + 1
    u = unitary(G.mark_data_reflection(qubits, marks), n)
    signs = []
    for i in range(2 ** n):
        key = "".join(str((i >> q) & 1) for q in reversed(qubits))
        signs.append((-1) ** marked.count(key))
    np.testing.assert_allclose(u, np.diag(signs), atol=1e-12)


def test_mark_data_reflection_gates():
    c = G.mark_data_reflection([0, 1, 2], "101")
    ref = QCircuit()
    for _ in range(1):
        ref << BARRIER([0]) << X(1) << BARRIER([2])
        ref << Z(2).control([0, 1])
        ref << BARRIER([0]) << X(1) << BARRIER([2])
    assert str(c) == str(ref)
    assert str(G.mark_data_reflection([0, 1, 2], [])) == str(QCircuit())


def test_mark_data_reflection_empty_list_of_strings_on_any_register():
    # nothing is built, so nothing about the register is looked at
    assert str(G.mark_data_reflection([], [])) == str(QCircuit())


@pytest.mark.parametrize("qubits, marks, exc, msg", [
    ((0, 1, 2), "101", TypeError, TYPE_MSG.format("qubits", "list", "tuple")),
    (range(3), "101", TypeError, TYPE_MSG.format("qubits", "list", "range")),
    ([0, 1, 2], "01", IndexError, "string index out of range"),
    ([0, 1, 2], ["101", ""], IndexError, "string index out of range"),
    ([0, 1, 2], [["1", "0"]], IndexError, "list index out of range"),
    ([], "1", IndexError, "list index out of range"),
    ([0, 1, 2], None, TypeError, "not iterable"),
    (None, "1", TypeError, None),
    ([0, 0], "11", ValueError, None),
])
def test_mark_data_reflection_errors(qubits, marks, exc, msg):
    with pytest.raises(exc) as info:
        G.mark_data_reflection(qubits, marks)
    if msg is not None:
        assert msg in str(info.value)


def test_mark_data_reflection_list_subclass_refused():
    class L(list):
        pass
    with pytest.raises(TypeError, match="expected list, got L"):
        G.mark_data_reflection(L([0, 1]), "11")


# ---------------------------------------------------------------------------
# Grover circuit

@pytest.mark.parametrize("n, marks, k", [
    (3, ["101", "001"], 1),
    (3, ["101", "001"], 2),
    (2, ["10"], 1),
    (4, ["0110"], 1),
    (4, ["0110"], 3),
    (5, ["00011", "10100", "11111"], 2),
    (6, ["110001"], 6),
])
def test_grover_circuit_against_closed_form(n, marks, k):
    qs = list(range(n))
    c = G.Grover(mark_data=marks).cir(q_input=qs, iternum=k)
    p = prob_list(c, n)
    idx = [key_index(s) for s in marks]
    prob, _ = G.iter_analysis(n, len(marks), k)
    # the closed form, computed here without the module
    theta = 2 * math.asin(math.sqrt(len(marks) / 2 ** n))
    assert prob == pytest.approx(math.sin((2 * k + 1) / 2 * theta) ** 2, abs=1e-12)
    assert p[idx].sum() == pytest.approx(prob, abs=1e-9)
    np.testing.assert_allclose(p[idx], prob / len(marks), atol=1e-9)
    np.testing.assert_allclose(amplitudes(c, n), grover_reference(n, idx, k), atol=1e-9)


def test_grover_two_marked_strings_give_half_each():
    p = prob_list(G.Grover(mark_data=["101", "001"]).cir(q_input=[0, 1, 2]), 3)
    expected = np.zeros(8)
    expected[[5, 1]] = 0.5
    np.testing.assert_allclose(p, expected, atol=1e-12)


def test_grover_default_oracle_is_z_on_last_qubit():
    c = G.Grover().cir(q_input=[0, 1, 2])
    marked = [i for i in range(8) if i & 4]
    np.testing.assert_allclose(amplitudes(c, 3), grover_reference(3, marked, 1), atol=1e-12)


def test_grover_custom_oracle_with_work_qubit():
    c = G.Grover(flip_operator=work_qubit_oracle).cir(q_input=[0, 1], q_flip=[0, 1, 2], q_zero=[0, 1], iternum=1)
    np.testing.assert_allclose(prob_list(c, 3, [0, 1]), [0, 0, 0, 1], atol=1e-12)


def test_grover_flip_operator_wins_over_mark_data():
    c = G.Grover(flip_operator=lambda q: G.mark_data_reflection(q, "011"), mark_data=["100"]).cir(q_input=[0, 1, 2])
    np.testing.assert_allclose(amplitudes(c, 3), grover_reference(3, [3], 1), atol=1e-12)


def test_grover_mark_data_read_at_each_call():
    marks = ["011"]
    g = G.Grover(mark_data=marks)
    marks[0] = "110"
    np.testing.assert_allclose(amplitudes(g.cir(q_input=[0, 1, 2]), 3), grover_reference(3, [6], 1), atol=1e-12)


def test_grover_factory_call_counts():
    log = []
    fin = Recorder(lambda q: plugin.apply_QGate(q, H), log, "in")
    fflip = Recorder(lambda q: G.mark_data_reflection(q, "11"), log, "flip")
    fzero = Recorder(zero_circuit, log, "zero")
    q = [0, 1]
    c = G.Grover(fin, fflip, fzero).cir(q, iternum=5)
    assert log == ["in", "in", "flip", "zero", "in"]
    assert all(args[0] is q for args in fin.calls + fflip.calls + fzero.calls)
    np.testing.assert_allclose(amplitudes(c, 2), grover_reference(2, [3], 5), atol=1e-12)


@pytest.mark.parametrize("k", [0, -1, -7])
def test_grover_no_iterations_gives_state_preparation(k):
    fin = Recorder(lambda q: plugin.apply_QGate(q, H))
    fflip = Recorder(lambda q: Z(q[-1]))
    c = G.Grover(fin, fflip).cir([0, 1, 2], iternum=k)
    assert len(fin.calls) == 3 and len(fflip.calls) == 1   # the operator is still built
    np.testing.assert_allclose(prob_list(c, 3), np.full(8, 1 / 8), atol=1e-12)


def test_grover_amplify_operator():
    log = []
    fin = Recorder(lambda q: plugin.apply_QGate(q, H), log, "in")
    amp = Recorder(lambda q: G.amp_operator(q[:2], q[:3], q[:2], flip_operator=work_qubit_oracle), log, "amp")
    unused = Recorder(lambda q: QCircuit(), log, "unused")
    g = G.Grover(in_operator=fin, flip_operator=unused, zero_flip=unused, mark_data=["00"], amplify_operator=amp)
    c = g.cir(q_input=[0, 1], q_flip=[2], iternum=1)
    assert log == ["amp", "in"]
    assert amp.calls[0][0] == [0, 1, 2]
    np.testing.assert_allclose(prob_list(c, 3, [0, 1]), [0, 0, 0, 1], atol=1e-12)


@pytest.mark.parametrize("k, state", [(3, [0, 1]), (2, [1, 0])])
def test_grover_amplify_gate_appended_per_iteration(k, state):
    c = G.Grover(in_operator=lambda q: QCircuit(), amplify_operator=lambda q: X(0)).cir(q_input=[0], iternum=k)
    np.testing.assert_allclose(amplitudes(c, 1), state, atol=1e-12)


def test_grover_bare_index_registers():
    c = G.Grover().cir(q_input=1, iternum=1)
    # one qubit: oracle Z(1), zero reflection on [1]; H Z... on qubit 1 of 2
    h = hadamard_all(1)
    step = h @ np.diag([-1, 1]) @ h @ np.diag([1, -1])
    psi = step @ h[:, 0]
    np.testing.assert_allclose(amplitudes(c, 2), np.kron(psi, [1, 0]), atol=1e-12)


@pytest.mark.parametrize("value, tname", [(True, "bool"), (1.0, "float"), (None, "NoneType"),
                                          (np.int64(1), "numpy.int64"), ("1", "str")])
def test_cir_iternum_must_be_int(value, tname):
    fin = Recorder(lambda q: plugin.apply_QGate(q, H))
    with pytest.raises(TypeError) as info:
        G.Grover(in_operator=fin).cir([0, 1], iternum=value)
    assert str(info.value) == TYPE_MSG.format("iternum", "int", tname)
    assert fin.calls == []


def test_cir_without_register():
    with pytest.raises(TypeError, match="^量子比特索引必须是整数，而非 <class 'NoneType'>$"):
        G.Grover().cir()


def test_cir_negative_index():
    with pytest.raises(ValueError, match="size_t类型不允许负数，输入索引为 -1"):
        G.Grover().cir([0, -1])


# ---------------------------------------------------------------------------
# Iteration counts

@pytest.mark.parametrize("q, s, expected", [
    (3, 2, 1), (2, 1, 1), (10, 1, 25), (2, 4, 0), (3, 8, 0), (20, 3, 464), (3, 2.5, 1), (2.5, 1, 1),
    (np.int64(12), np.float64(2.0), 35),
])
def test_iter_num(q, s, expected):
    r = G.iter_num(q, s)
    assert type(r) is int and r == expected
    assert r == math.floor(math.pi / 4 * math.sqrt(2 ** q / s))


@pytest.mark.parametrize("s", [0, -1, -0.5, 0.0, float("nan")])
def test_iter_num_needs_positive_sol_num(s):
    with pytest.raises(ValueError, match="sol_num must be a positive number"):
        G.iter_num(3, s)


def test_iter_num_too_large():
    with pytest.raises(OverflowError):
        G.iter_num(5000, 1)
    with pytest.raises(OverflowError):
        G.iter_num(2.0, 1e-320)


@pytest.mark.parametrize("call", [
    lambda: G.iter_num(2**64, 1), lambda: G.iter_num(10**30, 7.5), lambda: G.iter_analysis(2**64, 1),
    lambda: G.iter_analysis(10**30, 3, 2), lambda: G.GroverAdaptiveSearch(0, 2**64).run(),
])
def test_huge_qubit_counts_overflow_before_the_power(call):
    # 2**q itself could not be formed: refused at once (each call would never return)
    with pytest.raises(OverflowError, match="too large for a floating-point number"):
        call()


def test_huge_qubit_count_with_a_matching_solution_count():
    # the quotient is a float again: 2**(2**21) / 2**(2**21 - 4) = 16
    q = 2**21
    assert G.iter_num(q, 2 ** (q - 4)) == math.floor(math.pi / 4 * 4)
    p, theta = G.iter_analysis(q, 2 ** (q - 2))
    assert theta == pytest.approx(2 * math.asin(0.5)) and p == pytest.approx(math.sin(1.5 * theta) ** 2)


@pytest.mark.parametrize("args, prob, theta", [
    ((3, 2), 1.0, math.pi / 3),
    ((3, 2, 2), 0.25, math.pi / 3),
    ((3, 0), 0.0, 0.0),
    ((2, 4), 1.0, math.pi),
    ((4, 1, 0), 1 / 16, 2 * math.asin(0.25)),
])
def test_iter_analysis(args, prob, theta):
    p, t = G.iter_analysis(*args)
    assert t == pytest.approx(theta, abs=1e-12)
    q, s = args[:2]
    k = args[2] if len(args) > 2 else 1
    assert p == pytest.approx(math.sin((2 * k + 1) / 2 * t) ** 2, abs=1e-12)
    assert p == pytest.approx(prob, abs=1e-12)


def test_iter_analysis_best_count():
    assert G.iter_analysis(10, 1, 25)[0] > 0.99


@pytest.mark.parametrize("s", [-1, 9])
def test_iter_analysis_outside_domain_gives_nan(s):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        p, t = G.iter_analysis(3, s)
    assert math.isnan(p) and math.isnan(t)


# ---------------------------------------------------------------------------
# Grover adaptive search

class Script:
    """Deterministic callbacks: every search measures the next scripted bit string.

    The state preparation writes the string with X gates and the oracle does nothing,
    so each Grover step maps the prepared basis state to minus itself and the one-shot
    measurement returns that string whatever the number of iterations.
    """

    def __init__(self, keys, values, n_value=0):
        self.keys, self.values, self.n_value = list(keys), values, n_value
        self.search = -1
        self.log = []

    def width(self, current_min):
        self.search += 1
        self.log.append(("width", current_min))
        return self.n_value

    def init(self, qlist, current_min):
        self.log.append(("init", list(qlist), current_min))
        key = self.keys[self.search]
        c = QCircuit()
        for i, ch in enumerate(reversed(key)):
            if ch == "1":
                c << X(qlist[i])
        return c

    def oracle(self, qlist, current_min):
        self.log.append(("oracle", list(qlist), current_min))
        return QCircuit()

    def value(self, key):
        self.log.append(("value", key))
        return self.values[key]

    def search_for(self, init_value, n_index):
        return G.GroverAdaptiveSearch(init_value, n_index, self.init, self.oracle)


def test_gas_bookkeeping_and_printed_lines(capsys):
    sc = Script(["00", "10", "10", "01", "11"], {"00": 0, "10": -1, "01": 2, "11": 3})
    gas = sc.search_for(0, 2)
    result = gas.run(3, sc.width, sc.value, process_show=True)
    assert result == ([[0, 1]], -1)
    assert capsys.readouterr().out.splitlines() == [
        "======searching 1 ,rotation = 1 ======",
        "minimum Key Again:  00",
        "minimum Value No Change:  0",
        "======searching 2 ,rotation = 1 ======",
        "Current minimum Key:  10",
        "Current minimum Value:  -1",
        "======searching 1 ,rotation = 1 ======",
        "minimum Key Again:  10",
        "minimum Value No Change:  -1",
        "======searching 2 ,rotation = 1 ======",
        "======searching 3 ,rotation = 1 ======",
        "rotations:  5",
    ]
    assert gas._current_min == -1 and gas.n_value == 0


def test_gas_callback_protocol():
    sc = Script(["01", "11"], {"01": 5, "11": 7}, n_value=1)
    gas = sc.search_for(4, 2)
    assert gas.run(1, sc.width, sc.value) == ([], 4)
    qlist = [0, 1, 2]
    assert sc.log == [("width", 4), ("init", qlist, 4), ("init", qlist, 4), ("oracle", qlist, 4),
                      ("init", qlist, 4), ("value", "01")]


def test_gas_threshold_changes_after_measurement():
    sc = Script(["01", "10", "11", "00"], {"01": -2, "10": -5, "11": 0, "00": 9})
    gas = sc.search_for(0, 2)
    assert gas.run(1, sc.width, sc.value) == ([[0, 1]], -5)
    seen = [e[1] for e in sc.log if e[0] == "width"]
    assert seen == [0, -2, -5]
    assert [e[2] for e in sc.log if e[0] == "oracle"] == [0, -2, -5]


def test_gas_no_improvement_returns_start():
    sc = Script(["01", "10", "01"], {"01": 0, "10": 3})
    gas = sc.search_for(0, 2)
    assert gas.run(3, sc.width, sc.value) == ([[1, 0]], 0)
    sc = Script(["01", "10", "01"], {"01": 1, "10": 3})
    assert sc.search_for(0, 2).run(3, sc.width, sc.value) == ([], 0)


def test_gas_equal_outcome_counted_once_and_improvement_discards():
    sc = Script(["01", "01", "10", "11"] + ["11"] * 4, {"01": 0, "10": 0, "11": -1})
    gas = sc.search_for(0, 2)
    opt, best = gas.run(4, sc.width, sc.value)
    assert best == -1 and opt == [[1, 1]] and sc.search == 7
    sc = Script(["01", "01", "10", "10"], {"01": 0, "10": 0})
    opt, best = sc.search_for(0, 2).run(4, sc.width, sc.value)
    assert best == 0 and sorted(opt) == [[0, 1], [1, 0]]


@pytest.mark.parametrize("continue_times", [1, 0, -5])
def test_gas_small_continue_times_stops_at_first_failure(continue_times):
    sc = Script(["01", "10", "11", "00"], {"01": -1, "10": 4, "11": -3, "00": 9})
    assert sc.search_for(0, 2).run(continue_times, sc.width, sc.value) == ([[1, 0]], -1)
    assert sc.search == 1


def test_gas_improvement_never_ends_run():
    # n_index 1: the second search sees the last unseen string and improves; one more follows
    sc = Script(["0", "1", "1"], {"0": 0, "1": -1})
    assert sc.search_for(0, 1).run(2, sc.width, sc.value) == ([[1]], -1)
    assert sc.search == 2


def test_gas_stops_when_space_explored():
    sc = Script(["0", "1", "0"], {"0": 1, "1": 2})
    assert sc.search_for(0, 1).run(10, sc.width, sc.value) == ([], 0)
    assert sc.search == 1


def test_gas_keeps_threshold_between_runs():
    sc = Script(["10", "00", "00", "00", "10", "01", "01", "01"], {"10": -1, "00": 0, "01": 5})
    gas = sc.search_for(0, 2)
    assert gas.run(3, sc.width, sc.value) == ([[0, 1]], -1)
    # the second run starts from -1 with empty records: 10 is equal, not better
    assert gas.run(3, sc.width, sc.value) == ([[0, 1]], -1)
    assert [e[1] for e in sc.log if e[0] == "width"][4:] == [-1, -1, -1]


def rotation_counts(out):
    return [int(line.split("rotation = ")[1].split()[0]) for line in out.splitlines() if "searching" in line]


def test_gas_increase_rotation_counts(capsys):
    sc = Script(["00"] * 6, {"00": 5})
    sc.search_for(0, 2).run(6, sc.width, sc.value, "increase", True)
    # m: 1, 1.34, 1.34^2, then the cap 2.0
    assert rotation_counts(capsys.readouterr().out) == [1, 1, 1, 2, 2, 2]


def test_gas_random_rotation_counts_use_numpy_generator(capsys):
    sc = Script(["0000"] * 8, {"0000": 5})
    np.random.seed(7)
    sc.search_for(0, 4).run(8, sc.width, sc.value, "random", True)
    got = rotation_counts(capsys.readouterr().out)
    np.random.seed(7)
    expected, m = [], 1
    for _ in range(8):
        expected.append(1 if m < 2 else np.random.randint(low=1, high=m))
        m = min(m * 1.34, 2 ** (4 / 2))
    assert got == expected
    assert got[:3] == [1, 1, 1]


def test_gas_real_oracle_finds_minimum(capsys):
    # one marked string out of four: one Grover step finds it with certainty
    values = {"00": 3, "01": 2, "10": -1, "11": 0}

    def oracle(qlist, current_min):
        return G.mark_data_reflection(qlist[:2], [k for k, v in values.items() if v < current_min])

    gas = G.GroverAdaptiveSearch(0, 2, oracle_circuit=oracle)
    assert gas.run(3, lambda cm: 0, values.__getitem__, process_show=True) == ([[0, 1]], -1)
    assert capsys.readouterr().out.splitlines()[:3] == [
        "======searching 1 ,rotation = 1 ======", "Current minimum Key:  10", "Current minimum Value:  -1"]


def test_gas_value_register_and_default_preparation():
    # the default preparation puts H on the index qubits only; the default oracle is Z on the
    # last qubit, here a value qubit left in |0>, so outcomes are uniform and values come back
    keys = []
    gas = G.GroverAdaptiveSearch(0, 2)

    def value(key):
        keys.append(key)
        return 1

    assert gas.run(2, lambda cm: 3, value) == ([], 0)
    assert len(keys) == 2 and all(len(k) == 2 and set(k) <= {"0", "1"} for k in keys)
    assert gas.n_value == 3


def test_gas_default_circuits():
    gas = G.GroverAdaptiveSearch(0, 2)
    assert str(gas._init_circuit([0, 1, 2, 3])) == str(plugin.hadamard_circuit([0, 1]))
    ref = QCircuit()
    ref << Z(3)
    c = QCircuit()
    c << gas._oracle_circuit([0, 1, 2, 3])
    assert str(c) == str(ref)
    seen = []
    gas.init_circuit = lambda q, m: seen.append(("init", q, m)) or QCircuit()
    gas.oracle_circuit = lambda q, m: seen.append(("oracle", q, m)) or QCircuit()
    gas._current_min = 7
    q = [0, 1, 2]
    gas._init_circuit(q)
    gas._oracle_circuit(q)
    assert seen == [("init", q, 7), ("oracle", q, 7)]


def test_gas_methods_overridable():
    calls = []

    class Mine(G.GroverAdaptiveSearch):
        def _oracle_circuit(self, qlist):
            calls.append(list(qlist))
            return QCircuit()

    Mine(0, 1).run(1, lambda cm: 0, lambda k: 1)
    assert calls == [[0]]


@pytest.mark.parametrize("value, tname", [(True, "bool"), (3.0, "float"), (None, "NoneType")])
def test_gas_continue_times_must_be_int(value, tname):
    widths = []
    gas = G.GroverAdaptiveSearch(0, 2)
    with pytest.raises(TypeError) as info:
        gas.run(value, lambda cm: widths.append(cm) or 0, lambda k: 0)
    assert str(info.value) == TYPE_MSG.format("continue_times", "int", tname)
    assert widths == []


@pytest.mark.parametrize("method", [None, "Random", "grow"])
def test_gas_unknown_rotation_change(method, capsys):
    widths, circuits = [], []
    gas = G.GroverAdaptiveSearch(0, 2, oracle_circuit=lambda q, m: circuits.append(q) or QCircuit())
    with pytest.raises(NameError, match="^Method not recognized$"):
        gas.run(3, lambda cm: widths.append(cm) or 2, lambda k: 0, method, True)
    assert widths == [0] and gas.n_value == 2 and circuits == []
    assert capsys.readouterr().out == ""


def test_gas_callback_errors_pass_through():
    sc = Script(["10", "01"], {"10": -1})
    gas = sc.search_for(0, 2)
    with pytest.raises(KeyError):
        gas.run(3, sc.width, sc.value)
    assert gas._current_min == -1


@pytest.mark.parametrize("text, value", [("101", -3.0), ("011", 3), ("1", -1.0), ("0", 0), ("1000", -8.0)])
def test_bin_to_int(text, value):
    r = G.GroverAdaptiveSearch._bin_to_int(text)
    assert r == value and type(r) is type(value)

"""QAOA circuit library: Dicke and W states (wenlo), XY mixers and factories (mixora).

States are checked against numpy references (Dicke vectors, Pauli-matrix
exponentials); gate sequences against circuits written with the framework's own
gate factories.
"""
import itertools
import math
import re
from math import acos, comb, pi

import numpy as np
import pytest
import scipy.linalg

from pyvexalo3.core import BARRIER, CNOT, QCircuit, RX, RY, RZ, SWAP, TOFFOLI, X
from pyvexalo3.quantum_info import StateVector

import vexalo_alg.QAOA.mixora as mixora
import vexalo_alg.QAOA.wenlo as wenlo

# --------------------------------------------------------------------------
# Helpers

_LINE = re.compile(r"^(\w+)(?:\(([^)]*)\))? (.*?)(\.dagger)?(?:\.control\((.*)\))?$")


def gates(circ):
    """The flattened gate list of a circuit: (name, params, qubits, controls)."""
    out = []
    for line in str(circ).splitlines():
        mt = _LINE.match(line)
        assert mt, line
        name, params, qs, dag, ctrls = mt.groups()
        assert not dag
        out.append((name, tuple(float(p) for p in params.split(",")) if params else (),
                    tuple(int(q) for q in re.findall(r"q\[(\d+)\]", qs)),
                    tuple(int(q) for q in re.findall(r"q\[(\d+)\]", ctrls or ""))))
    return out


def circ(*items):
    c = QCircuit()
    for g in items:
        c << g
    return c


def assert_same_gates(actual, expected):
    a, e = gates(actual), gates(expected)
    assert [g[0] for g in a] == [g[0] for g in e]
    for ga, ge in zip(a, e):
        assert ga[2:] == ge[2:], (ga, ge)
        assert ga[1] == pytest.approx(ge[1], abs=1e-12), (ga, ge)


def state(c, n, ones=()):
    """State of n qubits after c, started from the basis state with `ones` set."""
    pre = QCircuit()
    for q in ones:
        pre << X(q)
    pre << c
    return StateVector(n).evolve(pre).ndarray()


def unitary(c, n):
    cols = []
    for b in range(2 ** n):
        cols.append(state(c, n, [q for q in range(n) if b >> q & 1]))
    return np.array(cols).T


def basis(n, ones):
    v = np.zeros(2 ** n, complex)
    v[sum(1 << q for q in ones)] = 1
    return v


def dicke_ref(qubits, k, n):
    """Dicke state of weight k on the listed qubits of an n-qubit register."""
    v = np.zeros(2 ** n, complex)
    for ones in itertools.combinations(qubits, k):
        v[sum(1 << q for q in ones)] = 1
    return v / math.sqrt(comb(len(qubits), k))


def assert_dicke(c, qubits, k, n):
    psi = state(c, n)
    np.testing.assert_allclose(psi, dicke_ref(qubits, k, n), atol=1e-10)


PX = np.array([[0, 1], [1, 0]], complex)
PY = np.array([[0, -1j], [1j, 0]], complex)


def pauli_pair(n, p, a, b):
    """P_a P_b on n qubits, qubit j = bit j of the basis index."""
    mats = [np.eye(2)] * n
    mats[a], mats[b] = p, p
    out = np.eye(1)
    for m in reversed(mats):
        out = np.kron(out, m)
    return out


def xy_rotation(n, pairs, a):
    """Product over pairs, in order, of exp(-i a (XX + YY) / 2)."""
    u = np.eye(2 ** n, dtype=complex)
    for p, q in pairs:
        h = pauli_pair(n, PX, p, q) + pauli_pair(n, PY, p, q)
        u = scipy.linalg.expm(-0.5j * a * h) @ u
    return u


def iswap_pairs(c):
    """Pairs of the iswap blocks of a mixer circuit (the qubits of every other CNOT)."""
    cn = [g[2] for g in gates(c) if g[0] == "CNOT"]
    assert cn[::2] == cn[1::2]
    return cn[::2]


# --------------------------------------------------------------------------
# Module bodies


def test_wenlo_module_names():
    import scipy.special
    import pyvexalo3.core as core
    assert wenlo.__name__ == "vexalo_alg.QAOA.wenlo"
    assert wenlo.ceil is math.ceil and wenlo.acos is math.acos
    assert wenlo.comb is scipy.special.comb
    for name in ("QCircuit", "X", "RY", "CNOT", "SWAP", "TOFFOLI", "BARRIER"):
        assert getattr(wenlo, name) is getattr(core, name)
    assert not hasattr(wenlo, "__all__")
    public = sorted(n for n in vars(wenlo) if not n.startswith("_"))
    assert public == sorted(["ceil", "acos", "comb", "QCircuit", "X", "RY", "CNOT", "SWAP", "TOFFOLI", "BARRIER",
                             "prepare_dicke_state", "linear_w_state"])


@pytest.mark.parametrize("name, sig", [
    ("_control_ry", "(q1, q2, ang, ctrl_q=None, compress=True)"),
    ("_rotation_swap", "(q1, q2, ang, ctrl_q=None, compress=True)"),
    ("_padded_to_one_hot", "(qb, reverse=False)"),
    ("_generate_ry_angles", "(n, m, nl)"),
    ("_distribute_weight", "(qb1, qb2, n, m, k, classic=None, compress=True)"),
    ("_ladder_plus", "(qts, qc)"),
    ("_weight_reduction", "(qb1, qb2, k, classic=None)"),
    ("_weight_distribution_block", "(q_list, n, m, k, classic=None, compress=True)"),
    ("_cal_left", "(n, k)"),
    ("_grow_wbd_tree", "(n, k)"),
    ("_movement_block", "(q_list, compress=True)"),
    ("_smooth_block", "(q_list, compress=True)"),
    ("prepare_dicke_state", "(q_list, k, compress=True)"),
    ("linear_w_state", "(q_list, compress=True)"),
])
def test_wenlo_signatures(name, sig):
    import inspect
    f = getattr(wenlo, name)
    assert str(inspect.signature(f)) == sig
    assert f.__module__ == "vexalo_alg.QAOA.wenlo"


def test_mixora_module_and_star_import():
    import itertools as it
    import pyvexalo3.core as core
    assert mixora.np is np and mixora.combinations is it.combinations
    assert mixora.wenlo is wenlo
    for name in ("QCircuit", "RX", "CNOT", "RZ"):
        assert getattr(mixora, name) is getattr(core, name)
    ns = {}
    exec("from vexalo_alg.QAOA.mixora import *", ns)
    ns.pop("__builtins__")
    assert sorted(ns) == sorted(["iswap", "parity_partition_xy_mixer", "complete_xy_mixer", "xy_mixer", "init_d_state",
                                 "prepare_dicke_state", "linear_w_state", "np", "combinations", "QCircuit", "RX",
                                 "CNOT", "RZ", "wenlo"])


@pytest.mark.parametrize("name, sig", [
    ("iswap", "(q1, q2, angle)"),
    ("parity_partition_xy_mixer", "(qlist, beta)"),
    ("complete_xy_mixer", "(qlist, angle)"),
    ("xy_mixer", "(domains, mixer_type='PXY')"),
    ("init_d_state", "(domains, k=1, compress=True)"),
    ("prepare_dicke_state", "(q_list, k, compress=True)"),
    ("linear_w_state", "(q_list, compress=True)"),
])
def test_mixora_signatures(name, sig):
    import inspect
    assert str(inspect.signature(getattr(mixora, name))) == sig


def test_factories_return_named_closures():
    import inspect
    f = mixora.xy_mixer(2)
    g = mixora.init_d_state(2)
    assert f.__name__ == "mixer_circuit" and f.__qualname__ == "xy_mixer.<locals>.mixer_circuit"
    assert g.__name__ == "init_state_circuit" and g.__qualname__ == "init_d_state.<locals>.init_state_circuit"
    assert str(inspect.signature(f)) == "(qlist, angle)"
    assert str(inspect.signature(g)) == "(qlist)"
    assert f is not mixora.xy_mixer(2)


# --------------------------------------------------------------------------
# Dicke states


@pytest.mark.parametrize("compress", [True, False])
@pytest.mark.parametrize("n", range(1, 11))
def test_dicke_state_exact_for_every_weight(n, compress):
    for k in range(n + 1):
        c = wenlo.prepare_dicke_state(list(range(n)), k, compress)
        assert_dicke(c, range(n), k, n)
        if not compress:
            # only the controlled SWAPs of the weight reduction keep a control
            assert all(g[0] == "SWAP" for g in gates(c) if g[3])


@pytest.mark.parametrize("compress", [True, False])
def test_dicke_state_on_scattered_qubits(compress):
    q = [6, 1, 4, 0, 3]
    for k in range(6):
        assert_dicke(wenlo.prepare_dicke_state(q, k, compress=compress), q, k, 7)
    # a tuple serves as well as a list, and the caller's list is left alone
    before = list(q)
    assert_dicke(wenlo.prepare_dicke_state(tuple(q), 2), q, 2, 7)
    assert q == before


@pytest.mark.parametrize("k", [np.int8(2), np.int16(2), np.int32(2), np.int64(2), np.uint8(2), np.uint64(2)])
@pytest.mark.parametrize("compress", [True, False])
def test_dicke_weight_of_any_integer_type(k, compress):
    # Such a weight used to send the root block down its general branches and
    # prepare a wrong state (1/12 and 1/3 instead of 1/6 on four qubits).
    c = wenlo.prepare_dicke_state([0, 1, 2, 3], k, compress)
    assert str(c) == str(wenlo.prepare_dicke_state([0, 1, 2, 3], 2, compress))
    np.testing.assert_allclose(np.abs(state(c, 4)) ** 2, np.abs(dicke_ref(range(4), 2, 4)) ** 2, atol=1e-12)


def test_dicke_weight_bool_and_index_objects():
    class Weight:
        def __init__(self, v):
            self.v = v

        def __index__(self):
            return self.v

    for n in (3, 5, 6):
        assert str(wenlo.prepare_dicke_state(list(range(n)), True)) == str(wenlo.prepare_dicke_state(list(range(n)), 1))
        for k in range(n + 1):
            c = wenlo.prepare_dicke_state(list(range(n)), Weight(k), False)
            assert_dicke(c, range(n), k, n)
    # through the initial-state factory as well
    c = mixora.init_d_state(2, np.int64(2))(list(range(8)))
    np.testing.assert_allclose(state(c, 8), np.kron(dicke_ref(range(4), 2, 4), dicke_ref(range(4), 2, 4)), atol=1e-10)


def test_dicke_weight_of_other_number_types():
    q = [0, 1, 2, 3]
    # values that need no slicing still build their circuits
    assert_same_gates(wenlo.prepare_dicke_state(q, 4.0), circ(X(0), X(1), X(2), X(3)))
    assert gates(wenlo.prepare_dicke_state(q, 0.0)) == []
    for k in (1.5, 2.0, 3.0, np.float64(1.0)):
        with pytest.raises(TypeError, match="slice indices must be integers"):
            wenlo.prepare_dicke_state(q, k)
    with pytest.raises(TypeError, match="'>' not supported"):
        wenlo.prepare_dicke_state(q, "2")
    with pytest.raises(ValueError, match=re.escape("Invalid Dicke state parameter: k > n")):
        wenlo.prepare_dicke_state(q, 4.5)


@pytest.mark.parametrize("q_list, k", [
    ([0, 1], 3), ([0, 1], -1), ([], 0), ([], 1), ([0, 1, 2], 10 ** 30), ([0, 1, 2], -10 ** 30), ([0], np.int64(-1)),
])
def test_dicke_invalid_parameters(q_list, k):
    with pytest.raises(ValueError) as e:
        wenlo.prepare_dicke_state(q_list, k)
    assert str(e.value) == "Invalid Dicke state parameter: k > n"


def test_dicke_edge_circuits():
    for c in (wenlo.prepare_dicke_state([0, 1], 1), wenlo.prepare_dicke_state([0], 0), wenlo.linear_w_state([0]),
              mixora.iswap(0, 1, 0.1), mixora.xy_mixer(1)([0, 1], 0.1), mixora.init_d_state(1)([0, 1])):
        assert type(c) is QCircuit
    # k = n: one X per qubit in list order, no barrier; k = 0: nothing at all
    assert_same_gates(wenlo.prepare_dicke_state([3, 1, 2], 3), circ(X(3), X(1), X(2)))
    assert gates(wenlo.prepare_dicke_state([3, 1, 2], 0)) == []
    assert_same_gates(wenlo.prepare_dicke_state([5], 1), circ(X(5)))
    # k = 0 touches no qubit, so even values no gate accepts pass
    assert gates(wenlo.prepare_dicke_state(["a", "b"], 0)) == []
    # n = 2, k = 1: X, barrier, root block; the one-qubit leaves add nothing
    c = wenlo.prepare_dicke_state([0, 1], 1)
    assert_same_gates(c, circ(X(0), BARRIER([0, 1]), RY(1, pi / 2), CNOT(1, 0)))
    # exactly one barrier whenever 0 < k < n
    for n in range(2, 8):
        for k in range(1, n):
            bars = [g for g in gates(wenlo.prepare_dicke_state(list(range(n)), k)) if g[0] == "BARRIER"]
            assert bars == [("BARRIER", (), tuple(range(n)), ())]


def test_dicke_worked_example_four_qubits():
    a1, a2 = acos(-2 / 3), acos(3 / 5)
    expected = circ(X(0), X(1), BARRIER([0, 1, 2, 3]),
                    RY(2, a1), RY(3, a2).control(2), CNOT(2, 1), CNOT(3, 0),
                    CNOT(1, 0), RY(1, pi / 2).control(0), CNOT(1, 0),
                    CNOT(3, 2), RY(3, pi / 2).control(2), CNOT(3, 2))
    c = wenlo.prepare_dicke_state([0, 1, 2, 3], 2)
    assert_same_gates(c, expected)
    probs = np.abs(state(c, 4)) ** 2
    for idx in range(16):
        assert probs[idx] == pytest.approx(1 / 6 if bin(idx).count("1") == 2 else 0, abs=1e-12)


def test_dicke_block_order_and_complement():
    q = list(range(8))
    expected = QCircuit()
    expected << X(0) << X(1) << X(2) << BARRIER(q)
    expected << wenlo._weight_distribution_block(q, 8, 5, 3, classic=3)
    expected << wenlo._weight_distribution_block(q[0:5], 5, 3, 3)
    expected << wenlo._smooth_block(q[5:8]) << wenlo._smooth_block(q[0:3]) << wenlo._smooth_block(q[3:5])
    assert str(wenlo.prepare_dicke_state(q, 3)) == str(expected)

    # weight 4 of 5 is built as weight 1 with every qubit flipped at the end
    q = [0, 1, 2, 3, 4]
    c = gates(wenlo.prepare_dicke_state(q, 4))
    assert c[:2] == [("X", (), (0,), ()), ("BARRIER", (), tuple(q), ())]
    assert c[-5:] == [("X", (), (i,), ()) for i in q]
    body = QCircuit()
    body << wenlo._weight_distribution_block(q, 5, 3, 1, classic=1)
    body << wenlo._weight_distribution_block(q[0:3], 3, 2, 1) << wenlo._weight_distribution_block(q[3:5], 2, 1, 1)
    body << wenlo._weight_distribution_block(q[0:2], 2, 1, 1)
    assert c[2:-5] == gates(body)


@pytest.mark.parametrize("n, k, expected", [
    (4, 2, 2), (5, 2, 3), (3, 2, 2), (8, 3, 5), (7, 3, 4), (10, 3, 6), (12, 4, 8), (5, 1, 3), (2, 3, None),
])
def test_cal_left(n, k, expected):
    assert wenlo._cal_left(n, k) == expected


@pytest.mark.parametrize("n, k, tree", [
    (4, 2, [[[(0, 4), 2]], [[(0, 2), None], [(2, 4), None]]]),
    (8, 3, [[[(0, 8), 5]], [[(0, 5), 3], [(5, 8), None]], [[(0, 3), None], [(3, 5), None]]]),
    (9, 2, [[[(0, 9), 5]], [[(0, 5), 3], [(5, 9), 2]],
            [[(0, 3), 2], [(3, 5), None], [(5, 7), None], [(7, 9), None]], [[(0, 2), None], [(2, 3), None]]]),
    (5, 1, [[[(0, 5), 3]], [[(0, 3), 2], [(3, 5), 1]],
            [[(0, 2), 1], [(2, 3), None], [(3, 4), None], [(4, 5), None]], [[(0, 1), None], [(1, 2), None]]]),
    (6, 3, [[[(0, 6), 3]], [[(0, 3), None], [(3, 6), None]]]),
    (2, 3, [[[(0, 2), None]]]),
])
def test_grow_wbd_tree(n, k, tree):
    assert wenlo._grow_wbd_tree(n, k) == tree


def test_grow_wbd_tree_bad_weight():
    with pytest.raises(ZeroDivisionError):
        wenlo._grow_wbd_tree(4, 0)
    # a negative weight would grow the tree without end
    with pytest.raises(ValueError):
        wenlo._grow_wbd_tree(5, -1)


# --------------------------------------------------------------------------
# Weight distribution block


@pytest.mark.parametrize("args, expected", [
    ((4, 2, 2), [acos(-2 / 3), acos(0.6)]),
    ((4, 2, 1), [pi / 2]),
    ((6, 3, 2), [acos(-0.6), pi / 3]),
    ((5, 3, 0), []),
    ((4, 4, 2), []),
    ((9, 5, 3), [acos(2 * comb(5, 3) / comb(9, 3) - 1), acos(2 * 40 / 74 - 1), acos(2 * 30 / 34 - 1)]),
])
def test_generate_ry_angles(args, expected):
    assert wenlo._generate_ry_angles(*args) == pytest.approx(expected, abs=1e-12)


def test_root_block_gates_and_effect():
    a1, a2 = acos(-2 / 3), acos(0.6)
    c = wenlo._weight_distribution_block([0, 1, 2, 3], 4, 2, 2, classic=2, compress=True)
    assert_same_gates(c, circ(RY(2, a1), RY(3, a2).control(2), CNOT(2, 1), CNOT(3, 0)))
    d = wenlo._weight_distribution_block([0, 1, 2, 3], 4, 2, 2, classic=2, compress=False)
    assert_same_gates(d, circ(RY(2, a1), RY(3, a2 / 2), CNOT(2, 3), RY(3, -a2 / 2), CNOT(2, 3), CNOT(2, 1), CNOT(3, 0)))
    for blk in (c, d):
        expected = (basis(4, [0, 1]) + 2 * basis(4, [0, 2]) + basis(4, [2, 3])) / math.sqrt(6)
        np.testing.assert_allclose(state(blk, 4, [0, 1]), expected, atol=1e-12)
    # the classic weight may be any integer type
    assert str(wenlo._weight_distribution_block([0, 1, 2, 3], 4, 2, 2, classic=np.int64(2))) == str(c)


def test_general_block_gates_and_effect():
    a1, a2 = acos(-2 / 3), acos(0.6)
    c = wenlo._weight_distribution_block([0, 1, 2, 3], 4, 2, 2, compress=True)
    assert_same_gates(c, circ(CNOT(1, 0), RY(2, a1).control(1), RY(3, a2).control([1, 2]), RY(2, pi / 2).control(0),
                              CNOT(1, 0), CNOT(3, 1), SWAP(0, 1).control(2), CNOT(2, 1)))
    for compress in (True, False):
        blk = wenlo._weight_distribution_block([0, 1, 2, 3], 4, 2, 2, compress=compress)
        two = (basis(4, [0, 1]) + 2 * basis(4, [0, 2]) + basis(4, [2, 3])) / math.sqrt(6)
        np.testing.assert_allclose(state(blk, 4, [0, 1]), two, atol=1e-12)
        np.testing.assert_allclose(state(blk, 4, [0]), (basis(4, [0]) + basis(4, [2])) / math.sqrt(2), atol=1e-12)
        np.testing.assert_allclose(state(blk, 4), basis(4, []), atol=1e-12)

    c6 = wenlo._weight_distribution_block([0, 1, 2, 3, 4, 5], 6, 3, 2)
    assert_same_gates(c6, circ(CNOT(1, 0), RY(3, acos(-0.6)).control(1), RY(4, pi / 3).control([1, 3]),
                               RY(3, pi / 2).control(0), CNOT(1, 0), CNOT(4, 1), SWAP(0, 1).control(3), CNOT(3, 1)))


@pytest.mark.parametrize("n, m, k, w", [(5, 3, 2, 2), (5, 3, 2, 1), (7, 4, 3, 3), (7, 4, 3, 2), (6, 3, 3, 3), (8, 5, 3, 1)])
def test_general_block_shares_weight(n, m, k, w):
    # From w ones at the front of the upper regime: amplitude sqrt(C(m, w-t) C(n-m, t) / C(n, w))
    # on w - t ones at the front of the upper regime and t at the front of the lower one.
    expected = np.zeros(2 ** n, complex)
    for t in range(min(w, n - m) + 1):
        ones = list(range(w - t)) + list(range(m, m + t))
        expected += math.sqrt(comb(m, w - t) * comb(n - m, t) / comb(n, w)) * basis(n, ones)
    for compress in (True, False):
        blk = wenlo._weight_distribution_block(list(range(n)), n, m, k, compress=compress)
        np.testing.assert_allclose(state(blk, n, range(w)), expected, atol=1e-12)


def test_block_limits_and_messages():
    with pytest.raises(ValueError) as e:
        wenlo._weight_distribution_block([0, 1, 2, 3, 4], 5, 2, 2)
    assert str(e.value) == "Expect the upper regime is bigger."
    wenlo._weight_distribution_block([0, 1, 2, 3], 4, 2, 2)  # m == n - m is accepted
    with pytest.raises(ValueError) as e:
        wenlo._weight_distribution_block([0, 1, 2, 3], 4, 2, 2, classic=3)
    assert str(e.value) == "The given classic assumption should less than k."
    with pytest.raises(ValueError, match="The given classic assumption should less than k."):
        wenlo._distribute_weight([0, 1], [2, 3], 4, 2, 2, classic=3)
    # m == n: no lower regime; the general form keeps only the two ladders
    assert gates(wenlo._weight_distribution_block([0, 1, 2], 3, 3, 2, classic=2)) == []
    assert_same_gates(wenlo._weight_distribution_block([0, 1, 2], 3, 3, 2), circ(CNOT(1, 0), CNOT(1, 0)))
    assert gates(wenlo._weight_distribution_block([0, 1, 2, 3], 4, 2, 2, classic=0)) == []
    # k = 1: one rotation by acos(2m/n - 1) and one CNOT back
    assert_same_gates(wenlo._weight_distribution_block([0, 1, 2, 3, 4], 5, 3, 1),
                      circ(RY(3, acos(2 * 3 / 5 - 1)).control(0), CNOT(3, 0)))
    with pytest.raises(IndexError):
        wenlo._distribute_weight([0], [2, 3], 4, 2, 2)


def test_conversion_ladders():
    assert_same_gates(wenlo._padded_to_one_hot([4, 5, 6, 7]), circ(CNOT(5, 4), CNOT(6, 5), CNOT(7, 6)))
    assert_same_gates(wenlo._padded_to_one_hot([4, 5, 6, 7], reverse=True), circ(CNOT(7, 6), CNOT(6, 5), CNOT(5, 4)))
    assert gates(wenlo._padded_to_one_hot([3])) == [] and gates(wenlo._padded_to_one_hot([])) == []
    fwd, back = wenlo._padded_to_one_hot([0, 1, 2, 3]), wenlo._padded_to_one_hot([0, 1, 2, 3], True)
    for w in range(5):
        onehot = basis(4, [w - 1] if w else [])
        np.testing.assert_allclose(state(fwd, 4, range(w)), onehot, atol=0)
        np.testing.assert_allclose(state(back, 4, [w - 1] if w else []), basis(4, range(w)), atol=0)


def test_ladder_plus_and_reduction():
    assert_same_gates(wenlo._ladder_plus([0, 1, 2, 3], 4),
                      circ(SWAP(0, 1).control(4), SWAP(1, 2).control(4), SWAP(2, 3).control(4)))
    np.testing.assert_allclose(state(wenlo._ladder_plus([0, 1, 2, 3], 4), 5, [0, 4]), basis(5, [3, 4]), atol=0)
    assert gates(wenlo._ladder_plus([0], 4)) == []

    red = wenlo._weight_reduction([0, 1, 2], [3, 4], 3)
    assert_same_gates(red, circ(SWAP(1, 2).control(4), CNOT(4, 2), SWAP(0, 1).control(3), SWAP(1, 2).control(3),
                                CNOT(3, 2)))
    np.testing.assert_allclose(state(red, 5, range(5)), basis(5, [0, 3, 4]), atol=0)
    # classic form: CNOT(qb2[t], qb1[k-1-t])
    assert_same_gates(wenlo._weight_reduction([0, 1, 2], [3, 4], 3, classic=3), circ(CNOT(3, 2), CNOT(4, 1)))
    assert_same_gates(wenlo._weight_reduction([0, 1, 2], [3, 4, 5], 3, classic=1), circ(CNOT(3, 2)))


# --------------------------------------------------------------------------
# Controlled rotations, smoothing blocks, W states


@pytest.mark.parametrize("ctrl_q, compress, expected", [
    (None, True, lambda: circ(RY(1, 0.8).control(0))),
    (2, True, lambda: circ(RY(1, 0.8).control([0, 2]))),
    (None, False, lambda: circ(RY(1, 0.4), CNOT(0, 1), RY(1, -0.4), CNOT(0, 1))),
    (2, False, lambda: circ(RY(1, 0.4), TOFFOLI(0, 2, 1), RY(1, -0.4), TOFFOLI(0, 2, 1))),
])
def test_control_ry_forms(ctrl_q, compress, expected):
    c = wenlo._control_ry(0, 1, 0.8, ctrl_q=ctrl_q, compress=compress)
    assert_same_gates(c, expected())
    g = gates(c)
    if compress:
        assert g[0][3] == ((0,) if ctrl_q is None else (0, 2))
    # both forms act alike: RY(0.8) on qubit 1 exactly when the controls are 1
    ry = np.array([[math.cos(0.4), -math.sin(0.4)], [math.sin(0.4), math.cos(0.4)]])
    for b in range(8):
        ones = [q for q in range(3) if b >> q & 1]
        active = 0 in ones and (ctrl_q is None or 2 in ones)
        out = state(c, 3, ones)
        if not active:
            np.testing.assert_allclose(out, basis(3, ones), atol=1e-12)
        else:
            bit = 1 if 1 in ones else 0
            rest = [q for q in ones if q != 1]
            exp = ry[0, bit] * basis(3, rest) + ry[1, bit] * basis(3, rest + [1])
            np.testing.assert_allclose(out, exp, atol=1e-12)


@pytest.mark.parametrize("compress", [True, False])
def test_rotation_swap(compress):
    a = 1.1
    cs, sn = math.cos(a / 2), math.sin(a / 2)
    c = wenlo._rotation_swap(0, 1, a, compress=compress)
    np.testing.assert_allclose(state(c, 2, [0]), cs * basis(2, [0]) + sn * basis(2, [1]), atol=1e-12)
    np.testing.assert_allclose(state(c, 2, [1]), -sn * basis(2, [0]) + cs * basis(2, [1]), atol=1e-12)
    for ones in ([], [0, 1]):
        np.testing.assert_allclose(state(c, 2, ones), basis(2, ones), atol=1e-12)
    cc = wenlo._rotation_swap(0, 1, a, ctrl_q=2, compress=compress)
    for ones in ([0], [1], [0, 1]):
        np.testing.assert_allclose(state(cc, 3, ones), basis(3, ones), atol=1e-12)
    np.testing.assert_allclose(state(cc, 3, [0, 2]), cs * basis(3, [0, 2]) + sn * basis(3, [1, 2]), atol=1e-12)


def test_smooth_block_worked_example_and_effect():
    expected = circ(CNOT(1, 0), RY(1, acos(-1 / 3)).control(0), CNOT(1, 0),
                    CNOT(2, 0), RY(2, acos(1 / 3)).control([0, 1]), CNOT(2, 0),
                    CNOT(2, 1), RY(2, pi / 2).control(1), CNOT(2, 1))
    assert_same_gates(wenlo._smooth_block([0, 1, 2]), expected)
    for f in (wenlo._smooth_block, wenlo._movement_block):
        assert gates(f([4])) == []
    # an empty list builds nothing (it used to recurse without end)
    assert gates(wenlo._smooth_block([])) == [] and gates(wenlo._movement_block([])) == []
    for n in (2, 3, 5):
        for compress in (True, False):
            blk = wenlo._smooth_block(list(range(n)), compress=compress)
            for w in range(n + 1):
                np.testing.assert_allclose(state(blk, n, range(w)), dicke_ref(range(n), w, n), atol=1e-12)


@pytest.mark.parametrize("compress", [True, False])
@pytest.mark.parametrize("n", range(1, 11))
def test_w_state(n, compress):
    c = mixora.linear_w_state(list(range(n)), compress)
    assert_dicke(c, range(n), 1, n)
    g = gates(c)
    assert g[0] == ("X", (), (0,), ())
    if compress:
        assert len(g) == 1 + 2 * (n - 1)
    else:
        assert [x[0] for x in g].count("CNOT") == 3 * (n - 1) and not any(x[3] for x in g)


def test_w_state_gate_sequences():
    a = acos(-1 / 3)
    assert_same_gates(wenlo.linear_w_state([7]), circ(X(7)))
    assert_same_gates(wenlo.linear_w_state([0, 1]), circ(X(0), RY(1, pi / 2).control(0), CNOT(1, 0)))
    assert_same_gates(wenlo.linear_w_state([0, 1, 2]),
                      circ(X(0), RY(1, a).control(0), CNOT(1, 0), RY(2, pi / 2).control(1), CNOT(2, 1)))
    assert_same_gates(wenlo.linear_w_state([0, 1, 2], False),
                      circ(X(0), RY(1, a / 2), CNOT(0, 1), RY(1, -a / 2), CNOT(0, 1), CNOT(1, 0),
                           RY(2, pi / 4), CNOT(1, 2), RY(2, -pi / 4), CNOT(1, 2), CNOT(2, 1)))
    with pytest.raises(ValueError) as e:
        wenlo.linear_w_state([])
    assert str(e.value) == "Apply on at least one qubit."


def test_bad_qubits_reach_the_caller():
    with pytest.raises(TypeError):
        wenlo.prepare_dicke_state(5, 1)
    with pytest.raises(TypeError):
        wenlo.linear_w_state([0, 1.5])
    with pytest.raises(TypeError):
        wenlo.prepare_dicke_state([0, "a", 2], 1)
    with pytest.raises(ValueError):
        mixora.iswap(1, 1, 0.3)


# --------------------------------------------------------------------------
# XY mixers


def test_iswap_gates_and_unitary():
    assert_same_gates(mixora.iswap(2, 5, 0.7),
                      circ(RX(2, pi / 2), RX(5, pi / 2), CNOT(2, 5), RX(2, 0.7), RZ(5, 0.7), CNOT(2, 5),
                           RX(2, -pi / 2), RX(5, -pi / 2)))
    for a in (0.0, 0.7, -2.3, pi):
        u = unitary(mixora.iswap(0, 1, a), 2)
        np.testing.assert_allclose(u, xy_rotation(2, [(0, 1)], a), atol=1e-12)
    np.testing.assert_allclose(unitary(mixora.iswap(0, 1, 0), 2), np.eye(4), atol=1e-12)
    np.testing.assert_allclose(unitary(mixora.iswap(1, 0, 0.4), 2), unitary(mixora.iswap(0, 1, 0.4), 2), atol=1e-12)


@pytest.mark.parametrize("q_num, pairs", [
    (0, []), (2, [(0, 1)]), (3, [(0, 1), (1, 2)]), (4, [(0, 1), (2, 3), (1, 2), (3, 0)]),
    (5, [(0, 1), (2, 3), (1, 2), (3, 4)]), (6, [(0, 1), (2, 3), (4, 5), (1, 2), (3, 4), (5, 0)]),
])
def test_parity_partition_pairs(q_num, pairs):
    c = mixora.parity_partition_xy_mixer(list(range(q_num)), 0.3)
    assert iswap_pairs(c) == pairs
    expected = QCircuit()
    for p, q in pairs:
        expected << mixora.iswap(p, q, -0.6)
    assert_same_gates(c, expected)


@pytest.mark.parametrize("q_num, pairs", [
    (0, []), (1, []), (2, [(0, 1)]), (3, [(0, 1), (0, 2), (1, 2)]),
    (4, [(0, 1), (2, 3), (0, 2), (1, 3), (0, 3), (1, 2)]),
    (5, [(0, 1), (2, 3), (0, 2), (1, 3), (0, 4), (0, 3), (1, 2), (1, 4), (2, 4), (3, 4)]),
])
def test_complete_pairs(q_num, pairs):
    c = mixora.complete_xy_mixer(list(range(q_num)), 0.3)
    assert iswap_pairs(c) == pairs
    if pairs:
        assert gates(c)[3][1] == pytest.approx((-0.6,))


def test_complete_covers_every_pair_once():
    for q_num in range(2, 12):
        pairs = iswap_pairs(mixora.complete_xy_mixer(list(range(q_num)), 0.1))
        assert sorted(tuple(sorted(p)) for p in pairs) == list(itertools.combinations(range(q_num), 2))


def test_mixers_single_qubit_and_positions():
    assert_same_gates(mixora.parity_partition_xy_mixer([4], 0.3), circ(RX(4, -0.6)))
    assert gates(mixora.complete_xy_mixer([4], 0.3)) == []
    for f in (mixora.parity_partition_xy_mixer, mixora.complete_xy_mixer):
        assert iswap_pairs(f([7, 3, 5], 0.2))[0] == (7, 3)
        assert str(f((7, 3, 5), 0.2)) == str(f([7, 3, 5], 0.2))
    # four qubits, beta = pi/2: angle -pi; in the wrap pair qubit 3 takes the RX and is the control
    g = gates(mixora.parity_partition_xy_mixer([0, 1, 2, 3], pi / 2))
    assert g[-5:-3] == [("RX", (pytest.approx(-pi),), (3,), ()), ("RZ", (pytest.approx(-pi),), (0,), ())]


@pytest.mark.parametrize("mixer, pair_fn", [
    (mixora.parity_partition_xy_mixer, lambda n: iswap_pairs(mixora.parity_partition_xy_mixer(list(range(n)), 0))),
    (mixora.complete_xy_mixer, lambda n: iswap_pairs(mixora.complete_xy_mixer(list(range(n)), 0))),
])
@pytest.mark.parametrize("n", [3, 4])
def test_mixer_unitaries_preserve_weight(mixer, pair_fn, n):
    beta = 0.37
    u = unitary(mixer(list(range(n)), beta), n)
    # every pair receives exp(i beta (XX + YY)) = exp(-i a (XX + YY)/2) with a = -2 beta
    np.testing.assert_allclose(u, xy_rotation(n, pair_fn(n), -2 * beta), atol=1e-10)
    weight = np.array([bin(i).count("1") for i in range(2 ** n)])
    assert np.allclose(u[weight[:, None] != weight[None, :]], 0, atol=1e-12)


def test_mixer_angle_is_minus_two_times():
    # the factor is applied as the interpreter multiplies (numpy numbers work)
    assert gates(mixora.parity_partition_xy_mixer([0], np.float64(0.25)))[0][1] == pytest.approx((-0.5,))
    with pytest.raises(TypeError):
        mixora.parity_partition_xy_mixer([0, 1], None)
    with pytest.raises(TypeError):
        mixora.complete_xy_mixer([0, 1], "x")
    with pytest.raises(TypeError):
        mixora.parity_partition_xy_mixer(3, 0.1)


# --------------------------------------------------------------------------
# Factories


def test_xy_mixer_domains():
    q = [0, 1, 2, 3]
    a = str(mixora.xy_mixer(2, "PXY")(q, pi / 2))
    assert a == str(mixora.xy_mixer([[0, 1], [2, 3]], "PXY")(q, pi / 2))
    assert a == str(mixora.iswap(0, 1, -pi) << mixora.iswap(2, 3, -pi))
    # None: one domain per qubit
    assert_same_gates(mixora.xy_mixer(None)([3, 1, 2], 0.2), circ(RX(3, -0.4), RX(1, -0.4), RX(2, -0.4)))
    assert gates(mixora.xy_mixer(None, "CXY")([3, 1, 2], 0.2)) == []
    # one domain: the mixer on the whole list
    for t in ("PXY", "CXY"):
        f = mixora.parity_partition_xy_mixer if t == "PXY" else mixora.complete_xy_mixer
        assert str(mixora.xy_mixer(1, t)(list(range(5)), 0.3)) == str(f(list(range(5)), 0.3))
    # list domains index the qubit list, in the domain's own order, negative from the end
    assert iswap_pairs(mixora.xy_mixer([[2, 0]])([5, 6, 7], 0.1)) == [(7, 5)]
    assert iswap_pairs(mixora.xy_mixer([[-1, 0]], "CXY")([5, 6, 7], 0.1)) == [(7, 5)]
    # values of any other type, an empty list and True give no domains at all
    for d in ((0, 1), 2.0, True, np.int64(2), range(2), []):
        assert gates(mixora.xy_mixer(d, "nonsense")(q, 0.1)) == []
    # a negative count that divides gives no domains either
    assert gates(mixora.xy_mixer(-2)(q, 0.1)) == []


def test_xy_mixer_reads_domains_at_each_call():
    domains = [[0, 1]]
    f = mixora.xy_mixer(domains)
    assert iswap_pairs(f([0, 1, 2, 3], 0.1)) == [(0, 1)]
    domains.append([2, 3])
    assert iswap_pairs(f([0, 1, 2, 3], 0.1)) == [(0, 1), (2, 3)]


def test_xy_mixer_errors():
    f = mixora.xy_mixer(4)  # creating it tests nothing
    with pytest.raises(ValueError) as e:
        f(list(range(6)), 0.1)
    assert str(e.value) == "q_num should be divisible by domains"
    with pytest.raises(ValueError) as e:
        mixora.xy_mixer(2, "pxy")([0, 1, 2, 3], 0.1)
    assert str(e.value) == "mixer_type should be one of PXY or CXY"
    with pytest.raises(ZeroDivisionError):
        mixora.xy_mixer(0)([0, 1], 0.1)
    with pytest.raises(ValueError, match="must not be zero"):
        mixora.xy_mixer(2)([], 0.1)
    with pytest.raises(IndexError):
        mixora.xy_mixer([[0, 3]])([0, 1, 2], 0.1)
    with pytest.raises(TypeError):
        mixora.xy_mixer([0, 1, 2])([0, 1, 2], 0.1)
    # the domain's qubits are gathered before its mixer type is read
    with pytest.raises(IndexError):
        mixora.xy_mixer([[0, 5]], "bad")([0, 1], 0.1)


def test_init_d_state_domains_and_states():
    six = list(range(6))
    a = str(mixora.init_d_state(2, 2)(six))
    assert a == str(mixora.init_d_state([[0, 1, 2], [3, 4, 5]], 2)(six))
    assert a == str(wenlo.prepare_dicke_state([0, 1, 2], 2) << wenlo.prepare_dicke_state([3, 4, 5], 2))
    np.testing.assert_allclose(state(mixora.init_d_state(2, 2)(six), 6),
                               np.kron(dicke_ref(range(3), 2, 3), dicke_ref(range(3), 2, 3)), atol=1e-10)
    # weight 1 (also 1.0 and True) is the W state of each domain, on scattered domains too
    for k in (1, 1.0, True):
        c = mixora.init_d_state([[4, 0], [1, 3, 2]], k)(list(range(5)))
        assert str(c) == str(wenlo.linear_w_state([4, 0]) << wenlo.linear_w_state([1, 3, 2]))
    ref = np.zeros(32, complex)
    for a_ in (4, 0):
        for b_ in (1, 3, 2):
            ref[(1 << a_) | (1 << b_)] = 1 / math.sqrt(6)
    np.testing.assert_allclose(state(mixora.init_d_state([[4, 0], [1, 3, 2]])(list(range(5))), 5), ref, atol=1e-10)
    # None: every qubit alone, so every qubit ends in 1
    assert_same_gates(mixora.init_d_state(None)([2, 0, 1]), circ(X(2), X(0), X(1)))
    assert gates(mixora.init_d_state(2, 0)([0, 1, 2, 3])) == []
    assert gates(mixora.init_d_state(True)([0, 1, 2, 3])) == []
    # compress is handed on unchanged
    c = mixora.init_d_state(2, 2, False)(list(range(8)))
    assert not any(g[3] for g in gates(c) if g[0] != "SWAP")
    assert any(g[3] for g in gates(mixora.init_d_state(2, 2, True)(list(range(8)))) if g[0] == "RY")
    np.testing.assert_allclose(state(c, 8), np.kron(dicke_ref(range(4), 2, 4), dicke_ref(range(4), 2, 4)), atol=1e-10)


def test_init_d_state_errors():
    f = mixora.init_d_state(4)
    with pytest.raises(ValueError) as e:
        f(list(range(6)))
    assert str(e.value) == "The number of qubits is not divisible by the number of domains."
    with pytest.raises(ValueError) as e:
        mixora.init_d_state(2, 3)([0, 1, 2, 3])
    assert str(e.value) == "Invalid Dicke state parameter: k > n"
    with pytest.raises(ValueError) as e:
        mixora.init_d_state([[]])([0, 1])
    assert str(e.value) == "Apply on at least one qubit."


def test_init_state_goes_through_the_forwarders(monkeypatch):
    calls = []

    def fake_w(q_list, compress=True):
        calls.append(("w", list(q_list), compress))
        return QCircuit()

    def fake_dicke(q_list, k, compress=True):
        calls.append(("d", list(q_list), k, compress))
        return QCircuit()

    monkeypatch.setattr(mixora, "linear_w_state", fake_w)
    monkeypatch.setattr(mixora, "prepare_dicke_state", fake_dicke)
    mixora.init_d_state(2, 1, "c")([0, 1, 2, 3])
    mixora.init_d_state([[3, 2]], 2, 0)([0, 1, 2, 3])
    assert calls == [("w", [0, 1], "c"), ("w", [2, 3], "c"), ("d", [3, 2], 2, 0)]


def test_forwarders(monkeypatch):
    for k in range(5):
        assert str(mixora.prepare_dicke_state([0, 1, 2, 3], k, False)) == str(wenlo.prepare_dicke_state([0, 1, 2, 3], k, False))
    assert str(mixora.linear_w_state([2, 0, 1])) == str(wenlo.linear_w_state([2, 0, 1]))

    class Stub:
        @staticmethod
        def prepare_dicke_state(*args):
            return ("dicke", args)

        @staticmethod
        def linear_w_state(*args):
            return ("w", args)

    monkeypatch.setattr(mixora, "wenlo", Stub)
    assert mixora.prepare_dicke_state([0], 1) == ("dicke", ([0], 1, True))
    assert mixora.linear_w_state(q_list=[0], compress=False) == ("w", ([0], False))

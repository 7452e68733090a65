"""Fused diagonal runs against an independent numpy reference, and concurrent runs.

The engine fuses runs of diagonal gates (including diagonal gates between CNOTs or
X gates that cancel, such as CNOT-RZ-CNOT) into one pass; a BARRIER ends a run. So
each random circuit is checked twice: as built (fused) and with a BARRIER after
every gate (unfused), both against a plain numpy state-vector reference.
"""
import threading

import numpy as np
import pytest

from pyvexalo3.core import (BARRIER, CNOT, CPUQVM, CR, CZ, RX, RY, RZ, SWAP, TOFFOLI, U1, H, QCircuit, QProg, X,
                            Z)
from pyvexalo3.quantum_info import StateVector

# ---------------------------------------------------------------------------
# numpy reference: flat state, qubit j = bit j of the index

S2 = 1 / np.sqrt(2)
MATS = {
    "H": lambda: np.array([[S2, S2], [S2, -S2]]),
    "X": lambda: np.array([[0, 1], [1, 0]]),
    "Z": lambda: np.diag([1, -1]),
    "RX": lambda t: np.array([[np.cos(t / 2), -1j * np.sin(t / 2)], [-1j * np.sin(t / 2), np.cos(t / 2)]]),
    "RY": lambda t: np.array([[np.cos(t / 2), -np.sin(t / 2)], [np.sin(t / 2), np.cos(t / 2)]]),
    "RZ": lambda t: np.diag([np.exp(-0.5j * t), np.exp(0.5j * t)]),
    "U1": lambda t: np.diag([1, np.exp(1j * t)]),
}
FACTORIES = {"H": H, "X": X, "Z": Z, "RX": RX, "RY": RY, "RZ": RZ, "U1": U1}


def ref_apply(psi, mat, target, controls=()):
    idx = np.arange(psi.size)
    sel = (idx >> target) & 1 == 0
    for c in controls:
        sel &= (idx >> c) & 1 == 1
    i0 = idx[sel]
    i1 = i0 | (1 << target)
    a0, a1 = psi[i0].copy(), psi[i1].copy()
    psi[i0] = mat[0, 0] * a0 + mat[0, 1] * a1
    psi[i1] = mat[1, 0] * a0 + mat[1, 1] * a1


def ref_swap(psi, q1, q2):
    idx = np.arange(psi.size)
    sel = ((idx >> q1) & 1 == 1) & ((idx >> q2) & 1 == 0)
    i = idx[sel]
    j = i ^ (1 << q1) ^ (1 << q2)
    psi[i], psi[j] = psi[j].copy(), psi[i].copy()


# A gate record: (name, target, controls, angle) or ("SWAP", q1, q2).
def build(ops, barriers=False):
    c = QCircuit()
    for op in ops:
        if op[0] == "SWAP":
            g = SWAP(op[1], op[2])
        else:
            name, t, ctrls, ang = op
            g = FACTORIES[name](t) if ang is None else FACTORIES[name](t, ang)
            if name == "X" and len(ctrls) == 1:
                g = CNOT(ctrls[0], t)
            elif name == "X" and len(ctrls) == 2:
                g = TOFFOLI(ctrls[0], ctrls[1], t)
            elif name == "Z" and len(ctrls) == 1:
                g = CZ(ctrls[0], t)
            elif name == "U1" and len(ctrls) == 1:
                g = CR(ctrls[0], t, ang)
            elif ctrls:
                g = g.control(list(ctrls))
        c << g
        if barriers:
            c << BARRIER([0])
    return c


def reference(ops, n, psi=None):
    psi = np.zeros(1 << n, complex) if psi is None else psi.copy()
    if psi is not None and not psi.any():
        psi[0] = 1
    for op in ops:
        if op[0] == "SWAP":
            ref_swap(psi, op[1], op[2])
        else:
            name, t, ctrls, ang = op
            m = MATS[name]() if ang is None else MATS[name](ang)
            ref_apply(psi, m, t, ctrls)
    return psi


def engine_state(circ, n):
    return StateVector(n).evolve(circ).ndarray()


def layer_h(n):
    return [("H", q, (), None) for q in range(n)]


def random_diagonal_ops(rng, n, k):
    """Diagonal gates of every kind, parity rotations and X-conjugations."""
    ops = []
    for _ in range(k):
        kind = rng.integers(9)
        q = [int(v) for v in rng.choice(n, size=min(n, 4), replace=False)]
        a = float(rng.uniform(-4, 4))
        if kind == 0:
            ops.append(("Z", q[0], (), None))
        elif kind == 1:
            ops.append(("RZ", q[0], (), a))
        elif kind == 2:
            ops.append(("U1", q[0], (), a))
        elif kind == 3:
            ops.append(("U1", q[1], (q[0],), a))  # CR
        elif kind == 4:
            ops.append(("Z", q[1], (q[0],), None))  # CZ
        elif kind == 5:  # CNOT-RZ-CNOT parity rotation
            ops += [("X", q[1], (q[0],), None), ("RZ", q[1], (), a), ("X", q[1], (q[0],), None)]
        elif kind == 6:  # three-qubit parity through a CNOT ladder
            ops += [("X", q[1], (q[0],), None), ("X", q[2], (q[1],), None), ("RZ", q[2], (), a),
                    ("X", q[2], (q[1],), None), ("X", q[1], (q[0],), None)]
        elif kind == 7:  # X-conjugated controlled phases, two controls
            ops += [("X", q[0], (), None), ("RZ", q[2], (q[0], q[1]), a), ("X", q[0], (), None)]
        else:
            ops.append(("Z", q[3] if n > 3 else q[0], tuple(q[:3]) if n > 3 else (), None))
    return ops


def random_mixed_ops(rng, n, k):
    """Diagonal stretches broken by dense gates, SWAPs, Toffolis and unmatched CNOTs."""
    ops = []
    while len(ops) < k:
        r = rng.integers(6)
        q = [int(v) for v in rng.choice(n, size=3, replace=False)]
        if r == 0:
            name = ["H", "RX", "RY"][rng.integers(3)]
            ops.append((name, q[0], (), None if name == "H" else float(rng.uniform(-3, 3))))
        elif r == 1:
            ops.append(("SWAP", q[0], q[1]))
        elif r == 2:
            ops.append(("X", q[2], (q[0], q[1]), None))
        elif r == 3:
            ops.append(("X", q[1], (q[0],), None))  # CNOT that may never be undone
        else:
            ops += random_diagonal_ops(rng, n, int(rng.integers(1, 8)))
    return ops


# n = 12 and 14 put qubits on both sides of the engine's low/high split of the
# fused pass (factors within a block, across blocks and between them).
@pytest.mark.parametrize("n,k,seed", [(1, 6, 0), (3, 20, 1), (5, 60, 2), (6, 36, 3), (12, 144, 4), (14, 196, 5)])
def test_diagonal_runs_match_reference(n, k, seed):
    rng = np.random.default_rng(seed)
    ops = layer_h(n) + random_diagonal_ops(rng, n, k) if n >= 3 else layer_h(n) + [
        ("RZ", 0, (), 0.4), ("Z", 0, (), None), ("U1", 0, (), -1.1), ("X", 0, (), None), ("RZ", 0, (), 2.0),
        ("X", 0, (), None)]
    want = reference(ops, n)
    fused = engine_state(build(ops), n)
    unfused = engine_state(build(ops, barriers=True), n)
    np.testing.assert_allclose(fused, want, atol=1e-10)
    np.testing.assert_allclose(unfused, want, atol=1e-10)


@pytest.mark.parametrize("n,seed", [(4, 10), (6, 11), (12, 12), (13, 13)])
def test_mixed_circuits_match_reference(n, seed):
    rng = np.random.default_rng(seed)
    ops = layer_h(n) + random_mixed_ops(rng, n, 12 * n)
    want = reference(ops, n)
    np.testing.assert_allclose(engine_state(build(ops), n), want, atol=1e-10)
    np.testing.assert_allclose(engine_state(build(ops, barriers=True), n), want, atol=1e-10)


def test_repeated_controlled_and_inverted_phase_circuits():
    """A QAOA-like phase circuit (more than a few operations, so it is shared, not
    copied) appended several times, controlled and inverted."""
    rng = np.random.default_rng(7)
    n = 12
    ops = random_diagonal_ops(rng, n - 1, 40)
    body = build(ops)
    circ = QCircuit()
    for q in range(n):
        circ << H(q)
    for _ in range(3):
        circ << body
    circ << body.control([n - 1]) << body.dagger() << H(2) << body << body
    psi = reference(layer_h(n) + ops * 3, n)
    # controlled on qubit n-1
    ctl = [(o[0], o[1], tuple(o[2]) + (n - 1,), o[3]) for o in ops]
    psi = reference(ctl, n, psi)
    # dagger: reversed, angles negated (every gate here is diagonal or a CNOT/X)
    inv = []
    for name, t, c, a in reversed(ops):
        if name in ("RZ", "U1"):
            inv.append((name, t, c, -a))
        else:
            inv.append((name, t, c, a))
    psi = reference(inv + [("H", 2, (), None)] + ops * 2, n, psi)
    np.testing.assert_allclose(engine_state(circ, n), psi, atol=1e-10)


def test_cancelling_cnots_and_exact_probabilities():
    n = 5
    c = QCircuit()
    for q in range(n):
        c << H(q)
    c << CNOT(0, 1) << CNOT(2, 3) << CNOT(2, 3) << CNOT(0, 1)  # identity
    c << RZ(1, 0.3) << CNOT(0, 1) << CZ(1, 4) << CNOT(0, 1)   # CZ on the parity x0^x1 and x4
    ops = layer_h(n) + [("RZ", 1, (), 0.3), ("X", 1, (0,), None), ("Z", 4, (1,), None), ("X", 1, (0,), None)]
    want = reference(ops, n)
    np.testing.assert_allclose(engine_state(c, n), want, atol=1e-12)
    qvm = CPUQVM()
    qvm.run(QProg(n) << c, 100)
    np.testing.assert_allclose(qvm.result().get_prob_list(), np.abs(want) ** 2, atol=1e-12)


# ---------------------------------------------------------------------------
# Concurrent runs


def qaoa_like(n, seed):
    rng = np.random.default_rng(seed)
    p = QProg(n)
    for q in range(n):
        p << H(q)
    for _ in range(2):
        for i in range(n):
            for j in range(i + 1, n):
                if rng.random() < 0.5:
                    p << CNOT(i, j) << RZ(j, float(rng.uniform(0, 3))) << CNOT(i, j)
            p << RZ(i, float(rng.uniform(0, 3)))
        for q in range(n):
            p << RX(q, float(rng.uniform(0, 3)))
    return p


def test_concurrent_runs_on_separate_machines():
    n = 15
    progs = [qaoa_like(n, s) for s in range(4)]
    expected = []
    for p in progs:
        q = CPUQVM()
        q.run(p, 1)
        expected.append(np.array(q.result().get_prob_list()))
    results = [[None] * 3 for _ in progs]
    errors = []

    def worker(i, rep):
        try:
            q = CPUQVM()
            q.run(progs[i], 1)
            results[i][rep] = np.array(q.result().get_prob_list())
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=worker, args=(i, r)) for i in range(len(progs)) for r in range(3)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors
    for i, want in enumerate(expected):
        for got in results[i]:
            np.testing.assert_allclose(got, want, atol=1e-12)


def test_concurrent_sampling_same_program():
    n = 12
    p = qaoa_like(n, 9)
    from pyvexalo3.core import measure
    p << measure(list(range(n)), list(range(n)))
    totals = []

    def worker():
        q = CPUQVM()
        q.run(p, 5000)
        totals.append(sum(q.result().get_counts().values()))

    threads = [threading.Thread(target=worker) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert totals == [5000] * 8


# ---------------------------------------------------------------------------
# Dense and blocked stretches of gates
#
# Stretches of gates on at most four qubits (beside shared controls) become one
# dense controlled kernel; stretches on a few target qubits run block by block on
# states of 20 qubits and more (blocks of 2^13 amplitudes, gathered when a target
# is high), so n = 20 puts targets and controls on both sides of a block.


def random_gate_ops(rng, qubits, k, ctrl_pool=()):
    """Dense, diagonal, permutation and controlled gates on `qubits`; controls may also
    come from ctrl_pool."""
    ops = []
    qubits = list(qubits)
    for _ in range(k):
        r = rng.integers(8)
        q = [int(v) for v in rng.choice(qubits, size=min(3, len(qubits)), replace=False)]
        a = float(rng.uniform(-3, 3))
        extra = [int(c) for c in ctrl_pool if rng.random() < 0.3]
        if r == 0:
            ops.append(("H", q[0], tuple(extra), None))
        elif r == 1:
            ops.append(("RX", q[0], tuple(extra), a))
        elif r == 2:
            ops.append(("RY", q[0], tuple(extra), a))
        elif r == 3:
            ops.append(("RZ", q[0], tuple(extra), a))
        elif r == 4 and len(q) > 1:
            ops.append(("X", q[1], (q[0],), None))
        elif r == 5 and len(q) > 1:
            ops.append(("U1", q[1], (q[0],), a))
        elif r == 6 and len(q) > 1:
            ops.append(("SWAP", q[0], q[1]))
        else:
            ops.append(("X", q[0], tuple(extra), None))
    return ops


@pytest.mark.parametrize("n,qubits,k,seed", [
    (3, [0, 1, 2], 30, 20),          # whole circuit fuses into few dense kernels
    (6, [1, 4], 25, 21),             # two-qubit stretches
    (15, [0, 1, 2, 3], 40, 22),      # low qubits: blocks in place
    (15, [2, 9, 13, 14], 40, 23),    # high targets: gathered blocks
    (15, list(range(15)), 60, 24),   # stretches cut where the targets no longer fit
    (20, [0, 2, 12, 17, 19], 30, 25),  # blocked (states of 20 qubits and more): gathered blocks,
    (20, [1, 5, 9], 20, 26),           # and in place, with controls outside the block
])
def test_gate_stretches_match_reference(n, qubits, k, seed):
    rng = np.random.default_rng(seed)
    others = [q for q in range(n) if q not in qubits]
    pool = sorted(set(others[:2] + others[-2:]))  # controls inside and outside a block
    ops = layer_h(n) + random_gate_ops(rng, qubits, k, pool)
    # then, on its own, a layer under one control (outside a block when n = 20)
    layer = [("RX", q, (pool[-1],), 0.3 + q) for q in qubits] + [("RY", qubits[0], (), 0.4)] if pool else []
    want = reference(ops + layer, n)
    fused = build(ops) << BARRIER([0]) << build(layer)
    np.testing.assert_allclose(engine_state(fused, n), want, atol=1e-10)
    np.testing.assert_allclose(engine_state(build(ops + layer, barriers=True), n), want, atol=1e-10)


@pytest.mark.parametrize("n,layers", [(5, 2), (15, 2)])
def test_single_qubit_layers_match_reference(n, layers):
    """QAOA mixer and H layers: one gate on every qubit, repeated."""
    rng = np.random.default_rng(n)
    ops = layer_h(n)
    for _ in range(layers):
        ops += [("RZ", q, (), float(rng.uniform(-3, 3))) for q in range(n)]
        ops += [("RX", q, (), float(rng.uniform(-3, 3))) for q in range(n)]
        ops += [("RY", q, (), float(rng.uniform(-3, 3))) for q in reversed(range(n))]
    want = reference(ops, n)
    np.testing.assert_allclose(engine_state(build(ops), n), want, atol=1e-10)


def inverse_ops(ops):
    inv = []
    for op in reversed(ops):
        if op[0] in ("RX", "RY", "RZ", "U1"):
            inv.append((op[0], op[1], op[2], -op[3]))
        else:
            inv.append(op)  # H, X, SWAP and their controlled forms are their own inverses
    return inv


def with_controls(ops, ctrls):
    out = []
    for op in ops:
        if op[0] == "SWAP":  # a controlled SWAP as three Toffoli-like gates
            a, b = op[1], op[2]
            out += [("X", b, (a,) + tuple(ctrls), None), ("X", a, (b,) + tuple(ctrls), None),
                    ("X", b, (a,) + tuple(ctrls), None)]
        else:
            out.append((op[0], op[1], tuple(op[2]) + tuple(ctrls), op[3]))
    return out


@pytest.mark.parametrize("n,ops_qubits", [(8, [0, 1]), (9, [0, 1, 2]), (15, [3, 14])])
def test_controlled_iterates_match_reference(n, ops_qubits):
    """An amplitude-estimation-like run: a small iterate applied 2^j times under the
    control of phase qubit j, some of them inverted, then a few more gates."""
    rng = np.random.default_rng(len(ops_qubits) + n)
    a, b = ops_qubits[0], ops_qubits[-1]
    # a diagonal stretch inside: fused first, with the control among its qubits
    body_ops = random_gate_ops(rng, ops_qubits, 6) + [("Z", b, (), None), ("RZ", a, (), 0.7), ("U1", b, (a,), 1.3),
                                                      ("X", a, (), None), ("Z", b, (a,), None), ("X", a, (), None)]
    body_ops += random_gate_ops(rng, ops_qubits, 5)
    body = build(body_ops)
    phase = [q for q in range(n) if q not in ops_qubits][:4]
    circ = QCircuit()
    ops = []
    for q in range(n):
        circ << H(q)
    ops += layer_h(n)
    for j, c in enumerate(phase):
        for r in range(2 ** j):
            if r % 3 == 2:
                circ << body.dagger().control([c])
                ops += with_controls(inverse_ops(body_ops), [c])
            else:
                circ << body.control([c])
                ops += with_controls(body_ops, [c])
    twice = QCircuit() << body << body
    circ << twice.control(phase[:2]) << H(phase[0])
    ops += with_controls(body_ops * 2, phase[:2]) + [("H", phase[0], (), None)]
    np.testing.assert_allclose(engine_state(circ, n), reference(ops, n), atol=1e-9)

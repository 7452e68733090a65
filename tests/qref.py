"""Independent numpy reference for circuit tests: dense matrices, qubit j = bit j
of the basis index. Nothing here touches the engine."""
import cmath
import math

import numpy as np

SQ2 = 1 / math.sqrt(2)
PX = np.array([[0, 1], [1, 0]], complex)
PY = np.array([[0, -1j], [1j, 0]], complex)
PZ = np.array([[1, 0], [0, -1]], complex)
HM = np.array([[SQ2, SQ2], [SQ2, -SQ2]], complex)
SWAPM = np.array([[1, 0, 0, 0], [0, 0, 1, 0], [0, 1, 0, 0], [0, 0, 0, 1]], complex)


def expm_pauli(p, t):
    """exp(-i t P / 2)."""
    return math.cos(t / 2) * np.eye(2) - 1j * math.sin(t / 2) * p


def u3(t, p, l):
    return np.array([[math.cos(t / 2), -cmath.exp(1j * l) * math.sin(t / 2)],
                     [cmath.exp(1j * p) * math.sin(t / 2), cmath.exp(1j * (p + l)) * math.cos(t / 2)]])


def u1(l):
    return np.diag([1, cmath.exp(1j * l)])


# name -> (number of angles, matrix builder)
ONE_QUBIT = {
    "I": lambda: np.eye(2, dtype=complex), "H": lambda: HM, "X": lambda: PX, "Y": lambda: PY, "Z": lambda: PZ,
    "RX": lambda t: expm_pauli(PX, t), "RY": lambda t: expm_pauli(PY, t), "RZ": lambda t: expm_pauli(PZ, t),
    "U1": u1, "U2": lambda p, l: u3(math.pi / 2, p, l), "U3": u3,
}


def op_on(n, mat, targets, controls=()):
    """Full 2^n matrix of `mat` on `targets` (targets[0] = lowest bit of mat's index),
    applied when every control is 1."""
    if isinstance(targets, int):
        targets = [targets]
    dim = 2 ** n
    k = len(targets)
    full = np.zeros((dim, dim), complex)
    for col in range(dim):
        if any(not (col >> c) & 1 for c in controls):
            full[col, col] = 1
            continue
        sub = sum(((col >> t) & 1) << j for j, t in enumerate(targets))
        for r in range(2 ** k):
            row = col
            for j, t in enumerate(targets):
                row = (row & ~(1 << t)) | (((r >> j) & 1) << t)
            full[row, col] += mat[r, sub]
    return full


def controlled(n, u, ctrls):
    """The 2^n matrix u (acting trivially on the controls) applied only where every
    control is 1."""
    sel = np.ones(2 ** n, bool)
    for c in ctrls:
        sel &= ((np.arange(2 ** n) >> c) & 1).astype(bool)
    out = np.eye(2 ** n, dtype=complex)
    idx = np.nonzero(sel)[0]
    out[np.ix_(idx, idx)] = u[np.ix_(idx, idx)]
    return out


def gate_matrix(n, gate):
    """Matrix of one gate written as a tuple:
    ("H", q), ("RY", q, theta), ("U3", q, t, p, l), ("CNOT", c, t), ("CZ", a, b),
    ("CR", c, t, lam), ("SWAP", a, b), ("TOFFOLI", c1, c2, t), and any one-qubit
    name with ("ctrl", [controls], inner_gate) to add controls."""
    name = gate[0]
    if name == "ctrl":
        _, ctrls, inner = gate
        return controlled(n, gate_matrix(n, inner), ctrls)
    if name in ONE_QUBIT:
        return op_on(n, ONE_QUBIT[name](*gate[2:]), [gate[1]])
    if name == "CNOT":
        return op_on(n, PX, [gate[2]], [gate[1]])
    if name == "CZ":
        return op_on(n, PZ, [gate[2]], [gate[1]])
    if name == "CR":
        return op_on(n, u1(gate[3]), [gate[2]], [gate[1]])
    if name == "SWAP":
        return op_on(n, SWAPM, [gate[1], gate[2]])
    if name == "TOFFOLI":
        return op_on(n, PX, [gate[3]], [gate[1], gate[2]])
    raise KeyError(name)


def unitary(n, gates):
    """Product of the gates' matrices, the first gate applied first."""
    u = np.eye(2 ** n, dtype=complex)
    for g in gates:
        u = gate_matrix(n, g) @ u
    return u


def basis(n, k):
    v = np.zeros(2 ** n, complex)
    v[k] = 1
    return v


def probs_over(state, qubits):
    """Probability list over the listed qubits (index bit j = qubits[j]; a qubit
    listed twice gives its bit twice)."""
    n = len(state).bit_length() - 1
    assert len(state) == 2 ** n and all(0 <= q < n for q in qubits)
    out = np.zeros(2 ** len(qubits))
    for i, a in enumerate(state):
        key = sum(((i >> q) & 1) << j for j, q in enumerate(qubits))
        out[key] += abs(a) ** 2
    return out

"""Quantum comparators: build time, and simulated comparisons on 20+ qubits.

Run by hand:  PYTHONPATH=<staging tree> python benchmarks/bench_lumex.py [--n 30] [--sim 10]

Build: the wall time of one call of each comparator on --n qubit registers (the
register comparators get two of them), with the number of primitive gates in the
returned circuit; the circuits are only built, never run.

Simulation: one exact run of a comparison on two --sim qubit registers:
  qft_qubit     qft_qubit_comparator, 2 x sim + 1 qubits (a QFT ladder, controlled
                phases, inverse ladder, twice)
  qft           qft_comparator on a 2 x sim qubit register, 2 x sim + 1 qubits
  int           int_comparator with reuse on a sim qubit register and sim ancillas,
                2 x sim qubits (multiply-controlled X chains: X, CNOT, TOFFOLI and
                controlled blocks)
  qubit         qubit_comparator on two (2 x sim + 1) / 3 qubit registers with their
                ancillas, about 2 x sim + 1 qubits (Toffolis under controls)
For each: the run time of the comparison beyond the preparation (H on the compared
registers), its gate count, the time of one gate pass measured in the same process
(the same number of CNOTs on the same state, a BARRIER after each, so each gate is one
pass over the state), and the ratio
  per gate = (comparison time / gate count) / one gate pass
which stays at or below 1 when the engine applies the comparator's gates at least as
fast as separate single-gate passes (below 1: fused), and per copy, the time per gate
over one numpy copy of an array of the state's size (one thread). The answers are checked against
the exact fractions of register pairs that satisfy the comparison. Printed, not asserted.
On a shared, busy machine run it with OMP_NUM_THREADS=1: the threaded passes then wait
on descheduled threads and every figure is noise.
"""
import argparse
import importlib
import os

import numpy as np

from timing import tmin

from pyvexalo3.core import BARRIER, CNOT, CPUQVM, H, QProg, X

L = importlib.import_module("vexalo_alg.Lumex.Lumex")


def gate_count(c):
    return len(str(c).splitlines())


def build_figures(n):
    a = list(range(n))
    anc = list(range(n, 2 * n))
    b = list(range(n, 2 * n))
    # the register comparator needs three registers: at most 21 qubits each on 63
    k = min(n, 21)
    ka, kb, kanc = list(range(k)), list(range(k, 2 * k)), list(range(2 * k, 3 * k))
    v = (1 << n) // 3
    cases = {
        "int_comparator (geq, reuse)": lambda: L.int_comparator(v, a, anc, "geq", True),
        "int_comparator (eq, reuse)": lambda: L.int_comparator(v, a, anc, "eq", True),
        "interpolation_comparator (g, reuse)": lambda: L.interpolation_comparator(v + 0.3, a, anc, "g", True),
        f"qubit_comparator (geq), {k} qubits": lambda: L.qubit_comparator(ka, kb, kanc, "geq"),
        f"qubit_comparator (eq), {k} qubits": lambda: L.qubit_comparator(ka, kb, kanc, "eq"),
        "qft_comparator (geq)": lambda: L.qft_comparator(v, a, [n], "geq"),
        "qft_qubit_comparator (geq)": lambda: L.qft_qubit_comparator(a, b, [2 * n], "geq"),
    }
    print(f"Build time on {n}-qubit registers")
    print(f"  {'comparator':38s} {'us':>9s} {'gates':>7s} {'ns/gate':>8s}")
    for name, f in cases.items():
        c = f()
        t = tmin(lambda: [f() for _ in range(20)], 5) / 20
        g = gate_count(c)
        print(f"  {name:38s} {t * 1e6:9.1f} {g:7d} {t / g * 1e9:8.1f}")


def run_time(prog, reps=3):
    qvm = CPUQVM()
    qvm.run(prog, 1)  # compile once (cached)
    return tmin(lambda: qvm.run(prog, 1), reps), qvm


def gate_pass(nq, k):
    """Time of one CNOT pass on nq qubits (k CNOTs, a BARRIER after each)."""
    empty = QProg(nq)
    prog = QProg(nq)
    for i in range(k):
        prog << CNOT(i % nq, (i + nq // 2) % nq) << BARRIER([0])
    t0, _ = run_time(empty)
    t1, _ = run_time(prog)
    return max(t1 - t0, 0.0) / k


def simulated(nq, prep_qubits, extra_x, circuit, result, want, label):
    prep = QProg(nq)
    for q in prep_qubits:
        prep << H(q)
    for q in extra_x:
        prep << X(q)
    full = QProg(nq)
    for q in prep_qubits:
        full << H(q)
    for q in extra_x:
        full << X(q)
    full << circuit
    t_prep, _ = run_time(prep)
    t_full, qvm = run_time(full)
    got = qvm.result().get_prob_dict([result]).get("1", 0.0)
    g = gate_count(circuit)
    t = max(t_full - t_prep, 0.0)
    one = gate_pass(nq, 64)
    src = np.ones(1 << nq, complex)
    dst = np.zeros_like(src)
    copy = tmin(lambda: np.copyto(dst, src), 5)
    # on small states a pass can drown in the timer's noise: no ratio then
    per_gate = t / g / one if one > 0 else float("nan")
    per_copy = t / g / copy if copy > 0 else float("nan")
    print(f"  {label:34s} {nq:3d} {t * 1e3:9.2f} {g:6d} {one * 1e6:9.1f} {per_gate:9.3f} {per_copy:8.3f}   "
          f"{got:.6f} (exact {want:.6f})")


def simulation_figures(m):
    threads = os.environ.get("OMP_NUM_THREADS", "all cores")
    print(f"\nSimulated comparisons, OMP_NUM_THREADS={threads} (qubits, ms beyond the preparation, gates,"
          " us per single gate pass, per gate, per copy)")
    print(f"  {'case':34s} {'nq':>3s} {'ms':>9s} {'gates':>6s} {'pass_us':>9s} {'per_gate':>9s} {'per_copy':>8s}   reading")
    # two m-qubit registers in uniform superposition, one result qubit
    a = list(range(m))
    b = list(range(m, 2 * m))
    N = 1 << m
    c = L.qft_qubit_comparator(a, b, [2 * m], "geq")
    want = (N * (N + 1) // 2) / N ** 2
    simulated(2 * m + 1, a + b, [], c, 2 * m, want, f"qft_qubit_comparator 2 x {m}")
    # one m-qubit register against a value, m ancillas
    v = N // 3
    c = L.int_comparator(v, a, list(range(m, 2 * m)), "geq", True)
    simulated(2 * m, a, [], c, 2 * m - 1, (N - v) / N, f"int_comparator {m} (reuse)")
    a2 = list(range(2 * m))
    v2 = (1 << 2 * m) // 3
    c = L.qft_comparator(v2, a2, [2 * m], "geq")
    simulated(2 * m + 1, a2, [], c, 2 * m, ((1 << 2 * m) - v2) / (1 << 2 * m), f"qft_comparator {2 * m}")
    # register comparator: three registers of k qubits
    k = (2 * m + 1) // 3
    a, b, anc = list(range(k)), list(range(k, 2 * k)), list(range(2 * k, 3 * k))
    K = 1 << k
    c = L.qubit_comparator(a, b, anc, "geq")
    simulated(3 * k, a + b, [], c, anc[-1], (K * (K + 1) // 2) / K ** 2, f"qubit_comparator 2 x {k}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=30)
    ap.add_argument("--sim", type=int, default=10)
    args = ap.parse_args()
    build_figures(args.n)
    simulation_figures(args.sim)


if __name__ == "__main__":
    main()

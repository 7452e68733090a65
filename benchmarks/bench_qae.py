"""Canonical and iterative amplitude estimation.

Run by hand:  PYTHONPATH=<staging tree> python benchmarks/bench_qae.py [--phase 6 8 10] [--eps 0.01 0.001]
              [--qubits 3] [--repeat 5] [--survey 10]

The preparation is RY on qubit 0 followed by a CNOT chain over `--qubits` operator
qubits, so the probability that the last qubit reads 1 is a = sin^2(0.6) (about 0.32).

Canonical estimate (QAE, target the last qubit), per phase-qubit count n:
  run        QAE(...).run(): 2^n - 1 controlled iterates, each built by _Q_cir, then one
             exact simulation of qnumber + n qubits
  build      the same 2^n - 1 calls of _Q_cir(...).control([...]) alone
  per iter   (run - build) / (2^n - 1): the simulation cost of one controlled iterate
  one iter   run time of a program holding one controlled iterate, on the same qubits
  ratio      per iter / one iter: near 1 when appended iterates are applied as cheaply as a
             single one (no copy per append)
  estimate   next to the exact a
Iterative estimate (IQAE), per epsilon: wall time per run, steps, shots (n_sum), oracle
calls (the sum over steps of k times the shots) and the estimate, the mean over
`--repeat` runs; then the time of one 1000-shot measurement next to a 1-shot one (near
1: a measured run simulates once, not once per shot).
Precision survey (IQAE, `--survey N` runs per angle, 0 to skip): A = RY(theta) on one
qubit for 30 angles in [0.1, 3.0], so a = sin^2(theta/2); per epsilon the runs ending
more than epsilon from a (at most alpha = 5% is the aim), the runs whose final interval
[a_l, a_u] misses a or is inverted, how many stopped at the 20-step limit, and the mean
shots and oracle calls per run.
Printed, not asserted.
"""
import argparse
import importlib
import math
import time

import numpy as np

from timing import tmin

from pyvexalo3.core import CNOT, CPUQVM, H, QCircuit, QProg, RY

M = importlib.import_module("vexalo_alg.QAE.QAE")


def make_prep(nq):
    def prep(q):
        c = QCircuit()
        c << RY(q[0], 1.2)
        for i in range(nq - 1):
            c << CNOT(q[i], q[i + 1])
        return c
    return prep


def canonical(nq, n_phase):
    prep = make_prep(nq)
    est = M.QAE(prep, nq, -1, 2.0 ** -n_phase, "1")
    assert est.n_anc == n_phase
    ops = list(range(nq))
    reps = 2 ** n_phase - 1
    value = []
    t_run = tmin(lambda: value.append(est.run()), 2)
    t_build = tmin(lambda: [est._Q_cir(list(ops)).control([nq + (i % n_phase)]) for i in range(reps)], 2)

    def one():
        p = QProg()
        p << prep(ops)
        for k in range(n_phase):
            p << H(nq + k)
        p << est._Q_cir(list(ops)).control([nq])
        m = CPUQVM()
        m.run(p, 1000)

    def empty():
        p = QProg()
        p << prep(ops)
        for k in range(n_phase):
            p << H(nq + k)
        m = CPUQVM()
        m.run(p, 1000)

    t_one = max(tmin(one, 5) - tmin(empty, 5), 1e-9)
    per = (t_run - t_build) / reps
    a = math.sin(0.6) ** 2
    print(f"  n={n_phase:2d}  run {t_run:8.4f} s  build {t_build:8.4f} s  per iter {per * 1e6:8.2f} us  "
          f"one iter {t_one * 1e6:8.2f} us  ratio {per / t_one:5.2f}  estimate {value[-1]:.6f} (a = {a:.6f})")


def count_measures(est):
    """Records the (power, shots) of every measurement step of the estimator."""
    calls = []
    orig = est._measure

    def counting(k, n_round):
        calls.append((k, n_round))
        return orig(k, n_round)

    est._measure = counting
    return calls


def iterative(nq, eps, repeat):
    prep = make_prep(nq)
    times, steps, shots, oracle, values = [], [], [], [], []
    for _ in range(repeat):
        est = M.IQAE(prep, nq, -1, eps)
        calls = count_measures(est)
        t = time.perf_counter()
        values.append(est.run())
        times.append(time.perf_counter() - t)
        steps.append(len(calls))
        shots.append(est.n_sum)
        oracle.append(sum(k * n for k, n in calls))
    a = math.sin(0.6) ** 2
    print(f"  eps={eps:<6}  time {np.mean(times) * 1e3:8.2f} ms  steps {np.mean(steps):5.1f}  shots {np.mean(shots):7.1f}  "
          f"oracle calls {np.mean(oracle):8.1f}  estimate {np.mean(values):.6f} (a = {a:.6f}, "
          f"mean |error| {np.mean(np.abs(np.array(values) - a)):.5f})")


def survey(eps, runs):
    total = misses = outside = inverted = limit = 0
    shots, oracle = [], []
    for theta in np.linspace(0.1, 3.0, 30):
        a = math.sin(theta / 2) ** 2
        for _ in range(runs):
            est = M.IQAE(lambda q, theta=theta: QCircuit() << RY(q[0], theta), 1, 0, eps)
            calls = count_measures(est)
            r = est.run()
            total += 1
            misses += abs(r - a) > eps
            inverted += est.a_l > est.a_u
            outside += not (min(est.a_l, est.a_u) <= a <= max(est.a_l, est.a_u))
            limit += len(calls) == 20
            shots.append(est.n_sum)
            oracle.append(sum(k * n for k, n in calls))
    print(f"  eps={eps:<6}  {total} runs: off by more than eps {misses} ({misses / total:.1%}), interval misses a "
          f"{outside}, inverted {inverted}, stopped at 20 steps {limit}; per run shots {np.mean(shots):6.1f}, "
          f"oracle calls {np.mean(oracle):8.1f}")


def measured_once(nq):
    est = M.IQAE(make_prep(nq), nq, -1, 0.01)
    t1 = tmin(lambda: est._measure(20, 1), 5)
    t1000 = tmin(lambda: est._measure(20, 1000), 5)
    print(f"  _measure(k=20): 1 shot {t1 * 1e3:.3f} ms, 1000 shots {t1000 * 1e3:.3f} ms, ratio {t1000 / t1:.2f}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--phase", type=int, nargs="+", default=[6, 8, 10])
    ap.add_argument("--eps", type=float, nargs="+", default=[0.01, 0.001])
    ap.add_argument("--qubits", type=int, default=3)
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--survey", type=int, default=10)
    args = ap.parse_args()
    print(f"Canonical estimation, {args.qubits} operator qubits")
    for n in args.phase:
        canonical(args.qubits, n)
    print(f"Iterative estimation, {args.qubits} operator qubits, mean of {args.repeat} runs")
    for eps in args.eps:
        iterative(args.qubits, eps, args.repeat)
    measured_once(args.qubits)
    if args.survey > 0:
        print(f"Precision survey of the iterative estimate, 30 angles x {args.survey} runs")
        for eps in args.eps:
            survey(eps, args.survey)


if __name__ == "__main__":
    main()

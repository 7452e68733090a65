"""Quantum PCA: where the time of one qpca call goes.

Run by hand:  PYTHONPATH=<staging tree> python benchmarks/bench_qpca.py [--samples 6 1000 100000] [--calls 2000]

Per data size (two feature columns, k = 1), best of 3 batches of `--calls` calls, per call:
  qpca        the whole call
  prep        _preprocessing (centring and covariance, numpy)
  eig         numpy.linalg.eig of the 2 x 2 covariance
  holder      _QMachine(5, 5): a new CPUQVM and the qubit list
  build       the five circuit builders and the measured program
  run 8192    CPUQVM.run of that 5-qubit program for 8192 shots (engine: one simulation,
              one sampling pass)
  run 1       the same program for 1 shot; run 8192 / run 1 stays far below 8192 when the
              state is simulated once and only sampled per shot
  rest        qpca - (prep + eig + holder + build + run 8192): the driver's own numpy
              steps, the identity run of _init_cir and the post-selection
Printed, not asserted.
"""
import argparse
import importlib
import time

import numpy as np

from pyvexalo3.core import CPUQVM, QCircuit, QProg

M = importlib.import_module("vexalo_alg.QPCA.QPCA")


def per_call(f, calls, reps=3):
    """Best time of one call, over `reps` batches of `calls` calls (microseconds)."""
    f()
    best = float("inf")
    for _ in range(reps):
        t = time.perf_counter()
        for _ in range(calls):
            f()
        best = min(best, (time.perf_counter() - t) / calls)
    return best * 1e6


def program(lam, tao):
    q = [0, 1, 2, 3, 4]
    c = QCircuit()
    c << M._phase_estimation_cir(q, lam, tao, 2) << M._transition_cir(q, 2) << M._cnot_cir(q)
    c << M._transition_reverse_cir(q, 2) << M._phase_estimation_reverse_cir(q, lam, tao, 2)
    p = QProg()
    p << c
    p << M._measure_cir(p, q, q)
    return p


def bench(samples, calls):
    rng = np.random.default_rng(7)
    data = rng.normal(size=(samples, 2)) @ np.array([[2.0, 0.6], [0.0, 0.7]])
    n = max(10, calls // max(1, samples // 100))
    t_qpca = per_call(lambda: M.qpca(data, 1), n)
    t_prep = per_call(lambda: M._preprocessing(data), n)
    _, cov = M._preprocessing(data)
    t_eig = per_call(lambda: np.linalg.eig(cov), n)
    lam = np.linalg.eig(cov)[0]
    tao = np.sum(lam) / 2
    t_holder = per_call(lambda: M._QMachine(5, 5), n)
    t_build = per_call(lambda: program(lam, tao), n)
    prog = program(lam, tao)
    vm = CPUQVM()
    t_run = per_call(lambda: vm.run(prog, 8192), n)
    t_one = per_call(lambda: vm.run(prog, 1), n)
    rest = t_qpca - (t_prep + t_eig + t_holder + t_build + t_run)
    print(f"  {samples:7d} samples  qpca {t_qpca:8.1f} us  prep {t_prep:7.1f}  eig {t_eig:6.1f}  "
          f"holder {t_holder:6.1f}  build {t_build:6.1f}  run 8192 {t_run:6.1f}  run 1 {t_one:5.1f} "
          f"(ratio {t_run / t_one:5.1f})  rest {rest:6.1f}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--samples", type=int, nargs="+", default=[6, 1000, 100000])
    ap.add_argument("--calls", type=int, default=2000)
    args = ap.parse_args()
    print("qpca(data, 1), two feature columns; times per call in microseconds")
    for s in args.samples:
        bench(s, args.calls)


if __name__ == "__main__":
    main()

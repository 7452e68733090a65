"""Quantum feature selection (vexalo_alg.QmRMR).

Run by hand:  PYTHONPATH=<staging tree> python benchmarks/bench_qmrmr.py [--features 8 12 16 20]
              [--selection 8:3 12:4 16:5] [--full-max 20]

Per feature count n (random asymmetric Q and u, random angles), for select_num = n // 3
and n // 2:
  cal_loss   time of one cost evaluation (the ansatz run on its weight subspace, the
             expected cost from the exact probabilities)
  full       the same evaluation with the ansatz run on the full 2^n state by the
             engine (a subclass that overrides Circuit), up to --full-max features
  ratio      full / cal_loss
  get_theory time of the final exact run with its validated map of 2^n outcomes
Then whole selections (get_his_res: 601 cost evaluations, the final run and the pick
of the best outcomes) for each n:k of --selection, with the cost at the start and at
the end. Printed, not asserted.
"""
import argparse
import importlib
import time

import numpy as np

from timing import tmin

M = importlib.import_module("vexalo_alg.QmRMR.Selvix")


class FullState(M.Feature_Selection):
    def Circuit(self, qbs, para):
        return super().Circuit(qbs=qbs, para=para)


def problem(n, seed=0):
    rng = np.random.default_rng(seed)
    q, u = rng.normal(size=(n, n)), rng.normal(size=n)
    para = rng.uniform(-np.pi, np.pi, (n // 2) * (n - 1))
    return q, u, para


def per_eval(n, w, full_max):
    q, u, para = problem(n)
    fs = M.Feature_Selection(q, u, w)
    fs.cal_loss(para)
    reps = 20 if n < 20 else 5
    t_fast = tmin(lambda: [fs.cal_loss(para + 1e-3 * i) for i in range(reps)], 3) / reps
    line = f"  n={n:2d} k={w:2d}  cal_loss {t_fast * 1e3:9.3f} ms"
    if n <= full_max:
        full = FullState(q, u, w)
        t_full = tmin(lambda: full.cal_loss(para), 2)
        assert abs(full.cal_loss(para) - fs.cal_loss(para)) < 1e-9
        line += f"  full {t_full * 1e3:9.3f} ms  ratio {t_full / t_fast:7.1f}"
    t_theory = tmin(lambda: fs.get_theory(para), 1)
    print(line + f"  get_theory {t_theory * 1e3:9.3f} ms")


def selection(n, w):
    q, u, _ = problem(n, seed=1)
    fs = M.Feature_Selection(q, u, w)
    start = np.full((n // 2) * (n - 1), np.pi / 2)
    t = time.perf_counter()
    his, sel, dic = fs.get_his_res(start)
    dt = time.perf_counter() - t
    print(f"  {w} of {n:2d} features: {dt:7.3f} s  cost {his[0]:9.4f} -> {his[-1]:9.4f}  selection {sel}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--features", type=int, nargs="+", default=[8, 12, 16, 20])
    ap.add_argument("--selection", nargs="+", default=["8:3", "12:4", "16:5"])
    ap.add_argument("--full-max", type=int, default=20)
    args = ap.parse_args()
    print("One cost evaluation")
    for n in args.features:
        for w in sorted({n // 3, n // 2}):
            per_eval(n, w, args.full_max)
    print("Whole selection (get_his_res)")
    for item in args.selection:
        n, w = (int(v) for v in item.split(":"))
        selection(n, w)


if __name__ == "__main__":
    main()

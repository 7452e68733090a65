"""Quantum k-means passes and variational SVD losses and trainings.

Run by hand:  PYTHONPATH=<staging tree> python benchmarks/bench_qkmeans_qsvd.py [--points 1000] [--k 3]
              [--svd-sizes 4 8] [--svd-depth 4 8] [--seed 1]

k-means (``--points`` rows, 2 features in [-1, 1], ``--k`` clusters): every pass runs
points x k swap tests of 1024 shots. Printed:
  one pass     a fit stopped after its first centre update (max_passes = 1), divided by the
               passes it ran (a pass that leaves a centre empty is redrawn and counted)
  per test     one pass / (points x k)
  one by one   the same swap tests as separate _CentrovaCircuit calls from Python, per test
  ratio        one by one / per test: the gain of running a pass as one native batch
  whole fit    Centrova(k).fit(data) to convergence, with its passes
SVD loss (16 x 16 matrix, depth 4: 8 qubits, 56 gates): the time of one ``loss`` call
(native road: cached encoding, ansatz kernels applied directly), of one call through an
overriding ``cir`` (the ansatz built as a QCircuit from Python, per gate), and of a 2 x 2
depth-2 call, the fixed cost of a call from Python. loss - fixed is the engine's share.
Training: one whole QSVD_min per size and depth, with the loss at the end and the largest
error of the sorted diagonal of return_diag against numpy's singular values.
Printed, not asserted.
"""
import argparse
import contextlib
import importlib
import io
import time

import numpy as np

from timing import tmin

KM = importlib.import_module("vexalo_alg.QKmeans.Centrova")
SV = importlib.import_module("vexalo_alg.QSVD.QSVD")


def blobs(n, k, rng):
    centres = rng.uniform(-0.8, 0.8, (k, 2))
    labels = rng.integers(0, k, n)
    return np.clip(centres[labels] + rng.normal(0, 0.1, (n, 2)), -1, 1)


def kmeans(points, k, rng):
    data = blobs(points, k, rng)
    model = KM.Centrova(k=k)
    model.max_passes = 1
    best = float("inf")
    for _ in range(3):
        out = io.StringIO()
        t = time.perf_counter()
        with contextlib.redirect_stdout(out):
            try:
                model.fit(data)
            except RuntimeError:
                pass  # stopped after the first update, as asked
        passes = 1 + out.getvalue().count("RECALCULATE")
        best = min(best, (time.perf_counter() - t) / passes)
    tests = points * k
    angles = rng.uniform(0, np.pi, (200, 4))
    one = tmin(lambda: [KM._CentrovaCircuit(*a) for a in angles], 3) / len(angles)
    print(f"k-means: {points} points, k = {k}")
    print(f"  one pass    {best * 1e3:9.2f} ms")
    print(f"  per test    {best / tests * 1e6:9.2f} us")
    print(f"  one by one  {one * 1e6:9.2f} us   ratio {one / (best / tests):6.1f}")
    out = io.StringIO()
    t = time.perf_counter()
    with contextlib.redirect_stdout(out):
        KM.Centrova(k=k).fit(data)
    print(f"  whole fit   {(time.perf_counter() - t) * 1e3:9.2f} ms  ({out.getvalue().count('RECALCULATE')} redraws)")


class PythonCir(SV.SVD):
    """The same model with its ansatz built from Python (the general road)."""

    def cir(self, qlist, para):
        return super().cir(qlist=qlist, para=para)


def loss_calls(rng):
    m = rng.normal(size=(16, 16))
    s = SV.SVD(m, 4)
    par = s.parameter.copy()
    n = 2000
    t_loss = tmin(lambda: [s.loss(par) for _ in range(n)]) / n
    p = PythonCir(m, 4)
    t_py = tmin(lambda: [p.loss(par) for _ in range(200)]) / 200
    small = SV.SVD(rng.normal(size=(2, 2)), 2)
    spar = small.parameter.copy()
    t_fixed = tmin(lambda: [small.loss(spar) for _ in range(n)]) / n
    t_amp = tmin(lambda: [s.loss(par, False) for _ in range(n)]) / n
    print("SVD loss, 16 x 16, depth 4")
    print(f"  loss            {t_loss * 1e6:8.2f} us")
    print(f"  loss, pair form {t_amp * 1e6:8.2f} us")
    print(f"  through cir     {t_py * 1e6:8.2f} us   ratio {t_py / t_loss:6.1f}")
    print(f"  fixed (2 x 2)   {t_fixed * 1e6:8.2f} us   engine share {(t_loss - t_fixed) * 1e6:8.2f} us")


def training(sizes, depths, seed):
    print("QSVD_min")
    for n in sizes:
        for d in depths:
            m = np.random.default_rng(seed + n).uniform(-1, 1, (n, n))
            np.random.seed(seed)
            s = SV.SVD(m, d)
            t = time.perf_counter()
            par = s.QSVD_min()
            dt = time.perf_counter() - t
            sv = np.sort(np.diagonal(s.return_diag(par)))[::-1]
            err = np.max(np.abs(sv - np.linalg.svd(m, compute_uv=False)))
            print(f"  {n} x {n}, depth {d}: {dt * 1e3:9.1f} ms   loss {s.loss(par):.2e}   "
                  f"max singular value error {err:.2e}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--points", type=int, default=1000)
    ap.add_argument("--k", type=int, default=3)
    ap.add_argument("--svd-sizes", type=int, nargs="+", default=[4, 8])
    ap.add_argument("--svd-depth", type=int, nargs="+", default=[4, 8])
    ap.add_argument("--seed", type=int, default=1)
    a = ap.parse_args()
    rng = np.random.default_rng(a.seed)
    kmeans(a.points, a.k, rng)
    loss_calls(rng)
    training(a.svd_sizes, a.svd_depth, a.seed)


if __name__ == "__main__":
    main()

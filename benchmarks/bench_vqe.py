"""The native variational eigensolver on small Hermitian matrices.

Run by hand:  PYTHONPATH=<staging tree> python benchmarks/bench_vqe.py [--sizes 4 8 16] [--count 10] [--seed 1]

For each size d and for real symmetric and complex Hermitian matrices, `--count`
random matrices (entries standard normal, (A + A^H) / 2) are solved by
vexalo_alg.VQE._vqe._vqe_solver from the starting parameters [0.1, -0.2, 0.3].
Printed per row:
  params    the ansatz's parameter count (2^n - 1 real, 2 * (2^n - 1) complex)
  mean      mean wall time of one solve (ms)
  max       slowest solve (ms)
  max err   largest |result - numpy.linalg.eigvalsh(matrix)[0]|
  eigvalsh  numpy's time for the same matrix (ms), for scale
Also the front's overhead: vqe.vqe_solver next to _vqe._vqe_solver on the first matrix.
Printed, not asserted.
"""
import argparse
import time

import numpy as np

from timing import tmin

from vexalo_alg.VQE import _vqe, vqe


def random_hermitian(rng, d, complex_):
    a = rng.normal(size=(d, d))
    if complex_:
        a = a + 1j * rng.normal(size=(d, d))
    return (a + a.conj().T) / 2


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", type=int, nargs="+", default=[4, 8, 16])
    ap.add_argument("--count", type=int, default=10)
    ap.add_argument("--seed", type=int, default=1)
    args = ap.parse_args()
    rng = np.random.default_rng(args.seed)
    para = [0.1, -0.2, 0.3]

    print(f"{'d':>5} {'kind':>8} {'params':>7} {'mean ms':>9} {'max ms':>9} {'max err':>10} {'eigvalsh ms':>12}")
    first = None
    for d in args.sizes:
        n = max(1, (d - 1).bit_length())
        for complex_ in (False, True):
            times, errs, ref_times = [], [], []
            for _ in range(args.count):
                h = random_hermitian(rng, d, complex_)
                if first is None:
                    first = h
                t = time.perf_counter()
                value = _vqe._vqe_solver(h, para)
                times.append(time.perf_counter() - t)
                ref_times.append(tmin(lambda: np.linalg.eigvalsh(h), 5))
                errs.append(abs(value - np.linalg.eigvalsh(h)[0]))
            params = (2 ** n - 1) * (2 if complex_ else 1)
            print(f"{d:>5} {'complex' if complex_ else 'real':>8} {params:>7} {1e3 * np.mean(times):>9.3f} "
                  f"{1e3 * max(times):>9.3f} {max(errs):>10.2e} {1e3 * np.mean(ref_times):>12.4f}")

    direct = tmin(lambda: _vqe._vqe_solver(first, para), 5)
    front = tmin(lambda: vqe.vqe_solver(first, para), 5)
    print(f"\nfront vqe_solver {1e3 * front:.3f} ms, _vqe_solver {1e3 * direct:.3f} ms, "
          f"ratio {front / direct:.3f}")


if __name__ == "__main__":
    main()

"""The native variational eigensolver on small Hermitian matrices.

Run by hand:  PYTHONPATH=<staging tree> python benchmarks/bench_vqe.py [--sizes 4 8 16] [--count 10] [--seed 1]
                                                                        [--offset 0] [--spread 1]

For each size d and for real symmetric and complex Hermitian matrices, `--count`
random matrices (entries standard normal, (A + A^H) / 2, times `--spread`, plus
`--offset` times the identity) are solved by vexalo_alg.VQE._vqe._vqe_solver from
the starting parameters [0.1, -0.2, 0.3].
Printed per row:
  params    the ansatz's parameter count (2^n - 1 real, 2 * (2^n - 1) complex)
  mean      mean wall time of one solve (ms), RuntimeErrors included
  max       slowest solve (ms)
  max err   largest |result - reference| over the solves that returned, the
            reference being numpy.linalg.eigvalsh(matrix - offset * I)[0] + offset
  fails     solves that raised RuntimeError (no confirmed minimum)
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
    ap.add_argument("--offset", type=float, default=0.0)
    ap.add_argument("--spread", type=float, default=1.0)
    args = ap.parse_args()
    rng = np.random.default_rng(args.seed)
    para = [0.1, -0.2, 0.3]

    print(f"{'d':>5} {'kind':>8} {'params':>7} {'mean ms':>9} {'max ms':>9} {'max err':>10} {'fails':>6} "
          f"{'eigvalsh ms':>12}")
    first = None
    for d in args.sizes:
        n = max(1, (d - 1).bit_length())
        for complex_ in (False, True):
            times, errs, ref_times, fails = [], [0.0], [], 0
            for _ in range(args.count):
                b = args.spread * random_hermitian(rng, d, complex_)
                h = b + args.offset * np.eye(d)
                if first is None:
                    first = h
                t = time.perf_counter()
                try:
                    value = _vqe._vqe_solver(h, para)
                except RuntimeError:
                    value = None
                times.append(time.perf_counter() - t)
                ref_times.append(tmin(lambda: np.linalg.eigvalsh(h), 5))
                if value is None:
                    fails += 1
                else:
                    errs.append(abs(value - (np.linalg.eigvalsh(h - args.offset * np.eye(d))[0] + args.offset)))
            params = (2 ** n - 1) * (2 if complex_ else 1)
            print(f"{d:>5} {'complex' if complex_ else 'real':>8} {params:>7} {1e3 * np.mean(times):>9.3f} "
                  f"{1e3 * max(times):>9.3f} {max(errs):>10.2e} {fails:>6} {1e3 * np.mean(ref_times):>12.4f}")

    try:
        direct = tmin(lambda: _vqe._vqe_solver(first, para), 5)
    except RuntimeError:
        print("\nfront overhead not measured: the first matrix has no confirmed minimum")
        return
    front = tmin(lambda: vqe.vqe_solver(first, para), 5)
    print(f"\nfront vqe_solver {1e3 * front:.3f} ms, _vqe_solver {1e3 * direct:.3f} ms, "
          f"ratio {front / direct:.3f}")


if __name__ == "__main__":
    main()

"""Sparse state encoding (QSpare_Code).

Run by hand:  PYTHONPATH=<staging tree> python benchmarks/bench_sparvo.py [--qubits 10 16 18] [--sympy-qubits 12]

Per register size q (a random distribution of 2^q entries) and mode:
  init       QSpare_Code(prob, cut, mode): validation, renormalisation, amplitudes
  transform  Transform(amp) alone
  res        Quantum_Res(): transform, retention, circuit, exact simulation, validation
  error      max |Quantum_Res() - prob| with every coefficient kept (cut = 2^q), and
             the total variation distance to prob with cut = 2^q / 16
Then the native Walsh transform next to sympy's fwht on the same 64-bit input
(sympy's object path, divided by sqrt(2^q) as Transform does): both times, their ratio
and the largest relative difference of the coefficients (0 means bit-identical).
Printed, not asserted. The simulator's thread count follows OMP_NUM_THREADS.
"""
import argparse
import importlib
import math
import os
import time

import numpy as np
import sympy

from timing import tmin

M = importlib.import_module("vexalo_alg.Sparvo.Sparvo")
QSpare_Code = M.QSpare_Code


def distribution(q, seed=0):
    p = np.random.default_rng(seed).random(2 ** q) ** 4
    return p / p.sum()


def encoding(q):
    prob = distribution(q)
    size = 2 ** q
    for mode in ("walsh", "fourier"):
        for cut in (None, size // 16, size):
            t_init = tmin(lambda: QSpare_Code(prob, cut, mode))
            obj = QSpare_Code(prob, cut, mode)
            t_tr = tmin(lambda: obj.Transform(obj.amp))
            res = []
            t_res = tmin(lambda: res.append(obj.Quantum_Res()))
            r = np.array(res[-1])
            if cut == size:
                err = "max|diff| %.1e" % np.abs(r - obj.prob).max()
            else:
                err = "TV %.3f" % (0.5 * np.abs(r - obj.prob).sum())
            print(f"  q={q:2d} {mode:7s} cut={str(cut):>7s}  init {t_init * 1e3:7.2f} ms  "
                  f"transform {t_tr * 1e3:7.2f} ms  res {t_res * 1e3:8.2f} ms  total "
                  f"{(t_init + t_res) * 1e3:8.2f} ms  {err}")


def walsh_equality(q):
    obj = QSpare_Code(distribution(q, 1))
    inputs = {"own amp": obj.amp, "signed list": list(np.random.default_rng(2).normal(size=2 ** q))}
    for name, values in inputs.items():
        out = []
        t_nat = tmin(lambda: out.append(obj.Transform(values)), 3)
        t0 = time.perf_counter()
        ref = (np.array(M.fwht(values)) / np.sqrt(2 ** obj.qubits_num)).astype(float)
        t_sym = time.perf_counter() - t0
        nat = out[-1]
        nz = ref != 0
        rel = float(np.max(np.abs(nat[nz] - ref[nz]) / np.abs(ref[nz]))) if nz.any() else 0.0
        print(f"  q={q:2d} {name:11s} native {t_nat * 1e3:8.3f} ms  sympy {t_sym * 1e3:9.1f} ms  "
              f"ratio {t_sym / t_nat:9.0f}  max rel diff {rel:.1e}  identical {np.array_equal(nat, ref)}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--qubits", type=int, nargs="+", default=[10, 16, 18])
    ap.add_argument("--sympy-qubits", type=int, nargs="+", default=[10, 14])
    args = ap.parse_args()
    print(f"OMP_NUM_THREADS={os.environ.get('OMP_NUM_THREADS', 'unset')}")
    print("Sparse encoding (best of 3):")
    for q in args.qubits:
        encoding(q)
    print("Native Walsh transform against sympy's fwht:")
    for q in args.sympy_qubits:
        walsh_equality(q)


if __name__ == "__main__":
    main()

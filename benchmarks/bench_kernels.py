"""Quantum kernels: the fidelity kernel of vexalo_alg.QSVM and the regressor of vexalo_alg.QSVR.

Run by hand:  PYTHONPATH=<staging tree> python benchmarks/bench_kernels.py [--samples 100] [--features 4]
                                                                          [--large 1000]
Run it twice, with the default thread settings and with OMP_NUM_THREADS=1.

Fidelity kernel (QuantumKernel_corvan(n_qbits=features).evaluate), best of 3:
  symmetric       evaluate(X): n(n-1)/2 sampled entries, then the projection
  non-symmetric   evaluate(X, Y): n*n sampled entries
  per entry       wall time per entry of the non-symmetric case
  projection      evaluate(Z) with n equal rows: no entry is sampled, so this is the
                  evaluator's projection of an n x n matrix (of ones; a general one
                  costs a little more) and its fixed costs
  numpy eigh      numpy.linalg.eigh of an n x n symmetric matrix with numpy's own
                  BLAS threads, for reference (on a busy machine its thread pool
                  makes it far slower than on one thread)
  python road     the same non-symmetric kernel on a 20 x 20 subset with _run_circuit
                  wrapped in a Python function (one call per entry), scaled to one
                  entry; "batched speed-up" is its ratio to the per-entry time above
  large           evaluate(X) on `--large` samples, best of 2
  sklearn RBF     sklearn.metrics.pairwise.rbf_kernel(X) on the same data, for reference
Regressor (Quantum_SVR(X, y).get_res() on `--samples` samples of 2 features: 2 n^2
exact kernel entries plus scikit-learn's fit and predict), best of 3, next to the
same fit and predict with SVR's own RBF kernel.
Printed, not asserted. Targets: the symmetric 100-sample case well under 25 ms with
a projection of about a millisecond, on a busy machine too; 1,000 samples in about
a second; the regressor's figures well under a second.
"""
import argparse
import importlib

import numpy as np
from sklearn.metrics.pairwise import rbf_kernel
from sklearn.svm import SVR

from timing import tmin

G = importlib.import_module("vexalo_alg.QSVM.gramor")
Q = importlib.import_module("vexalo_alg.QSVR.QSVR")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--samples", type=int, default=100)
    ap.add_argument("--features", type=int, default=4)
    ap.add_argument("--large", type=int, default=1000)
    args = ap.parse_args()
    n, f = args.samples, args.features
    rng = np.random.default_rng(1)
    X = rng.uniform(0, 2, (n, f))
    Y = rng.uniform(0, 2, (n, f))

    k = G.QuantumKernel_corvan(n_qbits=f)
    t_sym = tmin(lambda: k.evaluate(X))
    t_non = tmin(lambda: k.evaluate(X, Y))
    t_rbf = tmin(lambda: rbf_kernel(X), 5)
    S = rbf_kernel(X)
    t_eigh = tmin(lambda: np.linalg.eigh(S), 5)
    Z = np.zeros((n, f))
    t_proj = tmin(lambda: k.evaluate(Z), 5)
    XL = rng.uniform(0, 2, (args.large, f))
    t_large = tmin(lambda: k.evaluate(XL), 2)

    original = G._run_circuit
    G._run_circuit = lambda nq, x, y: original(nq, x, y)
    try:
        m = min(n, 20)
        t_py = tmin(lambda: k.evaluate(X[:m], Y[:m]), 1) / (m * m)
    finally:
        G._run_circuit = original
    per_entry = t_non / (n * n)

    print(f"fidelity kernel, {n} samples of {f} features")
    print(f"  symmetric       {t_sym * 1e3:9.1f} ms   ({n * (n - 1) // 2} runs)")
    print(f"  non-symmetric   {t_non * 1e3:9.1f} ms   ({n * n} runs)")
    print(f"  per entry       {per_entry * 1e6:9.1f} us")
    print(f"  projection      {t_proj * 1e3:9.1f} ms")
    print(f"  numpy eigh      {t_eigh * 1e3:9.1f} ms   (default BLAS threads, reference)")
    print(f"  python road     {t_py * 1e6:9.1f} us per entry   batched speed-up {t_py / per_entry:6.1f}x")
    print(f"  large           {t_large * 1e3:9.1f} ms   ({args.large} samples, symmetric)")
    print(f"  sklearn RBF     {t_rbf * 1e3:9.3f} ms   (reference)")

    Xr = rng.uniform(0, 10, (n, 2))
    yr = 2 * np.sin(Xr[:, 0]) + 1.5 * np.cos(Xr[:, 1])
    model = Q.Quantum_SVR(Xr, yr)
    t_res = tmin(model.get_res)
    t_kern = tmin(lambda: model.k_kernel(model.x, model.x))

    def rbf_fit():
        SVR(gamma=0.1).fit(model.x, yr).predict(model.x)

    t_svr = tmin(rbf_fit, 5)
    print(f"regressor, {n} samples")
    print(f"  get_res         {t_res * 1e3:9.1f} ms   ({2 * n * n} exact entries)")
    print(f"  k_kernel(x, x)  {t_kern * 1e3:9.1f} ms   ({t_kern / (n * n) * 1e6:.2f} us per entry)")
    print(f"  SVR with RBF    {t_svr * 1e3:9.3f} ms   (reference)")


if __name__ == "__main__":
    main()

"""QAOA solver: cost of one loss evaluation and of a whole run on dense random QUBOs.

Run by hand:  python benchmarks/bench_qaoa.py [--sizes 8 12 16 20] [--layer 2] [--repeat 5]
                                              [--maxiter 30] [--kind sympy|pauli]

Each problem is a dense quadratic polynomial in n binary variables with random real
coefficients, given as a sympy expression (kind "sympy") or as the Pauli operator the
QUBO module would build from p_1 projectors (kind "pauli"). Times are medians over
--repeat evaluations at random angles of a `layer`-layer circuit with exact
probabilities (shots -1):

  sim       building the layered circuit through the object and running it once
  map       the rest of run_qaoa_circuit: the exact map as a dict, validated
  energy    _loss_function_default on that map, the energy cache already full
  loss      one _loss_function call as the optimiser makes it (map kept native)
  outside   loss - sim: everything of a loss evaluation outside the simulation
  first     the first _loss_function call of a new object (fills the energy cache)
  passes    sim / (time of one single-qubit gate pass over the state), per layer

then the time of a whole run(layer, optimizer="COBYLA", maxiter) and its number of
loss evaluations. The target: at 16 variables and above `outside` stays below `sim`,
and a layer costs a few passes over the state.
"""
import argparse
import statistics
import time

import numpy as np
import sympy as sp

from pyvexalo3.core import CPUQVM, QProg, H
from vexalo_alg.QAOA.qaoa import QAOA, p_1


def dense_qubo(rng, n, kind):
    J = rng.normal(size=(n, n))
    h = rng.normal(size=n)
    if kind == "pauli":
        op = 0.0 * p_1(0)
        for i in range(n):
            op = op + float(h[i]) * p_1(i)
            for j in range(i + 1, n):
                op = op + float(J[i, j]) * p_1(i) * p_1(j)
        return op
    xs = sp.symbols(f"x0:{n}")
    return sp.Add(*[sp.Float(J[i, j]) * xs[i] * xs[j] for i in range(n) for j in range(i + 1, n)],
                  *[sp.Float(h[i]) * xs[i] for i in range(n)])


def median_time(fn, repeat):
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return statistics.median(times)


def pass_time(n, repeat):
    """Time of one single-qubit gate applied over the whole state."""
    def run(k):
        prog = QProg(n)
        for r in range(k):
            for q in range(n):
                prog << H(q)
        m = CPUQVM()
        return lambda: m.run(prog, shots=1)
    t1, t2 = median_time(run(1), repeat), median_time(run(3), repeat)
    return max((t2 - t1) / (2 * n), 1e-9)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", type=int, nargs="+", default=[8, 12, 16, 20])
    ap.add_argument("--layer", type=int, default=2)
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--maxiter", type=int, default=30)
    ap.add_argument("--kind", choices=["sympy", "pauli"], default="sympy")
    ap.add_argument("--seed", type=int, default=1)
    args = ap.parse_args()
    rng = np.random.default_rng(args.seed)
    np.random.seed(args.seed)
    p = args.layer

    print(f"kind {args.kind}, {p} layer(s), exact probabilities; times in ms")
    print(f"{'n':>3} {'build':>9} {'sim':>9} {'map':>9} {'energy':>9} {'loss':>9} {'outside':>9} "
          f"{'out/sim':>8} {'first':>9} {'passes/layer':>12} {'run [s]':>9} {'evals':>6}")
    for n in args.sizes:
        problem = dense_qubo(rng, n, args.kind)
        t = time.perf_counter()
        q = QAOA(problem)
        t_build = time.perf_counter() - t
        q.layer, q.shots, q.loss_type = p, -1, "default"
        paras = np.random.random(2 * p) * np.pi

        t_first = median_time(lambda: q._loss_function(paras), 1)

        def simulate():
            prog = QProg(q.problem_dimension)
            prog << q._qaoa_circuit(prog.qubits(), paras[:p], paras[p:])
            CPUQVM().run(prog, shots=1)

        t_sim = median_time(simulate, args.repeat)
        t_run_circuit = median_time(lambda: q.run_qaoa_circuit(paras[:p], paras[p:]), args.repeat)
        m = q.run_qaoa_circuit(paras[:p], paras[p:])
        t_energy = median_time(lambda: q._loss_function_default(m), args.repeat)
        del m
        t_loss = median_time(lambda: q._loss_function(paras), args.repeat)
        t_pass = pass_time(n, args.repeat)

        solver = QAOA(problem)
        t = time.perf_counter()
        solver.run(layer=p, optimizer="COBYLA", optimizer_option={"options": {"maxiter": args.maxiter}})
        t_run = time.perf_counter() - t

        ms = 1e3
        outside = t_loss - t_sim
        print(f"{n:>3} {t_build * ms:>9.2f} {t_sim * ms:>9.3f} {(t_run_circuit - t_sim) * ms:>9.3f} "
              f"{t_energy * ms:>9.3f} {t_loss * ms:>9.3f} {outside * ms:>9.3f} {outside / t_sim:>8.2f} "
              f"{t_first * ms:>9.2f} {t_sim / t_pass / p:>12.1f} {t_run:>9.3f} {solver.iter:>6}")


if __name__ == "__main__":
    main()

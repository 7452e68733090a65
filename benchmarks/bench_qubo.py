"""QUBO solvers on random problems of 8, 10 and 12 variables.

Run by hand:  python benchmarks/bench_qubo.py [--sizes 8 10 12] [--repeat 3] [--seed 1]

Each problem has small integer coefficients (so the value register holds every
value exactly). For every size it prints, per road, the mean wall time and how
often the true minimum (from the exhaustive search) was found:
  brute force   QuadraticBinary.qubobytraversal()
  GAS           QUBO_GAS_fennet.run(continue_times=...)
  QAOA          QUBO_QAOA.run(layer=...): found when its most probable key is a minimiser
"""
import argparse
import time

import numpy as np

from vexalo_alg.QUBO import QUBO_GAS_fennet, QUBO_QAOA, QuadraticBinary


def random_problem(rng, n):
    A = np.triu(rng.integers(-3, 4, size=(n, n)), 1)
    b = rng.integers(-3, 4, size=n)
    return {"quadratic": A.tolist(), "linear": b.tolist(), "constant": 0}


def timed(fn):
    t = time.perf_counter()
    out = fn()
    return out, time.perf_counter() - t


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", type=int, nargs="+", default=[8, 10, 12])
    ap.add_argument("--repeat", type=int, default=3, help="runs of each stochastic road per size")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--continue-times", type=int, default=8)
    ap.add_argument("--layer", type=int, default=2)
    args = ap.parse_args()

    rng = np.random.default_rng(args.seed)
    np.random.seed(args.seed)
    print(f"{'n':>3} {'road':<12} {'time [s]':>10} {'found':>7}  detail")
    for n in args.sizes:
        problem = random_problem(rng, n)
        (minimisers, minimum), t_bf = timed(QuadraticBinary(problem).qubobytraversal)
        print(f"{n:>3} {'brute force':<12} {t_bf:>10.4f} {'yes':>7}  minimum {minimum:g}, {len(minimisers)} minimiser(s)")

        gas = QUBO_GAS_fennet(problem)
        width = gas._n_value_function(gas.constant)
        times, hits = [], 0
        for _ in range(args.repeat):
            (xs, value), t = timed(lambda: gas.run(continue_times=args.continue_times))
            times.append(t)
            hits += value == minimum and all(x in minimisers for x in xs)
        print(f"{n:>3} {'GAS':<12} {np.mean(times):>10.4f} {hits:>3}/{args.repeat:<3}  "
              f"{n} index + {width} value qubits at the first threshold")

        solver = QUBO_QAOA(problem)
        keys = {"".join(map(str, x)) for x in minimisers}
        times, hits, probs = [], 0, []
        for _ in range(args.repeat):
            result, t = timed(lambda: solver.run(layer=args.layer))
            times.append(t)
            top = max(result, key=result.get)
            hits += top in keys
            probs.append(sum(result.get(k, 0.0) for k in keys))
        print(f"{n:>3} {'QAOA':<12} {np.mean(times):>10.4f} {hits:>3}/{args.repeat:<3}  "
              f"layer {args.layer}, mean probability of the minimisers {np.mean(probs):.3f}")


if __name__ == "__main__":
    main()

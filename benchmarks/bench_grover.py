"""Grover circuits on 16 to 22 qubits and one Grover adaptive search on 10 variables.

Run by hand:  python benchmarks/bench_grover.py [--sizes 16 18 20 22] [--marked 1] [--seed 1]

Grover circuit: for each size n, one marked string, iter_num(n, 1) iterations
(about 2^(n/2) appends of the same amplification circuit). On a machine shared with
other work, compare OMP_NUM_THREADS=1 with the default. Printed per size:
  build     Grover(mark_data=...).cir(...)  (the operator is built once, appended k times)
  run       one exact simulation of the circuit on CPUQVM
  per step  run time / (k + 1), the cost of one application
  one step  the time of a program holding one amplification step only
  ratio     per step / one step: near 1 when repeated appends are applied as cheaply as a
            single one (no copy per append, no re-derivation per application)
  p(marked) the probability of the marked string next to iter_analysis' closed form

Adaptive search: a random 10-variable quadratic function; the oracle marks the bit strings
below the current threshold classically (mark_data_reflection over the index register, no
value register), so the time is that of the search itself: one-shot runs, circuit
building and the callbacks. Printed: wall time, searches, and whether the minimum was found.
For the end-to-end QUBO road see bench_qubo.py.
"""
import argparse
import time

import numpy as np

from pyvexalo3.core import CPUQVM, QProg
from vexalo_alg.Grover import Grover, GroverAdaptiveSearch, amp_operator, iter_analysis, iter_num, mark_data_reflection


def timed(fn):
    t = time.perf_counter()
    out = fn()
    return out, time.perf_counter() - t


def bench_circuit(n, marked, rng):
    qs = QProg(n).qubits()
    keys = {"".join(rng.choice(["0", "1"], size=n)) for _ in range(marked)}
    while len(keys) < marked:
        keys.add("".join(rng.choice(["0", "1"], size=n)))
    keys = sorted(keys)
    k = iter_num(n, len(keys))
    cir, t_build = timed(lambda: Grover(mark_data=keys).cir(q_input=qs, iternum=k))

    prog = QProg(n)
    prog << cir
    machine = CPUQVM()
    _, t_run = timed(lambda: machine.run(prog, 1))
    probs = machine.result().get_prob_list()
    p_marked = sum(probs[int(s, 2)] for s in keys)

    one = QProg(n)
    one << amp_operator(qs, qs, qs, None, lambda q: mark_data_reflection(q, keys))
    _, t_one = timed(lambda: CPUQVM().run(one, 1))
    per_step = t_run / (k + 1)
    print(f"{n:>3} {len(keys):>6} {k:>6} {t_build:>9.4f} {t_run:>9.3f} {per_step * 1e3:>10.3f} "
          f"{t_one * 1e3:>10.3f} {per_step / t_one:>6.2f} {p_marked:>10.6f} {iter_analysis(n, len(keys), k)[0]:>10.6f}", flush=True)


def bench_search(n, rng, continue_times):
    A = np.triu(rng.integers(-3, 4, size=(n, n)), 1)
    b = rng.integers(-3, 4, size=n)
    table = {}
    for i in range(2 ** n):
        x = np.array([(i >> j) & 1 for j in range(n)])
        key = format(i, f"0{n}b")  # rightmost character = variable 0
        table[key] = int(x @ A @ x + b @ x)
    minimum = min(table.values())
    order = sorted(table, key=table.get)

    def oracle(qlist, current_min):
        below = []
        for key in order:
            if table[key] >= current_min:
                break
            below.append(key)
        return mark_data_reflection(qlist[:n], below)

    searches = []
    gas = GroverAdaptiveSearch(0, n, oracle_circuit=oracle)
    (xs, value), t = timed(lambda: gas.run(continue_times, lambda cm: 0,
                                           lambda key: searches.append(key) or table[key]))
    print(f"adaptive search, {n} variables: {t:.3f} s, {len(searches)} searches, "
          f"minimum {value} (true {minimum}), {'found' if value == minimum else 'missed'}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", type=int, nargs="+", default=[16, 18, 20, 22])
    ap.add_argument("--marked", type=int, default=1)
    ap.add_argument("--variables", type=int, default=10)
    ap.add_argument("--continue-times", type=int, default=8)
    ap.add_argument("--seed", type=int, default=1)
    args = ap.parse_args()

    rng = np.random.default_rng(args.seed)
    np.random.seed(args.seed)
    print(f"{'n':>3} {'marked':>6} {'iters':>6} {'build[s]':>9} {'run[s]':>9} {'step[ms]':>10} "
          f"{'one[ms]':>10} {'ratio':>6} {'p(marked)':>10} {'closed':>10}")
    for n in args.sizes:
        bench_circuit(n, args.marked, rng)
    bench_search(args.variables, rng, args.continue_times)


if __name__ == "__main__":
    main()

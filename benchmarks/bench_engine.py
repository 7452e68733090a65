"""Engine speed, measured against the memory-bandwidth floor of this machine.

Run by hand:  PYTHONPATH=<staging tree> python benchmarks/bench_engine.py [--quick]

A gate on n qubits cannot beat one read and one write of the 16 * 2^n bytes of the
state, so every gate figure is the ratio of its time to a streaming copy of an
array of the state's size (numpy.copyto; with all cores, one copy per thread over
slices), measured in the same run. Each thread setting runs in its own process
(OMP_NUM_THREADS fixed before the engine loads).

Method: a gate's time is (T(program of K such gates) - T(empty program)) / K over
K placements covering every qubit, with a BARRIER after each gate (a barrier ends
a fused diagonal run, so each gate makes its own pass); the minimum over repeats.
Printed, not asserted.
"""
import json
import os
import resource
import subprocess
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np

from timing import tmin

QUICK = "--quick" in sys.argv


def reps_for(n):
    return 3 if n >= 24 else 5 if n >= 20 else 15


def copy_time(n, threads, reps):
    src = np.ones(1 << n, complex)
    dst = np.zeros_like(src)
    if threads <= 1:
        return tmin(lambda: np.copyto(dst, src), reps)
    parts = np.array_split(np.arange(src.size), threads)
    bounds = [(p[0], p[-1] + 1) for p in parts if p.size]
    with ThreadPoolExecutor(threads) as ex:
        def run():
            list(ex.map(lambda b: np.copyto(dst[b[0]:b[1]], src[b[0]:b[1]]), bounds))
        run()
        return tmin(run, reps)


# ---------------------------------------------------------------------------
# Child: one thread setting


def gate_programs(core, n):
    """name -> list of K gates covering every qubit."""
    h = n // 2
    return {
        "dense 1q (U3)": [core.U3(q, 0.3, 0.2, 0.1) for q in range(n)],
        "CNOT": [core.CNOT(q, (q + h) % n) for q in range(n)],
        "CZ": [core.CZ(q, (q + h) % n) for q in range(n)],
        "SWAP": [core.SWAP(q, (q + h) % n) for q in range(n)],
        "CPhase (CR)": [core.CR(q, (q + h) % n, 0.7) for q in range(n)],
        "CCX (TOFFOLI)": [core.TOFFOLI(q, (q + 1) % n, (q + h) % n) for q in range(n)],
    }


def diag_run(core, n, k, seed=1):
    """k diagonal operations of every kind (a CNOT-RZ-CNOT counts as one)."""
    rng = np.random.default_rng(seed)
    c = core.QCircuit()
    for i in range(k):
        a, b = (int(v) for v in rng.choice(n, 2, replace=False))
        t = float(rng.uniform(0, 6))
        kind = i % 7
        if kind == 0:
            c << core.Z(a)
        elif kind == 1:
            c << core.RZ(a, t)
        elif kind == 2:
            c << core.U1(a, t)
        elif kind == 3:
            c << core.CR(a, b, t)
        elif kind == 4:
            c << core.CZ(a, b)
        elif kind == 5:
            c << core.U1(b, t).control([a])
        else:
            c << core.CNOT(a, b) << core.RZ(b, t) << core.CNOT(a, b)
    return c


def time_gates(core, n, gates, reps, barrier=True):
    qvm = core.CPUQVM()
    empty = core.QProg(n)
    prog = core.QProg(n)
    for g in gates:
        prog << g
        if barrier:
            prog << core.BARRIER([0])
    qvm.run(prog, 1)  # compile once (cached)
    t0 = tmin(lambda: qvm.run(empty, 1), reps)
    t1 = tmin(lambda: qvm.run(prog, 1), reps)
    return max(t1 - t0, 0.0)


def child(mode):
    from pyvexalo3 import core

    threads = int(os.environ.get("OMP_NUM_THREADS", "1"))
    out = {"threads": threads}
    # issue 2: n = 16 .. 26, dense gate and CNOT
    ns2 = [16, 18, 20, 22, 24, 26] if QUICK else list(range(16, 27))
    fig2 = {}
    for n in ns2:
        reps = reps_for(n)
        tc = copy_time(n, threads, reps)
        progs = gate_programs(core, n)
        fig2[n] = {"copy_ms": tc * 1e3}
        for name in ("dense 1q (U3)", "CNOT"):
            fig2[n][name] = time_gates(core, n, progs[name], reps) / len(progs[name]) / tc
    out["fig2"] = fig2
    # issue 9: n = 20, 22, 24, 26, all gates and the diagonal run
    fig9 = {}
    for n in (20, 22, 24, 26):
        reps = reps_for(n)
        tc = copy_time(n, threads, reps)
        row = {"copy_ms": tc * 1e3}
        for name, gates in gate_programs(core, n).items():
            row[name] = time_gates(core, n, gates, reps) / len(gates) / tc
        for label, k in (("diag k=n", n), ("diag k=n^2/4", n * n // 4), ("diag k=n^2", n * n)):
            row[label] = time_gates(core, n, [diag_run(core, n, k)], reps, barrier=False) / tc
        fig9[n] = row
    out["fig9"] = fig9
    # threshold: one dense gate per qubit at small n
    thr = {}
    for n in range(8, 21, 2):
        gates = gate_programs(core, n)["dense 1q (U3)"] * max(1, 2 ** 20 // (n * 2 ** n))
        thr[n] = time_gates(core, n, gates, 15) / len(gates) * 1e6
    out["threshold_us"] = thr
    out["sampling"] = sampling(core, threads)
    out["maps"] = result_maps(core)
    if threads == 1:
        out["concurrency"] = concurrency(core)
    out["repeat"] = repeats(core)
    out["stretches"] = stretches(core)
    out["construction"] = construction(core)
    print("JSON " + json.dumps(out), flush=True)


def stretches(core):
    """Stretches of gates on few qubits: a layer of H then a layer of RX on every
    qubit (applied block by block from 20 qubits on), and 2^6 - 1 controlled
    three-qubit iterates of 10 gates under six controls (fused into dense controlled
    kernels). Each figure is the time in passes of one gate (the same gates with a
    BARRIER after each), fused and with barriers."""
    res = {}
    for n in ((16, 20, 22) if QUICK else (16, 20, 22, 24)):
        reps = reps_for(n)
        layer = [core.H(q) for q in range(n)] + [core.RX(q, 0.1 + q) for q in range(n)]
        unfused = time_gates(core, n, layer, reps)
        one = unfused / len(layer)
        it = core.QCircuit()
        for k in range(10):
            a, b = k % 3, (k + 1) % 3
            it << (core.RY(a, 0.3 + k) if k % 2 else core.CNOT(a, b))
        iters = [it.control([3 + j]) for j in range(6) for _ in range(2 ** j)]
        res[n] = {"layer_fused": time_gates(core, n, layer, reps, barrier=False) / one,
                  "layer_unfused": unfused / one,
                  "iterates_fused": time_gates(core, n, iters, reps, barrier=False) / one,
                  "iterates_unfused": time_gates(core, n, [it.control([3])] * 8, reps) / 8 / one * len(iters)}
    return res


def encoded_program(core, n, measure):
    rng = np.random.default_rng(5)
    v = rng.normal(size=1 << n) + 1j * rng.normal(size=1 << n)
    enc = core.Encode()
    enc.amplitude_encode(list(range(n)), v / np.linalg.norm(v))
    p = core.QProg(n) << enc.get_circuit()
    if measure:
        p << core.measure(list(range(n)), list(range(n)))
    return p


def sampling(core, threads):
    n, shots = 20, 10 ** 6
    tc = copy_time(n, 1, 9)
    exact = encoded_program(core, n, False)
    meas = encoded_program(core, n, True)
    qvm = core.CPUQVM()
    t_exact = tmin(lambda: qvm.run(exact, shots), 7)
    t_meas = tmin(lambda: qvm.run(meas, shots), 7)
    return {"copy_ms": tc * 1e3, "sample_ms": (t_meas - t_exact) * 1e3, "ratio": (t_meas - t_exact) / tc}


def result_maps(core):
    n = 20
    qvm = core.CPUQVM()
    qvm.run(encoded_program(core, n, False), 1)
    r = qvm.result()
    td = tmin(lambda: r.get_prob_dict(), 5)
    tl = tmin(lambda: r.get_prob_list(), 5)
    half = list(range(0, n, 2))
    tdh = tmin(lambda: r.get_prob_dict(half), 5)
    # CPython's own cost of the same objects on this machine, for reference
    keys = [format(i, "020b") for i in range(2 ** n)]
    vals = r.get_prob_list()
    tpd = tmin(lambda: dict(zip(keys, vals)), 3)
    tpl = tmin(lambda: [v * 1.0 for v in vals], 3)
    return {"dict_ns": td / 2 ** n * 1e9, "list_ns": tl / 2 ** n * 1e9, "dict_half_ns": tdh / 2 ** 10 * 1e9,
            "py_dict_ns": tpd / 2 ** n * 1e9, "py_list_ns": tpl / 2 ** n * 1e9}


def concurrency(core):
    n = 20
    progs = [core.QProg(n) << diag_run(core, n, 50, s) << core.H(0) << core.CNOT(0, 1) for s in range(4)]
    for _ in range(2):
        for p in progs:
            for q in range(0, n, 2):
                p << core.RY(q, 0.1)
    machines = [core.CPUQVM() for _ in progs]

    def seq():
        for m, p in zip(machines, progs):
            m.run(p, 1)

    def par():
        ts = [threading.Thread(target=m.run, args=(p, 1)) for m, p in zip(machines, progs)]
        for t in ts:
            t.start()
        for t in ts:
            t.join()

    ts, tp = tmin(seq, 3), tmin(par, 3)
    return {"seq_ms": ts * 1e3, "par_ms": tp * 1e3, "speedup": ts / tp}


def repeats(core):
    """A 60-operation circuit appended k times, plain and controlled."""
    n = 14
    body = core.QCircuit()
    for i in range(20):
        body << core.H(i % 12) << core.CNOT(i % 12, (i + 5) % 12) << core.RY((i + 3) % 12, 0.1 * i)
    res = {}
    for k in (10, 100, 1000):
        for label, piece in (("plain", body), ("controlled", body.control([13]))):
            t = time.perf_counter()
            p = core.QProg(n)
            for _ in range(k):
                p << piece
            t_build = time.perf_counter() - t
            qvm = core.CPUQVM()
            t = time.perf_counter()
            qvm.run(p, 1)
            t_first = time.perf_counter() - t
            t_again = tmin(lambda: qvm.run(p, 1), 3)
            res[f"{label} k={k}"] = {"build_us_per_append": t_build / k * 1e6,
                                     "first_run_us_per_copy": t_first / k * 1e6,
                                     "run_us_per_copy": t_again / k * 1e6}
    return res


def construction(core):
    """Making a CPUQVM and a one-qubit run on a fresh one (us)."""
    n = 20000
    t = time.perf_counter()
    for _ in range(n):
        core.CPUQVM()
    make_us = (time.perf_counter() - t) / n * 1e6
    p = core.QProg(1)
    p << core.H(0) << core.measure(0, 0)
    t = time.perf_counter()
    for _ in range(n):
        core.CPUQVM().run(p, 1)
    return {"make_us": make_us, "make_and_run_us": (time.perf_counter() - t) / n * 1e6}


def peak_memory():
    from pyvexalo3 import core

    n = 26
    prog = core.QProg(n)
    for q in range(n):
        prog << core.H(q)
    prog << diag_run(core, n, n * n) << core.RX(3, 0.2) << core.CNOT(0, n - 1)
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    qvm = core.CPUQVM()
    qvm.run(prog, 1)
    after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    print("JSON " + json.dumps({"state": 16 * 2 ** n, "peak_growth": after - before}), flush=True)


# ---------------------------------------------------------------------------
# Parent: runs the children and prints the figures


def run_child(args, threads):
    env = dict(os.environ, OMP_NUM_THREADS=str(threads))
    r = subprocess.run([sys.executable, __file__] + args, env=env, capture_output=True, text=True)
    for line in r.stdout.splitlines():
        if line.startswith("JSON "):
            return json.loads(line[5:])
    raise RuntimeError(r.stdout + r.stderr)


def main():
    ncpu = os.cpu_count() or 1
    extra = ["--quick"] if QUICK else []
    res = {1: run_child(["--child"] + extra, 1), ncpu: run_child(["--child"] + extra, ncpu)}
    mem = run_child(["--peak-memory"], ncpu)

    print(f"Engine benchmark: {ncpu} cores; times are ratios to a streaming copy of the state (lower is better)")
    print("load average of the machine (1, 5, 15 min) at the end: %.1f %.1f %.1f "
          "(all-core figures mean little when it exceeds the core count)" % os.getloadavg())
    print("\n== One gate on n qubits / copy (targets 1.5x) ==")
    for th, r in res.items():
        print(f"-- {th} thread(s)")
        print(f"{'n':>3} {'copy ms':>9} {'dense 1q':>9} {'CNOT':>7}")
        for n, row in r["fig2"].items():
            print(f"{n:>3} {row['copy_ms']:>9.3f} {row['dense 1q (U3)']:>9.2f} {row['CNOT']:>7.2f}")
    print("\n== Gates and fused diagonal runs at n = 20..26 / copy "
          "(targets: gates 1.5x, a run of k diagonal gates 2x) ==")
    for th, r in res.items():
        print(f"-- {th} thread(s)")
        cols = [c for c in next(iter(r["fig9"].values())) if c != "copy_ms"]
        for n, row in r["fig9"].items():
            print(f"n={n} copy {row['copy_ms']:.2f} ms: " + ", ".join(f"{c} {row[c]:.2f}" for c in cols))
    print("\n== Threading threshold: one dense gate (us), 1 thread vs all cores ==")
    t1, tn = res[1]["threshold_us"], res[ncpu]["threshold_us"]
    for n in t1:
        print(f"n={n:>2}: 1 thread {t1[n]:9.2f}  {ncpu} threads {tn[n]:9.2f}  speed-up {t1[n] / tn[n]:5.2f}")
    print("\n== Sampling 10^6 shots from a 20-qubit state (target < 5 copies) ==")
    for th, r in res.items():
        s = r["sampling"]
        print(f"{th} thread(s): {s['sample_ms']:.2f} ms = {s['ratio']:.2f} copies (copy {s['copy_ms']:.2f} ms)")
    print("\n== Result maps over 2^20 outcomes (targets: dict 150 ns, list 30 ns per outcome) ==")
    for th, r in res.items():
        m = r["maps"]
        print(f"{th} thread(s): get_prob_dict {m['dict_ns']:.1f} ns, get_prob_list {m['list_ns']:.1f} ns, "
              f"get_prob_dict(10 of 20 qubits) {m['dict_half_ns']:.0f} ns per outcome; for reference CPython "
              f"itself: dict(zip(keys, floats)) {m['py_dict_ns']:.1f} ns, [x * 1.0 for x in floats] "
              f"{m['py_list_ns']:.1f} ns per item")
    print("\n== Peak memory of an exact run on 26 qubits (target: 1.1 x state + 100 MB) ==")
    lim = 1.1 * mem["state"] + 100e6
    print(f"state {mem['state'] / 2 ** 20:.0f} MiB, peak growth {mem['peak_growth'] / 2 ** 20:.0f} MiB, "
          f"limit {lim / 2 ** 20:.0f} MiB: {'met' if mem['peak_growth'] <= lim else 'NOT met'}")
    c = res[1]["concurrency"]
    print("\n== Four CPUQVMs in four Python threads (1 OpenMP thread each), n = 20 ==")
    print(f"sequential {c['seq_ms']:.1f} ms, concurrent {c['par_ms']:.1f} ms, speed-up {c['speedup']:.2f}")
    print("\n== Stretches of gates in passes of one gate: H + RX layers (2n gates), "
          "63 controlled 3-qubit iterates of 10 gates ==")
    for th, r in res.items():
        print(f"-- {th} thread(s)")
        for n, v in r["stretches"].items():
            print(f"n={n}: layers fused {v['layer_fused']:6.1f} / unfused {v['layer_unfused']:6.1f}, "
                  f"iterates fused {v['iterates_fused']:7.1f} / unfused (each iterate its own plan) {v['iterates_unfused']:7.1f}")
    print("\n== A 60-operation circuit appended k times on 14 qubits (us per copy) ==")
    for key, v in res[ncpu]["repeat"].items():
        print(f"{key:>17}: build {v['build_us_per_append']:7.2f}, first run {v['first_run_us_per_copy']:8.2f}, "
              f"later runs {v['run_us_per_copy']:8.2f}")
    c = res[ncpu]["construction"]
    print("\n== CPUQVM() construction (each seeded from the engine's generator) ==")
    print(f"CPUQVM() {c['make_us']:.2f} us, CPUQVM().run(1-qubit program, 1 shot) {c['make_and_run_us']:.2f} us")


if __name__ == "__main__":
    if "--child" in sys.argv:
        child("gates")
    elif "--peak-memory" in sys.argv:
        peak_memory()
    else:
        main()

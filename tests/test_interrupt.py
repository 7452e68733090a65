"""Ctrl-C reaches long native work.

Each row starts one kind of long work in a child interpreter, sends it SIGINT after a
second, and expects KeyboardInterrupt within a few seconds, with the interpreter
still usable afterwards (a small circuit runs and gives its exact result). A child
that does not react is killed and fails its own row only.
"""
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

# (set-up, long call): the set-up runs before "ready"; the call must last well
# beyond the second after which the signal comes.
CASES = {
    # one simulation of a long circuit: comparators on a 24-qubit register
    "long circuit": (
        """
        from pyvexalo3.core import CPUQVM, QCircuit, QProg
        from vexalo_alg.Lumex import qft_comparator
        prog = QProg(25)
        q = prog.qubits()
        c = QCircuit()
        for _ in range(400):
            c << qft_comparator(5, q[:24], q[24], "g")
        prog << c
        machine = CPUQVM()
        """,
        "machine.run(prog, 1)",
    ),
    # a program measuring before its last gate is simulated shot by shot
    "shot by shot": (
        """
        from pyvexalo3.core import CPUQVM, H, QProg, measure
        prog = QProg(12)
        q = prog.qubits()
        prog << measure(q[0], prog.cbits()[0])
        for j in q:
            prog << H(j)
        machine = CPUQVM()
        """,
        "machine.run(prog, 1 << 28)",
    ),
    # the engine's runner of many small runs: swap-test distances of k-means
    "many small runs": (
        """
        import numpy as np
        from vexalo_alg.QKmeans import Centrova
        data = np.random.default_rng(0).random((400000, 2))
        model = Centrova(4)
        """,
        "model.fit(data)",
    ),
    # brute force over 2^36 assignments
    "enumeration": (
        """
        import numpy as np
        from vexalo_alg.QUBO import QuadraticBinary
        rng = np.random.default_rng(0)
        n = 36
        qb = QuadraticBinary({"quadratic": rng.normal(size=(n, n)).tolist(),
                              "linear": rng.normal(size=n).tolist(), "constant": 0.5})
        """,
        "qb.qubobytraversal()",
    ),
    # a wide fidelity kernel
    "kernel": (
        """
        import numpy as np
        from vexalo_alg.QSVM import QuantumKernel_corvan
        X = np.random.default_rng(0).random((40, 22))
        kernel = QuantumKernel_corvan(n_qbits=22)
        """,
        "kernel.evaluate(X)",
    ),
}

AFTER = """
from pyvexalo3.core import CNOT, CPUQVM, H, QProg
p = QProg(2)
p << H(0) << CNOT(0, 1)
m = CPUQVM()
m.run(p, 1)
print("usable", m.result().get_prob_list(), flush=True)
"""


@pytest.mark.parametrize("case", list(CASES))
def test_ctrl_c_stops_long_native_work(case):
    setup, call = CASES[case]
    script = textwrap.dedent(setup) + textwrap.dedent(f"""
        import time
        print("ready", flush=True)
        start = time.monotonic()
        try:
            {call}
            print("finished", time.monotonic() - start, flush=True)
        except KeyboardInterrupt:
            print("interrupted", flush=True)
    """) + AFTER
    proc = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, env=dict(os.environ, PYTHONUNBUFFERED="1"))
    try:
        line = proc.stdout.readline().strip()
        assert line == "ready", proc.stderr.read()
        time.sleep(1.0)
        proc.send_signal(signal.SIGINT)
        sent = time.monotonic()
        out, err = proc.communicate(timeout=20)  # a child that ignores the signal fails here
        reaction = time.monotonic() - sent
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
    lines = out.split("\n")
    assert lines[0] == "interrupted", (out, err)
    assert reaction < 5.0
    assert proc.returncode == 0, err
    assert lines[1].startswith("usable ")
    probs = [float(x) for x in lines[1][len("usable ["):-1].split(",")]
    assert probs == pytest.approx([0.5, 0.0, 0.0, 0.5])

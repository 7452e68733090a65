"""Malformed calls across the framework and the algorithm modules.

Every row is a call (Python source) and the exception class it must raise, or None
for a row that must run through: the numpy-integer rows, which check with `same`
that every numpy integer type gives what the Python int of the same value gives.
The rows run in one child interpreter, so a crash or a hang fails the row that
caused it instead of the test run: the child announces each row before running it,
and the parent restarts it after a row that never reported back.

To cover a new module, add its rows to ROWS (and its imports to PRELUDE).
"""
import json
import os
import selectors
import subprocess
import sys
import tempfile
import time

import numpy as np
import pytest

# Names every row can use.
PRELUDE = r"""
import math
import warnings
import numpy as np
import sympy as sp
from pyvexalo3.core import (CNOT, CPUQVM, H, QCircuit, QProg, RX, RY, U3, X, Encode, measure)
from pyvexalo3.hamiltonian import Hamiltonian, PauliOperator
from pyvexalo3.quantum_info import StateVector
from vexalo_alg import plugin
from vexalo_alg.QAOA import mixora, qaoa, spsa, wenlo
from vexalo_alg.Grover import Grover, GroverAdaptiveSearch, amp_operator, iter_analysis, iter_num
from vexalo_alg.QUBO import QuadraticBinary, QUBO_GAS_fennet, QUBO_QAOA
from vexalo_alg.QAE import IQAE, QAE
from vexalo_alg.Lumex import int_comparator, interpolation_comparator, qft_comparator, qft_qubit_comparator
from vexalo_alg.QPCA import qpca
from vexalo_alg.QSVM import QuantumKernel_corvan
from vexalo_alg.QSVR import Quantum_SVR
from vexalo_alg.QKmeans import Centrova
from vexalo_alg.QSVD import SVD
from vexalo_alg.QmRMR import Feature_Selection, SPSAOptimizer
from vexalo_alg.Sparvo import QSpare_Code
from vexalo_alg.VQE import hardware_efficient_circuit, vqe_solver

warnings.simplefilter("error")  # a value cut with only a warning counts as accepted


class BadIndex:
    def __index__(self):
        raise RuntimeError("no index")


class BadFloat:
    def __float__(self):
        raise RuntimeError("no float")


class BadLen(list):
    def __len__(self):
        raise RuntimeError("no len")


def bell():
    p = QProg(2)
    p << H(0) << CNOT(0, 1)
    return p


def ran(prog, shots=1):
    m = CPUQVM()
    m.run(prog, shots)
    return m.result()


def prep(q):
    c = QCircuit()
    c << RY(q[0], 1.0)
    return c


x0, x1 = sp.symbols("x0 x1")
x2 = sp.Symbol("x2")

NP_INTS = (np.int8, np.int16, np.int64, np.uint8, np.uint16, np.uint64)


# A result in comparable form: circuits as text, numpy values as Python ones.
def plain(r):
    if isinstance(r, (QCircuit, QProg)):
        return str(r)
    if isinstance(r, (np.ndarray, np.generic)):
        return r.tolist()
    if isinstance(r, (list, tuple)):
        return [plain(x) for x in r]
    if isinstance(r, dict):
        return {k: plain(v) for k, v in r.items()}
    return r


def outcome(call, v):
    np.random.seed(5)
    try:
        return plain(call(v))
    except Exception as e:  # a wrap warning counts too (warnings are errors here)
        return type(e).__name__, str(e)


# call(t(v)) gives what call(v) gives, for each Python int v and each numpy integer
# type t that holds it.
def same(call, *values):
    for v in values:
        want = outcome(call, v)
        for t in NP_INTS:
            if np.iinfo(t).min <= v <= np.iinfo(t).max:
                got = outcome(call, t(v))
                assert got == want, f"{t.__name__}({v}): {got!r}, the int gives {want!r}"
"""

ROWS = [
    # -- framework: conversions of Python objects
    ("CPUQVM().run(bell(), BadIndex())", RuntimeError),
    ("CPUQVM().run(bell(), np.array([1, 2]))", TypeError),
    ("CPUQVM().run(bell(), np.array([[3]]))", TypeError),
    ("CPUQVM().run(bell(), 1.5)", TypeError),
    ("CPUQVM().run(bell(), 2 ** 70)", ValueError),
    ("CPUQVM().run(bell(), -2 ** 70)", ValueError),
    ("CPUQVM().run(5, 1)", TypeError),
    ("ran(bell()).get_prob_list(BadIndex())", RuntimeError),
    ("ran(bell()).get_prob_list([0, BadIndex()])", RuntimeError),
    ("ran(bell()).get_prob_dict([0, None])", TypeError),
    ("ran(bell()).get_prob_dict(BadLen([0]))", RuntimeError),
    ("ran(bell()).get_prob_list([0] * 41)", MemoryError),
    ("ran(bell()).get_prob_list([7])", ValueError),
    ("H(BadIndex())", RuntimeError),
    ("H(np.array([1, 2]))", TypeError),
    ("H(2 ** 32 - 1)", ValueError),
    ("H(-1)", ValueError),
    ("RX(0, BadFloat())", RuntimeError),
    ("RX(0, np.complex128(0.5 + 2j))", TypeError),
    ("RX(0, np.complex64(0.5))", TypeError),
    ("RX(0, np.array(0.5 + 2j))", TypeError),
    ("RX(0, 0.5 + 2j)", TypeError),
    ("RX(0, float('inf'))", ValueError),
    ("U3(0, 0.1, np.nan, 0.2)", ValueError),
    ("X(0).control([1, BadIndex()])", RuntimeError),
    ("X(0).control('01')", TypeError),
    ("QCircuit().control([0]) << 3", TypeError),
    ("measure([0, 1], [0])", ValueError),
    ("measure(0, BadIndex())", RuntimeError),
    ("QProg(BadIndex())", RuntimeError),
    ("QProg(2 ** 70)", ValueError),
    ("QProg(2 ** 32 - 1).qubits()", MemoryError),
    ("StateVector(BadIndex())", RuntimeError),
    ("StateVector(65)", ValueError),
    ("StateVector(50)", MemoryError),
    ("Encode().amplitude_encode([0], [1, BadFloat()])", RuntimeError),
    ("Encode().amplitude_encode([0], ['a', 1])", TypeError),
    ("Encode().amplitude_encode([0], 5)", TypeError),
    ("Encode().amplitude_encode(list(range(41)), [1])", ValueError),
    ("Encode().amplitude_encode(list(range(30)), range(10 ** 15))", ValueError),
    ("Encode().amplitude_encode([0], [0.0, 0.0])", ValueError),
    ("Encode().amplitude_encode([0], [1e308, float('inf')])", ValueError),
    ("PauliOperator({'Z0': BadFloat()})", (TypeError, RuntimeError)),
    ("PauliOperator({'Z0': 'a'})", TypeError),
    ("PauliOperator({0: 1.0})", TypeError),
    ("PauliOperator({'Z99': 1.0})", ValueError),
    ("PauliOperator([('Z0', 1.0)])", TypeError),
    ("Hamiltonian(5)", TypeError),
    # -- framework: programs too large to simulate, shots beyond reach
    ("ran((lambda p: (p << H(64), p)[1])(QProg(1)))", ValueError),
    ("ran((lambda p: (p << H(2 ** 31), p)[1])(QProg(1)))", ValueError),
    ("ran(QProg(45))", MemoryError),
    ("ran((lambda p: (p << H(0) << measure(0, 0) << X(0) << measure(0, 1), p)[1])(QProg(1)), 10 ** 15)",
     ValueError),
    ("ran((lambda p: (p << measure(0, 0), p)[1])(QProg(1)), 0)", ValueError),
    ("ran((lambda p: (p << measure(0, 64), p)[1])(QProg(1)))", ValueError),
    # -- toolkit
    ("plugin.hadamard_circuit([0, None])", TypeError),
    ("plugin.hadamard_circuit([0, -1])", ValueError),
    ("plugin.hadamard_circuit((0, 1))", TypeError),
    ("plugin.apply_QGate([0, 'a'], H)", TypeError),
    ("plugin.apply_QGate([0], lambda q: 5)", TypeError),
    ("plugin.measure_all([0, 1], [0])", Exception),
    ("plugin.QFT([])", ValueError),
    ("plugin.QFT([0, BadIndex()])", (TypeError, RuntimeError)),
    ("plugin.bind_nonnegative_data(-3, [0, 1])", ValueError),
    ("plugin.bind_nonnegative_data(2 ** 70, list(range(70)))", ValueError),
    ("plugin.bind_nonnegative_data(5, [0, 'x', 2])", TypeError),
    ("plugin.parse_quantum_result_dict({'0': 0.5, '1': 0.4}, [0])", ValueError),
    ("plugin.parse_quantum_result_dict({'0': 1.0}, [0], np.array([1, 2]))", TypeError),
    ("plugin.parse_quantum_result_dict({'02': 1.0}, [0, 1])", TypeError),
    ("plugin.parse_quantum_result_list([0.5, 0.5], [0], 2 ** 80)", ValueError),
    ("plugin.parse_quantum_result_list([0.5, float('nan')], [0])", ValueError),
    ("plugin.parse_quantum_result_list([0.5, 0.5, 0.0], [0])", ValueError),
    # -- SPSA
    ("spsa.spsa_minimize(lambda x: float(x @ x), [1.0], maxiter=float('nan'))", ValueError),
    ("spsa.spsa_minimize(lambda x: float(x @ x), [1.0], maxiter=float('inf'))", ValueError),
    ("spsa.spsa_minimize(lambda x: float(x @ x), [1.0], maxiter=np.float64('-inf'))", ValueError),
    ("spsa.spsa_minimize(lambda x: float(x @ x), [1.0], a=-1)", ValueError),
    ("spsa.spsa_minimize(lambda x: float(x @ x), [1.0, 2.0], bounds=[(0, 1)] * 3)", IndexError),
    ("spsa.spsa_minimize(lambda x: float(x @ x), [1.0], bounds=[(1, 0)])", ValueError),
    ("spsa.spsa_minimize(lambda x: 'a', [1.0], maxiter=2)", TypeError),
    ("spsa.spsa_minimize(lambda x: float(x @ x), [[1.0, 2.0]])", ValueError),
    ("spsa.spsa_minimize(lambda x: float(x @ x), [1.0], args=5)", TypeError),
    ("spsa.spsa_minimize(lambda x: 0.0, {})", TypeError),
    ("spsa.spsa_minimize(lambda x: 0.0, 'ab')", ValueError),
    ("spsa.spsa_minimize(lambda x: 0.0, [1.0], bounds=[('a', 1)])", (TypeError, ValueError)),
    # -- Dicke and W states, XY mixers
    ("wenlo.prepare_dicke_state([0, 1, 2], 4)", ValueError),
    ("wenlo.prepare_dicke_state([0, 1, 2], -1)", ValueError),
    ("wenlo.prepare_dicke_state([0, 1, 2], BadIndex())", RuntimeError),
    ("wenlo.prepare_dicke_state([0, None, 2], 1)", TypeError),
    ("wenlo.prepare_dicke_state([0, 1, 2], 10 ** 30)", ValueError),
    ("wenlo.linear_w_state([0, -1])", ValueError),
    ("wenlo.linear_w_state(5)", TypeError),
    ("mixora.iswap(0, 0, 0.5)", ValueError),
    ("mixora.iswap(0, 1, float('nan'))", ValueError),
    ("mixora.iswap(0, 1, np.complex128(1j))", TypeError),
    ("mixora.parity_partition_xy_mixer([0, 1, 'a'], 0.5)", TypeError),
    ("mixora.complete_xy_mixer([0, 1, 2], BadFloat())", TypeError),
    ("mixora.xy_mixer(0)([0, 1], 0.5)", ZeroDivisionError),
    ("mixora.init_d_state(2, k=3)([0, 1, 2, 3])", ValueError),
    # -- QAOA
    ("qaoa.QAOA(5)", TypeError),
    ("qaoa.QAOA(x0 * x1).run(layer=0)", ValueError),
    ("qaoa.QAOA(x0 * x1).run(layer=10 ** 30)", (ValueError, OverflowError)),
    ("qaoa.QAOA(x0 * x1).run(layer=1, loss_type='nope')", ValueError),
    ("qaoa.QAOA(x0 * x1).run(layer=1, optimize_type='nope')", ValueError),
    ("qaoa.QAOA(x0 * x1).run_qaoa_circuit([0.1], [0.2], shots=BadIndex())", TypeError),
    ("qaoa.QAOA(x0 * x1).run_qaoa_circuit([float('nan')], [0.2])", ValueError),
    ("qaoa.QAOA(x0 * x1).run_qaoa_circuit([np.complex128(1j)], [0.2])", TypeError),
    ("qaoa.p_1(10 ** 30)", ValueError),
    ("qaoa.p_1(-1)", ValueError),
    ("qaoa.problem_to_z_operator(5)", (TypeError, AttributeError)),
    ("qaoa.pauli_z_operator_to_circuit(PauliOperator({'Z3': 1.0}), [0])", IndexError),
    # -- Grover search
    ("iter_num(2 ** 64, 1)", OverflowError),
    ("iter_num(10 ** 30, 3)", OverflowError),
    ("iter_num(5000, 1)", OverflowError),
    ("iter_num(3, 0)", ValueError),
    ("iter_num(2 ** 64, 0)", ValueError),
    ("iter_num(10 ** 30, -2)", ValueError),
    ("iter_num(3, BadFloat())", (TypeError, RuntimeError)),
    ("iter_analysis(2 ** 64, 1)", OverflowError),
    ("iter_analysis(10 ** 30, 1, 3)", OverflowError),
    ("GroverAdaptiveSearch(0, 2 ** 64).run()", OverflowError),
    ("GroverAdaptiveSearch(0, 10 ** 30).run()", OverflowError),
    ("GroverAdaptiveSearch(0, 2).run(continue_times=1.0)", TypeError),
    ("Grover(flip_operator=lambda q: X(q[0])).cir([0, 1], iternum=2 ** 70)", (OverflowError, ValueError)),
    ("Grover(flip_operator=lambda q: X(q[0])).cir([0, None])", TypeError),
    ("Grover(flip_operator=lambda q: X(q[0])).cir([0, 1], iternum=10 ** 12)", MemoryError),
    ("amp_operator([0, 1], [0, 1], [0, 1], prep, lambda q: 5)", TypeError),
    # -- QUBO
    ("QuadraticBinary([1, 2])", ValueError),
    ("QuadraticBinary({'quadratic': [[0, 1], [0, 0]], 'linear': [1], 'constant': 0})", ValueError),
    ("QuadraticBinary({'quadratic': [[0, 1], [0, 0]], 'linear': [float('nan'), 1], 'constant': 0})"
     ".qubobytraversal()", ValueError),
    ("QuadraticBinary({'quadratic': [[0, np.inf], [0, 0]], 'linear': [1, 1], 'constant': 0}).qubobytraversal()",
     ValueError),
    ("QuadraticBinary(x0 + x1).cir([0, None], [2, 3])", TypeError),
    ("QuadraticBinary(x0 + x1).cir([0, -1], [2, 3])", ValueError),
    ("QuadraticBinary(x0 + x1).cir([0, 10 ** 30], [2, 3])", ValueError),
    ("QuadraticBinary(x0 + x1).cir([0, 'a'], [2, 3])", TypeError),
    ("QuadraticBinary(x0 + x1).cir([0, 1], [])", ValueError),
    ("QuadraticBinary(x0 + x1).cir([0, 1], [2, None])", TypeError),
    ("QuadraticBinary(x0 + x1).cir([0, 2], [2, 3])", ValueError),
    ("QuadraticBinary(x0 ** 3 + x1)", ValueError),
    ("QuadraticBinary(sp.Integer(7))", ValueError),
    ("QUBO_GAS_fennet(x0 - x1).run(continue_times='a')", TypeError),
    ("QUBO_QAOA(x0 - x1).run(layer=-1)", ValueError),
    # -- amplitude estimation
    ("QAE(prep, 2, 2, target_state='1').run()", IndexError),
    ("QAE(prep, 2, [0, 5], target_state='11').run()", IndexError),
    ("QAE(prep, 2, [0, 0], target_state='11').run()", ValueError),
    ("QAE(prep, 2, [0, None], target_state='11').run()", TypeError),
    ("QAE(prep, 2, 0, epsilon=float('nan')).run()", ValueError),
    ("QAE(prep, 2, 0, target_state='10')", ValueError),
    ("IQAE(prep, 2, 2).run()", IndexError),
    ("IQAE(prep, 2, -3).run()", IndexError),
    ("IQAE(prep, 0, 0).run()", ValueError),
    ("IQAE(prep, 2, 0, epsilon=-1.0).run()", ValueError),
    ("IQAE(prep, 2, 0)._measure(1, 2 ** 70)", (OverflowError, ValueError)),
    ("IQAE(prep, 2, 0)._measure(10 ** 15, 10)", MemoryError),
    # -- comparators
    ("int_comparator(3, [0, None], [2, 3])", TypeError),
    ("int_comparator(BadIndex(), [0, 1], [2, 3])", TypeError),
    ("int_comparator(3, [0, 1], [2, 3], function='xx')", NameError),
    ("interpolation_comparator(float('nan'), [0, 1], [2, 3])", ValueError),
    ("qft_comparator(3, [0, 1], [2], function='xx')", NameError),
    ("qft_comparator(np.complex128(1j), [0, 1], [2])", TypeError),
    ("qft_qubit_comparator([0, 1], [1, 2], [3])", ValueError),
    # -- quantum PCA
    ("qpca(np.array([[1, 2], [3, 4]]), 5)", ValueError),
    ("qpca('a', 1)", AttributeError),
    ("qpca(np.array([[1, np.nan], [3, 4]]), 1)", np.linalg.LinAlgError),
    # -- quantum kernel and regression
    ("QuantumKernel_corvan(batch_size=0).evaluate(np.ones((2, 2)))", ValueError),
    ("QuantumKernel_corvan().evaluate(np.ones((2, 2)), np.ones((2, 3)))", ValueError),
    ("QuantumKernel_corvan(n_qbits=BadIndex()).evaluate(np.ones((2, 2)))", RuntimeError),
    ("Quantum_SVR(None, None).get_res()", ValueError),
    ("Quantum_SVR.cir_real([0, 1], [np.nan, 1.0])", ValueError),
    ("Quantum_SVR.cir_real([0, None], [0.1, 1.0])", TypeError),
    # -- quantum k-means
    ("Centrova(k=0).fit(np.ones((4, 2)))", ValueError),
    ("Centrova(k=2 ** 70).fit(np.ones((4, 2)))", ValueError),
    ("Centrova(k=2).fit('abc')", AttributeError),
    # -- variational SVD
    ("SVD(np.ones(3))", TypeError),
    ("SVD(np.ones((2, 2)), depth=2 ** 70).QSVD_min()", ValueError),
    ("SVD(np.array([[np.nan, 1], [1, 1]])).QSVD_min()", ValueError),
    ("SVD(np.ones((2 ** 40, 2 ** 40)))", (ValueError, MemoryError)),
    # -- feature selection
    ("Feature_Selection(np.ones((3, 3)), np.ones(2), 1).cal_loss(np.zeros(3))", ValueError),
    ("SPSAOptimizer(lambda x: 0.0, max_iters=float('nan')).optimize(np.zeros(2))", TypeError),
    ("SPSAOptimizer(lambda x: 0.0, max_iters=2 ** 70).optimize(np.zeros(2))", OverflowError),
    ("SPSAOptimizer(lambda x: 'a', max_iters=3).optimize(np.zeros(2))", ValueError),
    # -- sparse state encoding
    ("QSpare_Code([0.5, 0.6]).Quantum_Res()", Warning),
    ("QSpare_Code([0.5, 0.5], 2, mode='xx').Quantum_Res()", ValueError),
    ("QSpare_Code([0.5, float('nan')], 2).Quantum_Res()", ValueError),
    # -- VQE
    ("vqe_solver(np.array([[np.nan, 0], [0, 1]]), [0.1] * 8)", ValueError),
    ("vqe_solver(np.eye(2), 'abc')", TypeError),
    ("hardware_efficient_circuit(2 ** 70, [])", OverflowError),
    ("hardware_efficient_circuit(2, [0.1] * 7)", ValueError),
    ("hardware_efficient_circuit(2, [np.complex128(1j)] * 8)", TypeError),
    ("hardware_efficient_circuit(BadIndex(), [0.1] * 8)", RuntimeError),
    # -- numpy integers read as the Python int of the same value (None: no raise)
    ("same(lambda v: iter_num(v, 1), 10, 63, 64)", None),
    ("same(lambda v: iter_analysis(v, 1, v), 3, 10)", None),
    # a value of 1 against a threshold of 3 improves on it (1 - 3 must not wrap)
    ("same(lambda v: GroverAdaptiveSearch(v, 1).run(2, lambda m: 0, lambda b: v // v)[1], 3)", None),
    ("same(lambda v: QuadraticBinary({'quadratic': [[0, v], [v, 0]], 'linear': [v, v], 'constant': v})"
     ".query_qnumber(), 100, 120, -100)", None),
    ("same(lambda v: QuadraticBinary({'quadratic': [[0, v], [v, 0]], 'linear': [v, -1], 'constant': v})"
     ".cir([0, 1], list(range(2, 12))), 100, -100)", None),
    ("same(lambda v: QuadraticBinary({'quadratic': [[0, v], [v, 0]], 'linear': [v, v], 'constant': v})"
     ".qubobytraversal(), 100, -100)", None),
    ("same(lambda v: QuadraticBinary({'quadratic': [[0, 1], [0, 0]], 'linear': [1, 1], 'constant': 0})"
     ".function_value([v, v]), 1, 100)", None),
    ("same(lambda v: [QUBO_GAS_fennet({'quadratic': [[0, v], [v, 0]], 'linear': [v, v], 'constant': v})"
     "._value_function('11'), QUBO_GAS_fennet({'quadratic': [[0, v], [v, 0]], 'linear': [v, v], 'constant': v})"
     "._n_value_function(3)], 100, 120)", None),
    ("same(lambda v: QUBO_GAS_fennet({'quadratic': [[0, 1], [1, 0]], 'linear': [1, 1], 'constant': v})"
     "._flip_oracle_function(list(range(8)), 2), 1)", None),
    ("same(lambda v: QUBO_GAS_fennet({'quadratic': [[0, 1], [1, 0]], 'linear': [1, 1], 'constant': 0})"
     "._flip_oracle_function(list(range(8)), v), 1)", None),
    # coefficients in a numpy array of a narrow integer type
    ("assert QuadraticBinary({'quadratic': np.array([[0, 100], [100, 0]], np.int8), 'linear': np.array([100, 100], "
     "np.int8), 'constant': 0}).query_qnumber() == [2, 10]", None),
    ("same(lambda v: qaoa.QAOA(x0 * x1 - x0).run_qaoa_circuit([v], [v]), 1, 3)", None),
    ("same(lambda v: qaoa.QAOA(2 * x0 * x1 + 3 * x2 - 1).calculate_energy([v, 0, 0]), 0, 1)", None),
    ("same(lambda v: qaoa.QAOA(PauliOperator({'Z0': 1.0, 'Z1': 0.5})).calculate_energy([v, 0]), 0, 1)", None),
    ("assert qaoa.QAOA(2 * x0 * x1 + 3 * x2 - 1).calculate_energy(np.array([1, 0, 0], np.uint8)) == -1", None),
    ("same(lambda v: mixora.parity_partition_xy_mixer([0, 1, 2], v), 0, 1)", None),
    ("same(lambda v: mixora.complete_xy_mixer([0, 1, 2], v), 1)", None),
    ("same(lambda v: mixora.xy_mixer(2)([0, 1, 2, 3], v), 1)", None),
    ("same(lambda v: SVD(np.ones((64, 128)), depth=v).parameter.shape, 10)", None),
    ("same(lambda v: SVD(np.ones((512, 2)), depth=2).max_eig('0', np.zeros(40), v), 3)", None),
    ("same(lambda v: SPSAOptimizer(lambda x: float(x @ x), alpha=v, beta=v, max_iters=130)"
     ".optimize(np.array([1.0, 2.0]))[1][-1], 1)", None),
]

ROW_TIMEOUT = 30.0  # seconds one row may take before it counts as a hang

CHILD = r"""
import json, os, sys
# reports go to the original stdout; whatever the rows print goes to stderr
report = os.fdopen(os.dup(1), "w")
os.dup2(2, 1)
exec(compile(sys.argv[1], "<prelude>", "exec"), globals())
rows = json.loads(sys.stdin.read())
for i, src in rows:
    print(json.dumps({"start": i}), file=report, flush=True)
    try:
        exec(compile(src, "<row %d>" % i, "exec"), globals())
        out = {"row": i, "raised": None}
    except BaseException as e:
        out = {"row": i, "raised": [c.__name__ for c in type(e).__mro__], "text": str(e)[:300]}
    print(json.dumps(out), file=report, flush=True)
"""


def _run_rows(pending, env):
    """Runs rows in one child; returns {row: outcome} and the row that never
    reported back (crash or hang), or None when all of them did."""
    with tempfile.TemporaryFile() as errfile:
        proc = subprocess.Popen([sys.executable, "-X", "faulthandler", "-c", CHILD, PRELUDE], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=errfile, env=env)
        proc.stdin.write(json.dumps([[i, ROWS[i][0]] for i in pending]).encode())
        proc.stdin.close()
        fd = proc.stdout.fileno()
        sel = selectors.DefaultSelector()
        sel.register(fd, selectors.EVENT_READ)
        results, current, buf, eof = {}, None, b"", False
        deadline = time.monotonic() + ROW_TIMEOUT
        while not eof:
            # raw reads: no line may wait in a reader's buffer while we wait on the pipe
            if not sel.select(timeout=max(0.0, deadline - time.monotonic())):
                proc.kill()
                proc.wait()
                proc.stdout.close()
                return results, (current, "hang")
            chunk = os.read(fd, 65536)
            eof = not chunk
            buf += chunk
            *lines, buf = buf.split(b"\n")
            for line in lines:
                msg = json.loads(line)
                if "start" in msg:
                    current = msg["start"]
                    deadline = time.monotonic() + ROW_TIMEOUT
                else:
                    results[msg["row"]] = msg
                    current = None
        rc = proc.wait()
        proc.stdout.close()
        errfile.seek(0)
        err = errfile.read().decode(errors="replace")
    if current is not None:
        return results, (current, f"crash (exit code {rc}): {err[:1500]}")
    if rc != 0 and not results:
        pytest.fail(f"the child interpreter failed before the first row:\n{err[-2000:]}")
    return results, None


@pytest.fixture(scope="module")
def outcomes():
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    env["MPLBACKEND"] = "Agg"
    pending = list(range(len(ROWS)))
    done = {}
    while pending:
        results, lost = _run_rows(pending, env)
        done.update(results)
        if lost is None:
            break
        row, what = lost
        done[row] = {"row": row, "lost": what}
        pending = [i for i in pending if i not in done]
    return done


@pytest.mark.parametrize("index", range(len(ROWS)), ids=[src[:60] for src, _ in ROWS])
def test_malformed_call_raises(outcomes, index):
    src, expected = ROWS[index]
    out = outcomes[index]
    assert "lost" not in out, f"{src!r} ended the interpreter or never returned: {out['lost']}"
    if expected is None:
        assert out["raised"] is None, f"{src!r} raised {out['raised'][0]}: {out['text']}"
        return
    assert out["raised"] is not None, f"{src!r} was accepted"
    names = expected if isinstance(expected, tuple) else (expected,)
    assert any(e.__name__ in out["raised"] for e in names), (
        f"{src!r} raised {out['raised'][0]}: {out['text']}, expected {[e.__name__ for e in names]}")

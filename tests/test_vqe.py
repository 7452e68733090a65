"""Variational eigensolver (vexalo_alg.VQE): the front `vqe` and the native `_vqe`.

The ansatz circuit is compared, column by column, with the unitary of its gate list
built by the numpy reference in qref; eigenvalues are compared with numpy's eigvalsh.
Import experiments that need a package without (parts of) `_vqe` run in a
subprocess on a copy of the front in a scratch package, so the real one stays intact.
"""
import fractions
import inspect
import math
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest
import sympy

import qref
import vexalo_alg.VQE as pkg
import vexalo_alg.VQE.vqe as V
from pyvexalo3.core import QCircuit, X
from pyvexalo3.quantum_info import StateVector
from vexalo_alg.VQE import _vqe

EXAMPLE = [[10, -7], [-7, 8]]
EXAMPLE_MIN = 9 - 5 * math.sqrt(2)


# ---------------------------------------------------------------------------
# The front: module surface and forwarding


def test_module_body_binds_entries_then_functions_and_nothing_else():
    public = [k for k in vars(V) if not k.startswith("__")]
    assert public == ["_vqe_solver", "_HardwareEfficientCircuit", "vqe_solver", "hardware_efficient_circuit"]
    assert V._vqe_solver is _vqe._vqe_solver
    assert V._HardwareEfficientCircuit is _vqe._HardwareEfficientCircuit
    assert pkg.vqe_solver is V.vqe_solver
    assert pkg.hardware_efficient_circuit is V.hardware_efficient_circuit


@pytest.mark.parametrize("name, params, example", [
    ("vqe_solver", ["matrix", "para"], "vqe_solver([[10, -7], [-7, 8]], [0, 1.713, 1.571])"),
    ("hardware_efficient_circuit", ["qubit_num", "para_list"], "hardware_efficient_circuit(2, np.zeros(8))"),
])
def test_signature_and_documentation(name, params, example):
    fn = getattr(V, name)
    sig = inspect.signature(fn)
    assert list(sig.parameters) == params
    assert all(p.default is p.empty and p.annotation is p.empty for p in sig.parameters.values())
    assert example in fn.__doc__
    for part in ("Parameters", "Returns", "Example"):
        assert part in fn.__doc__
    if name == "vqe_solver":
        assert "1.9289326642516995" in fn.__doc__


class Recorder:
    """A substitute entry: records its calls and returns a fixed object."""

    def __init__(self, result=None, error=None):
        self.calls = []
        self.result = result if result is not None else object()
        self.error = error

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        if self.error is not None:
            raise self.error
        return self.result


FRONT = [("vqe_solver", "_vqe_solver"), ("hardware_efficient_circuit", "_HardwareEfficientCircuit")]


@pytest.mark.parametrize("front, entry", FRONT)
@pytest.mark.parametrize("by_keyword", [False, True])
def test_front_forwards_unchanged_and_looks_entry_up_at_call_time(monkeypatch, front, entry, by_keyword):
    rec = Recorder()
    monkeypatch.setattr(V, entry, rec)
    a, b = [[1, 2], [3, 4]], ("not", "checked")
    names = list(inspect.signature(getattr(V, front)).parameters)
    out = getattr(V, front)(**dict(zip(names, (a, b)))) if by_keyword else getattr(V, front)(a, b)
    assert out is rec.result
    assert len(rec.calls) == 1
    args, kwargs = rec.calls[0]
    assert kwargs == {} and len(args) == 2 and args[0] is a and args[1] is b


@pytest.mark.parametrize("front, entry", FRONT)
def test_front_lets_entry_exceptions_through(monkeypatch, front, entry):
    err = LookupError("from the entry")
    monkeypatch.setattr(V, entry, Recorder(error=err))
    with pytest.raises(LookupError) as info:
        getattr(V, front)(1, 2)
    assert info.value is err


@pytest.mark.parametrize("front", ["vqe_solver", "hardware_efficient_circuit"])
@pytest.mark.parametrize("args", [(), (1,), (1, 2, 3)])
def test_front_refuses_wrong_argument_count(front, args):
    with pytest.raises(TypeError):
        getattr(V, front)(*args)


# A scratch package holding a copy of the front and, optionally, a Python _vqe.
FAKE_ENTRIES = {
    "both": """
        calls = []
        def _vqe_solver(*a, **k):
            calls.append(("solver", a, k)); return "solver result"
        def _HardwareEfficientCircuit(*a, **k):
            calls.append(("circuit", a, k)); return "circuit result"
    """,
    "no_solver": "def _HardwareEfficientCircuit(*a): pass\n",
    "no_circuit": "def _vqe_solver(*a): pass\n",
    "neither": "x = 1\n",
}


def run_in_scratch(tmp_path, entries, script):
    pkgdir = tmp_path / "scratchpkg"
    pkgdir.mkdir()
    (pkgdir / "__init__.py").write_text("")
    shutil.copy(V.__file__, pkgdir / os.path.basename(V.__file__))
    if entries is not None:
        (pkgdir / "_vqe.py").write_text(textwrap.dedent(FAKE_ENTRIES[entries]))
    env = dict(os.environ, PYTHONPATH=str(tmp_path))
    return subprocess.run([sys.executable, "-c", textwrap.dedent(script)], env=env, capture_output=True,
                          text=True, timeout=60, cwd=tmp_path)


def test_front_over_a_substitute_native_module(tmp_path):
    proc = run_in_scratch(tmp_path, "both", """
        import sys
        import scratchpkg.vqe as v
        import scratchpkg._vqe as e
        m, p = [[1.0]], [0.5]
        assert v.vqe_solver(m, p) == "solver result"
        assert v.hardware_efficient_circuit(para_list=p, qubit_num=2) == "circuit result"
        assert e.calls[0][0] == "solver" and e.calls[0][1][0] is m and e.calls[0][1][1] is p
        assert e.calls[1] == ("circuit", (2, p), {}) and e.calls[1][1][1] is p
        assert len(e.calls) == 2
        assert "numpy" not in sys.modules and "pyvexalo3" not in sys.modules
        print("ok")
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "ok"


@pytest.mark.parametrize("entries, error, text", [
    (None, "ModuleNotFoundError", "scratchpkg._vqe"),
    ("no_solver", "ImportError", "cannot import name '_vqe_solver'"),
    ("neither", "ImportError", "cannot import name '_vqe_solver'"),
    ("no_circuit", "ImportError", "cannot import name '_HardwareEfficientCircuit'"),
])
def test_import_fails_without_native_entries(tmp_path, entries, error, text):
    proc = run_in_scratch(tmp_path, entries, """
        import sys
        try:
            import scratchpkg.vqe
        except ImportError as e:
            print(type(e).__name__)
            print(e)
            print("scratchpkg.vqe" in sys.modules)
        else:
            print("imported")
    """)
    assert proc.returncode == 0, proc.stderr
    kind, message, kept = proc.stdout.splitlines()
    assert kind == error
    assert text in message
    assert kept == "False"


# ---------------------------------------------------------------------------
# The hardware-efficient ansatz


def ansatz_gates(n, p):
    gates = []
    for q in range(n):
        gates += [("RZ", q, p[3 * q]), ("RX", q, p[3 * q + 1]), ("RZ", q, p[3 * q + 2])]
    for i in range(n):
        gates.append(("ctrl", [i], ("RY", (i + 1) % n, p[3 * n + i])))
    return gates


def engine_unitary(n, circuit):
    """The circuit's matrix, one column per basis state prepared with X gates."""
    cols = []
    for k in range(2 ** n):
        c = QCircuit()
        for q in range(n):
            if (k >> q) & 1:
                c << X(q)
        c << circuit
        cols.append(StateVector(n).evolve(c).ndarray())
    return np.array(cols).T


@pytest.mark.parametrize("n", [2, 3])
@pytest.mark.parametrize("container", [list, np.array, tuple])
def test_ansatz_matches_reference_unitary(n, container):
    rng = np.random.default_rng(10 + n)
    p = rng.uniform(-np.pi, np.pi, 4 * n)
    cir = V.hardware_efficient_circuit(n, container(p))
    assert isinstance(cir, QCircuit)
    assert np.allclose(engine_unitary(n, cir), qref.unitary(n, ansatz_gates(n, p)), atol=1e-12)


def test_ansatz_gate_order_for_two_qubits_at_zero_angles():
    cir = V.hardware_efficient_circuit(2, np.zeros(8))
    assert str(cir).split("\n")[:8] == [
        "RZ(0) q[0]", "RX(0) q[0]", "RZ(0) q[0]",
        "RZ(0) q[1]", "RX(0) q[1]", "RZ(0) q[1]",
        "RY(0) q[1].control(q[0])", "RY(0) q[0].control(q[1])",
    ]
    assert np.allclose(engine_unitary(2, cir), np.eye(4))


def test_ansatz_leaves_the_angle_list_alone():
    p = [0.1 * k for k in range(8)]
    before = list(p)
    V.hardware_efficient_circuit(2, p)
    assert p == before


@pytest.mark.parametrize("qubit_num, para_list, error, text", [
    (1, [0.0] * 4, ValueError, "qubit_num must be between 2 and 63, got 1"),
    (0, [], ValueError, "qubit_num must be between 2 and 63, got 0"),
    (-3, [0.0] * 4, ValueError, "got -3"),
    (64, [0.0] * 256, ValueError, "got 64"),
    (2.0, [0.0] * 8, TypeError, "qubit_num must be an integer"),
    (True, [0.0] * 8, TypeError, "qubit_num must be an integer"),
    (2, [0.0] * 7, ValueError, "para_list must hold 4 * qubit_num = 8 angles, got 7"),
    (3, np.zeros(13), ValueError, "= 12 angles, got 13"),
    (2, np.zeros((2, 4)), ValueError, "got 2"),
    (2, [0.0] * 7 + [float("nan")], ValueError, "finite"),
    (2, [0.0] * 7 + ["1"], TypeError, ""),
    (2, 0.5, TypeError, "para_list must be a sequence of numbers"),
])
def test_ansatz_rejects_bad_arguments(qubit_num, para_list, error, text):
    with pytest.raises(error) as info:
        V.hardware_efficient_circuit(qubit_num, para_list)
    assert text in str(info.value)


def test_ansatz_accepts_numpy_integer_qubit_count():
    cir = V.hardware_efficient_circuit(np.int64(2), [0.0] * 8)
    assert np.allclose(engine_unitary(2, cir), np.eye(4))


# ---------------------------------------------------------------------------
# The solver


def random_hermitian(rng, d, complex_):
    a = rng.normal(size=(d, d))
    if complex_:
        a = a + 1j * rng.normal(size=(d, d))
    return (a + a.conj().T) / 2


def test_documented_example():
    value = V.vqe_solver(EXAMPLE, [0, 1.713, 1.571])
    assert type(value) is float
    assert abs(value - EXAMPLE_MIN) < 1e-8


@pytest.mark.parametrize("d", [1, 2, 3, 4, 5, 7, 8, 11, 16])
@pytest.mark.parametrize("complex_", [False, True])
def test_solver_reaches_minimum_eigenvalue(d, complex_):
    rng = np.random.default_rng(100 * d + complex_)
    tol = 1e-8 if d <= 4 else 1e-6
    for para in ([0.3], list(rng.uniform(-3, 3, 5))):
        h = random_hermitian(rng, d, complex_)
        assert abs(V.vqe_solver(h, para) - np.linalg.eigvalsh(h)[0]) < tol


@pytest.mark.parametrize("h", [
    np.diag([3.0, 1.0, 2.0, -5.0, 0.0]),            # |0> is an eigenvector: a start at a stationary point
    np.diag([-1.0, -1.0, 2.0, 2.0]),                 # degenerate minimum
    np.zeros((3, 3)),
    np.eye(8),
    [[4.5]],
    np.array([[1, 1j], [-1j, 1]]),
    np.array([[2.0, 0.0, 0.0], [0.0, 7.0, 1.0], [0.0, 1.0, 7.0]]) + 1000,   # positive spectrum far above 0
    -1e3 * np.array([[1.0, 0.5, 0.0], [0.5, 2.0, 0.3], [0.0, 0.3, 3.0]]),
    1e-9 * np.array([[1.0, 2.0], [2.0, -3.0]]),
], ids=["diag", "degenerate", "zero", "identity", "1x1", "complex2", "shifted", "negative", "tiny"])
@pytest.mark.parametrize("para", [[0.0], [0.0, 0.0, 0.0], [1.0, -2.0]])
def test_solver_special_matrices(h, para):
    ref = np.linalg.eigvalsh(np.asarray(h))[0]
    scale = max(1.0, float(np.abs(np.asarray(h)).max()))
    assert abs(V.vqe_solver(h, para) - ref) <= 1e-10 * scale


@pytest.mark.parametrize("matrix", [
    [[2, -1], [-1, 2]],
    np.array([[2, -1], [-1, 2]], dtype=np.int32),
    np.array([[2, -1], [-1, 2]], dtype=object),
    [[fractions.Fraction(2), -1], [-1, 2.0]],
    np.array([[2, -1], [-1, 2]], dtype=np.float32),
    (np.array([2.0, -1.0]), (-1, 2)),
    sympy.Matrix([[2, -1], [-1, 2]]),
])
def test_solver_reads_matrix_forms(matrix):
    assert abs(V.vqe_solver(matrix, np.array([0.2])) - 1.0) < 1e-12


def test_solver_is_reproducible_and_leaves_arguments_alone():
    rng = np.random.default_rng(5)
    h = random_hermitian(rng, 6, True)
    h_copy = h.copy()
    para = [0.4, -1.1]
    first = V.vqe_solver(h, para)
    assert V.vqe_solver(h, para) == first
    assert np.array_equal(h, h_copy) and para == [0.4, -1.1]


@pytest.mark.parametrize("matrix, para, error, text", [
    ([[1, 2, 3], [2, 1, 0]], [0.0], ValueError, "matrix must be square, got 2 x 3"),
    ([], [0.0], ValueError, "matrix must be two-dimensional"),
    ([[]], [0.0], ValueError, "matrix must not be empty"),
    ([1.0, 2.0], [0.0], ValueError, "matrix must be two-dimensional, got 1"),
    (np.zeros((2, 2, 2)), [0.0], ValueError, "got 3 dimension"),
    ([[1.0, np.nan], [np.nan, 1.0]], [0.0], ValueError, "matrix holds a non-finite entry"),
    ([[np.inf, 0], [0, 1]], [0.0], ValueError, "non-finite"),
    ([[1, 2], [3, 1]], [0.0], ValueError, "matrix is not Hermitian: entries (0, 1) and (1, 0)"),
    ([[1, 2j], [2j, 1]], [0.0], ValueError, "not Hermitian"),
    ([[1 + 1j, 0], [0, 1]], [0.0], ValueError, "not Hermitian"),
    ([["a", "b"], ["b", "a"]], [0.0], TypeError, "matrix entries must be numbers"),
    (np.array([[1, "x"], ["x", 1]], dtype=object), [0.0], TypeError, "matrix entries must be numbers"),
    (np.zeros((1025, 1025)), [0.0], ValueError, "more than the 1024"),
    (EXAMPLE, [], ValueError, "para must hold at least one initial parameter"),
    (EXAMPLE, [0.0, np.nan], ValueError, "finite"),
    (EXAMPLE, [0.0, "1"], TypeError, ""),
    (EXAMPLE, 0.5, TypeError, "para must be a sequence of numbers"),
    (EXAMPLE, np.array(0.5), TypeError, "para must be a sequence of numbers, not <class 'numpy.ndarray'>"),
])
def test_solver_rejects_bad_arguments(matrix, para, error, text):
    with pytest.raises(error) as info:
        V.vqe_solver(matrix, para)
    assert text in str(info.value)


@pytest.mark.parametrize("h", [
    np.full((2, 2), 1.5e308),                        # eigenvalues 0 and 3e308
    np.diag([1e308, -1e308]),
    np.array([[1e308, -1.2e308, 0.0], [-1.2e308, 0.5e308, 1e308], [0.0, 1e308, -1e308]]),
], ids=["rank-one", "diagonal", "dense"])
def test_solver_entries_near_the_largest_double(h):
    ref = np.linalg.eigvalsh(h / 1e308)[0] * 1e308
    assert abs(V.vqe_solver(h, [0.3]) - ref) <= 1e-10 * 1e308


@pytest.mark.parametrize("para", [[1e308], [1e20, -3e15, 7.0], [-4e6 * np.pi]])
def test_solver_from_huge_start_angles(para):
    assert abs(V.vqe_solver(EXAMPLE, para) - EXAMPLE_MIN) < 1e-8
    h = random_hermitian(np.random.default_rng(2), 5, True)
    assert abs(V.vqe_solver(h, para) - np.linalg.eigvalsh(h)[0]) < 1e-8


def test_solver_honours_ctrl_c_on_a_long_search():
    # A 1024 x 1024 complex matrix takes minutes; an interrupt must end the call.
    script = """
        import numpy as np
        from vexalo_alg.VQE import vqe
        rng = np.random.default_rng(1)
        a = rng.normal(size=(1024, 1024)) + 1j * rng.normal(size=(1024, 1024))
        h = (a + a.conj().T) / 2
        print("ready", flush=True)
        try:
            vqe.vqe_solver(h, [0.1])
        except KeyboardInterrupt:
            print("interrupted", flush=True)
    """
    proc = subprocess.Popen([sys.executable, "-c", textwrap.dedent(script)], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    try:
        assert proc.stdout.readline().strip() == "ready"
        time.sleep(0.3)
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=30)
    finally:
        proc.kill()
    assert out.strip() == "interrupted", err


def test_solver_accepts_rounding_level_asymmetry():
    rng = np.random.default_rng(9)
    q, _ = np.linalg.qr(rng.normal(size=(6, 6)))
    w = rng.normal(size=6)
    h = q @ np.diag(w) @ q.T          # symmetric only up to rounding
    assert abs(V.vqe_solver(h, [0.1]) - w.min()) < 1e-8


# A matrix whose spectrum sits far from zero: the common offset must not cost the
# search its precision, and the result must come back with the offset restored.

DATA = pathlib.Path(__file__).parent / "data"


def test_solver_19x19_matrix_with_spectrum_near_1000():
    h = np.load(DATA / "symmetric_19_offset_1000.npy")
    para = [-2.1838885247286615, -0.7577393504668821, 2.0874345768930365, -1.300591093577617, 2.7533110656455992]
    ref = np.linalg.eigvalsh(h)
    assert 1000 < ref[0] < ref[-1] < 1001
    value = V.vqe_solver(h, para)
    assert abs(value - ref[0]) <= 1e-10 * np.abs(h).max()
    # The same eigenvalue as the matrix with its mean diagonal taken off, offset added back.
    c = np.mean(np.diag(h))
    assert abs(value - (V.vqe_solver(h - c * np.eye(19), para) + c)) <= 1e-12 * c


@pytest.mark.parametrize("offset", [0.0, 1e3, 1e6, -1e6])
@pytest.mark.parametrize("complex_", [False, True])
def test_solver_random_matrices_with_common_offset(offset, complex_):
    rng = np.random.default_rng([int(abs(offset)), offset < 0, complex_])
    for d in (2, 3, 5, 8, 13):
        for spread in (1.0, 1e-3):
            b = spread * random_hermitian(rng, d, complex_)
            h = b + offset * np.eye(d)
            value = V.vqe_solver(h, list(rng.uniform(-3, 3, 5)))
            scale = max(1.0, np.abs(h).max())
            assert abs(value - np.linalg.eigvalsh(h)[0]) <= 1e-10 * scale, (d, spread)
            # h - offset * I is computed exactly here (the offset is 0 or within a factor 2
            # of every diagonal entry), so this reference keeps every digit h holds: the
            # result must be as accurate as a double near it allows, not merely to 1e-10
            # of h's scale.
            ref = np.linalg.eigvalsh(h - offset * np.eye(d))[0] + offset
            assert abs(value - ref) <= 4 * np.spacing(abs(ref)) + 1e-10 * np.abs(b).max(), (d, spread)


@pytest.mark.parametrize("offset, spread", [(1e6, 0.0), (-1e300, 1e290), (1e-300, 1e-310), (2.0 ** 1000, 1.0)])
def test_solver_offsets_far_beyond_the_spread(offset, spread):
    b = random_hermitian(np.random.default_rng(4), 5, False)
    h = offset * np.eye(5) + spread * b
    value = V.vqe_solver(h, [0.3, -1.2])
    c = h[0, 0]
    ref = np.linalg.eigvalsh(h - c * np.eye(5))[0] + c
    assert abs(value - ref) <= 4 * np.spacing(abs(ref)) + 1e-10 * spread * np.abs(b).max()

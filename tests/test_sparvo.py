"""Sparse state encoding (vexalo_alg.Sparvo): QSpare_Code."""
import importlib
import inspect
import math

import numpy as np
import pytest
import sympy

import qref
import vexalo_alg.plugin as plugin
import vexalo_alg.Sparvo as pkg
from pyvexalo3 import core
from pyvexalo3.quantum_info import StateVector

M = importlib.import_module("vexalo_alg.Sparvo.Sparvo")
QSpare_Code = M.QSpare_Code

# ---------------------------------------------------------------------------
# Independent numpy reference: index bit j belongs to the j-th listed qubit.


def walsh(v):
    """The orthonormal Walsh-Hadamard transform (natural order) of a 2^q vector:
    butterflies (u, v) -> (u + v, u - v) on every qubit, divided by sqrt(2^q)."""
    a = np.array(v)
    n = len(a)
    h = 1
    while h < n:
        a = a.reshape(-1, 2, h)
        a = np.stack([a[:, 0] + a[:, 1], a[:, 0] - a[:, 1]], axis=1).reshape(n)
        h *= 2
    return a / math.sqrt(n)


def padded(prob):
    p = np.asarray(prob, float)
    n = 1 << max(0, (len(p) - 1).bit_length())
    p = np.concatenate([p / p.sum(), np.zeros(n - len(p))])
    return p, n.bit_length() - 1


def coefficients(prob, mode):
    p, q = padded(prob)
    amp = np.sqrt(p)
    return walsh(amp) if mode == "walsh" else np.fft.fft(amp)


def untied(mags, cut):
    """True when the cut-th largest magnitude is clearly above the next one."""
    s = np.sort(mags)[::-1]
    return cut >= len(s) or s[cut - 1] > s[cut] * (1 + 1e-9) + 1e-13


def state_from(coeffs, mode):
    """The state prepared from (sparse) coefficients: renormalise, map back."""
    v = np.asarray(coeffs, complex)
    v = v / np.linalg.norm(v)
    if mode == "walsh":
        return walsh(v)
    # QFT: |k> -> 2^(-q/2) sum_x exp(+2 pi i x k / 2^q) |x>
    return np.sqrt(len(v)) * np.fft.ifft(v)


def sparse_probs(prob, mode, cut):
    """Probabilities of the sparse approximation keeping the cut largest coefficients."""
    c = coefficients(prob, mode)
    keep = np.argsort(-np.abs(c), kind="stable")[:cut]
    sparse = np.zeros_like(c)
    sparse[keep] = c[keep]
    return np.abs(state_from(sparse, mode)) ** 2


def raises_exactly(exc, text, fn, *args, **kwargs):
    with pytest.raises(exc) as info:
        fn(*args, **kwargs)
    assert type(info.value) is exc
    assert str(info.value) == text


# ---------------------------------------------------------------------------
# Module surface


def test_module_body_binds_its_imports_and_the_toolkit():
    import matplotlib.pyplot
    import scipy.fft

    names = [k for k in vars(M) if not k.startswith("__")]
    assert names[:9] == ["plt", "np", "CPUQVM", "QCircuit", "QProg", "Encode", "H", "fft", "fwht"]
    assert names[-1] == "QSpare_Code"
    assert M.plt is matplotlib.pyplot and M.np is np
    assert M.fft is scipy.fft.fft and M.fwht is sympy.fwht
    for name in ("CPUQVM", "QCircuit", "QProg", "Encode", "H"):
        assert getattr(M, name) is getattr(core, name)
    public = {k for k in vars(plugin) if not k.startswith("_")}
    assert public <= set(names)
    assert M.QFT is plugin.QFT and M.parse_quantum_result_list is plugin.parse_quantum_result_list
    assert pkg.QSpare_Code is QSpare_Code


def test_class_surface():
    assert QSpare_Code.__bases__ == (object,)
    sig = inspect.signature(QSpare_Code)
    assert [(p.name, p.default) for p in sig.parameters.values()] == [
        ("prob_list", None), ("cut_length", None), ("mode", "walsh")]
    for name, params in [("select_top_n_complex_numbers", ["self", "arr", "n"]), ("Transform", ["self", "amp"]),
                         ("quantum_cir", ["self", "qubits"]), ("Quantum_Res", ["self"])]:
        assert list(inspect.signature(getattr(QSpare_Code, name)).parameters) == params
        assert getattr(QSpare_Code, name).__doc__


# ---------------------------------------------------------------------------
# Constructor: checks in order, with their texts

NOT_FLOAT = "elements of prob_list should be float type"


@pytest.mark.parametrize("args, exc, text", [
    ((), ValueError, "prob list should be supported"),
    ((None,), ValueError, "prob list should be supported"),
    (((0.5, 0.5),), ValueError, "prob_list should be np.ndarray or list"),
    (({0: 1.0},), ValueError, "prob_list should be np.ndarray or list"),
    (("0.5",), ValueError, "prob_list should be np.ndarray or list"),
    (([],), ValueError, "at least one number in the prob_list "),
    ((np.array([]),), ValueError, "at least one number in the prob_list "),
    (([1, 0],), ValueError, NOT_FLOAT),
    (([0.5, True],), ValueError, NOT_FLOAT),
    (([0.5, 0.5j],), ValueError, NOT_FLOAT),
    ((np.array([0.5, 0.5], np.float32),), ValueError, NOT_FLOAT),
    ((np.array([[0.5, 0.5]]),), ValueError, NOT_FLOAT),
    (([[0.5], [0.5]],), ValueError, NOT_FLOAT),
    (([-1.0, "a"],), ValueError, NOT_FLOAT),          # type test before min
    (([-0.1, 1.1],), ValueError, "prob must > 0"),    # sum is 1, still refused
    (([-1.0, 0.5],), ValueError, "prob must > 0"),    # sign test before the sum
    ((np.array([0.6, -0.1, 0.5]),), ValueError, "prob must > 0"),
    (([0.5, 0.4],), Warning, "sum of prob list should be 1"),
    (([0.5, 0.5011],), Warning, "sum of prob list should be 1"),
    ((np.array([0.2, 0.2]),), Warning, "sum of prob list should be 1"),
])
def test_constructor_refusals(args, exc, text):
    raises_exactly(exc, text, QSpare_Code, *args)


def test_zero_dimensional_array_has_no_length():
    with pytest.raises(TypeError):
        QSpare_Code(np.array(0.5))


@pytest.mark.parametrize("nan_first", [True, False])
def test_min_test_follows_the_builtin_min_for_lists_and_arrays(nan_first):
    # The built-in min keeps a leading NaN (nothing compares below it), so a negative
    # entry after it goes unnoticed; after a number the negative entry is found.
    values = [math.nan, -1.0, 2.0] if nan_first else [2.0, math.nan, -1.0]
    for prob_list in (values, np.array(values)):
        if nan_first:
            assert np.isnan(QSpare_Code(prob_list).prob[:3]).all()
        else:
            raises_exactly(ValueError, "prob must > 0", QSpare_Code, prob_list)


@pytest.mark.parametrize("prob_list, prob, qubits_num, cut", [
    ([0.5, 0.5], [0.5, 0.5], 1, 2),
    ([0.2, 0.3, 0.5], [0.2, 0.3, 0.5, 0.0], 2, 4),
    ([1.0], [1.0], 0, 0),
    ([0.0, 1.0], [0.0, 1.0], 1, 2),
    ([0.2] * 5, [0.2] * 5 + [0.0] * 3, 3, 6),
    ([0.1] * 10, [0.1] * 10 + [0.0] * 6, 4, 8),
    (np.full(1024, 1 / 1024), np.full(1024, 1 / 1024), 10, 20),
])
def test_attributes(prob_list, prob, qubits_num, cut):
    obj = QSpare_Code(prob_list)
    assert list(vars(obj)) == ["prob", "qubits_num", "amp", "cut", "mode"]
    assert type(obj.qubits_num) is int and obj.qubits_num == qubits_num
    for arr in (obj.prob, obj.amp):
        assert isinstance(arr, np.ndarray) and arr.dtype == np.float64 and arr.shape == (2 ** qubits_num,)
    np.testing.assert_allclose(obj.prob, prob, rtol=1e-12, atol=0)
    np.testing.assert_allclose(obj.amp, np.sqrt(prob), rtol=1e-12, atol=0)
    assert (obj.prob[len(prob_list):] == 0).all() and (obj.amp[len(prob_list):] == 0).all()
    assert type(obj.cut) is int and obj.cut == cut
    assert obj.mode == "walsh"


@pytest.mark.parametrize("make", [list, np.array, lambda v: [np.float64(x) for x in v],
                                  lambda v: np.array(v).astype(">f8"), lambda v: np.array(v, dtype=object)])
def test_sum_within_tolerance_is_rescaled_and_input_kept(make):
    values = [0.2, 0.3, 0.5009]
    given = make(values)
    before = np.array(given, float).copy()
    obj = QSpare_Code(given)
    prob = np.asarray(obj.prob, float)  # an object array stays one
    assert abs(sum(prob) - 1) < 1e-15
    np.testing.assert_allclose(prob[:3], np.array(values) / sum(values), rtol=1e-14)
    assert obj.prob[3] == 0
    obj.prob[0] = 7.0  # the object's arrays are its own
    np.testing.assert_array_equal(np.array(given, float), before)


def test_float_subclass_elements_pass():
    class F(float):
        pass

    obj = QSpare_Code([F(0.25), F(0.75)])
    np.testing.assert_allclose(obj.amp, [0.5, math.sqrt(0.75)])


@pytest.mark.parametrize("cut, mode", [(0, "fourier"), (3.0, "walsh"), (np.int64(2), "other"), (-4, None)])
def test_cut_and_mode_stored_unchanged(cut, mode):
    obj = QSpare_Code([0.5, 0.5], cut, mode)
    assert obj.cut is cut and obj.mode is mode


# ---------------------------------------------------------------------------
# Retention of the largest coefficients


@pytest.mark.parametrize("arr, n, expected", [
    (np.array([3, -5, 1, 4]), 2, np.array([0, -5, 0, 4])),
    (np.array([1 + 1j, 2, -1j]), 1, np.array([0, 2, 0], complex)),
    (np.array([1 + 1j, 2, -1j]), 5, np.array([1 + 1j, 2, -1j])),
    (np.array([0.1, -0.7, 0.3, 0.2]), 3, np.array([0.0, -0.7, 0.3, 0.2])),
    (np.array([2.5]), 1, np.array([2.5])),
])
def test_select_top(arr, n, expected):
    before = arr.copy()
    out = QSpare_Code([0.5, 0.5]).select_top_n_complex_numbers(arr, n)
    assert out is not arr and out.dtype == arr.dtype
    np.testing.assert_array_equal(out, expected)
    np.testing.assert_array_equal(arr, before)


def test_select_top_keeps_exactly_n_none_smaller_than_a_dropped_one():
    obj = QSpare_Code([0.5, 0.5])
    arr = np.array([1.0, -2.0, 2.0, 1.0, -1.0, 3.0, 2.0, 0.5])
    for n in range(1, len(arr) + 1):
        out = obj.select_top_n_complex_numbers(arr, n)
        kept = out != 0
        assert kept.sum() == n
        np.testing.assert_array_equal(out[kept], arr[kept])
        if n < len(arr):
            assert np.abs(arr[kept]).min() >= np.abs(arr[~kept]).max()


@pytest.mark.parametrize("n", [0, -1, 3.0, True, np.int64(2), None, "2"])
def test_select_top_refuses_n(n):
    raises_exactly(ValueError, "n must > 0 and with class int",
                   QSpare_Code([0.5, 0.5]).select_top_n_complex_numbers, np.array([1.0, 2.0]), n)


def test_select_top_needs_an_array():
    with pytest.raises(AttributeError):
        QSpare_Code([0.5, 0.5]).select_top_n_complex_numbers([1.0, 2.0], 1)


# ---------------------------------------------------------------------------
# Transforms


def random_prob(rng, n, power=1):
    p = rng.random(n) ** power
    return list(p / p.sum())


@pytest.mark.parametrize("n", [1, 2, 3, 5, 8, 13, 64])
@pytest.mark.parametrize("mode", ["walsh", "fourier"])
def test_transform_of_own_amplitudes(n, mode):
    prob = random_prob(np.random.default_rng(n), n)
    obj = QSpare_Code(prob, mode=mode)
    out = obj.Transform(obj.amp)
    ref = coefficients(prob, mode)
    assert out.dtype == (np.float64 if mode == "walsh" else np.complex128)
    np.testing.assert_allclose(out, ref, rtol=0, atol=1e-12)


def test_transform_worked_example():
    obj = QSpare_Code([0.36, 0.64])
    np.testing.assert_allclose(obj.Transform(obj.amp), [1.4 / math.sqrt(2), -0.2 / math.sqrt(2)], atol=1e-15)
    obj.mode = "fourier"
    out = obj.Transform(obj.amp)
    assert out.dtype == np.complex128
    np.testing.assert_allclose(out, [1.4, -0.2], atol=1e-15)


def test_walsh_divisor_comes_from_qubits_num_not_the_argument():
    obj = QSpare_Code([0.25] * 4)  # qubits_num 2: divisor 2
    np.testing.assert_allclose(obj.Transform([1.0, 2.0]), [1.5, -0.5])
    np.testing.assert_allclose(obj.Transform([1.0, 2.0, 3.0]), np.array([6.0, 2.0, 0.0, -4.0]) / 2)
    np.testing.assert_allclose(obj.Transform([0.7]), [0.35])
    assert obj.Transform([]).shape == (0,)


def sympy_walsh(obj, values):
    return np.array(sympy.fwht(values)) / np.sqrt(2 ** obj.qubits_num)


@pytest.mark.parametrize("case", ["own amp", "signed list", "float64 array", "tuple", "wide range", "non-finite"])
def test_walsh_agrees_with_sympy_fwht(case):
    rng = np.random.default_rng(7)
    obj = QSpare_Code(random_prob(rng, 37, power=4))
    values = {
        "own amp": obj.amp,
        "signed list": list(rng.normal(size=29)),
        "float64 array": rng.normal(size=64) * 1e-3,
        "tuple": tuple(rng.normal(size=16)),
        "wide range": list(rng.normal(size=32) * 10.0 ** rng.integers(-250, 250, size=32)),
        "non-finite": [math.inf, 1.0, -math.inf, 2.0, math.nan, 0.5, 1e300, -1e300],
    }[case]
    out = obj.Transform(values)
    ref = sympy_walsh(obj, values).astype(float)
    assert out.shape == ref.shape
    np.testing.assert_array_equal(np.isnan(out), np.isnan(ref))
    fin = np.isfinite(ref)
    np.testing.assert_array_equal(out[~fin & ~np.isnan(ref)], ref[~fin & ~np.isnan(ref)])
    np.testing.assert_allclose(out[fin], ref[fin], rtol=1e-12, atol=0)


@pytest.mark.parametrize("values, expected", [
    ([1e308, 1e308], [1e308 * math.sqrt(2), 0.0]),      # beyond the double range midway
    ([1, 2], [3 / math.sqrt(2), -1 / math.sqrt(2)]),         # integers: sympy's exact numbers
])
def test_walsh_values_outside_the_fast_path(values, expected):
    obj = QSpare_Code([0.5, 0.5])
    out = obj.Transform(values).astype(float)
    np.testing.assert_allclose(out, expected, rtol=1e-12)
    assert np.isfinite(out).all()


@pytest.mark.parametrize("method, args", [("Transform", ([0.5, 0.5],)), ("quantum_cir", ([0],)),
                                          ("Quantum_Res", ())])
def test_unknown_mode(method, args):
    obj = QSpare_Code([0.5, 0.5], cut_length=0, mode="other")  # the mode is reported before the cut
    raises_exactly(ValueError, "mode only support walsh or fourier", getattr(obj, method), *args)


# ---------------------------------------------------------------------------
# Prepared state against the sparse reconstruction


@pytest.mark.parametrize("n", [2, 3, 5, 8, 11])
@pytest.mark.parametrize("mode", ["walsh", "fourier"])
def test_quantum_res_every_cut(n, mode):
    prob = random_prob(np.random.default_rng(100 + n), n, power=2)
    base = QSpare_Code(prob, mode=mode)
    size = 2 ** base.qubits_num
    mags = np.abs(coefficients(prob, mode))
    for cut in list(range(1, size + 1)) + [size + 3]:
        obj = QSpare_Code(prob, cut_length=cut, mode=mode)
        res = obj.Quantum_Res()
        assert type(res) is list and len(res) == size
        if untied(mags, cut):
            ref = sparse_probs(prob, mode, cut)
        else:
            # equal magnitudes at the cut (Fourier conjugate pairs): any of them may
            # stay; rebuild from the retained coefficients
            kept = obj.select_top_n_complex_numbers(obj.Transform(obj.amp), cut)
            assert np.count_nonzero(kept) == cut
            ref = np.abs(state_from(kept, mode)) ** 2
        np.testing.assert_allclose(res, ref, rtol=0, atol=1e-10)
        if cut >= size:
            np.testing.assert_allclose(res, obj.prob, rtol=0, atol=1e-12)


@pytest.mark.parametrize("mode", ["walsh", "fourier"])
@pytest.mark.parametrize("prob, cut, expected", [
    ([0.36, 0.64], None, [0.36, 0.64]),
    ([0.36, 0.64], 1, [0.5, 0.5]),
    ([0.25] * 4, 1, [0.25] * 4),
    ([0.25] * 4, 3, [0.25] * 4),
    ([0.1, 0.2, 0.3, 0.4], 1, [0.25] * 4),
    ([0.1, 0.2, 0.3, 0.4], 4, [0.1, 0.2, 0.3, 0.4]),
    ([0.1, 0.2, 0.3, 0.4], 9, [0.1, 0.2, 0.3, 0.4]),
    ([0.2, 0.3, 0.5], 4, [0.2, 0.3, 0.5, 0.0]),
])
def test_quantum_res_worked_examples(mode, prob, cut, expected):
    np.testing.assert_allclose(QSpare_Code(prob, cut, mode).Quantum_Res(), expected, rtol=0, atol=1e-12)


def test_dropped_coefficients_fill_the_padding():
    res = QSpare_Code([0.2, 0.3, 0.5], cut_length=2).Quantum_Res()
    np.testing.assert_allclose(res, sparse_probs([0.2, 0.3, 0.5], "walsh", 2), atol=1e-12)
    np.testing.assert_allclose(res, [0.056, 0.444, 0.444, 0.056], atol=1e-3)


@pytest.mark.parametrize("mode", ["walsh", "fourier"])
def test_quantum_cir_on_listed_qubits(mode):
    # The encoding and the closing layer act on the listed qubits, first listed = bit 0.
    prob = random_prob(np.random.default_rng(3), 8)
    obj = QSpare_Code(prob, cut_length=5, mode=mode)
    qubits = [3, 0, 2]
    cir = obj.quantum_cir(qubits)
    assert isinstance(cir, core.QCircuit)
    state = StateVector(4).evolve(cir).ndarray()
    kept = obj.select_top_n_complex_numbers(obj.Transform(obj.amp), 5)
    np.testing.assert_allclose(qref.probs_over(state, qubits), np.abs(state_from(kept, mode)) ** 2, atol=1e-12)
    assert np.abs(state[[i for i in range(16) if i & 2]]).max() < 1e-12  # qubit 1 untouched


def test_quantum_cir_with_a_tuple_of_qubits():
    np.testing.assert_allclose(
        np.abs(StateVector(2).evolve(QSpare_Code([0.1, 0.2, 0.3, 0.4]).quantum_cir((0, 1))).ndarray()) ** 2,
        [0.1, 0.2, 0.3, 0.4], atol=1e-12)
    obj = QSpare_Code([0.1, 0.2, 0.3, 0.4], mode="fourier")
    raises_exactly(TypeError, "Argument 'qubit_list' has incorrect type (expected list, got tuple)",
                   obj.quantum_cir, (0, 1))


@pytest.mark.parametrize("mode", ["walsh", "fourier"])
def test_zero_default_cut_is_refused(mode):
    obj = QSpare_Code([1.0], mode=mode)
    assert obj.cut == 0
    for call in (lambda: obj.quantum_cir([0]), obj.Quantum_Res):
        raises_exactly(ValueError, "n must > 0 and with class int", call)


def test_complex_amplitudes_from_an_odd_fourier_cut():
    prob = random_prob(np.random.default_rng(11), 8)
    obj = QSpare_Code(prob, cut_length=2, mode="fourier")
    kept = obj.select_top_n_complex_numbers(obj.Transform(obj.amp), 2)
    assert np.abs(kept.imag).max() > 1e-3  # one member of a conjugate pair
    res = obj.Quantum_Res()
    assert abs(sum(res) - 1) < 1e-12 and min(res) >= 0
    np.testing.assert_allclose(res, np.abs(state_from(kept, "fourier")) ** 2, atol=1e-12)


def test_repeated_results_and_attributes_unchanged():
    obj = QSpare_Code([0.05, 0.15, 0.3, 0.1, 0.4], cut_length=3, mode="fourier")
    snapshot = {k: (v.copy() if isinstance(v, np.ndarray) else v) for k, v in vars(obj).items()}
    first = obj.Quantum_Res()
    assert obj.Quantum_Res() == first
    for k, v in vars(obj).items():
        np.testing.assert_array_equal(v, snapshot[k])


def test_result_goes_through_the_toolkit_parser(monkeypatch):
    calls = []
    real = M.parse_quantum_result_list

    def spy(result, qubit_list, select_max=-1):
        calls.append((len(result), qubit_list, select_max))
        return real(result, qubit_list, select_max=select_max)

    monkeypatch.setattr(M, "parse_quantum_result_list", spy)
    res = QSpare_Code([0.1, 0.2, 0.3, 0.4]).Quantum_Res()
    assert calls == [(4, [0, 1], -1)]
    np.testing.assert_allclose(res, [0.1, 0.2, 0.3, 0.4], atol=1e-12)


def test_methods_called_through_the_object():
    class Half(QSpare_Code):
        def select_top_n_complex_numbers(self, arr, n):
            out = np.zeros_like(arr)
            out[0] = arr[0]
            return out

    np.testing.assert_allclose(Half([0.1, 0.2, 0.3, 0.4], cut_length=4).Quantum_Res(), [0.25] * 4, atol=1e-12)


def test_nan_probabilities_fail_at_encoding():
    obj = QSpare_Code([math.nan, 0.5, 0.5])
    with pytest.raises(ValueError):
        obj.Quantum_Res()


def test_large_distribution_full_and_sparse():
    rng = np.random.default_rng(5)
    prob = rng.random(4000) ** 3
    prob /= prob.sum()
    exact = QSpare_Code(prob, cut_length=4096).Quantum_Res()
    np.testing.assert_allclose(exact[:4000], prob, rtol=0, atol=1e-12)
    cut = 200
    ref = sparse_probs(prob, "walsh", cut)
    assert untied(np.abs(coefficients(prob, "walsh")), cut)
    np.testing.assert_allclose(QSpare_Code(prob, cut_length=cut).Quantum_Res(), ref, rtol=0, atol=1e-12)

// vexalo_alg.Sparvo.Sparvo: sparse state encoding.
//
// QSpare_Code approximates a probability distribution p by a quantum state. The
// amplitudes sqrt(p) are taken into the Walsh-Hadamard basis (orthonormal) or the
// Fourier basis (unnormalised), only the `cut` coefficients of largest magnitude are
// kept, and the circuit amplitude-encodes the renormalised sparse coefficients and
// maps them back with a Hadamard gate on every qubit or with the toolkit's QFT.
// With every coefficient kept the prepared state reproduces p exactly.
//
// The arrays the class hands out are numpy arrays, made by the numpy, scipy.fft and
// sympy functions that the module body binds (reached through the module's globals).
// The Walsh transform of real 64-bit input is computed here, with the butterflies of
// sympy's fwht in the same order and the same IEEE rounding as its 53-bit floats, so
// the coefficients agree with sympy's; input that sympy could treat differently
// (other number types, magnitudes where doubles leave the normal range, other
// containers) still goes through sympy's fwht. The circuit is assembled natively: the
// amplitude encoding and the Hadamard layer on the engine's types, the toolkit's
// QFT appended as the toolkit builds it.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "pyconv.hpp"
#include "surface.hpp"

namespace py = pybind11;

namespace {

const char* kClassDoc =
    "Sparse state encoding of a probability distribution.\n\n"
    "``QSpare_Code(prob_list, cut_length=None, mode=\"walsh\")`` takes a list or a\n"
    "one-dimensional numpy array of non-negative floats summing to 1 (within 0.001;\n"
    "it is rescaled to sum exactly to 1) and pads it with zeros to 2**qubits_num\n"
    "entries. The amplitudes ``amp = sqrt(prob)`` are transformed into the\n"
    "Walsh-Hadamard (``mode=\"walsh\"``) or the Fourier (``mode=\"fourier\"``) basis,\n"
    "the ``cut`` coefficients of largest magnitude are kept (``cut_length``, by\n"
    "default 2 * qubits_num), and ``quantum_cir`` prepares the state they describe.\n"
    "``Quantum_Res()`` returns the probabilities of that state, which equal ``prob``\n"
    "when no coefficient is dropped.\n\n"
    "Faults are raised as ValueError; a list that does not sum to 1 raises the\n"
    "built-in ``Warning`` class.";

const char* kInitDoc =
    "Validate and renormalise the probability list and set ``prob``, ``qubits_num``,\n"
    "``amp``, ``cut`` and ``mode``.";

const char* kSelectDoc =
    "Keep the ``n`` entries of ``arr`` of largest absolute value at their positions\n"
    "and zero the others; returns a new array of the same element type.\n"
    "``n`` must be an ``int`` above 0.";

const char* kTransformDoc =
    "The coefficients of ``amp`` in the object's basis: the Walsh-Hadamard transform\n"
    "divided by sqrt(2**qubits_num) (``mode=\"walsh\"``), or the unnormalised discrete\n"
    "Fourier transform (``mode=\"fourier\"``).";

const char* kCirDoc =
    "The circuit that prepares, from the all-zero state on ``qubits`` (qubits_num of\n"
    "them, the first one least significant), the state of the ``cut`` largest\n"
    "coefficients of ``amp``.";

const char* kResDoc =
    "Simulate ``quantum_cir`` on a fresh machine and return the validated list of the\n"
    "2**qubits_num exact probabilities, in basis-index order.";

// ---------------------------------------------------------------------------
// Helpers

py::object np_of(py::handle mod) { return mod.attr("np"); }

bool equals_text(py::handle obj, const char* text) { return vs::compare(obj, py::str(text), Py_EQ); }

// The values of `amp` when the native Walsh transform gives exactly what sympy's
// fwht gives; false when sympy must do it.
//
// sympy turns Python and numpy 64-bit floats into 53-bit Floats and adds them with
// round-to-nearest-even, as doubles do, but without an exponent range. Values that
// are 0 or at least 2^-900 in magnitude are multiples of 2^-952, and so is every
// sum of the butterflies, which is therefore exact while below 2^-900 and rounded
// to 53 bits alike above; with max|x| * length <= 2^1000 no sum overflows. Under
// these bounds both computations agree bit for bit (up to the sign of a zero); an
// infinite or NaN entry decides its sums alone in both, since no finite part of a
// sum overflows.
bool native_walsh_input(py::handle amp, std::vector<double>& out) {
    out.clear();
    if (pv::is_plain_float64_vector(amp)) {
        out = pv::to_doubles(amp);
    } else if (PyList_CheckExact(amp.ptr()) || PyTuple_CheckExact(amp.ptr())) {
        const Py_ssize_t n = PySequence_Fast_GET_SIZE(amp.ptr());
        PyObject** items = PySequence_Fast_ITEMS(amp.ptr());
        out.reserve(static_cast<size_t>(n));
        for (Py_ssize_t i = 0; i < n; ++i) {
            if (!PyFloat_Check(items[i])) return false;
            out.push_back(PyFloat_AS_DOUBLE(items[i]));
        }
    } else {
        return false;
    }
    const double tiny = std::ldexp(1.0, -900);
    double big = 0.0;
    for (double x : out) {
        if (!std::isfinite(x)) continue;  // inf and NaN combine as sympy's oo and nan do
        const double ax = std::fabs(x);
        if (ax != 0.0 && ax < tiny) return false;
        if (ax > big) big = ax;
    }
    size_t len = 1;
    while (len < out.size()) len <<= 1;
    return big * static_cast<double>(len) <= std::ldexp(1.0, 1000);
}

// sympy's fwht of a list of doubles: zero padding to the next power of two (fewer
// than two values stay as they are), then the butterflies (u, v) -> (u + v, u - v)
// over growing half-widths.
void fwht_inplace(std::vector<double>& a) {
    if (a.size() < 2) return;
    size_t n = 1;
    while (n < a.size()) n <<= 1;
    a.resize(n, 0.0);
    for (size_t h = 2; h <= n; h <<= 1) {
        const size_t hf = h / 2;
        for (size_t i = 0; i < n; i += h)
            for (size_t j = i; j < i + hf; ++j) {
                const double u = a[j], v = a[j + hf];
                a[j] = u + v;
                a[j + hf] = u - v;
            }
    }
}

// ---------------------------------------------------------------------------
// Constructor

py::object code_init(py::handle mod, const vs::Args& a) {
    py::handle self = a[0];
    py::handle pl = a[1];
    py::object np = np_of(mod);

    if (pl.is_none()) vs::raise(PyExc_ValueError, "prob list should be supported");
    const int is_arr = PyObject_IsInstance(pl.ptr(), np.attr("ndarray").ptr());
    if (is_arr < 0) throw py::error_already_set();
    if (!is_arr && !PyList_Check(pl.ptr())) vs::raise(PyExc_ValueError, "prob_list should be np.ndarray or list");
    if (vs::length(pl) == 0) vs::raise(PyExc_ValueError, "at least one number in the prob_list ");

    // Elements must be floats (subclasses, numpy float64 among them, included); the
    // walk stops at the first one that is not. Then the built-in min, which keeps
    // its first element while no later one compares below it.
    const char* kNotFloat = "elements of prob_list should be float type";
    bool negative;
    if (pv::is_plain_float64_vector(pl)) {
        // read in place (converted only from the other byte order)
        const pv::Float64Array v = pv::to_float64_array(pl);
        const double* x = v.data();
        double lowest = x[0];
        for (py::ssize_t i = 1; i < v.size(); ++i)
            if (x[i] < lowest) lowest = x[i];
        negative = lowest < 0.0;
    } else {
        py::object it = vs::steal(PyObject_GetIter(pl.ptr()));
        while (PyObject* raw = PyIter_Next(it.ptr())) {
            const bool ok = PyFloat_Check(raw);
            Py_DECREF(raw);
            if (!ok) vs::raise(PyExc_ValueError, kNotFloat);
        }
        if (PyErr_Occurred()) throw py::error_already_set();
        py::object lowest = py::module_::import("builtins").attr("min")(pl);
        negative = vs::compare(lowest, py::int_(0), Py_LT);
    }
    if (negative) vs::raise(PyExc_ValueError, "prob must > 0");

    py::object total = np.attr("sum")(pl);
    py::object dev = vs::steal(PyNumber_Absolute(vs::sub(total, py::int_(1)).ptr()));
    if (vs::compare(dev, py::float_(0.001), Py_GT)) vs::raise(PyExc_Warning, "sum of prob list should be 1");

    py::object prob = np.attr("array")(pl) / np.attr("sum")(np.attr("array")(pl));
    self.attr("prob") = prob;
    const Py_ssize_t n = vs::length(prob);
    py::object log2n = np.attr("log2")(py::int_(n));
    py::object qn = vs::steal(PyNumber_Long(np.attr("ceil")(log2n).ptr()));
    self.attr("qubits_num") = qn;
    const long long q = vs::to_int64(qn, "qubits_num");
    if (q < 0 || q > 62) vs::raise(PyExc_ValueError, vs::cat("a list of ", n, " entries needs ", q, " qubits"));
    const long long pad = (1LL << q) - static_cast<long long>(n);
    py::object zeros = np.attr("zeros")(py::int_(pad), py::arg("dtype") = py::module_::import("builtins").attr("int"));
    prob = np.attr("append")(prob, zeros);
    self.attr("prob") = prob;
    self.attr("amp") = vs::pow(prob, py::float_(0.5));

    py::object cut = py::reinterpret_borrow<py::object>(a[2]);
    if (cut.is_none()) cut = py::int_(2 * q);
    self.attr("cut") = cut;
    self.attr("mode") = a[3];
    return py::none();
}

// ---------------------------------------------------------------------------
// Methods

py::object select_top(py::handle mod, const vs::Args& a) {
    py::handle arr = a[1];
    py::handle n = a[2];
    if (!PyLong_CheckExact(n.ptr()) || vs::compare(n, py::int_(0), Py_LE))
        vs::raise(PyExc_ValueError, "n must > 0 and with class int");
    py::object np = np_of(mod);
    py::object mags = np.attr("abs")(arr);
    py::object order = np.attr("argsort")(mags);
    py::object neg_n = vs::steal(PyNumber_Negative(n.ptr()));
    py::object keep = vs::getslice(order, neg_n, py::none());
    py::object dtype = arr.attr("dtype");
    py::object res = np.attr("zeros_like")(arr, py::arg("dtype") = dtype);
    if (PyObject_SetItem(res.ptr(), keep.ptr(), py::object(arr[keep]).ptr()) < 0) throw py::error_already_set();
    return np.attr("array")(res);
}

py::object transform(py::handle mod, const vs::Args& a) {
    py::handle self = a[0];
    py::handle amp = a[1];
    py::object np = np_of(mod);
    py::object mode = self.attr("mode");
    if (equals_text(mode, "walsh")) {
        std::vector<double> v;
        if (native_walsh_input(amp, v)) {
            {
                py::gil_scoped_release nogil;
                fwht_inplace(v);
            }
            py::object two_q = vs::pow(py::int_(2), self.attr("qubits_num"));
            const double div = vs::to_double(np.attr("sqrt")(two_q));
            py::array_t<double> out(static_cast<py::ssize_t>(v.size()));
            double* o = out.mutable_data();
            for (size_t i = 0; i < v.size(); ++i) o[i] = v[i] / div;
            return std::move(out);
        }
        py::object coeffs = np.attr("array")(mod.attr("fwht")(amp));
        py::object two_q = vs::pow(py::int_(2), self.attr("qubits_num"));
        py::object scaled = coeffs / np.attr("sqrt")(two_q);
        return np.attr("array")(scaled);
    }
    if (equals_text(mode, "fourier")) return np.attr("array")(mod.attr("fft")(amp));
    vs::raise(PyExc_ValueError, "mode only support walsh or fourier");
}

py::object quantum_cir(py::handle mod, const vs::Args& a) {
    py::handle self = a[0];
    py::handle qubits = a[1];
    py::object np = np_of(mod);
    py::object coeffs = self.attr("Transform")(self.attr("amp"));
    coeffs = self.attr("select_top_n_complex_numbers")(coeffs, self.attr("cut"));
    const bool walsh = equals_text(self.attr("mode"), "walsh");
    if (walsh) coeffs = coeffs.attr("astype")(np.attr("float64"));
    py::object vector = np.attr("array")(coeffs / np.attr("linalg").attr("norm")(coeffs));

    vx::Circuit c;
    std::vector<vx::Qubit> qs = pv::to_qubit_list(qubits);
    const pv::Complex128Array amps = pv::to_complex128_array(vector);
    if (amps.ndim() != 1)
        vs::raise(PyExc_ValueError, vs::cat("the encoded vector must be one-dimensional, got ", amps.ndim(),
                                            " dimensions"));
    c.append_encode(vx::EncodeData::make(qs, std::vector<vx::cplx>(amps.data(), amps.data() + amps.size())));
    if (walsh) {
        for (vx::Qubit q : qs) c.append(vx::Gate::make(vx::GateType::H, {q}, {}));
    } else {
        pv::append_to(c, mod.attr("QFT")(qubits));
    }
    return py::cast(std::move(c));
}

py::object quantum_res(py::handle mod, const vs::Args& a) {
    py::handle self = a[0];
    py::object machine = mod.attr("CPUQVM")();
    py::object prog = mod.attr("QProg")(self.attr("qubits_num"));
    py::object qlist = prog.attr("qubits")();
    py::object cir = self.attr("quantum_cir")(qlist);
    vs::lshift(prog, cir);
    machine.attr("run")(prog, 1000);
    py::object probs = machine.attr("result")().attr("get_prob_list")(qlist);
    return mod.attr("parse_quantum_result_list")(probs, qlist, py::arg("select_max") = -1);
}

}  // namespace

PYBIND11_MODULE(Sparvo, m) {
    pv::register_engine_exceptions();
    m.doc() = "Sparse state encoding of probability distributions (class QSpare_Code).";
    vs::import_as(m, "matplotlib.pyplot", "plt");
    vs::import_as(m, "numpy", "np");
    vs::from_import(m, "pyvexalo3.core", {"CPUQVM", "QCircuit", "QProg", "Encode", "H"});
    vs::from_import(m, "scipy.fft", {"fft"});
    vs::from_import(m, "sympy", {"fwht"});
    vs::import_star(m, "plugin", 2);
    py::object mod = m;

    vs::Class cls(m, "QSpare_Code", kClassDoc);
    cls.def("__init__",
            {vs::arg("self"), vs::arg("prob_list") = py::none(), vs::arg("cut_length") = py::none(),
             vs::arg("mode") = "walsh"},
            [mod](const vs::Args& a) { return code_init(mod, a); }, nullptr, kInitDoc);
    cls.def("select_top_n_complex_numbers", {vs::arg("self"), vs::arg("arr"), vs::arg("n")},
            [mod](const vs::Args& a) { return select_top(mod, a); }, nullptr, kSelectDoc);
    cls.def("Transform", {vs::arg("self"), vs::arg("amp")}, [mod](const vs::Args& a) { return transform(mod, a); },
            nullptr, kTransformDoc);
    cls.def("quantum_cir", {vs::arg("self"), vs::arg("qubits")},
            [mod](const vs::Args& a) { return quantum_cir(mod, a); }, nullptr, kCirDoc);
    cls.def("Quantum_Res", {vs::arg("self")}, [mod](const vs::Args& a) { return quantum_res(mod, a); }, nullptr,
            kResDoc);
    cls.finish();
}

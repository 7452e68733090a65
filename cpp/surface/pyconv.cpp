/*
 * Converts Python objects into the engine's values: integer-like objects become range-checked
 * qubit indices and counts, real and complex scalars become angles and complex numbers, and
 * array-likes become C-ordered float64 or complex128 numpy arrays or vectors copied from them.
 * Each converter reports a bad argument as a Python TypeError or ValueError rather than returning
 * a marker value. append_to feeds the core wrapper objects into a circuit, bit_key renders a
 * measured value as a bit string, and register_engine_exceptions installs the translation from
 * engine exceptions to Python ones.
 */
#include "pyconv.hpp"

#include <cmath>
#include <string>

namespace pv {

namespace {
template <typename T>
py::array_t<T, py::array::c_style | py::array::forcecast> contiguous(py::handle obj, const char* dtype) {
    using Forced = py::array_t<T, py::array::c_style | py::array::forcecast>;
    // A failed ensure() leaves no error set, so numpy.ascontiguousarray is called on the same
    // object to let numpy raise its own exception. The TypeError below is reached only if numpy
    // returned something that ensure() still rejects.
    Forced a = Forced::ensure(obj);
    if (!a) {
        // ensure() cleared numpy's error: numpy's own call raises it again
        py::object again = py::module_::import("numpy").attr("ascontiguousarray")(obj, py::arg("dtype") = dtype);
        a = Forced::ensure(again);
        if (!a) throw py::type_error(std::string("cannot read ") + Py_TYPE(obj.ptr())->tp_name + " as " + dtype);
    }
    // A zero-dimensional result, such as the array made from the Python float 2.5, is reshaped to
    // shape (1,), so callers always see at least one dimension.
    if (a.ndim() == 0) a = Forced::ensure(a.reshape(std::vector<py::ssize_t>{1}));
    return a;
}

PyObject* ndarray_type() {
    // The reference is released into a function-local static, so numpy.ndarray stays alive for the
    // rest of the process and every call compares against the same type pointer.
    static PyObject* type = py::object(py::module_::import("numpy").attr("ndarray")).release().ptr();  // kept
    return type;
}
}  // namespace

Float64Array to_float64_array(py::handle obj) { return contiguous<double>(obj, "float64"); }

Complex128Array to_complex128_array(py::handle obj) { return contiguous<std::complex<double>>(obj, "complex128"); }

std::vector<double> to_doubles(py::handle obj) {
    const Float64Array a = to_float64_array(obj);
    return std::vector<double>(a.data(), a.data() + a.size());
}

std::vector<vx::cplx> to_complexes(py::handle obj) {
    const Complex128Array a = to_complex128_array(obj);
    return std::vector<vx::cplx>(a.data(), a.data() + a.size());
}

bool is_exact_ndarray(py::handle obj) { return reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr())) == ndarray_type(); }

bool is_plain_real_array(py::handle obj) {
    if (!is_exact_ndarray(obj)) return false;
    const py::dtype dt = py::reinterpret_borrow<py::array>(obj).dtype();
    const char kind = dt.kind();
    // Booleans and integers of any width qualify, but floats only up to 8 bytes. Long double,
    // complex, object and string arrays all return false.
    return kind == 'b' || kind == 'i' || kind == 'u' || (kind == 'f' && dt.itemsize() <= 8);
}

bool is_plain_float64_vector(py::handle obj) {
    if (!is_exact_ndarray(obj)) return false;
    const py::array arr = py::reinterpret_borrow<py::array>(obj);
    return arr.ndim() == 1 && arr.dtype().kind() == 'f' && arr.dtype().itemsize() == 8;
}

vx::Qubit to_qubit(py::handle obj) {
    // Float subclasses are rejected even if they define __index__, as is anything without
    // __index__. So True reads as qubit 1, while 1.0 raises TypeError.
    if (PyFloat_Check(obj.ptr()) || !PyIndex_Check(obj.ptr()))
        throw py::type_error(std::string("qubit index must be an integer, not ") + Py_TYPE(obj.ptr())->tp_name);
    py::object idx = py::reinterpret_steal<py::object>(PyNumber_Index(obj.ptr()));
    if (!idx) throw py::error_already_set();
    int overflow = 0;
    // The overflow flag is -1 or 1 when the integer lies below or above the long long range, and v
    // is then meaningless. So -2**70 reaches the non-negative error and 2**70 the out-of-range
    // error without ever being narrowed.
    const long long v = PyLong_AsLongLongAndOverflow(idx.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow < 0 || (overflow == 0 && v < 0))
        throw py::value_error("qubit index must be non-negative, got " + std::string(py::str(idx)));
    if (overflow > 0 || v > static_cast<long long>(vx::kMaxCircuitQubit))
        throw py::value_error("qubit index " + std::string(py::str(idx)) + " is out of range (at most " +
                              std::to_string(vx::kMaxCircuitQubit) + ")");
    return static_cast<vx::Qubit>(v);
}

uint64_t to_count(py::handle obj, uint64_t max) {
    if (PyFloat_Check(obj.ptr()) || !PyIndex_Check(obj.ptr()))
        throw py::type_error(std::string("the qubit count must be an integer, not ") + Py_TYPE(obj.ptr())->tp_name);
    // The comparisons run on Python ints, so an enormous count such as 2**100 gets the ValueError
    // before cast<uint64_t> could fail on it.
    py::int_ v = py::reinterpret_steal<py::int_>(PyNumber_Index(obj.ptr()));
    if (!v) throw py::error_already_set();
    if (v < py::int_(0)) throw py::value_error("the qubit count must be non-negative");
    if (v > py::int_(max)) throw py::value_error("the qubit count is at most " + std::to_string(max));
    return v.cast<uint64_t>();
}

std::vector<vx::Qubit> to_qubit_list(py::handle obj) {
    std::vector<vx::Qubit> out;
    if (PyIndex_Check(obj.ptr()) && !PyFloat_Check(obj.ptr())) {
        out.push_back(to_qubit(obj));
        return out;
    }
    // str and bytes pass PySequence_Check but are rejected, so "01" is not read character by
    // character. An empty sequence yields an empty vector, and duplicates are kept.
    if (!PySequence_Check(obj.ptr()) || PyUnicode_Check(obj.ptr()) || PyBytes_Check(obj.ptr()))
        throw py::type_error(std::string("expected a qubit index or a sequence of qubit indices, not ") +
                             Py_TYPE(obj.ptr())->tp_name);
    py::sequence seq = py::reinterpret_borrow<py::sequence>(obj);
    out.reserve(seq.size());
    for (py::handle h : seq) out.push_back(to_qubit(h));
    return out;
}

namespace {
// A complex number that float() would cut to its real part with only a warning
// (numpy complex scalars and arrays): an angle must be real.
bool is_complex_number(py::handle obj) {
    if (PyComplex_Check(obj.ptr())) return true;
    PyObject* dt = PyObject_GetAttrString(obj.ptr(), "dtype");
    if (!dt) {
        PyErr_Clear();
        return false;
    }
    PyObject* kind = PyObject_GetAttrString(dt, "kind");
    Py_DECREF(dt);
    if (!kind) {
        PyErr_Clear();
        return false;
    }
    const bool c = PyUnicode_Check(kind) && PyUnicode_CompareWithASCIIString(kind, "c") == 0;
    Py_DECREF(kind);
    return c;
}
}  // namespace

double to_angle(py::handle obj) {
    // Exact and subclassed Python floats and ints skip the dtype probe. Anything else is probed
    // first, so numpy.complex128(1+2j) raises TypeError instead of silently becoming 1.0.
    if (!PyFloat_Check(obj.ptr()) && !PyLong_Check(obj.ptr()) && is_complex_number(obj))
        throw py::type_error(std::string("angle must be a real number, not ") + Py_TYPE(obj.ptr())->tp_name);
    const double v = PyFloat_AsDouble(obj.ptr());
    if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    if (!std::isfinite(v)) throw py::value_error("angle must be a finite number, got " + std::string(py::repr(obj)));
    return v;
}

vx::cplx to_complex(py::handle obj) {
    if (PyFloat_Check(obj.ptr()) || PyLong_Check(obj.ptr())) {
        const double v = PyFloat_AsDouble(obj.ptr());
        if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        return {v, 0.0};
    }
    // Other objects go through PyComplex_AsCComplex, which signals failure with a real part of
    // -1.0 plus a set error, so a real part of -1.0 alone is not taken as failure.
    const Py_complex c = PyComplex_AsCComplex(obj.ptr());
    if (c.real == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return {c.real, c.imag};
}

void append_to(vx::Circuit& c, py::handle x) {
    if (py::isinstance<vx::Gate>(x)) {
        c.append(x.cast<const vx::Gate&>());
    } else if (py::isinstance<vx::Circuit>(x)) {
        c.append(x.cast<const vx::Circuit&>());
    } else if (py::isinstance<vx::Program>(x)) {
        c.append(x.cast<const vx::Program&>().circuit);
    } else if (py::isinstance<Measure>(x)) {
        for (const auto& pr : x.cast<const Measure&>().pairs) c.append_measure(pr.first, pr.second);
    } else {
        throw py::type_error(std::string("cannot append an object of type '") + Py_TYPE(x.ptr())->tp_name +
                             "' (expected QGate, QCircuit, QProg or a measurement)");
    }
}

py::str bit_key(uint64_t value, unsigned width) {
    // A maximum character of 127 makes a compact one-byte string whose buffer is written directly.
    // Bit j lands at index width-1-j, so value 6 with width 4 gives "0110", and bits above width
    // are dropped.
    PyObject* s = PyUnicode_New(width, 127);
    if (!s) throw py::error_already_set();
    Py_UCS1* d = PyUnicode_1BYTE_DATA(s);
    for (unsigned j = 0; j < width; ++j) d[width - 1 - j] = ((value >> j) & 1) ? '1' : '0';
    return py::reinterpret_steal<py::str>(s);
}

void register_engine_exceptions() {
    // An exception of any other type escapes the try block and is left to pybind11's other
    // translators. A null exception pointer does nothing.
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const vx::MemoryError& e) {
            PyErr_SetString(PyExc_MemoryError, e.what());
        } catch (const vx::ValueError& e) {
            PyErr_SetString(PyExc_ValueError, e.what());
        } catch (const vx::IndexError& e) {
            PyErr_SetString(PyExc_IndexError, e.what());
        } catch (const vx::Cancelled&) {
            // work stopped from another thread of a cancelled scope: the runner
            // normally hands on the watcher's own exception instead
            PyErr_SetNone(PyExc_KeyboardInterrupt);
        }
    });
}

}  // namespace pv

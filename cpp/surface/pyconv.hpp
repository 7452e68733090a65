// Python <-> engine conversions shared by the pyvexalo3 bindings and the algorithm
// modules. The Python types of the framework wrap the engine's own C++ types:
//
//   pyvexalo3.core.QCircuit  -> vx::Circuit   (held by std::shared_ptr)
//   pyvexalo3.core.QProg     -> vx::Program
//   pyvexalo3.core.QGate     -> vx::Gate
//   pyvexalo3.core.QMeasure  -> pv::Measure
//   pyvexalo3.core.Encode    -> pv::Encode
//   pyvexalo3.core.QResult   -> pv::ResultHandle
//   pyvexalo3.hamiltonian.PauliOperator -> vx::PauliOperator
//   pyvexalo3.hamiltonian.Hamiltonian   -> pv::Hamiltonian
//   pyvexalo3.quantum_info.StateVector  -> pv::PyStateVector
//
// An algorithm module imports pyvexalo3.core first (its module body does), then
// casts: `vx::Circuit& c = obj.cast<vx::Circuit&>();` works for QCircuit and for
// Python subclasses of it; `py::cast(vx::Circuit(...))` makes a new QCircuit.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <complex>
#include <memory>
#include <string>
#include <vector>

#include "vexalo/engine.hpp"
#include "vexalo/pauli.hpp"

namespace pv {
namespace py = pybind11;

struct Measure {
    std::vector<std::pair<vx::Qubit, uint32_t>> pairs;  // (qubit, classical bit)
};

struct Encode {
    vx::Circuit circuit;
};

struct ResultHandle {
    std::shared_ptr<const vx::Result> result;
};

struct Hamiltonian {
    vx::PauliOperator op;
};

struct PyStateVector {
    vx::StateVector state;
};

// A qubit index from any integer-like object (int, bool, numpy integer):
// TypeError for a non-integer, ValueError for a negative index or one above
// vx::kMaxCircuitQubit (a description may name qubits no simulation could hold).
vx::Qubit to_qubit(py::handle obj);
// A qubit count from an integer-like object: TypeError for a non-integer, ValueError
// below 0 or above `max`.
uint64_t to_count(py::handle obj, uint64_t max);
// A qubit or a sequence of qubits (an int-like object alone gives one element).
std::vector<vx::Qubit> to_qubit_list(py::handle obj);
// A finite real angle from a Python / numpy / sympy number: TypeError when it has
// no float conversion or is a complex number (Python's or numpy's, whose float()
// would drop the imaginary part), ValueError for NaN or an infinity.
double to_angle(py::handle obj);
// A Python or numpy complex-compatible number.
vx::cplx to_complex(py::handle obj);

// numpy arrays as the engine reads them. to_float64_array / to_complex128_array
// convert as numpy.ascontiguousarray(obj, dtype=...) does (C order, at least one
// dimension, no copy when obj already is such an array) and raise numpy's own
// exception when numpy cannot convert (pybind11's ensure() would swallow it).
using Float64Array = py::array_t<double, py::array::c_style | py::array::forcecast>;
using Complex128Array = py::array_t<std::complex<double>, py::array::c_style | py::array::forcecast>;
Float64Array to_float64_array(py::handle obj);
Complex128Array to_complex128_array(py::handle obj);
// The values of those arrays in C order.
std::vector<double> to_doubles(py::handle obj);
std::vector<vx::cplx> to_complexes(py::handle obj);
// Exactly a numpy.ndarray, not a subclass (numpy.matrix ... index their own way).
bool is_exact_ndarray(py::handle obj);
// An exact ndarray of booleans, integers or floats of at most 64 bits: its values
// read as float64 (a long double would lose digits, complex values their
// imaginary parts).
bool is_plain_real_array(py::handle obj);
// An exact one-dimensional ndarray of 64-bit floats (either byte order): iterating
// it yields numpy float64 scalars, and its values read as doubles unchanged.
bool is_plain_float64_vector(py::handle obj);

// Appends a QGate, QCircuit (or subclass), QProg or measurement to a circuit, as
// `circuit << x` does; TypeError for anything else.
void append_to(vx::Circuit& c, py::handle x);

// Builds a Python str of '0'/'1' characters for `value` over `width` bits,
// rightmost character = bit 0.
py::str bit_key(uint64_t value, unsigned width);

// Registers translation of the engine's exceptions into Python ones.
void register_engine_exceptions();

}  // namespace pv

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

#include <pybind11/pybind11.h>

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

// Appends a QGate, QCircuit (or subclass), QProg or measurement to a circuit, as
// `circuit << x` does; TypeError for anything else.
void append_to(vx::Circuit& c, py::handle x);

// Builds a Python str of '0'/'1' characters for `value` over `width` bits,
// rightmost character = bit 0.
py::str bit_key(uint64_t value, unsigned width);

// Registers translation of the engine's exceptions into Python ones.
void register_engine_exceptions();

}  // namespace pv

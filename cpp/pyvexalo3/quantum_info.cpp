// pyvexalo3.quantum_info: exact state vectors.
#include <pybind11/complex.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstring>

#include "pyconv.hpp"
#include "surface.hpp"

namespace py = pybind11;
using namespace pv;

PYBIND11_MODULE(quantum_info, m) {
    m.doc() = "Exact state vectors";
    register_engine_exceptions();
    py::module_::import("pyvexalo3.core");

    py::class_<PyStateVector, std::shared_ptr<PyStateVector>>(m, "StateVector")
        .def(py::init([](py::handle n) {
                 auto s = std::make_shared<PyStateVector>();
                 // to_count raises TypeError or ValueError for anything that is not an integer
                 // from 0 to 64, so the narrowing cast to unsigned never truncates.
                 s->state = vx::StateVector(static_cast<unsigned>(to_count(n, 64)));
                 return s;
             }),
             py::arg("n"))
        .def("evolve", [](const PyStateVector& self, py::handle circ) {
            vx::Circuit c;
            // The argument is copied into a fresh circuit. For a QProg only its circuit part is
            // taken, and any other type raises a TypeError that names it.
            if (py::isinstance<vx::Circuit>(circ)) c.append(circ.cast<const vx::Circuit&>());
            else if (py::isinstance<vx::Program>(circ)) c.append(circ.cast<const vx::Program&>().circuit);
            else throw py::type_error(std::string("evolve expects a QCircuit, not ") + Py_TYPE(circ.ptr())->tp_name);
            auto out = std::make_shared<PyStateVector>();
            // Evolving a copy leaves self untouched, so each call returns a new StateVector.
            out->state = self.state;
            {
                // The inner braces end the NativeWork guard as soon as evolve returns, before the
                // result goes back to Python.
                vs::NativeWork nogil;
                vx::evolve(out->state, c);
            }
            return out;
        }, py::arg("circuit"))
        .def("ndarray", [](const PyStateVector& self) {
            py::array_t<std::complex<double>> a(static_cast<py::ssize_t>(self.state.size()));
            std::memcpy(a.mutable_data(), self.state.data(), self.state.size() * sizeof(std::complex<double>));
            return a;
        })
        .def("__repr__", [](const PyStateVector& self) {
            return "<StateVector of " + std::to_string(self.state.nqubits()) + " qubit(s)>";
        });
}

// vexalo_alg.VQE.vqe: the public face of the variational eigensolver.
//
// The module body imports the two entries of the native module _vqe beside it and
// defines two functions that hand their arguments, unchanged and positionally, to
// those entries and return what they return. Each call looks the entry up among the
// module's globals, so rebinding vqe._vqe_solver or vqe._HardwareEfficientCircuit
// takes effect at the next call. Nothing is checked or computed here.
#include <pybind11/pybind11.h>

#include "surface.hpp"

namespace py = pybind11;

namespace {

const char* kSolverDoc =
    "Return the minimum eigenvalue of a real Hermitian matrix, found variationally.\n\n"
    "Parameters\n"
    "----------\n"
    "matrix : array_like\n"
    "    Two-dimensional array (or nested list of numbers) holding a real Hermitian\n"
    "    matrix.\n"
    "para : list\n"
    "    Initial parameters (floats) of the variational circuit.\n\n"
    "Returns\n"
    "-------\n"
    "float\n"
    "    The minimum eigenvalue of ``matrix``.\n\n"
    "Example\n"
    "-------\n"
    ">>> vqe_solver([[10, -7], [-7, 8]], [0, 1.713, 1.571])\n"
    "1.9289326642516995\n\n"
    "The exact minimum of this matrix is 9 - 5*sqrt(2) = 1.92893218813452...; the\n"
    "native solver returns it to about 1e-15.\n";

const char* kCircuitDoc =
    "Return the hardware-efficient ansatz circuit.\n\n"
    "A layer of RZ, RX and RZ rotations on every qubit, followed by controlled RY\n"
    "rotations (for 2 qubits: RY on qubit 1 controlled by qubit 0, then RY on qubit 0\n"
    "controlled by qubit 1).\n\n"
    "Parameters\n"
    "----------\n"
    "qubit_num : int\n"
    "    Number of qubits, greater than 1.\n"
    "para_list : list or numpy.ndarray\n"
    "    The 4 * qubit_num rotation angles (floats).\n\n"
    "Returns\n"
    "-------\n"
    "QCircuit\n"
    "    The ansatz circuit.\n\n"
    "Example\n"
    "-------\n"
    ">>> import numpy as np\n"
    ">>> cir = hardware_efficient_circuit(2, np.zeros(8))\n";

// The module body. Runs while the module is executed on import.
void init_body(py::module_& m) {
    vs::from_import(m, "_vqe", {"_vqe_solver"}, 1);
    vs::from_import(m, "_vqe", {"_HardwareEfficientCircuit"}, 1);
    py::object mod = m;

    vs::def(
        m, "vqe_solver", {vs::arg("matrix"), vs::arg("para")},
        [mod](const vs::Args& a) -> py::object { return vs::global(mod, "_vqe_solver")(a[0], a[1]); }, nullptr,
        kSolverDoc);
    vs::def(
        m, "hardware_efficient_circuit", {vs::arg("qubit_num"), vs::arg("para_list")},
        [mod](const vs::Args& a) -> py::object {
            return vs::global(mod, "_HardwareEfficientCircuit")(a[0], a[1]);
        },
        nullptr, kCircuitDoc);
}

// Module execution. An import failure of the body (no _vqe, or a missing name in
// it) reaches the importer as the interpreter raised it (ModuleNotFoundError,
// ImportError "cannot import name ..."), not wrapped in another ImportError.
int exec_module(PyObject* pm) {
    try {
        pybind11::detail::get_internals();
        py::module_ m = py::reinterpret_borrow<py::module_>(pm);
        init_body(m);
        return 0;
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_ImportError, e.what());
    }
    return -1;
}

PyModuleDef_Slot module_slots[] = {{Py_mod_exec, reinterpret_cast<void*>(&exec_module)}, {0, nullptr}};

PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "vqe", nullptr, 0, nullptr, module_slots, nullptr, nullptr, nullptr};

}  // namespace

extern "C" PYBIND11_EXPORT PyObject* PyInit_vqe() { return PyModuleDef_Init(&module_def); }

// Internal interface of the QAOA solver module (vexalo_alg.QAOA.qaoa).
//
// The module is split by topic:
//   hamiltonian.cpp  binary polynomial -> diagonal Pauli-Z operator (p_1, p_0, problem_to_z_operator)
//   circuit.cpp      phase / mixer / layered circuits, circuit runs, exact probability maps
//   energy.cpp       energies of solutions (one by one and in batches) and the energy cache
//   loss.cpp         the three losses and the loss function handed to the optimisers
//   optimize.cpp     layer and bound checks, angle optimisation, INTERP growth, run
//   module.cpp       the module body: imports, functions and the class QAOA, in order
//
// Everything a user can see goes through Python objects: attributes are read from the
// instance at every call and methods are called through the instance, so assignments
// and subclasses take effect. Native shortcuts are taken only where the result cannot
// differ (for instance when a method is still our own function).
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pyconv.hpp"
#include "surface.hpp"

namespace vq {
namespace py = pybind11;

// Objects the module keeps for its whole life (never released: they live as long as
// the interpreter keeps the module).
struct Globals {
    PyObject* module = nullptr;             // vexalo_alg.QAOA.qaoa
    PyObject* np = nullptr;                 // numpy
    PyObject* np_float64 = nullptr;         // numpy.float64
};
// The module's own objects (vs::keep_originals): a call that reaches one of them
// may take the native road.
py::handle original(const char* key);
Globals& G();

// A module-level name as the module's own code sees it (module globals, then builtins).
py::object global(const char* name);

// `fn(*args, **mapping)`: the interpreter's TypeError when `mapping` is not a mapping.
py::dict kwargs_from(py::handle fn, py::handle mapping);
// self.<name> += 1
void increment_attr(py::handle self, const char* name);

// ---------------------------------------------------------------------------
// Hamiltonian (hamiltonian.cpp)

py::object p_1(const vs::Args& a);
py::object p_0(const vs::Args& a);
py::object problem_to_z_operator(const vs::Args& a);

// ---------------------------------------------------------------------------
// Circuits (circuit.cpp)

// The phase circuit exp(-i*gamma*H) of a Z operator and the summed real coefficients
// of its terms without Z factors.
py::object pauli_z_operator_to_circuit(const vs::Args& a);

py::object method_init_circuit(const vs::Args& a);
py::object method_phase_circuit(const vs::Args& a);
py::object method_mixer_circuit(const vs::Args& a);
py::object method_qaoa_circuit(const vs::Args& a);
py::object method_run_qaoa_circuit(const vs::Args& a);

// Exact probabilities of one run, in basis-index order over `width` qubits; the key of
// index i is its binary text, rightmost character = qubit 0.
struct ExactMap {
    unsigned width = 0;
    std::vector<double> p;
};

// Result of one circuit run: an exact map kept native (only when asked for and when
// nothing outside this module can see the difference) or the result map itself.
struct RunResult {
    bool native = false;
    ExactMap exact;
    py::object map;
};
RunResult run_circuit(py::handle self, py::handle gammas, py::handle betas, py::handle shots, bool want_native);

// The result map of an exact run as a dict, in basis-index order.
py::dict exact_map_dict(const ExactMap& em);
// Key strings of every outcome over `width` qubits, in basis-index order, hashed once
// and shared by every map of that width (the holder owns one reference to each).
struct OutcomeKeys {
    std::vector<PyObject*> keys;
    OutcomeKeys() = default;
    OutcomeKeys(const OutcomeKeys&) = delete;
    OutcomeKeys& operator=(const OutcomeKeys&) = delete;
    ~OutcomeKeys();
};
std::shared_ptr<const OutcomeKeys> outcome_keys(unsigned width);
// The same when they exist already; null otherwise.
std::shared_ptr<const OutcomeKeys> cached_outcome_keys(unsigned width);

// Drops the key strings of widths that nothing outside the cache uses any more.
void release_unused_keys();

// ---------------------------------------------------------------------------
// Energies (energy.cpp)

py::object method_calculate_energy(const vs::Args& a);

// The energy cache of one loss evaluation: looks up (and computes when missing) the
// energies of outcome keys in the order given, exactly as one lookup per outcome does.
struct EnergyTable {
    std::vector<py::object> values;  // energy per requested position
};
// `keys[j]` is the key of position j; `index` (may be null) its basis index when the
// keys are known to be binary strings of `width` characters.
EnergyTable lookup_energies(py::handle self, const std::vector<PyObject*>& keys, const uint64_t* index,
                            unsigned width);

// Native copy of the energies of all 2^width outcomes of an exact map, valid while the
// object's energy cache is the same dict and has not changed since it was taken.
// Returns null when there is none; `record_energy_mirror` stores a new one from a table
// of all outcomes (position j holding outcome index[j], or j when index is null).
std::shared_ptr<const std::vector<double>> energy_mirror(py::handle energy_dict, unsigned width);
void record_energy_mirror(py::handle energy_dict, unsigned width, const EnergyTable& t, const uint64_t* index);
void clear_energy_mirrors();

// A value the loss arithmetic may treat as a plain double: a float, or an int that a
// double holds exactly.
bool plain_number(PyObject* v, double& out);

// ---------------------------------------------------------------------------
// Losses (loss.cpp)

py::object method_loss_default(const vs::Args& a);
py::object method_loss_cvar(const vs::Args& a);
py::object method_loss_gibbs(const vs::Args& a);
py::object method_loss_function(const vs::Args& a);

// ---------------------------------------------------------------------------
// Optimisation and run (optimize.cpp)

py::object parameter_interpolate(const vs::Args& a);
py::object method_init(const vs::Args& a);
py::object method_check_bounds(const vs::Args& a);
py::object method_optimize_default(const vs::Args& a);
py::object method_optimize_interp(const vs::Args& a);
py::object method_check_layer(const vs::Args& a);
py::object method_run(const vs::Args& a);

}  // namespace vq

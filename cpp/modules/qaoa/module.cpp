// vexalo_alg.QAOA.qaoa: the QAOA solver.
//
// A polynomial in binary variables (a sympy expression) or a diagonal Pauli operator is
// turned into a layered QAOA circuit (initial state, then per layer the phase circuit of
// the problem's Z operator and a mixer), run on the state-vector simulator, scored by
// the expected energy, CVaR or a Gibbs loss, and its angles are optimised by scipy's
// minimize or by our SPSA, directly or by growing the circuit layer by layer (INTERP).
#include <pybind11/pybind11.h>

#include "qaoa.hpp"

namespace vq {

// Every helper in the module reads this one shared instance. It is allocated on first use and
// never deleted, so no destructor runs at interpreter shutdown on the Python pointers stored in
// it.
Globals& G() {
    static Globals* g = new Globals();  // kept for the life of the process
    return *g;
}

// Looks the name up in the module's namespace through G().module. It can only work once the module
// init has stored that pointer.
py::object global(const char* name) { return vs::global(G().module, name); }

// Returns what keep_originals or keep_original recorded under key for this module. The key is a
// plain name or "QAOA.<method>".
py::handle original(const char* key) { return vs::original(G().module, key); }

// Builds a fresh keyword dict for fn from mapping, so the caller's mapping itself is not modified;
// call_star relies on this.
py::dict kwargs_from(py::handle fn, py::handle mapping) {
    py::dict kw;
    vs::merge_kwargs(fn, kw, mapping);
    return kw;
}

// Reads the attribute, adds 1 with Python addition and writes the sum back. The attribute must
// already exist on self, or the read raises.
void increment_attr(py::handle self, const char* name) { self.attr(name) = vs::add(self.attr(name), py::int_(1)); }

}  // namespace vq

using vs::arg;
using vs::starstar;

PYBIND11_MODULE(qaoa, m) {
    using namespace vq;
    m.doc() = "QAOA solver for polynomials in binary variables and diagonal Pauli operators.";
    // The engine's exception types are registered before any import below can run engine code.
    pv::register_engine_exceptions();
    // The module pointer is stored and given an extra reference, so G() keeps it alive. global()
    // and original() depend on it from here on.
    G().module = m.ptr();
    Py_INCREF(G().module);

    // Module body: imports, in this order.
    vs::from_import(m, "pyvexalo3.core", {"CPUQVM", "QCircuit", "QProg", "I", "H", "RZ", "RX", "CNOT", "measure"});
    // The names imported below land in the module namespace, where global() finds them later, for
    // example "b_interp", "minimize", "sp" and "spsa".
    vs::from_import(m, "pyvexalo3.hamiltonian", {"PauliOperator", "Hamiltonian"});
    py::object np = vs::import_as(m, "numpy", "np");
    vs::from_import(m, "scipy.optimize", {"minimize"});
    vs::from_import_as(m, "scipy.interpolate", "barycentric_interpolate", "b_interp");
    vs::import_as(m, "sympy", "sp");
    // A relative import (level 1) of spsa from the enclosing package. The two star imports below
    // pull in every public name of mixora and plugin, at package levels 1 and 2.
    vs::from_import(m, "", {"spsa"}, 1);
    vs::import_star(m, "mixora", 1);
    vs::import_star(m, "plugin", 2);

    // numpy and numpy.float64 are released into G(), which then owns one reference to each. The
    // default gamma further down reads G().np, so this must come first.
    G().np = np.release().ptr();
    G().np_float64 = py::object(py::reinterpret_borrow<py::object>(G().np).attr("float64")).release().ptr();
    // Records the binding of parse_quantum_result_dict as it stands now, so original() can return
    // it by that key.
    vs::keep_originals(m, {"parse_quantum_result_dict"});

    // Module functions, in this order.
    vs::def(m, "p_1", {arg("n")}, p_1, nullptr,
            "The operator (I - Z_n)/2 of the binary variable carried by qubit n (1 when the qubit is 1).");
    vs::def(m, "p_0", {arg("n")}, p_0, nullptr,
            "The operator (I + Z_n)/2 of 1 - x_n (1 when qubit n is 0).");
    vs::def(m, "problem_to_z_operator", {arg("problem"), arg("norm") = false}, problem_to_z_operator, nullptr,
            "The diagonal Pauli-Z operator f((I - Z_0)/2, ..., (I - Z_{n-1})/2) of a sympy polynomial f.\n\n"
            "The free symbols, sorted by name, are the qubits 0, 1, ...; with ``norm`` the operator is\n"
            "divided by the mean absolute real part of its coefficients.");
    vs::def(m, "parameter_interpolate", {arg("pm")}, parameter_interpolate, nullptr,
            "Starting angles for p + 1 layers from the optimised angles [gammas, betas] of p layers.");
    // The default gamma is np.pi, evaluated once at import time from the cached numpy module.
    vs::def(m, "pauli_z_operator_to_circuit",
                            {arg("operator"), arg("qlist"),
                             arg("gamma") = py::object(py::reinterpret_borrow<py::object>(G().np).attr("pi"))},
                            pauli_z_operator_to_circuit, nullptr,
                            "(circuit of exp(-i*gamma*H) without its global phase, summed real coefficients of the\n"
                            "terms without Z factors) for a Z operator H; qubit k of H acts on qlist[k].");
    // Records the function object just defined, under its own name, for original().
    vs::keep_originals(m, {"pauli_z_operator_to_circuit"});

    // The solver class.
    vs::Class c(m, "QAOA",
                "QAOA solver of one problem: a sympy polynomial in binary variables, a Hamiltonian or a\n"
                "PauliOperator. ``run`` optimises the angles and returns (result map by descending\n"
                "probability, angles, loss).");
    // init_circuit and mixer_circuit default to None and are stored on the instance as given.
    c.def("__init__",
          {arg("self"), arg("problem"), arg("init_circuit") = py::none(), arg("mixer_circuit") = py::none(),
           arg("norm") = false},
          method_init, nullptr, nullptr);
    c.def("calculate_energy", {arg("self"), arg("x")}, method_calculate_energy, nullptr,
          "Function value of the 0/1 solution vector x (element i is variable or qubit i).");
    // The underscore methods below are internal steps. run and the optimisers reach them through
    // attribute lookup on self, so a subclass override takes effect.
    c.def("_init_circuit", {arg("self"), arg("qlist")}, method_init_circuit);
    c.def("_phase_circuit", {arg("self"), arg("qlist")}, method_phase_circuit);
    c.def("_mixer_circuit", {arg("self"), arg("qlist")}, method_mixer_circuit);
    c.def("_qaoa_circuit", {arg("self"), arg("qlist"), arg("gammas"), arg("betas")}, method_qaoa_circuit);
    c.def("run_qaoa_circuit", {arg("self"), arg("gammas"), arg("betas"), arg("shots") = -1},
          method_run_qaoa_circuit, nullptr,
          "Builds and runs the circuit for the given angles; exact probabilities for shots -1,\n"
          "sampled frequencies for shots > 0.");
    c.def("_loss_function_default", {arg("self"), arg("measure_result")}, method_loss_default);
    c.def("_loss_function_cvar", {arg("self"), arg("measure_result")}, method_loss_cvar);
    c.def("_loss_function_Gibbs", {arg("self"), arg("measure_result")}, method_loss_gibbs);
    // Takes the flat angle vector [gammas..., betas...]; both optimisers pass it as the objective.
    c.def("_loss_function", {arg("self"), arg("paras")}, method_loss_function);
    c.def("_check_bounds", {arg("self"), arg("initial_para"), arg("gamma_bounds"), arg("beta_bounds")},
          method_check_bounds);
    c.def("_optimize_qaoa_parameter_default",
          {arg("self"), arg("initial_para"), arg("gamma_bounds"), arg("beta_bounds"), starstar("optimize_option")},
          method_optimize_default);
    // start_layer, gamma_bounds and beta_bounds default to None, and the extra keywords are
    // forwarded to every per-layer optimisation.
    c.def("_optimize_qaoa_parameter_interp",
          {arg("self"), arg("initial_para"), arg("start_layer") = py::none(), arg("gamma_bounds") = py::none(),
           arg("beta_bounds") = py::none(), starstar("optimize_options")},
          method_optimize_interp);
    c.def("_check_layer_and_generate_initial_para", {arg("self"), arg("layer") = 1, arg("initial_para") = py::none()},
          method_check_layer);
    c.def("run",
          {arg("self"), arg("layer") = 1, arg("initial_para") = py::none(), arg("shots") = -1,
           arg("loss_type") = py::none(), arg("optimize_type") = py::none(), arg("optimizer") = py::none(),
           arg("optimizer_option") = py::none(), starstar("loss_option")},
          method_run, nullptr,
          "Optimises the angles of a `layer`-layer circuit and returns (result map sorted by\n"
          "descending value, angles, loss). Keyword options: alpha (CVaR), temperature (Gibbs),\n"
          "gamma_bounds and beta_bounds (per-layer (min, max) pairs).");
    // finish() creates the Python class object. Its __dict__ is read next to capture the method
    // objects.
    py::object cls = c.finish();

    py::dict ns = cls.attr("__dict__");
    // Each listed method's function object is stored under "QAOA.<name>", so original() can fetch
    // it even after the class attribute is replaced.
    for (const char* name : {"calculate_energy", "run_qaoa_circuit", "_loss_function_default", "_loss_function_cvar",
                             "_loss_function_Gibbs"})
        vs::keep_original(m, (std::string("QAOA.") + name).c_str(), ns[name]);
}

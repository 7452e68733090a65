// The solver object: construction, layer and bound checks, angle optimisation by SPSA
// or scipy's minimize, INTERP layer growth and the run driver.
#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "qaoa.hpp"

namespace vq {

namespace {

// Returns a new reference to the cached numpy module on each call.
py::object np() { return py::reinterpret_borrow<py::object>(G().np); }

py::object times_pi(py::object x) {
    return vs::mul(x, np().attr("pi"));
}

// Draws n uniform values in [0, 1) and scales them by pi, giving angles in [0, pi).
py::object random_angles(Py_ssize_t n) { return times_pi(np().attr("random").attr("random")(n)); }

// The number of distinct qubits named by the factors of the terms of an operator.
Py_ssize_t qubit_count(py::handle op) {
    // A set is used, so a qubit named in several terms counts once. This counts distinct indices,
    // not the highest index plus one: terms on qubits 0 and 2 give 2.
    py::set qubits;
    for (py::handle term : op.attr("terms")())
        for (py::handle f : term.attr("paulis")()) qubits.add(f.attr("qbit")());
    return static_cast<Py_ssize_t>(qubits.size());
}

// `fn(*args, **mapping)`.
py::object call_star(py::handle fn, py::tuple args, py::handle mapping) {
    py::dict kw = kwargs_from(fn, mapping);
    return vs::call(fn, args, kw);
}

// Expands one bound spec into p (min, max) pairs. None gives p copies of (-inf, inf). A single
// pair is repeated p times. A longer list is cut to its first p pairs. A list of 2 to p-1 pairs
// raises. For example, p = 3 with [(0, 1)] gives [(0, 1)] * 3. The length-1 case is tested before
// the shortage check, so one pair serves any p.
py::object bounds_for(py::handle bounds, Py_ssize_t p) {
    if (bounds.is_none()) {
        py::tuple unbounded = py::make_tuple(-std::numeric_limits<double>::infinity(),
                                             std::numeric_limits<double>::infinity());
        py::list out;
        for (Py_ssize_t i = 0; i < p; ++i) out.append(unbounded);
        return out;
    }
    const Py_ssize_t n = vs::length(bounds);
    if (n == 1) {
        py::object pair = vs::getitem(bounds, 0);
        py::list out;
        for (Py_ssize_t i = 0; i < p; ++i) out.append(pair);
        return out;
    }
    if (n < p) throw py::value_error("Shape of parameter bounds should be same with the layer");
    if (n > p) return vs::getslice(bounds, py::none(), py::int_(p));
    return py::reinterpret_borrow<py::object>(bounds);
}

}  // namespace

// Splits pm into level = len // 2 gammas and betas and returns 2 * (level + 1) angles. With one
// layer there are no nodes to interpolate, so [g, b] becomes [g, g/2, b/2, b]: for example [0.4,
// 0.2] gives [0.4, 0.2, 0.1, 0.2].
py::object parameter_interpolate(const vs::Args& a) {
    py::handle pm = a[0];
    const Py_ssize_t level = vs::length(pm) / 2;
    py::object gamma = vs::getslice(pm, py::none(), py::int_(level));
    py::object beta = vs::getslice(pm, py::int_(level), py::none());
    py::object append = np().attr("append");
    if (level == 1) {
        py::print("warning of one-element interpolation");
        py::int_ two(2);
        py::object g0 = vs::getitem(gamma, 0), b0 = vs::getitem(beta, 0);
        py::object g2 = vs::div(g0, two);
        py::object b2 = vs::div(b0, two);
        py::list new_gamma, new_beta;
        new_gamma.append(g0);
        new_gamma.append(g2);
        new_beta.append(b2);
        new_beta.append(b0);
        return append(new_gamma, new_beta);
    }
    // Nodes cos(pi*k/n), k = 0 .. n-1.
    auto nodes = [](Py_ssize_t n) {
        py::object N = np();
        py::object prod = vs::mul(N.attr("pi"), N.attr("arange")(n));
        return N.attr("cos")(vs::div(prod, py::int_(n)));
    };
    py::object old_level = nodes(level), new_level = nodes(level + 1);
    py::object b_interp = global("b_interp");
    py::object new_gamma = b_interp(old_level, gamma, new_level);
    py::object new_beta = b_interp(old_level, beta, new_level);
    return append(new_gamma, new_beta);
}

// Resets the run options to None, then classifies the problem in this order: sympy Basic,
// Hamiltonian, PauliOperator. Anything else raises TypeError.
py::object method_init(const vs::Args& a) {
    py::handle self = a[0], problem = a[1], init_circuit = a[2], mixer_circuit = a[3], norm = a[4];
    for (const char* name : {"measure_type", "optimizer", "optimize_option", "shots", "optimize_type", "temperature",
                             "alpha", "loss_type"})
        self.attr(name) = py::none();
    self.attr("problem") = problem;
    self.attr("operator") = py::none();

    Py_ssize_t dimension = 0;
    // PyObject_IsInstance returns -1 when the check itself fails, so the pending Python error is
    // rethrown rather than read as false.
    const int is_basic = PyObject_IsInstance(problem.ptr(), global("sp").attr("Basic").ptr());
    if (is_basic < 0) throw py::error_already_set();
    int is_ham = 0, is_pauli = 0;
    if (!is_basic) {
        is_ham = PyObject_IsInstance(problem.ptr(), global("Hamiltonian").ptr());
        if (is_ham < 0) throw py::error_already_set();
        if (!is_ham) {
            is_pauli = PyObject_IsInstance(problem.ptr(), global("PauliOperator").ptr());
            if (is_pauli < 0) throw py::error_already_set();
        }
    }
    if (is_basic) {
        // The dimension counts the Symbol atoms of the expression before simplify. The simplified
        // form is what gets stored and turned into the Z operator.
        dimension = vs::length(problem.attr("atoms")(global("sp").attr("Symbol")));
        py::object simplified = global("sp").attr("simplify")(problem);
        self.attr("problem") = simplified;
        self.attr("operator") = global("problem_to_z_operator")(simplified, norm);
    } else if (is_ham) {
        // pauli_operator() is called once for problem and again for operator, while the qubit
        // count is taken from the Hamiltonian's own terms.
        self.attr("problem") = problem.attr("pauli_operator")();
        self.attr("operator") = problem.attr("pauli_operator")();
        dimension = qubit_count(problem);
    } else if (is_pauli) {
        self.attr("problem") = problem;
        self.attr("operator") = problem;
        dimension = qubit_count(problem);
    } else {
        throw py::type_error("problem must be a sympy expression or a PauliOperator");
    }
    self.attr("problem_dimension") = py::int_(dimension);
    self.attr("init_circuit") = init_circuit;
    self.attr("mixer_circuit") = mixer_circuit;
    // layer stays None until the layer check in run sets it.
    self.attr("layer") = py::none();
    self.attr("iter") = py::int_(0);
    self.attr("circuit_iter") = py::int_(0);
    self.attr("energy_dict") = py::dict();

    // The module's outcome keys and energy copies serve live objects only: each object
    // lets them go when it is collected.
    static PyObject* release = vs::make_function(
        vs::str(py::reinterpret_borrow<py::object>(G().module).attr("__name__")), "QAOA._release_caches", {},
        [](const vs::Args&) -> py::object {
            clear_energy_mirrors();
            release_unused_keys();
            return py::none();
        }).release().ptr();
    py::module_::import("weakref").attr("finalize")(self, py::handle(release));
    return py::none();
}

py::object method_check_bounds(const vs::Args& a) {
    // The layer count p is half the angle-vector length, so both bound lists come back with p
    // pairs each.
    const Py_ssize_t p = vs::length(a[1]) / 2;
    py::object g = bounds_for(a[2], p);
    py::object b = bounds_for(a[3], p);
    return py::make_tuple(g, b);
}

py::object method_optimize_default(const vs::Args& a) {
    py::handle self = a[0], initial_para = a[1];
    const auto gb = vs::unpack(self.attr("_check_bounds")(initial_para, a[2], a[3]), 2);
    // Gamma pairs come first, then beta pairs, matching the angle layout [gammas..., betas...] so
    // bound i applies to angle i.
    py::object bounds = vs::add(gb[0], gb[1]);
    py::dict options = a.varkw();
    py::object loss = self.attr("_loss_function");
    py::object optimizer = self.attr("optimizer");

    // The SPSA branch returns whatever spsa_minimize returns. The scipy branch passes the
    // optimizer name as method and returns only the result's x array.
    if (vs::compare(optimizer, py::str("SPSA"), Py_EQ)) {
        py::object fn = global("spsa").attr("spsa_minimize");
        py::dict kw;
        kw["bounds"] = bounds;
        vs::merge_kwargs(fn, kw, options);
        return vs::call(fn, py::make_tuple(loss, initial_para), kw);
    }
    py::object fn = global("minimize");
    py::dict kw;
    kw["bounds"] = bounds;
    kw["method"] = optimizer;
    vs::merge_kwargs(fn, kw, options);
    return vs::call(fn, py::make_tuple(loss, initial_para), kw).attr("x");
}

// Grows the circuit from start_layer to self.layer. Each layer count is optimised, then
// interpolated to one more layer. For start 1 and final 3: 2 angles are optimised and become 4,
// then 4 are optimised and become 6, then the final 6 are optimised.
py::object method_optimize_interp(const vs::Args& a) {
    py::handle self = a[0];
    py::object initial_para = py::reinterpret_borrow<py::object>(a[1]);
    py::object start_layer = py::reinterpret_borrow<py::object>(a[2]);
    py::handle gamma_bounds = a[3], beta_bounds = a[4];
    py::dict options = a.varkw();

    if (start_layer.is_none()) start_layer = py::int_(1);
    if (!PyLong_Check(start_layer.ptr())) throw py::value_error("start layer number should be a positive integer");
    py::object final_layer = self.attr("layer");
    // start_layer must be strictly between 0 and the final layer. Equal to the final layer is
    // refused, since then there would be nothing to grow.
    if (!vs::compare(start_layer, py::int_(0), Py_GT) || !vs::compare(start_layer, final_layer, Py_LT))
        throw py::value_error("start layer number should be a positive integer and less than final layer");

    if (initial_para.is_none()) {
        // The angles fill 2 * start_layer slots with plain [0, 1) values, unlike random_angles,
        // which scales them by pi.
        initial_para = np().attr("random").attr("random")(vs::mul(start_layer, py::int_(2)));
    }
    const long long s = vs::to_int64(start_layer, "start layer");
    const long long L = vs::to_int64(final_layer, "layer");
    for (long long p = s; p < L; ++p) {
        // The cut to 2p angles drops any surplus at the first step; after interpolation the length
        // is already exactly 2p.
        initial_para = vs::getslice(initial_para, py::none(), py::int_(2 * p));
        const auto nb = vs::unpack(self.attr("_check_bounds")(initial_para, gamma_bounds, beta_bounds), 2);
        // self.layer is set to the current p while that layer is optimised, then restored to the
        // final count before the last optimisation.
        self.attr("layer") = py::int_(p);
        py::object step = self.attr("_optimize_qaoa_parameter_default");
        py::object opt = vs::call(step, py::make_tuple(initial_para, nb[0], nb[1]), py::dict(options));
        initial_para = global("parameter_interpolate")(opt);
    }
    self.attr("layer") = final_layer;
    const auto nb = vs::unpack(self.attr("_check_bounds")(initial_para, gamma_bounds, beta_bounds), 2);
    py::object step = self.attr("_optimize_qaoa_parameter_default");
    return vs::call(step, py::make_tuple(initial_para, nb[0], nb[1]), py::dict(options));
}

py::object method_check_layer(const vs::Args& a) {
    py::handle self = a[0], layer = a[1], initial_para = a[2];
    if (!PyLong_Check(layer.ptr()) || !vs::compare(layer, py::int_(0), Py_GT))
        throw py::value_error("layer number must be a positive integer");
    py::object optimize_type = self.attr("optimize_type");
    py::object none = py::none();

    if (vs::compare(optimize_type, py::str("default"), Py_EQ)) {
        const long long p = vs::to_int64(layer, "layer");
        // 2 * p angles: a count beyond any array is refused before numpy is asked
        if (p > PY_SSIZE_T_MAX / 2) vs::raise(PyExc_OverflowError, vs::cat("layer ", p, " is too large"));
        if (initial_para.is_none()) {
            self.attr("layer") = layer;
            return py::make_tuple(random_angles(static_cast<Py_ssize_t>(2 * p)), none);
        }
        const long long para_layer = vs::length(initial_para) / 2;
        // Four cases are handled in turn. No angles gives 2p random ones. Exactly p layers' worth
        // are used as given. More are cut to the first p gammas and first p betas. Fewer have each
        // half padded with random angles.
        if (para_layer == p) {
            self.attr("layer") = layer;
            return py::make_tuple(vs::getslice(initial_para, none, py::int_(2 * p)), none);
        }
        py::object concatenate = np().attr("concatenate");
        // With 3 layers given and p = 2, [g0, g1, g2, b0, b1, b2] becomes [g0, g1, b0, b1]. The
        // betas start at para_layer, not at p.
        if (para_layer > p) {
            self.attr("layer") = layer;
            py::object g = vs::getslice(initial_para, none, py::int_(p));
            py::object b = vs::getslice(initial_para, py::int_(para_layer), py::int_(para_layer + p));
            return py::make_tuple(concatenate(py::make_tuple(g, b)), none);
        }
        // With 1 layer given and p = 3, the result is [g0, r, r, b0, r, r], where r is a fresh
        // random angle.
        self.attr("layer") = layer;
        py::object extra_g = random_angles(static_cast<Py_ssize_t>(p - para_layer));
        py::object extra_b = random_angles(static_cast<Py_ssize_t>(p - para_layer));
        py::object g = vs::getslice(initial_para, none, py::int_(para_layer));
        py::object b = vs::getslice(initial_para, py::int_(para_layer), none);
        return py::make_tuple(concatenate(py::make_tuple(g, extra_g, b, extra_b)), none);
    }
    if (vs::compare(optimize_type, py::str("interp"), Py_EQ)) {
        if (initial_para.is_none()) throw py::value_error("Interpolation method requires initial parameters.");
        self.attr("layer") = layer;
        const Py_ssize_t para_layer = vs::length(initial_para) / 2;
        if (!vs::compare(py::int_(para_layer), layer, Py_LT))
            throw py::value_error("Interpolation method initial parameter size should less than final layer.");
        // The given angles are passed on unchanged, and their layer count becomes the start layer
        // for INTERP.
        return py::make_tuple(initial_para, py::int_(para_layer));
    }
    // Any other strategy: no angles; the run driver refuses the strategy.
    return py::make_tuple(none, none);
}

py::object method_run(const vs::Args& a) {
    py::handle self = a[0], layer = a[1], initial_para_in = a[2], shots = a[3];
    py::object loss_type = py::reinterpret_borrow<py::object>(a[4]);
    py::object optimize_type = py::reinterpret_borrow<py::object>(a[5]);
    py::handle optimizer = a[6];
    py::object optimizer_option = py::reinterpret_borrow<py::object>(a[7]);
    py::dict loss_option = a.varkw();

    // The options are stored on self, where the other methods can read them. alpha and temperature
    // default to 1, and gamma_bounds and beta_bounds are taken from the same extra keywords.
    if (loss_type.is_none()) loss_type = py::str("default");
    self.attr("loss_type") = loss_type;
    if (optimize_type.is_none()) optimize_type = py::str("default");
    self.attr("optimize_type") = optimize_type;
    self.attr("optimizer") = optimizer;
    auto option = [&](const char* key, py::object dflt) -> py::object {
        PyObject* v = PyDict_GetItemString(loss_option.ptr(), key);
        return v ? py::reinterpret_borrow<py::object>(v) : dflt;
    };
    self.attr("alpha") = option("alpha", py::int_(1));
    self.attr("temperature") = option("temperature", py::int_(1));
    self.attr("shots") = shots;

    const auto pair = vs::unpack(self.attr("_check_layer_and_generate_initial_para")(layer, initial_para_in), 2);
    py::object initial_para = pair[0], start_layer = pair[1];
    if (optimizer_option.is_none()) optimizer_option = py::dict();
    py::object gamma_bounds = option("gamma_bounds", py::none());
    py::object beta_bounds = option("beta_bounds", py::none());

    py::object kind = self.attr("optimize_type");
    py::object para_result;
    if (vs::compare(kind, py::str("default"), Py_EQ)) {
        para_result = call_star(self.attr("_optimize_qaoa_parameter_default"),
                                py::make_tuple(initial_para, gamma_bounds, beta_bounds), optimizer_option);
    } else if (vs::compare(kind, py::str("interp"), Py_EQ)) {
        para_result = call_star(self.attr("_optimize_qaoa_parameter_interp"),
                                py::make_tuple(initial_para, start_layer, gamma_bounds, beta_bounds), optimizer_option);
    } else {
        throw py::value_error("wrong optimize type, only support default, interp");
    }

    // L is the layer count set by the layer check, so the first L angles are gammas and the rest
    // are betas.
    py::object L = self.attr("layer");
    py::object qaoa_result = self.attr("run_qaoa_circuit")(vs::getslice(para_result, py::none(), L),
                                                            vs::getslice(para_result, L, py::none()), self.attr("shots"));
    // The loss is computed by a separate call on the final angles, apart from the run just above.
    py::object loss_result = self.attr("_loss_function")(para_result);

    // The map by descending value; equal values keep their order (a stable sort).
    py::dict sorted_map;
    // The fast path applies only to an exact dict whose values are all non-NaN exact floats. NaN
    // is excluded because it cannot be ordered, which would break the sort's comparison.
    bool native = PyDict_CheckExact(qaoa_result.ptr());
    std::vector<std::pair<PyObject*, PyObject*>> items;
    if (native) {
        PyObject *k, *v;
        Py_ssize_t pos = 0;
        while (PyDict_Next(qaoa_result.ptr(), &pos, &k, &v)) {
            if (!PyFloat_CheckExact(v) || std::isnan(PyFloat_AS_DOUBLE(v))) {
                native = false;
                break;
            }
            items.emplace_back(k, v);
        }
    }
    if (native) {
        std::stable_sort(items.begin(), items.end(), [](const auto& x, const auto& y) {
            return PyFloat_AS_DOUBLE(x.second) > PyFloat_AS_DOUBLE(y.second);
        });
        // The new dict is sized for all items up front. Inserting in sorted order makes its
        // iteration order descending.
        PyObject* d = _PyDict_NewPresized(static_cast<Py_ssize_t>(items.size()));
        if (!d) throw py::error_already_set();
        sorted_map = py::reinterpret_steal<py::dict>(d);
        for (const auto& kv : items)
            if (PyDict_SetItem(d, kv.first, kv.second) < 0) throw py::error_already_set();
    } else {
        // The fallback uses Python's sorted with reverse=True, which is also stable: equal values
        // keep their original relative order.
        py::dict kw;
        kw["key"] = py::module_::import("operator").attr("itemgetter")(1);
        kw["reverse"] = true;
        py::list ordered = vs::call(py::module_::import("builtins").attr("sorted"),
                                      py::make_tuple(qaoa_result.attr("items")()), kw);
        py::list keys, values;
        for (py::handle it : ordered) {
            keys.append(vs::getitem(it, 0));
            values.append(vs::getitem(it, 1));
        }
        sorted_map = py::module_::import("builtins").attr("dict")(
            py::module_::import("builtins").attr("zip")(keys, values));
    }
    return py::make_tuple(sorted_map, para_result, loss_result);
}

}  // namespace vq

// The losses: expected energy, CVaR and the Gibbs loss, and the loss function the
// optimisers call.
//
// Each loss looks the energies of its outcomes up in the object's energy cache (filling
// it first, in the order the loss visits the outcomes) and then sums in that order.
// When every weight and energy is a plain float (or an int a double holds exactly) the
// sums run natively in doubles, which is the interpreter's own float arithmetic; other
// values go through their Python operators. An exact run whose map nobody else can see
// is scored straight from its probabilities, without building the map.
#include <pybind11/numpy.h>

// The sums below must round exactly as the interpreter's float arithmetic does: no
// fused multiply-add, whatever the target.
#if defined(__clang__)
#pragma clang fp contract(off)
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

#include <algorithm>
#include <cmath>
#include <numeric>

#include "qaoa.hpp"

namespace vq {

namespace {

// The outcomes of one result map, in the map's order.
struct Outcomes {
    size_t n = 0;
    std::vector<py::object> keys;   // key objects (empty for a native exact map until needed)
    std::vector<py::object> hits;   // weight objects (empty for a native exact map)
    std::vector<double> hd;         // weights as doubles, when all_float
    bool all_float = false;         // every weight is exactly a float
    const ExactMap* exact = nullptr;
    std::shared_ptr<ExactMap> own_exact;  // when a map was recognised as an exact one
};

// A dict that is exactly an exact result map of this module (every outcome, in basis
// order, under the shared key objects, with float values) is scored as one.
bool as_exact(py::handle m, Outcomes& o) {
    const Py_ssize_t size = PyDict_GET_SIZE(m.ptr());
    if (size <= 0 || (size & (size - 1))) return false;
    unsigned w = 0;
    while ((Py_ssize_t(1) << w) < size) ++w;
    const auto keys = cached_outcome_keys(w);
    if (!keys) return false;
    auto em = std::make_shared<ExactMap>();
    em->width = w;
    em->p.resize(static_cast<size_t>(size));
    PyObject *k, *v;
    Py_ssize_t pos = 0;
    size_t i = 0;
    while (PyDict_Next(m.ptr(), &pos, &k, &v)) {
        if (k != keys->keys[i] || !PyFloat_CheckExact(v)) return false;
        em->p[i++] = PyFloat_AS_DOUBLE(v);
    }
    o.n = em->p.size();
    o.hd = em->p;
    o.all_float = true;
    o.exact = em.get();
    o.own_exact = std::move(em);
    return true;
}

Outcomes from_map(py::handle m) {
    Outcomes o;
    if (PyDict_CheckExact(m.ptr()) && as_exact(m, o)) return o;
    if (PyDict_CheckExact(m.ptr())) {
        PyObject *k, *v;
        Py_ssize_t pos = 0;
        const Py_ssize_t size = PyDict_GET_SIZE(m.ptr());
        o.keys.reserve(static_cast<size_t>(size));
        o.hits.reserve(static_cast<size_t>(size));
        while (PyDict_Next(m.ptr(), &pos, &k, &v)) {
            o.keys.push_back(py::reinterpret_borrow<py::object>(k));
            o.hits.push_back(py::reinterpret_borrow<py::object>(v));
        }
    } else {
        for (py::handle it : m.attr("items")()) {
            // `for solution, hits in ...items()`
            auto kv = vs::unpack2(it);
            o.keys.push_back(std::move(kv.first));
            o.hits.push_back(std::move(kv.second));
        }
    }
    o.n = o.keys.size();
    o.all_float = true;
    o.hd.resize(o.n);
    for (size_t j = 0; j < o.n && o.all_float; ++j) {
        PyObject* h = o.hits[j].ptr();
        if (PyFloat_CheckExact(h)) o.hd[j] = PyFloat_AS_DOUBLE(h);
        else o.all_float = false;
    }
    return o;
}

Outcomes from_exact(const ExactMap& em) {
    Outcomes o;
    o.exact = &em;
    o.n = em.p.size();
    o.hd = em.p;
    o.all_float = true;
    return o;
}

py::object weight(const Outcomes& o, size_t j) {
    return o.hits.empty() ? py::object(py::float_(o.hd[j])) : o.hits[j];
}

// Energies of the outcomes in the given visiting order (positions into `o`), through the
// energy cache. A native exact map whose energies the cache already holds unchanged is
// read from the native copy instead.
struct Energies {
    std::shared_ptr<const std::vector<double>> mirror;  // by basis index
    EnergyTable table;                            // by visiting position
    std::vector<size_t> order;
};

Energies energies(py::handle self, const Outcomes& o, std::vector<size_t> order) {
    Energies e;
    e.order = std::move(order);
    if (o.exact) {
        const unsigned w = o.exact->width;
        py::object edict = self.attr("energy_dict");
        e.mirror = energy_mirror(edict, w);
        if (e.mirror) return e;
        const auto holder = outcome_keys(w);
        const std::vector<PyObject*>& cached = holder->keys;
        std::vector<py::object> hold(e.order.size());
        std::vector<PyObject*> keys(e.order.size());
        std::vector<uint64_t> index(e.order.size());
        for (size_t j = 0; j < e.order.size(); ++j) {
            index[j] = e.order[j];
            hold[j] = py::reinterpret_borrow<py::object>(cached[e.order[j]]);
            keys[j] = hold[j].ptr();
        }
        e.table = lookup_energies(self, keys, index.data(), w);
        if (e.order.size() == o.n) record_energy_mirror(self.attr("energy_dict"), w, e.table, index.data());
        return e;
    }
    std::vector<PyObject*> keys(e.order.size());
    for (size_t j = 0; j < e.order.size(); ++j) keys[j] = o.keys[e.order[j]].ptr();
    e.table = lookup_energies(self, keys, nullptr, 0);
    return e;
}

std::vector<size_t> iota(size_t n) {
    std::vector<size_t> v(n);
    std::iota(v.begin(), v.end(), size_t(0));
    return v;
}

// Energy kinds the double arithmetic reproduces: plain floats and ints, and numpy
// float64 (whose arithmetic with floats gives the same doubles, as numpy scalars).
struct DoubleEnergies {
    bool ok = true;
    std::vector<double> v;       // by visiting position
    std::vector<uint8_t> is_np;  // numpy float64 at that position
};

DoubleEnergies as_doubles(const Energies& e) {
    DoubleEnergies d;
    const size_t n = e.order.size();
    d.v.resize(n);
    d.is_np.assign(n, 0);
    if (e.mirror) {
        for (size_t j = 0; j < n; ++j) d.v[j] = (*e.mirror)[e.order[j]];
        return d;
    }
    for (size_t j = 0; j < n && d.ok; ++j) {
        PyObject* x = e.table.values[j].ptr();
        if (plain_number(x, d.v[j])) continue;
        if (reinterpret_cast<PyObject*>(Py_TYPE(x)) == G().np_float64) {
            d.v[j] = PyFloat_AS_DOUBLE(x);
            d.is_np[j] = 1;
            continue;
        }
        d.ok = false;
    }
    return d;
}

py::object energy_obj(const Energies& e, size_t j) {
    if (e.mirror) return py::float_((*e.mirror)[e.order[j]]);
    return e.table.values[j];
}

py::object number(double v, bool np) {
    py::object f = py::float_(v);
    if (np) return py::reinterpret_borrow<py::object>(G().np_float64)(f);
    return f;
}

// ---------------------------------------------------------------------------

py::object loss_default(py::handle self, const Outcomes& o) {
    Energies e = energies(self, o, iota(o.n));
    DoubleEnergies d = o.all_float ? as_doubles(e) : DoubleEnergies{false, {}, {}};
    if (d.ok) {
        double lost = 0.0;
        bool np = false;
        for (size_t j = 0; j < o.n; ++j) {
            lost += o.hd[j] * d.v[j];
            np = np || d.is_np[j];
        }
        return number(lost, np);
    }
    py::object lost = py::float_(0.0);
    for (size_t j = 0; j < o.n; ++j)
        lost = vs::add(lost, vs::mul(weight(o, j), energy_obj(e, j)));
    return lost;
}

void check_level(py::handle v, const char* message) {
    if (!PyLong_Check(v.ptr()) && !PyFloat_Check(v.ptr())) throw py::value_error(message);
    if (vs::compare(v, py::int_(1), Py_GT) || vs::compare(v, py::int_(0), Py_LT)) throw py::value_error(message);
}

// A level the double arithmetic reproduces: a float, an int or a bool.
bool plain_level(py::handle v, double& out) {
    PyObject* x = v.ptr();
    if (PyFloat_CheckExact(x)) {
        out = PyFloat_AS_DOUBLE(x);
        return true;
    }
    if (!PyLong_CheckExact(x) && !PyBool_Check(x)) return false;
    int overflow = 0;
    const long long i = PyLong_AsLongLongAndOverflow(x, &overflow);
    if (overflow || i <= -(1LL << 53) || i >= (1LL << 53)) return false;
    out = static_cast<double>(i);
    return true;
}

// Positions by descending weight, equal weights in map order (a stable sort).
std::vector<size_t> by_weight(const Outcomes& o) {
    bool native = o.all_float;
    for (size_t j = 0; j < o.n && native; ++j) native = !std::isnan(o.hd[j]);
    std::vector<size_t> order = iota(o.n);
    if (native) {
        std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return o.hd[a] > o.hd[b]; });
        return order;
    }
    // The interpreter's own sort over the weights as they are.
    py::list pairs(o.n);
    for (size_t j = 0; j < o.n; ++j) pairs[j] = py::make_tuple(weight(o, j), py::int_(j));
    py::dict kw;
    kw["key"] = py::module_::import("operator").attr("itemgetter")(0);
    kw["reverse"] = true;
    py::list sorted = vs::call(py::module_::import("builtins").attr("sorted"), py::make_tuple(pairs), kw);
    for (size_t j = 0; j < o.n; ++j) order[j] = sorted[j].cast<py::tuple>()[1].cast<size_t>();
    return order;
}

// The CVaR level of the object, checked.
py::object cvar_alpha(py::handle self) {
    py::object alpha = self.attr("alpha");
    check_level(alpha, "CVaR method needs parameter alpha to be a number between 0~1");
    return alpha;
}

// The Gibbs temperature of the object, checked. 0 passes the range test but the loss
// divides by it.
py::object gibbs_temperature(py::handle self) {
    py::object T = self.attr("temperature");
    check_level(T, "Gibbs free energy method needs parameter temperature to be a number between 0~1");
    if (vs::compare(T, py::int_(0), Py_EQ))
        throw py::value_error("Gibbs free energy method needs parameter temperature to be greater than 0");
    return T;
}

py::object loss_cvar(py::handle self, py::handle alpha, const Outcomes& o) {
    double a = 0.0;
    const bool plain_alpha = plain_level(alpha, a);

    // An exact map whose energies are all known natively: only the most probable outcomes
    // up to the weight limit are needed, in the order of a stable descending sort.
    if (o.exact && plain_alpha) {
        py::object edict = self.attr("energy_dict");
        const auto mirror = energy_mirror(edict, o.exact->width);
        if (mirror) {
            const std::vector<double>& p = o.hd;
            std::vector<size_t> order = iota(o.n);
            bool has_nan = false;
            for (double x : p) has_nan = has_nan || std::isnan(x);
            if (!has_nan) {
                auto before = [&](size_t x, size_t y) { return p[x] > p[y] || (p[x] == p[y] && x < y); };
                double cdf = 0.0, loss = 0.0;
                size_t done = 0, chunk = 256;
                while (done < o.n && cdf < a) {
                    const size_t end = std::min(o.n, done + chunk);
                    std::partial_sort(order.begin() + static_cast<std::ptrdiff_t>(done),
                                      order.begin() + static_cast<std::ptrdiff_t>(end), order.end(), before);
                    for (size_t j = done; j < end; ++j) {
                        if (!(cdf < a)) break;
                        const double h = p[order[j]], E = (*mirror)[order[j]];
                        if (cdf + h < a) loss += E * h;
                        else loss += E * (a - cdf);
                        cdf += h;
                    }
                    done = end;
                    chunk *= 2;
                }
                return py::float_(loss);
            }
        }
    }

    std::vector<size_t> order = by_weight(o);
    Energies e = energies(self, o, order);
    DoubleEnergies d = (o.all_float && plain_alpha) ? as_doubles(e) : DoubleEnergies{false, {}, {}};
    if (d.ok) {
        double cdf = 0.0, loss = 0.0;
        bool np = false;
        for (size_t j = 0; j < o.n; ++j) {
            if (!(cdf < a)) continue;
            const double h = o.hd[order[j]], E = d.v[j];
            if (cdf + h < a) loss += E * h;
            else loss += E * (a - cdf);
            np = np || d.is_np[j];
            cdf += h;
        }
        return number(loss, np);
    }
    py::object cdf = py::float_(0.0), loss = py::float_(0.0);
    for (size_t j = 0; j < o.n; ++j) {
        if (!vs::compare(cdf, alpha, Py_LT)) continue;
        py::object h = weight(o, order[j]);
        py::object E = energy_obj(e, j);
        if (vs::compare(vs::add(cdf, h), alpha, Py_LT))
            loss = vs::add(loss, vs::mul(E, h));
        else
            loss = vs::add(loss, vs::mul(E, vs::sub(alpha, cdf)));
        cdf = vs::add(cdf, h);
    }
    return loss;
}

// A number a double holds exactly, numpy float64 included (for weights and temperatures).
bool plain_or_float(PyObject* x, double& out) {
    if (PyFloat_Check(x)) {
        out = PyFloat_AS_DOUBLE(x);
        return true;
    }
    return plain_number(x, out);
}

py::object np_call(const char* fn, py::handle x) {
    return py::reinterpret_borrow<py::object>(G().np).attr(fn)(x);
}

// exp of every element, numpy's own exp, with overflow left to the caller.
py::array_t<double> np_exp(const std::vector<double>& z) {
    py::array_t<double> arr(static_cast<py::ssize_t>(z.size()));
    std::copy(z.begin(), z.end(), arr.mutable_data());
    py::object np = py::reinterpret_borrow<py::object>(G().np);
    py::dict kw;
    kw["over"] = "ignore";
    kw["under"] = "ignore";
    py::object state = vs::call(np.attr("errstate"), py::tuple(), kw);
    state.attr("__enter__")();
    py::object r;
    try {
        r = np.attr("exp")(arr);
    } catch (...) {
        state.attr("__exit__")(py::none(), py::none(), py::none());
        throw;
    }
    state.attr("__exit__")(py::none(), py::none(), py::none());
    return r;
}

py::object negative(py::handle x) { return vs::steal(PyNumber_Negative(x.ptr())); }

py::object loss_gibbs(py::handle self, py::handle T, const Outcomes& o) {
    Energies e = energies(self, o, iota(o.n));
    const size_t n = o.n;

    // Plain numbers: -E/T and the weights in doubles, numpy's exp over all of them.
    double t = 0.0;
    bool plain = PyFloat_Check(T.ptr()) ? (t = PyFloat_AS_DOUBLE(T.ptr()), true) : plain_level(T, t);
    std::vector<double> h(n), E(n);
    DoubleEnergies d = as_doubles(e);
    plain = plain && d.ok;
    for (size_t j = 0; j < n && plain; ++j) {
        E[j] = d.v[j];
        if (o.hits.empty()) h[j] = o.hd[j];
        else plain = plain_or_float(o.hits[j].ptr(), h[j]);
    }
    if (!plain) {
        // Other kinds of numbers: their own operators, one outcome at a time.
        py::object lost = py::float_(0.0);
        py::object exp = py::reinterpret_borrow<py::object>(G().np).attr("exp");
        for (size_t j = 0; j < n; ++j) {
            py::object z = vs::div(negative(energy_obj(e, j)), T);
            lost = vs::add(lost, vs::mul(weight(o, j), exp(z)));
        }
        return negative(np_call("log", lost));
    }

    std::vector<double> z(n);
    for (size_t j = 0; j < n; ++j) z[j] = -E[j] / t;
    py::array_t<double> ex = np_exp(z);
    const double* x = ex.data();
    double lost = 0.0;
    bool positive = false;
    for (size_t j = 0; j < n; ++j) {
        lost += h[j] * x[j];
        positive = positive || h[j] > 0.0;
    }
    if (n == 0 || (std::isfinite(lost) && !(lost == 0.0 && positive))) {
        return negative(np_call("log", py::float_(lost)));
    }

    // exp(-E/T) overflowed (or every term underflowed): the same value with the smallest
    // energy of a weighted outcome factored out,
    //   -log(sum p exp(-E/T)) = Emin/T - log(sum p exp(-(E - Emin)/T)).
    bool any = false;
    double emin = 0.0;
    for (size_t j = 0; j < n; ++j)
        if (h[j] != 0.0 && (!any || E[j] < emin)) {
            emin = E[j];
            any = true;
        }
    if (!any) return negative(np_call("log", py::float_(lost)));
    std::vector<size_t> used;
    std::vector<double> zs;
    for (size_t j = 0; j < n; ++j)
        if (h[j] != 0.0) {
            used.push_back(j);
            zs.push_back(-(E[j] - emin) / t);
        }
    py::array_t<double> exs = np_exp(zs);
    const double* xs = exs.data();
    double s = 0.0;
    for (size_t k = 0; k < used.size(); ++k) s += h[used[k]] * xs[k];
    const double logs = vs::to_double(np_call("log", py::float_(s)));
    return number(emin / t - logs, true);
}

}  // namespace

py::object method_loss_default(const vs::Args& a) { return loss_default(a[0], from_map(a[1])); }

py::object method_loss_cvar(const vs::Args& a) {
    py::object alpha = cvar_alpha(a[0]);
    return loss_cvar(a[0], alpha, from_map(a[1]));
}

py::object method_loss_gibbs(const vs::Args& a) {
    py::object T = gibbs_temperature(a[0]);
    return loss_gibbs(a[0], T, from_map(a[1]));
}

py::object method_loss_function(const vs::Args& a) {
    py::handle self = a[0], paras = a[1];
    py::object layer = self.attr("layer");
    py::object gammas = vs::getslice(paras, py::none(), layer);
    py::object betas = vs::getslice(paras, layer, py::none());
    py::object shots = self.attr("shots");

    // An exact run scored by our own losses needs no result map: nobody else sees it.
    py::object runq = self.attr("run_qaoa_circuit");
    bool fused = false;
    if (vs::is_own_method(runq, self, original("QAOA.run_qaoa_circuit"))) {
        PyObject* s = shots.ptr();
        if (PyLong_CheckExact(s)) {
            int overflow = 0;
            fused = PyLong_AsLongLongAndOverflow(s, &overflow) == -1 && !overflow;
            PyErr_Clear();
        } else if (PyFloat_CheckExact(s)) {
            fused = PyFloat_AS_DOUBLE(s) == -1.0;
        }
    }
    RunResult rr;
    if (fused) rr = run_circuit(self, gammas, betas, shots, true);
    else rr.map = runq(gammas, betas, shots);

    py::dict loss_dict;
    loss_dict["default"] = self.attr("_loss_function_default");
    loss_dict["CVaR"] = self.attr("_loss_function_cvar");
    loss_dict["Gibbs"] = self.attr("_loss_function_Gibbs");
    py::object loss_type = self.attr("loss_type");
    const int known = PyDict_Contains(loss_dict.ptr(), loss_type.ptr());
    if (known < 0) throw py::error_already_set();
    if (!known) throw py::value_error("wrong loss types, only support default, CVaR, Gibbs");
    py::object fn = loss_dict[loss_type];

    py::object value;
    if (rr.native) {
        if (vs::is_own_method(fn, self, original("QAOA._loss_function_default"))) {
            value = loss_default(self, from_exact(rr.exact));
        } else if (vs::is_own_method(fn, self, original("QAOA._loss_function_cvar"))) {
            py::object alpha = cvar_alpha(self);
            value = loss_cvar(self, alpha, from_exact(rr.exact));
        } else if (vs::is_own_method(fn, self, original("QAOA._loss_function_Gibbs"))) {
            py::object T = gibbs_temperature(self);
            value = loss_gibbs(self, T, from_exact(rr.exact));
        } else {
            value = fn(exact_map_dict(rr.exact));
        }
    } else {
        value = fn(rr.map);
    }
    increment_attr(self, "iter");
    return value;
}

}  // namespace vq

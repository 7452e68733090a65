// Layered QAOA circuits and their runs.
//
// The phase circuit of a Z operator is written as plain gates (RZ for one Z factor, a
// CNOT ladder around an RZ for several); the engine applies such runs of diagonal gates
// together. Exact runs go straight to the engine's simulator; their probabilities stay
// native until a result map is really needed.
#include <cmath>
#include <list>

#include "qaoa.hpp"

namespace vq {

namespace {

using vx::Gate;
using vx::GateType;

// qlist[k] as a qubit, each element converted once per circuit.
class QubitMap {
public:
    explicit QubitMap(py::handle qlist) : qlist_(qlist) {}
    // Indices go through the host's item access on qlist, so any sequence works. memo_ grows to
    // the highest index asked for, with -1 marking unconverted slots, and each slot is converted
    // at most once for this map's lifetime.
    vx::Qubit operator[](size_t k) {
        if (k >= memo_.size()) memo_.resize(k + 1, -1);
        if (memo_[k] < 0) memo_[k] = pv::to_qubit(vs::getitem(qlist_, static_cast<Py_ssize_t>(k)));
        return static_cast<vx::Qubit>(memo_[k]);
    }

private:
    py::handle qlist_;
    std::vector<int64_t> memo_;
};

// 2 * (coef * gamma) as the interpreter computes it. Floats (numpy's included) and
// plain integers give the same double arithmetic natively; anything else goes
// through the objects' own operators.
class Angle {
public:
    // The native path takes any float and exact ints or bools strictly inside ±2^53, where
    // conversion to double is exact. Native arithmetic there matches the interpreter's result;
    // larger ints, int subclasses and other types leave native_ false.
    explicit Angle(py::handle gamma) : gamma_(vs::plain_int(gamma)) {
        PyObject* g = gamma_.ptr();
        if (PyFloat_Check(g)) {
            native_ = true;
            g_ = PyFloat_AS_DOUBLE(g);
        } else if (PyLong_CheckExact(g) || PyBool_Check(g)) {
            int overflow = 0;
            const long long v = PyLong_AsLongLongAndOverflow(g, &overflow);
            if (!overflow && v > -(1LL << 53) && v < (1LL << 53)) {
                native_ = true;
                g_ = static_cast<double>(v);
            }
        }
    }
    // Example: gamma 3 and coef 0.5 give 2 * (0.5 * 3) = 3.0.
    double operator()(double coef) const {
        if (native_) return finite(2 * (coef * g_));
        // Slow path: float(coef) * gamma and then 2 * that, through the objects' own operators,
        // after which pv::to_angle converts and checks the result.
        py::float_ c(coef);
        return pv::to_angle(vs::mul(py::int_(2), vs::mul(c, gamma_)));
    }

private:
    static double finite(double v) {
        if (!std::isfinite(v)) pv::to_angle(py::float_(v));  // raises the framework's ValueError
        return v;
    }
    py::object gamma_;  // an integer gamma as a plain int
    bool native_ = false;
    double g_ = 0.0;
};

// Appends the gates of one term: RZ for one Z factor, a CNOT ladder around an RZ
// for several.
void append_term(vx::Circuit& c, const std::vector<vx::Qubit>& q, double angle) {
    const size_t n = q.size();
    // Example for Z factors on a, b, c: CNOT(a,b), CNOT(b,c), RZ(c, angle), CNOT(b,c), CNOT(a,b).
    // The first ladder gathers the parity into the last qubit and the mirrored ladder restores the
    // others; callers pass only non-empty lists.
    if (n == 1) {
        c.append(Gate::make(GateType::RZ, {q[0]}, {angle}));
        return;
    }
    for (size_t j = 0; j + 1 < n; ++j) c.append(Gate::make(GateType::CNOT, {q[j], q[j + 1]}, {}));
    c.append(Gate::make(GateType::RZ, {q[n - 1]}, {angle}));
    for (size_t j = 0; j + 1 < n; ++j) c.append(Gate::make(GateType::CNOT, {q[n - 2 - j], q[n - 1 - j]}, {}));
}

struct Phase {
    vx::Circuit circuit;
    bool has_constant = false;  // some term without Z factors was seen
    // Native-path sum of the coefficients of Z-free terms.
    double constant = 0.0;
    py::object constant_obj;    // set when the coefficients are not plain floats
};

Phase build_phase(py::handle op, py::handle qlist, py::handle gamma) {
    Phase out;
    QubitMap qmap(qlist);
    Angle angle(gamma);
    std::vector<vx::Qubit> q;
    // Only Z factors are collected, so X and Y factors in a term are skipped, and only the real
    // part of each coefficient is used.
    if (py::isinstance<vx::PauliOperator>(op)) {
        const vx::PauliOperator& P = op.cast<const vx::PauliOperator&>();
        for (const vx::PauliTerm& t : P.terms()) {
            const double coef = t.coef.real();
            q.clear();
            for (const vx::PauliFactor& f : t.factors)
                if (f.pauli == 'Z') q.push_back(qmap[f.qubit]);
            if (q.empty()) {
                // The first constant is computed as 0.0 + coef, so a coefficient of -0.0 is stored
                // as 0.0.
                out.constant = out.has_constant ? out.constant + coef : 0.0 + coef;
                out.has_constant = true;
            } else {
                append_term(out.circuit, q, angle(coef));
            }
        }
    } else {
        // Any other operator object: through its terms(), coef(), paulis(), is_Z(), qbit().
        py::object constant = py::int_(0);
        for (py::handle term : op.attr("terms")()) {
            py::object c = term.attr("coef")();
            py::object coef = c.attr("real");
            q.clear();
            for (py::handle f : term.attr("paulis")())
                if (vs::truth(f.attr("is_Z")())) {
                    py::object k = f.attr("qbit")();
                    // Here the factor's qubit object indexes qlist directly through the host,
                    // without the QubitMap memo.
                    q.push_back(pv::to_qubit(vs::steal(PyObject_GetItem(qlist.ptr(), k.ptr()))));
                }
            if (q.empty()) {
                // Constants accumulate with the host's + starting from int 0, so integer
                // coefficients keep an integer sum.
                constant = vs::add(constant, coef);
            } else {
                append_term(out.circuit, q, angle(vs::to_double(coef)));
            }
        }
        out.constant_obj = constant;
    }
    // Every listed qubit belongs to the circuit.
    const Py_ssize_t nq = PyObject_Length(qlist.ptr());
    if (nq < 0) throw py::error_already_set();
    for (Py_ssize_t j = 0; j < nq; ++j) out.circuit.append(Gate::make(GateType::I, {qmap[static_cast<size_t>(j)]}, {}));
    return out;
}

// Preference order: the generic path's object sum, then the native float sum, else int 0 when no
// constant term appeared.
py::object constant_of(const Phase& ph) {
    if (ph.constant_obj) return ph.constant_obj;
    if (ph.has_constant) return py::float_(ph.constant);
    return py::int_(0);
}

// The phase circuit for one angle, through the module's pauli_z_operator_to_circuit.
py::object phase_for(py::handle op, py::handle qlist, py::handle gamma) {
    // When the module's pauli_z_operator_to_circuit is still the function registered here, the
    // circuit is built natively and the constant is skipped. Otherwise the replacement is called
    // and element 0 of its return is taken.
    py::object fn = global("pauli_z_operator_to_circuit");
    if (fn.is(original("pauli_z_operator_to_circuit"))) return py::cast(build_phase(op, qlist, gamma).circuit);
    return vs::getitem(fn(op, qlist, gamma), 0);
}

// (-beta) * 2 as the interpreter computes it, an integer beta as a plain int.
py::object mixer_angle(py::handle beta) {
    // Example: beta 0.3 gives -0.6, while beta 2 gives the int -4.
    return vs::mul(vs::steal(PyNumber_Negative(vs::plain_int(beta).ptr())), py::int_(2));
}

py::object default_mixer(py::handle qlist, py::handle beta) {
    vx::Circuit c;
    py::object angle_obj;
    double angle = 0.0;
    // The angle object is built on the first qubit before that qubit's conversion, and checked by
    // pv::to_angle after it. An empty qlist never touches beta, and errors keep that order; every
    // qubit gets RX with the same angle.
    for (py::handle q : qlist) {
        const bool first = !angle_obj;
        if (first) angle_obj = mixer_angle(beta);
        const vx::Qubit qb = pv::to_qubit(q);
        if (first) angle = pv::to_angle(angle_obj);
        c.append(Gate::make(GateType::RX, {qb}, {angle}));
    }
    return py::cast(c);
}

// Rebinds target to the result of the host's <<, so a type whose << returns a new object still
// ends up in target.
void lshift(py::object& target, py::handle x) {
    target = vs::lshift(target, x);
}

// Module name given to the callables made by method_phase_circuit and method_mixer_circuit.
std::string module_name() { return vs::str(py::reinterpret_borrow<py::object>(G().module).attr("__name__")); }

// ---------------------------------------------------------------------------
// Outcome keys

struct KeySet {
    unsigned width;
    std::shared_ptr<OutcomeKeys> keys;
};

// Most recently used first, with at most two widths after each build. The list is allocated once
// and never destroyed, so no Py_DECREF runs from a static destructor.
std::list<KeySet>& key_sets() {
    static auto* l = new std::list<KeySet>();
    return *l;
}

}  // namespace

// Each stored key holds one owned reference, released here when the last shared_ptr to the set
// goes.
OutcomeKeys::~OutcomeKeys() {
    for (PyObject* k : keys) Py_DECREF(k);
}

// Lookup only: it neither reorders the list nor builds a missing set.
std::shared_ptr<const OutcomeKeys> cached_outcome_keys(unsigned width) {
    for (const KeySet& ks : key_sets())
        if (ks.width == width) return ks.keys;
    return nullptr;
}

std::shared_ptr<const OutcomeKeys> outcome_keys(unsigned width) {
    auto& sets = key_sets();
    for (auto it = sets.begin(); it != sets.end(); ++it)
        if (it->width == width) {
            // A hit is spliced to the front, so the most recently used width survives the trim
            // below.
            sets.splice(sets.begin(), sets, it);
            return sets.front().keys;
        }
    // 41 qubits would already need 2^41 key strings.
    if (width > 40) throw vx::MemoryError("too many qubits for a result map");
    auto ks = std::make_shared<OutcomeKeys>();
    const uint64_t N = uint64_t(1) << width;
    ks->keys.reserve(N);
    // Key i is pv::bit_key(i, width), so position i in keys lines up with outcome i. Each key is
    // hashed now so later dict insertions reuse the string's cached hash; width 2 gives four keys
    // for outcomes 0 to 3.
    for (uint64_t i = 0; i < N; ++i) {
        py::str k = pv::bit_key(i, width);
        if (PyObject_Hash(k.ptr()) == -1) throw py::error_already_set();
        ks->keys.push_back(k.release().ptr());
    }
    // Trimming drops the least recently used set from the cache only; holders of its shared_ptr
    // keep it alive until they release it.
    sets.push_front(KeySet{width, ks});
    while (sets.size() > 2) sets.pop_back();
    return ks;
}

void release_unused_keys() {
    auto& sets = key_sets();
    for (auto it = sets.begin(); it != sets.end();) {
        // A set is dropped only when the cache holds the sole shared_ptr and each key string has a
        // reference count of 1, so keys still stored in a live dict keep their set.
        bool unused = it->keys.use_count() == 1;
        for (size_t i = 0; unused && i < it->keys->keys.size(); ++i) unused = Py_REFCNT(it->keys->keys[i]) == 1;
        it = unused ? sets.erase(it) : std::next(it);
    }
}

py::dict exact_map_dict(const ExactMap& em) {
    const auto holder = outcome_keys(em.width);
    const std::vector<PyObject*>& keys = holder->keys;
    // holder keeps the keys alive while the dict is filled. Key i maps to a new float of p[i], and
    // since PyDict_SetItem takes its own reference, the local one is dropped either way.
    PyObject* d = _PyDict_NewPresized(static_cast<Py_ssize_t>(em.p.size()));
    if (!d) throw py::error_already_set();
    py::dict out = py::reinterpret_steal<py::dict>(d);
    for (size_t i = 0; i < em.p.size(); ++i) {
        PyObject* v = PyFloat_FromDouble(em.p[i]);
        if (!v) throw py::error_already_set();
        const int rc = PyDict_SetItem(d, keys[i], v);
        Py_DECREF(v);
        if (rc < 0) throw py::error_already_set();
    }
    return out;
}

// Returns the pair (circuit, constant).
py::object pauli_z_operator_to_circuit(const vs::Args& a) {
    Phase ph = build_phase(a[0], a[1], a[2]);
    return py::make_tuple(py::cast(ph.circuit), constant_of(ph));
}

// An init_circuit of None selects the module's hadamard_circuit, looked up at call time; otherwise
// the hook receives qlist.
py::object method_init_circuit(const vs::Args& a) {
    py::handle self = a[0], qlist = a[1];
    py::object hook = self.attr("init_circuit");
    if (hook.is_none()) return global("hadamard_circuit")(qlist);
    return hook(qlist);
}

py::object method_phase_circuit(const vs::Args& a) {
    py::object self = py::reinterpret_borrow<py::object>(a[0]);
    py::object qlist = py::reinterpret_borrow<py::object>(a[1]);
    // Returns a new callable bound to self and qlist. self.operator and the phase builder are
    // looked up on each call, so changes made after creation are seen.
    return vs::make_function(
        module_name(), "QAOA._phase_circuit.<locals>._phase", {vs::arg("gamma")},
        [self, qlist](const vs::Args& b) -> py::object { return phase_for(self.attr("operator"), qlist, b[0]); });
}

py::object method_mixer_circuit(const vs::Args& a) {
    py::object self = py::reinterpret_borrow<py::object>(a[0]);
    py::object qlist = py::reinterpret_borrow<py::object>(a[1]);
    // mixer_circuit is checked when _mixer_circuit is called, not on each beta. A custom hook
    // receives qlist and (-beta)*2, the same angle the default RX layer uses.
    if (self.attr("mixer_circuit").is_none())
        return vs::make_function(module_name(), "QAOA._mixer_circuit.<locals>._mixer", {vs::arg("beta")},
                                 [qlist](const vs::Args& b) -> py::object { return default_mixer(qlist, b[0]); });
    return vs::make_function(module_name(), "QAOA._mixer_circuit.<locals>._mixer", {vs::arg("beta")},
                             [self, qlist](const vs::Args& b) -> py::object {
                                 return self.attr("mixer_circuit")(qlist, mixer_angle(b[0]));
                             });
}

py::object method_qaoa_circuit(const vs::Args& a) {
    py::handle self = a[0], qlist = a[1], gammas = a[2], betas = a[3];
    // A missing layer is set to len(gammas) and stored on self, so later calls keep that count.
    if (self.attr("layer").is_none()) {
        const Py_ssize_t n = PyObject_Length(gammas.ptr());
        if (n < 0) throw py::error_already_set();
        self.attr("layer") = py::int_(n);
    }
    py::object circuit = global("QCircuit")();
    lshift(circuit, self.attr("_init_circuit")(qlist));
    py::object L = self.attr("layer");
    const long long layers = vs::to_int64(L, "layer");
    // Each layer fetches _phase_circuit and _mixer_circuit afresh and indexes gammas[i] and
    // betas[i]; a sequence shorter than layer raises from getitem.
    for (long long i = 0; i < layers; ++i) {
        py::object phase_fn = self.attr("_phase_circuit")(qlist);
        py::object phase = phase_fn(vs::getitem(gammas, static_cast<Py_ssize_t>(i)));
        py::object r = circuit;
        lshift(r, phase);
        py::object mixer_fn = self.attr("_mixer_circuit")(qlist);
        py::object mixer = mixer_fn(vs::getitem(betas, static_cast<Py_ssize_t>(i)));
        lshift(r, mixer);
    }
    self.attr("circuit") = circuit;
    return circuit;
}

namespace {

// The checks of parse_quantum_result_dict(map, qlist, select_max=-1) on an exact map whose
// keys are, by construction, binary strings of `width` characters.
void validate_exact(const ExactMap& em, Py_ssize_t n_qubits) {
    // A width mismatch reports an all-'0' key of the map's width, in the message form
    // parse_quantum_result_dict uses.
    if (static_cast<Py_ssize_t>(em.width) != n_qubits) {
        std::string key(em.width, '0');
        throw py::value_error(vs::cat("二进制字符串'", key, "'长度为", static_cast<long long>(em.width),
                                      "，与量子比特数量", static_cast<long long>(n_qubits), "不匹配"));
    }
    double total = 0.0;
    for (double p : em.p) total += p;
    // The test is negated so that a NaN total also fails.
    if (!(std::fabs(total - 1.0) < 1e-6))
        throw py::value_error(vs::cat("测量概率总和为", total, "，不符合归一化条件（应为1.0）"));
}

}  // namespace

RunResult run_circuit(py::handle self, py::handle gammas, py::handle betas, py::handle shots, bool want_native) {
    RunResult out;
    // The qubits come from the QProg itself, and _qaoa_circuit is called through self so
    // overridden hooks apply.
    py::object prog = global("QProg")(self.attr("problem_dimension"));
    py::object qlist = prog.attr("qubits")();
    py::object circuit = self.attr("_qaoa_circuit")(qlist, gammas, betas);
    lshift(prog, circuit);

    py::int_ minus_one(-1), zero(0);
    // shots is compared with the host's ==, so -1 in any equal form selects the exact path.
    if (vs::compare(shots, minus_one, Py_EQ)) {
        const vx::Program& P = prog.cast<const vx::Program&>();
        std::shared_ptr<const vx::Result> r;
        {
            // The GIL is released only around the simulator run and, below, the probability read.
            vs::NativeWork nogil;
            vx::Simulator sim;
            r = sim.run(P, 1);
        }
        py::object parse = global("parse_quantum_result_dict");
        const Py_ssize_t nq = PyObject_Length(qlist.ptr());
        if (nq < 0) throw py::error_already_set();
        // An exact result's probabilities are read for all r->nqubits qubits, in index order.
        if (r->exact) {
            ExactMap em;
            em.width = r->nqubits;
            std::vector<vx::Qubit> all(r->nqubits);
            for (unsigned j = 0; j < r->nqubits; ++j) all[j] = j;
            {
                vs::NativeWork nogil;
                em.p = r->probabilities(all);
            }
            if (parse.is(original("parse_quantum_result_dict"))) {
                // The toolkit's validation, natively; its copy of a map nobody else holds
                // would be an equal dict.
                validate_exact(em, nq);
                // want_native keeps the probabilities as a vector and skips building the dict.
                if (want_native) {
                    out.native = true;
                    out.exact = std::move(em);
                } else {
                    out.map = exact_map_dict(em);
                }
            } else {
                // A replaced parse_quantum_result_dict receives the full dict and select_max=-1,
                // and its return becomes the map.
                py::dict kw;
                kw["select_max"] = minus_one;
                out.map = vs::call(parse, py::make_tuple(exact_map_dict(em), qlist), kw);
            }
        } else {
            // The hooks measured something: the framework's own map of the classical bits.
            py::object res = py::cast(pv::ResultHandle{r});
            py::dict kw;
            kw["select_max"] = minus_one;
            out.map = vs::call(parse, py::make_tuple(res.attr("get_prob_dict")(), qlist), kw);
        }
    } else if (vs::compare(shots, zero, Py_GT)) {
        // Each qubit is measured into the classical bit of the same index before the CPUQVM run
        // with the given shots.
        lshift(prog, global("measure_all")(qlist, qlist));
        py::object qvm = global("CPUQVM")();
        py::dict kw;
        kw["shots"] = shots;
        vs::call(qvm.attr("run"), py::make_tuple(prog), kw);
        out.map = qvm.attr("result")().attr("get_prob_dict")(qlist);
    } else {
        // Zero, values below -1 and anything neither equal to -1 nor greater than 0 land here.
        throw py::value_error(vs::cat("Invalid shots number: ", shots));
    }
    // circuit_iter counts only runs that got this far without raising.
    increment_attr(self, "circuit_iter");
    return out;
}

py::object method_run_qaoa_circuit(const vs::Args& a) {
    // The public method always asks for the dict form.
    RunResult r = run_circuit(a[0], a[1], a[2], a[3], false);
    return r.map;
}

}  // namespace vq

// vexalo_alg.QmRMR.Selvix: quantum feature selection.
//
// Feature_Selection chooses select_num features out of n by minimising the expected
// quadratic cost x^T Q x + u.x over the outcome distribution of a weight-preserving
// ansatz: X gates put select_num ones on the first qubits, then floor(n/2) layers of
// pair blocks (CNOT, controlled RY, CNOT) on neighbouring qubits rotate a single one
// between the two qubits of a pair, so every outcome keeps exactly select_num ones.
// Outcome keys are read left to right: key character j (feature j) is qubit n-1-j.
//
// The cost is evaluated natively. For the module's own ansatz the state never leaves
// the span of the basis states of weight select_num, and every amplitude is real, so
// cal_loss simulates that subspace alone (C(n, w) real amplitudes, one rotation per
// pair block) and weighs the cached per-outcome costs with the probabilities; the
// result is the exact expectation over the full distribution, whose other outcomes
// have probability zero. A subclass or instance that replaces Circuit gets its
// circuit run on the engine's full state vector instead, and a caller that rebinds
// one of the module's names (the gate factories, control, CPUQVM, QProg or
// parse_quantum_result_dict) gets Circuit and cal_loss run through those names.
// get_theory runs the program on CPUQVM and validates the map with the toolkit's
// parser.
//
// SPSAOptimizer is plain two-sided SPSA on numpy arrays, drawing its perturbations
// from numpy's process-wide generator; get_his_res reseeds that generator with 1234.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "pyconv.hpp"
#include "surface.hpp"

namespace py = pybind11;

namespace {

const char* kSpsaDoc =
    "Two-sided simultaneous-perturbation stochastic approximation (SPSA).\n\n"
    "``objective_function(params)`` returns a scalar loss for a numpy vector. Iteration\n"
    "k (k = 1 ... max_iters) uses the gains a_k = a / (k + 1)**alpha and\n"
    "c_k = c / (k + 1)**beta, draws one sign per parameter from numpy's process-wide\n"
    "generator, estimates the gradient from the two points params +- c_k * delta and\n"
    "steps by -a_k times that estimate. No bounds, tolerance or callback.";

const char* kOptimizeDoc =
    "Run max_iters iterations from ``initial_params``. Returns (params, history): the\n"
    "last iterate and the objective values as floats, at the start and after every\n"
    "iteration (max_iters + 1 values). The objective is called 1 + 3 * max_iters times.";

const char* kFeatureDoc =
    "Quantum feature selection by a Hamming-weight-preserving variational circuit.\n\n"
    "``quadratic`` is the n x n coefficient matrix Q and ``linear`` the coefficient\n"
    "vector u (n = len(linear) features, one qubit each); ``select_num`` features are\n"
    "chosen by minimising the expected cost x^T Q x + u.x over the outcomes of the\n"
    "ansatz, x[j] being character j of an outcome key read from the left.\n"
    "``get_his_res(ini_para)`` runs the seeded SPSA minimisation and returns the\n"
    "history of costs, the 0/1 selection vector and the ten most probable outcomes.\n"
    "The object keeps references to ``quadratic`` and ``linear``; ``l1`` and ``l2``\n"
    "record the linear term (sign reversed) and the quadratic term of every cost\n"
    "evaluation.";

// ---------------------------------------------------------------------------
// Small helpers

py::object np_float64(py::handle mod, double v) { return mod.attr("np").attr("float64")(v); }

// Whether the module's names still hold what they were bound to at import. The
// native shortcuts (the ansatz built on the engine's types, the cost evaluated on
// the weight subspace) stand for exactly those objects; once a caller rebinds one
// of the names, Circuit and cal_loss go through the names as module code would.
bool gates_unchanged(py::handle mod) {
    return vs::are_original_globals(mod, {"QCircuit", "X", "CNOT", "control", "RY"});
}
bool runner_unchanged(py::handle mod) {
    return vs::are_original_globals(mod, {"CPUQVM", "QProg", "parse_quantum_result_dict"});
}

// ---------------------------------------------------------------------------
// The ansatz

struct PairBlock {
    size_t lo;  // position i: the block acts on positions i and i + 1
};

// Pair blocks in the order the ansatz applies them, one angle each: per layer the
// even pairs [0,1], [2,3], ..., then the odd pairs [1,2], [3,4], ...
std::vector<PairBlock> ansatz_blocks(size_t n) {
    std::vector<PairBlock> layer;
    for (size_t i = 0; i + 1 < n; i += 2) layer.push_back({i});
    for (size_t i = 1; i + 1 < n; i += 2) layer.push_back({i});
    std::vector<PairBlock> out;
    const size_t layers = n / 2;
    out.reserve(layers * layer.size());
    for (size_t l = 0; l < layers; ++l) out.insert(out.end(), layer.begin(), layer.end());
    return out;
}

// Reads para[0 ... count-1] as the framework reads gate angles.
std::vector<double> read_angles(py::handle para, size_t count) {
    std::vector<double> out;
    out.reserve(count);
    for (size_t k = 0; k < count; ++k) out.push_back(pv::to_angle(vs::getitem(para, static_cast<Py_ssize_t>(k))));
    return out;
}

// qbs[n] on a list of n qubits: the IndexError of reading past its end.
[[noreturn]] void past_end(py::handle qbs, size_t n) {
    vs::getitem(qbs, static_cast<Py_ssize_t>(n));
    vs::raise(PyExc_IndexError, vs::cat("select_num is larger than the ", n, " qubit(s) of the register"));
}

// range(select_num) over a qubit list of length n, cut at n + 1: the X loop reads
// qbs[n], which raises, when the count passes n.
size_t x_loop_length(py::handle select_num, size_t n) {
    const long long v = vs::to_index_saturated(select_num);
    return v < 0 ? 0 : static_cast<size_t>(std::min<long long>(v, static_cast<long long>(n) + 1));
}

// The number of X gates Circuit adds; a count above n ends in the IndexError of qbs[n].
size_t initial_weight(py::handle select_num, py::handle qbs, size_t n) {
    const size_t w = x_loop_length(select_num, n);
    if (w > n) past_end(qbs, n);
    return w;
}

// The ansatz built through the module's names QCircuit, X, CNOT and control, gate by
// gate, for callers that rebound one of them.
py::object circuit_by_names(py::handle mod, const vs::Args& a) {
    py::handle self = a[0], qbs = a[1], para = a[2];
    const size_t n = static_cast<size_t>(vs::length(qbs));
    py::object X = vs::global(mod, "X"), CNOT = vs::global(mod, "CNOT"), control = vs::global(mod, "control");
    py::object cir = vs::global(mod, "QCircuit")();
    const size_t w = x_loop_length(self.attr("select_num"), n);
    for (size_t i = 0; i < w; ++i) {
        if (i == n) past_end(qbs, n);
        vs::lshift(cir, X(vs::getitem(qbs, static_cast<Py_ssize_t>(i))));
    }
    const std::vector<PairBlock> blocks = ansatz_blocks(n);
    for (size_t k = 0; k < blocks.size(); ++k) {
        const auto lo = static_cast<Py_ssize_t>(blocks[k].lo), hi = lo + 1;
        py::object t = vs::lshift(cir, CNOT(vs::getitem(qbs, hi), vs::getitem(qbs, lo)));
        t = vs::lshift(t, control(vs::getitem(qbs, lo), vs::getitem(qbs, hi), vs::getitem(para, static_cast<Py_ssize_t>(k))));
        vs::lshift(t, CNOT(vs::getitem(qbs, hi), vs::getitem(qbs, lo)));
    }
    return cir;
}

py::object circuit_impl(py::handle mod, const vs::Args& a) {
    if (!gates_unchanged(mod)) return circuit_by_names(mod, a);
    py::handle self = a[0], qbs = a[1], para = a[2];
    const size_t n = static_cast<size_t>(vs::length(qbs));
    std::vector<vx::Qubit> q(n);
    std::vector<char> have(n, 0);
    auto qubit = [&](size_t p) {
        if (!have[p]) {
            q[p] = pv::to_qubit(vs::getitem(qbs, static_cast<Py_ssize_t>(p)));
            have[p] = 1;
        }
        return q[p];
    };
    vx::Circuit cir;
    // range(select_num): X on the first positions; qbs[i] raises past the end
    const size_t w = x_loop_length(self.attr("select_num"), n);
    for (size_t i = 0; i < w; ++i) {
        if (i == n) past_end(qbs, n);
        cir.append(vx::Gate::make(vx::GateType::X, {qubit(i)}, {}));
    }
    const std::vector<PairBlock> blocks = ansatz_blocks(n);
    for (size_t k = 0; k < blocks.size(); ++k) {
        // the qubits of the block's first CNOT are read before its angle
        const vx::Qubit hi = qubit(blocks[k].lo + 1), lo = qubit(blocks[k].lo);
        const double theta = pv::to_angle(vs::getitem(para, static_cast<Py_ssize_t>(k)));
        cir.append(vx::Gate::make(vx::GateType::CNOT, {hi, lo}, {}));
        cir.append(vx::Gate::make(vx::GateType::RY, {hi}, {theta}).controlled({lo}));
        cir.append(vx::Gate::make(vx::GateType::CNOT, {hi, lo}, {}));
    }
    return py::cast(std::move(cir));
}

// ---------------------------------------------------------------------------
// Weight subspace: the C(n, w) basis states with w ones, in ascending order of their
// index. The rank of a state with ones at b_0 < b_1 < ... is sum_t C(b_t, t + 1).

struct Binomials {
    uint64_t c[64][65] = {};
    Binomials() {
        for (int a = 0; a < 64; ++a) {
            c[a][0] = 1;
            for (int b = 1; b <= a; ++b) c[a][b] = c[a - 1][b - 1] + (b <= a - 1 ? c[a - 1][b] : 0);
        }
    }
};
const Binomials& binom() {
    static const Binomials b;
    return b;
}

struct Subspace {
    unsigned n = 0;
    unsigned w = 0;
    std::vector<uint64_t> states;  // ascending
    // Per position i (i + 1 < n): the rank pairs (one on i, one on i + 1) that a pair
    // block on (i, i + 1) rotates; empty when they would take too much memory.
    std::vector<std::vector<std::pair<uint32_t, uint32_t>>> pairs;
};

constexpr uint64_t kMaxPairBytes = uint64_t(256) << 20;

std::shared_ptr<const Subspace> make_subspace(unsigned n, unsigned w) {
    auto s = std::make_shared<Subspace>();
    s->n = n;
    s->w = w;
    const uint64_t count = binom().c[n][w];
    s->states.reserve(count);
    if (w == 0) {
        s->states.push_back(0);
    } else {
        uint64_t v = (uint64_t(1) << w) - 1;  // w <= n <= 62
        const uint64_t end = uint64_t(1) << n;
        while (v < end) {
            s->states.push_back(v);
            const uint64_t t = v | (v - 1);
            v = (t + 1) | (((~t & -~t) - 1) >> (__builtin_ctzll(v) + 1));
        }
    }
    if (n >= 2 && w >= 1 && w < n) {
        const uint64_t per = binom().c[n - 2][w - 1];
        if (count <= UINT32_MAX && per * (n - 1) * sizeof(std::pair<uint32_t, uint32_t>) <= kMaxPairBytes) {
            s->pairs.resize(n - 1);
            for (unsigned i = 0; i + 1 < n; ++i) {
                auto& list = s->pairs[i];
                list.reserve(per);
                const uint64_t low = (uint64_t(1) << i) - 1;
                for (uint64_t r = 0; r < count; ++r) {
                    const uint64_t m = s->states[r];
                    if (((m >> i) & 3) != 1) continue;
                    const unsigned t = static_cast<unsigned>(__builtin_popcountll(m & low));
                    const uint64_t rb = r - binom().c[i][t + 1] + binom().c[i + 1][t + 1];
                    list.emplace_back(static_cast<uint32_t>(r), static_cast<uint32_t>(rb));
                }
            }
        }
    }
    return s;
}

// Per-outcome costs of the problem (Q, u) on a subspace: lin[r] = u.x, quad[r] = x^T Q x,
// with feature j on qubit n-1-j.
struct CostTable {
    std::shared_ptr<const Subspace> sub;
    std::vector<double> q, u;  // the coefficients the table was made from
    std::vector<double> lin, quad;
};

// u.x and x^T Q x of the 0/1 outcome `mask` (feature j on bit n-1-j).
inline void outcome_cost(unsigned n, const double* q, const double* u, uint64_t mask, double& lin, double& quad) {
    unsigned feat[64];
    unsigned k = 0;
    for (unsigned j = 0; j < n; ++j)
        if ((mask >> (n - 1 - j)) & 1) feat[k++] = j;
    double l = 0.0, s = 0.0;
    for (unsigned a = 0; a < k; ++a) {
        l += u[feat[a]];
        const double* row = q + size_t(feat[a]) * n;
        double rs = 0.0;
        for (unsigned b = 0; b < k; ++b) rs += row[feat[b]];
        s += rs;
    }
    lin = l;
    quad = s;
}

void outcome_costs(unsigned n, const double* q, const double* u, const uint64_t* states, size_t count,
                   double* lin, double* quad) {
#pragma omp parallel for schedule(static) if (count > (1u << 16))
    for (long long r = 0; r < static_cast<long long>(count); ++r) outcome_cost(n, q, u, states[r], lin[r], quad[r]);
}

std::mutex g_cache_mu;
std::shared_ptr<const CostTable> g_cache;

// The cost table of (n, w, Q, u), reused while the same problem is evaluated.
std::shared_ptr<const CostTable> cost_table(unsigned n, unsigned w, std::vector<double> q, std::vector<double> u) {
    std::shared_ptr<const Subspace> sub;
    {
        std::lock_guard<std::mutex> lock(g_cache_mu);
        if (g_cache && g_cache->sub->n == n && g_cache->sub->w == w) {
            if (g_cache->q == q && g_cache->u == u) return g_cache;
            sub = g_cache->sub;
        }
    }
    if (!sub) sub = make_subspace(n, w);
    auto t = std::make_shared<CostTable>();
    t->sub = sub;
    t->lin.resize(sub->states.size());
    t->quad.resize(sub->states.size());
    outcome_costs(n, q.data(), u.data(), sub->states.data(), sub->states.size(), t->lin.data(), t->quad.data());
    t->q = std::move(q);
    t->u = std::move(u);
    std::lock_guard<std::mutex> lock(g_cache_mu);
    g_cache = t;
    return t;
}

// Runs the ansatz on the weight subspace and returns the real amplitudes. A pair
// block on positions (i, i+1) with angle theta maps (alpha, beta), the amplitudes
// with the one on i and on i+1, to (c alpha - s beta, s alpha + c beta), c = cos(theta/2),
// s = sin(theta/2).
std::vector<double> run_subspace(const Subspace& sub, const std::vector<PairBlock>& blocks,
                                 const std::vector<double>& angles) {
    const size_t count = sub.states.size();
    std::vector<double> amp(count, 0.0);
    amp[0] = 1.0;  // the ones on the first w qubits: the smallest index of the subspace
    if (sub.w == 0 || sub.w == sub.n) return amp;
    const Binomials& B = binom();
    const uint64_t* st = sub.states.data();
    double* v = amp.data();
    for (size_t k = 0; k < blocks.size(); ++k) {
        const unsigned i = static_cast<unsigned>(blocks[k].lo);
        const double c = std::cos(angles[k] / 2), s = std::sin(angles[k] / 2);
        if (!sub.pairs.empty()) {
            for (const auto& pr : sub.pairs[i]) {
                const double al = v[pr.first], be = v[pr.second];
                v[pr.first] = c * al - s * be;
                v[pr.second] = s * al + c * be;
            }
            continue;
        }
        const uint64_t low = (uint64_t(1) << i) - 1;
        for (long long r = 0; r < static_cast<long long>(count); ++r) {
            const uint64_t m = st[r];
            if (((m >> i) & 3) != 1) continue;
            const unsigned t = static_cast<unsigned>(__builtin_popcountll(m & low));
            const uint64_t rb = static_cast<uint64_t>(r) - B.c[i][t + 1] + B.c[i + 1][t + 1];
            const double al = v[r], be = v[rb];
            v[r] = c * al - s * be;
            v[rb] = s * al + c * be;
        }
    }
    return amp;
}

// The coefficients as float64 arrays of the shapes the outcome vector needs. Only
// real numbers are taken: complex, text and None entries are refused rather than
// cast (a cast would drop imaginary parts, read "1" as 1 or None as nan).
std::vector<double> coefficients(py::handle mod, py::handle obj, size_t n, bool matrix) {
    const char* name = matrix ? "quadratic" : "linear";
    py::object np = mod.attr("np");
    py::object raw = np.attr("asarray")(obj);
    py::tuple shape = raw.attr("shape");
    const bool fits = matrix ? shape.size() == 2 && shape[0].cast<size_t>() == n && shape[1].cast<size_t>() == n
                             : shape.size() == 1 && shape[0].cast<size_t>() == n;
    if (!fits) {
        if (matrix)
            vs::raise(PyExc_ValueError, vs::cat("quadratic must be a ", n, "x", n, " matrix for outcomes of ", n,
                                                " features, got shape ", py::str(shape)));
        vs::raise(PyExc_ValueError, vs::cat("linear must hold ", n, " coefficients for outcomes of ", n,
                                            " features, got shape ", py::str(shape)));
    }
    const std::string kind = vs::str(raw.attr("dtype").attr("kind"));
    if (kind == "O") {
        py::list flat = raw.attr("ravel")().attr("tolist")();
        for (py::handle x : flat)
            if (x.is_none() || PyUnicode_Check(x.ptr()) || PyBytes_Check(x.ptr()) || PyComplex_Check(x.ptr()))
                vs::raise(PyExc_TypeError, vs::cat(name, " coefficients must be real numbers, not ", vs::type_text(x)));
    } else if (kind != "b" && kind != "i" && kind != "u" && kind != "f") {
        vs::raise(PyExc_TypeError,
                  vs::cat(name, " coefficients must be real numbers, got an array of ", py::str(raw.attr("dtype"))));
    }
    return pv::to_doubles(raw);
}

bool all_finite(const std::vector<double>& v) {
    for (double x : v)
        if (!std::isfinite(x)) return false;
    return true;
}

// Expected costs (sum p * u.x, sum p * x^T Q x) over probabilities of a full state of
// n qubits (an overridden ansatz: any outcome may carry weight).
std::pair<double, double> full_expectation(unsigned n, const std::vector<double>& p, const std::vector<double>& q,
                                           const std::vector<double>& u) {
    double lin = 0.0, quad = 0.0;
    for (uint64_t idx = 0; idx < p.size(); ++idx) {
        if (p[idx] == 0.0) continue;
        double l, s;
        outcome_cost(n, q.data(), u.data(), idx, l, s);
        lin += -l * p[idx];
        quad += s * p[idx];
    }
    return {lin, quad};
}

// Records the two terms in l1 and l2 and returns the cost loss2 - loss1.
py::object record_loss(py::handle mod, py::handle self, double loss1, double loss2) {
    py::object l1 = np_float64(mod, loss1), l2 = np_float64(mod, loss2);
    py::object result = np_float64(mod, loss2 - loss1);
    self.attr("l1").attr("append")(l1);
    self.attr("l2").attr("append")(l2);
    return result;
}

// One run of the ansatz through the module's names: a new CPUQVM, a program on
// QProg(qb_num).qubits(), the exact map validated by parse_quantum_result_dict.
py::object simulate_by_names(py::handle mod, py::handle self, py::handle para, py::object* qubits = nullptr) {
    py::object machine = vs::global(mod, "CPUQVM")();
    py::object prog = vs::global(mod, "QProg")(self.attr("qb_num"));
    py::object qv = prog.attr("qubits")();
    if (qubits) *qubits = qv;
    py::dict kw;
    kw["qbs"] = qv;
    kw["para"] = para;
    vs::lshift(prog, vs::call(self.attr("Circuit"), py::tuple(), kw));
    machine.attr("run")(prog, 1000);
    py::object res = machine.attr("result")().attr("get_prob_dict")(qv);
    py::dict pk;
    pk["select_max"] = py::int_(-1);
    return vs::call(vs::global(mod, "parse_quantum_result_dict"), py::make_tuple(res, qv), pk);
}

// The feature vector of a key: int(ch) for its characters, left to right.
std::vector<double> key_vector(py::handle key, size_t n) {
    std::vector<double> x;
    x.reserve(n);
    py::object it = vs::steal(PyObject_GetIter(key.ptr()));
    while (PyObject* ch = PyIter_Next(it.ptr())) {
        py::object c = py::reinterpret_steal<py::object>(ch);
        x.push_back(static_cast<double>(vs::to_int64(vs::steal(PyNumber_Long(c.ptr())), "a key character")));
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    if (x.size() != n)
        vs::raise(PyExc_ValueError, vs::cat("outcome key '", py::str(key), "' has ", x.size(), " characters for ", n,
                                            " coefficients"));
    return x;
}

// cal_loss as module code runs it, for callers that rebound CPUQVM, QProg or
// parse_quantum_result_dict: the map they produce, key by key in its order.
py::object cal_loss_by_names(py::handle mod, const vs::Args& a) {
    py::handle self = a[0], para = a[1];
    py::object qv;
    py::object res = simulate_by_names(mod, self, para, &qv);
    const size_t n = static_cast<size_t>(vs::length(qv));
    py::object it = vs::steal(PyObject_GetIter(res.ptr()));
    std::vector<double> u, q;
    double loss1 = 0.0, loss2 = 0.0;
    bool any = false;
    while (PyObject* k = PyIter_Next(it.ptr())) {
        py::object key = py::reinterpret_steal<py::object>(k);
        const std::vector<double> x = key_vector(key, n);
        if (!any) {
            u = coefficients(mod, self.attr("linear"), n, false);
            q = coefficients(mod, self.attr("quadratic"), n, true);
            any = true;
        }
        const double p = vs::to_double(vs::steal(PyObject_GetItem(res.ptr(), key.ptr())));
        double l = 0.0, s = 0.0;
        for (size_t j = 0; j < n; ++j) l += -x[j] * u[j];
        for (size_t b = 0; b < n; ++b) {
            double row = 0.0;
            for (size_t i = 0; i < n; ++i) row += x[i] * q[i * n + b];
            s += row * x[b];
        }
        loss1 = l * p + loss1;
        loss2 = s * p + loss2;
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    if (!any) {  // an empty map: the integer zeros the sums start from
        self.attr("l1").attr("append")(py::int_(0));
        self.attr("l2").attr("append")(py::int_(0));
        return py::int_(0);
    }
    return record_loss(mod, self, loss1, loss2);
}

py::object cal_loss_impl(py::handle mod, const vs::Args& a) {
    if (!runner_unchanged(mod)) return cal_loss_by_names(mod, a);
    py::handle self = a[0], para = a[1];
    py::object prog = mod.attr("QProg")(self.attr("qb_num"));
    py::object qv = prog.attr("qubits")();
    const size_t nsz = static_cast<size_t>(vs::length(qv));
    if (nsz > 62) vs::raise(PyExc_ValueError, vs::cat("cannot select among ", nsz, " features: at most 62"));
    const unsigned n = static_cast<unsigned>(nsz);

    // Every outcome is listed, zeros included, and numpy's products carry a
    // non-finite coefficient into every outcome's term (0 * inf is nan).
    bool finite_u = true, finite_q = true;
    double loss1 = 0.0, loss2 = 0.0;
    if (vs::is_own_method(self.attr("Circuit"), self, vs::original(mod, "Feature_Selection.Circuit")) &&
        gates_unchanged(mod)) {
        const size_t w = initial_weight(self.attr("select_num"), qv, n);
        const std::vector<PairBlock> blocks = ansatz_blocks(n);
        const std::vector<double> angles = read_angles(para, blocks.size());
        vx::StateVector::check_fits(n);
        std::vector<double> u = coefficients(mod, self.attr("linear"), n, false);
        std::vector<double> q = coefficients(mod, self.attr("quadratic"), n, true);
        finite_u = all_finite(u);
        finite_q = all_finite(q);
        vs::NativeWork nogil;
        std::shared_ptr<const CostTable> table = cost_table(n, static_cast<unsigned>(w), std::move(q), std::move(u));
        const std::vector<double> amp = run_subspace(*table->sub, blocks, angles);
        for (size_t r = 0; r < amp.size(); ++r) {
            const double p = amp[r] * amp[r];
            if (p == 0.0) continue;
            loss1 += -table->lin[r] * p;
            loss2 += table->quad[r] * p;
        }
    } else {
        py::dict kw;
        kw["qbs"] = qv;
        kw["para"] = para;
        py::object cir = vs::call(self.attr("Circuit"), py::tuple(), kw);
        vx::Program program(n);
        pv::append_to(program.circuit, cir);
        std::vector<vx::Qubit> qs(n);
        for (unsigned j = 0; j < n; ++j) qs[j] = j;
        std::vector<double> p;
        {
            vs::NativeWork nogil;
            vx::Simulator sim(vx::draw_seed());
            p = sim.run(program, 1000)->probabilities(qs);
        }
        double total = 0.0;
        for (double x : p) total += x;
        if (!(std::fabs(total - 1.0) < 1e-6)) {
            // the toolkit's parser reports the map it refuses
            py::dict res;
            for (uint64_t i = 0; i < p.size(); ++i) res[pv::bit_key(i, n)] = py::float_(p[i]);
            py::dict pk;
            pk["select_max"] = py::int_(-1);
            vs::call(mod.attr("parse_quantum_result_dict"), py::make_tuple(res, qv), pk);
        }
        const std::vector<double> u = coefficients(mod, self.attr("linear"), n, false);
        const std::vector<double> q = coefficients(mod, self.attr("quadratic"), n, true);
        finite_u = all_finite(u);
        finite_q = all_finite(q);
        vs::NativeWork nogil;
        std::tie(loss1, loss2) = full_expectation(n, p, q, u);
    }
    if (!finite_u) loss1 = std::nan("");
    if (!finite_q) loss2 = std::nan("");
    return record_loss(mod, self, loss1, loss2);
}

// ---------------------------------------------------------------------------
// Selection and driver

// The number of '1' characters of an exact str.
Py_ssize_t ones_in(PyObject* key) {
    const Py_ssize_t len = PyUnicode_GET_LENGTH(key);
    const int kind = PyUnicode_KIND(key);
    const void* data = PyUnicode_DATA(key);
    Py_ssize_t ones = 0;
    for (Py_ssize_t i = 0; i < len; ++i) ones += PyUnicode_READ(kind, data, i) == '1';
    return ones;
}

// The number of '1' characters of a key, as key.count("1") gives it.
py::object count_ones(py::handle key) {
    if (PyUnicode_CheckExact(key.ptr())) return py::int_(ones_in(key.ptr()));
    return key.attr("count")("1");
}

py::object select_key_impl(const vs::Args& a) {
    py::handle self = a[0], dit = a[1];
    py::object select_num = self.attr("select_num");
    const bool int_target = PyLong_CheckExact(select_num.ptr());
    long long target = 0;
    bool target_fits = false;
    if (int_target) {
        int overflow = 0;
        target = PyLong_AsLongLongAndOverflow(select_num.ptr(), &overflow);
        if (target == -1 && PyErr_Occurred()) throw py::error_already_set();
        target_fits = overflow == 0;
    }
    py::dict new_dit;
    py::object keys = vs::steal(PyObject_GetIter(dit.ptr()));
    while (PyObject* k = PyIter_Next(keys.ptr())) {
        py::object key = py::reinterpret_steal<py::object>(k);
        bool match;
        if (int_target && PyUnicode_CheckExact(key.ptr())) {
            match = target_fits && ones_in(key.ptr()) == target;
        } else {
            match = vs::compare(count_ones(key), select_num, Py_EQ);
        }
        if (match) new_dit[key] = vs::steal(PyObject_GetItem(dit.ptr(), key.ptr()));
    }
    if (PyErr_Occurred()) throw py::error_already_set();

    py::object builtins = py::module_::import("builtins");
    py::object getter = py::module_::import("operator").attr("itemgetter")(1);
    py::dict skw;
    skw["key"] = getter;
    skw["reverse"] = py::bool_(true);
    py::list ordered = vs::call(builtins.attr("sorted"), py::make_tuple(new_dit.attr("items")()), skw);
    py::object round_fn = builtins.attr("round");
    py::dict top;
    const size_t keep = ordered.size() < 10 ? ordered.size() : 10;
    for (size_t i = 0; i < keep; ++i) {
        py::tuple item = py::reinterpret_borrow<py::tuple>(ordered[i]);
        top[item[0]] = round_fn(item[1], 3);
    }
    if (keep == 0) {
        PyErr_SetNone(PyExc_StopIteration);
        throw py::error_already_set();
    }
    py::tuple first = py::reinterpret_borrow<py::tuple>(ordered[0]);
    return py::make_tuple(first[0], top);
}

py::object get_theory_impl(py::handle mod, const vs::Args& a) { return simulate_by_names(mod, a[0], a[1]); }

py::object get_his_res_impl(py::handle mod, const vs::Args& a) {
    py::handle self = a[0], ini_para = a[1];
    mod.attr("np").attr("random").attr("seed")(1234);
    py::dict okw;
    okw["max_iters"] = py::int_(200);
    py::object optimizer = vs::call(vs::global(mod, "SPSAOptimizer"), py::make_tuple(self.attr("cal_loss")), okw);
    auto [optimal_params, his] = vs::unpack2(optimizer.attr("optimize")(ini_para));
    py::object x = self.attr("get_theory")(optimal_params);
    auto [key, dic] = vs::unpack2(self.attr("select_key")(x));
    py::list selection;
    for (py::handle ch : key) selection.append(vs::steal(PyNumber_Long(ch.ptr())));
    return py::make_tuple(his, selection, dic);
}

// ---------------------------------------------------------------------------
// SPSA

py::object spsa_init(const vs::Args& a) {
    py::handle self = a[0];
    self.attr("objective_function") = a[1];
    self.attr("a") = a[2];
    self.attr("c") = a[3];
    self.attr("alpha") = a[4];
    self.attr("beta") = a[5];
    self.attr("max_iters") = a[6];
    return py::none();
}

py::object optimize_impl(py::handle mod, const vs::Args& a) {
    py::handle self = a[0], initial = a[1];
    const Py_ssize_t m = vs::length(initial);
    py::list history;
    py::object params = py::reinterpret_borrow<py::object>(initial);
    auto record = [&](py::handle value) { history.append(vs::steal(PyNumber_Float(value.ptr()))); };
    record(self.attr("objective_function")(params.attr("copy")()));
    // range(1, max_iters + 1)
    py::object stop = vs::add(vs::steal(PyNumber_Index(self.attr("max_iters").ptr())), py::int_(1));
    int overflow = 0;
    const long long last = PyLong_AsLongLongAndOverflow(stop.ptr(), &overflow) - 1;
    if (PyErr_Occurred()) throw py::error_already_set();
    if (overflow > 0) vs::raise(PyExc_OverflowError, vs::cat("max_iters ", py::str(self.attr("max_iters")), " is too large"));
    if (overflow < 0) return py::make_tuple(params, history);
    py::object np = mod.attr("np");
    py::list signs;
    signs.append(py::int_(-1));
    signs.append(py::int_(1));
    py::object two = py::int_(2);
    for (long long k = 1; k <= last; ++k) {
        py::object base = py::int_(k + 1);
        py::object a_k = vs::div(vs::plain_int(self.attr("a")), vs::pow(base, vs::plain_int(self.attr("alpha"))));
        py::object c_k = vs::div(vs::plain_int(self.attr("c")), vs::pow(base, vs::plain_int(self.attr("beta"))));
        py::dict dkw;
        dkw["size"] = py::int_(m);
        py::object delta = vs::call(np.attr("random").attr("choice"), py::make_tuple(signs), dkw);
        py::object step = vs::mul(c_k, delta);
        py::object params_plus = vs::add(params, step);
        py::object params_minus = vs::sub(params, step);
        py::object f_plus = self.attr("objective_function")(params_plus);
        py::object f_minus = self.attr("objective_function")(params_minus);
        py::object grad = vs::div(vs::sub(f_plus, f_minus), vs::mul(vs::mul(two, c_k), delta));
        params = vs::sub(params, vs::mul(a_k, grad));
        record(self.attr("objective_function")(params.attr("copy")()));
    }
    return py::make_tuple(params, history);
}

// ---------------------------------------------------------------------------
// Plots

py::object plot_bar_impl(py::handle mod, const vs::Args& a) {
    py::handle dic = a[0];
    py::list keys = vs::steal(PySequence_List(dic.attr("keys")().ptr()));
    py::list values = vs::steal(PySequence_List(dic.attr("values")().ptr()));
    py::object builtins = py::module_::import("builtins");
    py::object top = builtins.attr("max")(values);
    const long long max_index = vs::to_int64(values.attr("index")(top), "the index of the largest value");
    py::list colors;
    for (size_t i = 0; i < keys.size(); ++i)
        colors.append(py::str(static_cast<long long>(i) == max_index ? "red" : "blue"));
    py::object plt = mod.attr("plt");
    py::dict kw;
    kw["color"] = colors;
    vs::call(plt.attr("bar"), py::make_tuple(keys, values), kw);
    plt.attr("show")();
    plt.attr("clf")();
    return py::none();
}

py::object plot_loss_impl(py::handle mod, const vs::Args& a) {
    py::handle los = a[0];
    const Py_ssize_t len = vs::length(los);
    py::list index;
    for (Py_ssize_t i = 1; i <= len; ++i) index.append(py::int_(i));
    py::object plt = mod.attr("plt");
    plt.attr("plot")(index, los);
    plt.attr("show")();
    plt.attr("clf")();
    return py::none();
}

py::object control_impl(py::handle mod, const vs::Args& a) {
    return mod.attr("RY")(a[1], a[2]).attr("control")(a[0]);
}

py::object feature_init(const vs::Args& a) {
    py::handle self = a[0];
    self.attr("quadratic") = a[1];
    self.attr("linear") = a[2];
    self.attr("qb_num") = py::int_(vs::length(a[2]));
    self.attr("select_num") = a[3];
    self.attr("l1") = py::list();
    self.attr("l2") = py::list();
    return py::none();
}

}  // namespace

PYBIND11_MODULE(Selvix, m) {
    pv::register_engine_exceptions();
    vs::import_as(m, "matplotlib.pyplot", "plt");
    vs::import_as(m, "numpy", "np");
    vs::from_import(m, "pyvexalo3.core", {"CPUQVM", "QCircuit", "QProg", "CNOT", "X", "RY"});
    vs::import_star(m, "plugin", 2);
    py::object mod = m;

    vs::def(m, "plot_bar", {vs::arg("dic")}, [mod](const vs::Args& a) { return plot_bar_impl(mod, a); }, nullptr,
            "Bar chart of a dictionary (keys on the horizontal axis, values as heights), the\n"
            "first largest value in red and the others in blue; shows it, then clears the figure.");
    vs::def(m, "plot_loss", {vs::arg("los")}, [mod](const vs::Args& a) { return plot_loss_impl(mod, a); }, nullptr,
            "Line plot of a loss history over the iterations 1, 2, ...; shows it, then clears\n"
            "the figure.");
    vs::def(m, "control", {vs::arg("qubits1"), vs::arg("qubits2"), vs::arg("theta")},
            [mod](const vs::Args& a) { return control_impl(mod, a); }, nullptr,
            "RY(theta) on the qubit ``qubits2`` controlled by ``qubits1`` (a qubit or a list of\n"
            "qubits): RY(qubits2, theta).control(qubits1).");

    vs::Class spsa(m, "SPSAOptimizer", kSpsaDoc);
    spsa.def("__init__",
             {vs::arg("self"), vs::arg("objective_function"), vs::arg("a") = 0.1, vs::arg("c") = 0.1,
              vs::arg("alpha") = 0.602, vs::arg("beta") = 0.101, vs::arg("max_iters") = 1000},
             spsa_init);
    spsa.def("optimize", {vs::arg("self"), vs::arg("initial_params")},
             [mod](const vs::Args& a) { return optimize_impl(mod, a); }, nullptr, kOptimizeDoc);
    spsa.finish();

    // Circuit and cal_loss compare the module's names with what they are bound to
    // here; the class's own Circuit function is filled in once the class exists.
    vs::keep_originals(m, {"QCircuit", "X", "CNOT", "control", "RY", "CPUQVM", "QProg", "parse_quantum_result_dict"});
    vs::Class fs(m, "Feature_Selection", kFeatureDoc);
    fs.def("__init__", {vs::arg("self"), vs::arg("quadratic"), vs::arg("linear"), vs::arg("select_num")},
           feature_init);
    fs.def("Circuit", {vs::arg("self"), vs::arg("qbs"), vs::arg("para")},
           [mod](const vs::Args& a) { return circuit_impl(mod, a); }, nullptr,
           "The weight-preserving ansatz on the qubit list ``qbs``: X on the first select_num\n"
           "positions, then floor(n/2) layers of pair blocks (CNOT, controlled RY, CNOT) on\n"
           "the even pairs [0,1], [2,3], ... and then the odd pairs [1,2], [3,4], ..., one\n"
           "angle of ``para`` per block, read in order.");
    fs.def("select_key", {vs::arg("self"), vs::arg("dit")}, select_key_impl, nullptr,
           "The most probable key of ``dit`` with select_num ones, and a dict of the (at most\n"
           "ten) most probable such keys with their probabilities rounded to 3 decimals.");
    fs.def("get_theory", {vs::arg("self"), vs::arg("para")},
           [mod](const vs::Args& a) { return get_theory_impl(mod, a); }, nullptr,
           "The exact outcome map of the ansatz for ``para``, validated by\n"
           "parse_quantum_result_dict.");
    fs.def("cal_loss", {vs::arg("self"), vs::arg("para")},
           [mod](const vs::Args& a) { return cal_loss_impl(mod, a); }, nullptr,
           "The expected cost sum p(s) * (x^T Q x + u.x) of the ansatz's outcomes for\n"
           "``para``; appends the reversed linear term to l1 and the quadratic term to l2.");
    fs.def("get_his_res", {vs::arg("self"), vs::arg("ini_para")},
           [mod](const vs::Args& a) { return get_his_res_impl(mod, a); }, nullptr,
           "Seed numpy's generator with 1234, minimise cal_loss by SPSA (200 iterations) from\n"
           "``ini_para`` and read the best outcome. Returns (history, selection, top map).");
    py::object cls = fs.finish();
    vs::keep_original(m, "Feature_Selection.Circuit", py::object(cls.attr("__dict__"))[py::str("Circuit")]);
}

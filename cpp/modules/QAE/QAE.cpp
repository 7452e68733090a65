// vexalo_alg.QAE.QAE: amplitude estimation.
//
// QAE estimates the probability a that a state preparation A leaves chosen target
// qubits in a chosen pattern, by phase estimation over the Grover iterate: phase
// qubit k controls 2^k iterates, an inverse QFT follows, and the most probable
// reading y gives sin^2(pi*y/2^n_anc).
//
// IQAE estimates the probability that one qubit reads 1, with a = sin^2(2*pi*theta)
// and theta in turns: it narrows an interval [theta_l, theta_u] by measuring after
// growing powers k of the Grover iterate (K = 4k + 2) and turning the measured
// proportions into Chernoff confidence intervals.
//
// Circuits are built on the engine's own types; the caller's preparation callable,
// the toolkit (QFT, measure_all), amp_operator, the CPUQVM object and numpy's
// scalar functions are reached through the module's globals, as the module body
// binds them, so that replacing a global or overriding a method takes effect.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "pyconv.hpp"
#include "surface.hpp"

namespace py = pybind11;

namespace {

constexpr double kPi = 3.141592653589793;  // numpy.pi
// Upper bound on phase qubits; qae_init raises when n_anc exceeds it. For example, epsilon = 1e-3
// gives floor(log2(1e-3)) = -10, so n_anc = 10, which passes.
constexpr int kMaxAncQubits = 14;

const char* kQaeDoc =
    "Canonical amplitude estimation by phase estimation over the Grover iterate.\n\n"
    "``operator_in(qubits)`` returns the state preparation A as a QCircuit on the\n"
    "listed qubits; ``qnumber`` is the number of qubits it acts on; ``res_index``\n"
    "names the target qubits by their positions (an int or a list of ints, negative\n"
    "values count from the end); ``target_state`` gives the wanted pattern, its first\n"
    "character for the highest target qubit; ``epsilon`` sets the number of phase\n"
    "qubits, -floor(log2(epsilon)), at most 14.\n\n"
    "``run()`` returns the estimate sin(pi*y/2**n_anc)**2 of the probability of the\n"
    "target pattern, y being the most probable phase reading.";

const char* kIqaeDoc =
    "Iterative amplitude estimation with Chernoff confidence intervals.\n\n"
    "``operator_in(qubits)`` returns the state preparation as a QCircuit on the\n"
    "``qnumber`` qubits [0, ..., qnumber-1]; ``res_index`` is the position of the\n"
    "examined qubit (negative values count from the end); ``epsilon`` is the target\n"
    "precision. ``run()`` returns the estimate of the probability that the examined\n"
    "qubit reads 1 and stores the bounds of the final interval in ``a_l`` and ``a_u``.\n"
    "Set ``draw`` to print the program of the next measurement.";

// ---------------------------------------------------------------------------
// Small helpers

py::object np_of(py::handle mod) { return mod.attr("np"); }

// Looks up the numpy function by name on the module's np global at each call and converts the
// result back to a C++ double, so a replaced np takes effect.
double np_call(py::handle np, const char* fn, double x) { return vs::to_double(np.attr(fn)(x)); }

// Wraps a double as a numpy float64, again through the module's np global.
py::object np_float(py::handle np, double x) { return np.attr("float64")(x); }

// The circuit a preparation callable (or the toolkit) returned: a QCircuit, or a
// single QGate taken as a one-gate circuit.
vx::Circuit as_circuit(py::handle obj, const char* what) {
    // The circuit is returned by value, so appending it into a larger program leaves the
    // callable's own object untouched.
    if (py::isinstance<vx::Circuit>(obj)) return obj.cast<const vx::Circuit&>();
    if (py::isinstance<vx::Gate>(obj)) {
        vx::Circuit c;
        c.append(obj.cast<const vx::Gate&>());
        return c;
    }
    // Any other return type is a TypeError that names both the caller-facing role in `what` and
    // the actual type.
    vs::raise(PyExc_TypeError, vs::cat(what, " must return a QCircuit, not ", vs::type_text(obj)));
}


// Builds a single-qubit gate; params carries the rotation angle for RX and is empty otherwise.
vx::Gate gate(vx::GateType t, vx::Qubit q, std::vector<double> params = {}) {
    return vx::Gate::make(t, {q}, params);
}

void check_epsilon(double eps) {
    // Rejects NaN, infinities, zero and negatives before any logarithm of epsilon is taken.
    if (!std::isfinite(eps) || eps <= 0.0)
        vs::raise(PyExc_ValueError, vs::cat("epsilon must be a positive finite number, got ", eps));
}

// ---------------------------------------------------------------------------
// Target qubits of QAE

// The target qubits: the operator qubits whose positions res_index names, in
// ascending order of position. Checks that the register is not empty and that
// res_index names at least one position, each once, inside the register (a position
// outside it is an IndexError, as indexing the list of register positions gives).
std::vector<vx::Qubit> resolve_targets(py::handle res_list, long long qnumber, const std::vector<vx::Qubit>& q_operator) {
    if (qnumber < 1) vs::raise(PyExc_ValueError, vs::cat("qnumber must be at least 1, got ", qnumber));
    if (static_cast<long long>(q_operator.size()) < qnumber)
        vs::raise(PyExc_ValueError, vs::cat("the operator register holds ", q_operator.size(),
                                            " qubit(s), fewer than qnumber = ", qnumber));
    // PyList_GET_SIZE and PyList_GET_ITEM need an exact list; both callers first convert res_index
    // with vs::as_list(..., ExactList).
    const Py_ssize_t n = PyList_GET_SIZE(res_list.ptr());
    if (n == 0) vs::raise(PyExc_ValueError, "res_index must name at least one qubit");
    std::vector<char> taken(static_cast<size_t>(qnumber), 0);
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::handle e = PyList_GET_ITEM(res_list.ptr(), i);
        // Objects with __index__ are accepted; floats are refused explicitly, so 1.0 is a
        // TypeError.
        if (PyFloat_Check(e.ptr()) || !PyIndex_Check(e.ptr()))
            vs::raise(PyExc_TypeError, vs::cat("res_index must hold integers, not ", vs::type_text(e)));
        py::object idx = vs::steal(PyNumber_Index(e.ptr()));
        int overflow = 0;
        // Values beyond long long set overflow rather than failing, and are then reported as out
        // of range.
        long long p = PyLong_AsLongLongAndOverflow(idx.ptr(), &overflow);
        // A result of -1 is a valid position, so only a pending Python error marks failure.
        if (p == -1 && PyErr_Occurred()) throw py::error_already_set();
        // With qnumber = 3 the valid positions are -3..2, and -1 becomes position 2.
        if (overflow || p < -qnumber || p >= qnumber)
            vs::raise(PyExc_IndexError,
                      vs::cat("res_index ", idx, " is outside the register of ", qnumber, " qubit(s)"));
        if (p < 0) p += qnumber;
        // Duplicates are detected after negative positions are normalised, so -1 and 2 with
        // qnumber = 3 collide.
        if (taken[static_cast<size_t>(p)])
            vs::raise(PyExc_ValueError, vs::cat("res_index names qubit position ", p, " more than once"));
        taken[static_cast<size_t>(p)] = 1;
    }
    std::vector<vx::Qubit> out;
    // The output follows position order, not res_index order. For example, res_index [2, 0] gives
    // [q_operator[0], q_operator[2]].
    for (long long p = 0; p < qnumber; ++p)
        if (taken[static_cast<size_t>(p)]) out.push_back(q_operator[static_cast<size_t>(p)]);
    return out;
}

// The target pattern, checked against the number of target qubits. Character j
// belongs to q_target[-1-j]; mask[i] is true when q_target[i] must read 0.
std::vector<char> pattern_mask(py::handle target_state, size_t ntargets) {
    // Only an exact str is accepted.
    vs::check_exact(target_state, &PyUnicode_Type, "target_state");
    const Py_ssize_t len = PyUnicode_GET_LENGTH(target_state.ptr());
    if (static_cast<size_t>(len) != ntargets)
        vs::raise(PyExc_ValueError, "the length of res_index and target_state not equal");
    std::vector<char> zero(ntargets, 0);
    // Example: with targets [q0, q2] and pattern "10", character 0 ('1') belongs to q2 and
    // character 1 ('0') to q0. The result is zero = [1, 0], so only q0 is flipped. Any character
    // other than '0' counts as 1.
    for (Py_ssize_t j = 0; j < len; ++j)
        if (PyUnicode_READ_CHAR(target_state.ptr(), j) == '0') zero[ntargets - 1 - static_cast<size_t>(j)] = 1;
    return zero;
}

// X on every target qubit that must read 0, in the order of the pattern's characters.
void append_mask(vx::Circuit& c, const std::vector<vx::Qubit>& q_target, const std::vector<char>& zero) {
    // Walking j over the pattern's characters emits the X for the highest target first. The gates
    // act on distinct qubits, so the order only shapes the listing. Applied after A, the mask
    // turns the wanted pattern into all ones.
    for (size_t j = 0; j < q_target.size(); ++j) {
        const size_t i = q_target.size() - 1 - j;
        if (zero[i]) c.append(gate(vx::GateType::X, q_target[i]));
    }
}


// ---------------------------------------------------------------------------
// QAE

py::object qae_init(py::handle mod, const vs::Args& a) {
    py::handle self = a[0];
    // Epsilon is validated before any attribute is written, so a bad epsilon leaves self without
    // attributes.
    const double eps = a.num(4);
    check_epsilon(eps);
    self.attr("operator") = a[1];
    self.attr("epsilon") = py::float_(eps);
    self.attr("qnumber") = a[2];
    self.attr("machine_type") = py::str("CPU");
    self.attr("machine") = mod.attr("CPUQVM")();
    py::object np = np_of(mod);
    // eps is finite and positive, so floor(log2(eps)) lies within about +-1075
    const double fl = vs::to_double(np.attr("floor")(np.attr("log2")(eps)));
    // Examples: eps = 1e-3 gives n_anc = 10, eps = 0.3 gives 2, eps = 1 gives 0, and eps > 1 gives
    // a negative count. run rejects n_anc below 1.
    const long long n_anc = -static_cast<long long>(fl);
    self.attr("n_anc") = py::int_(n_anc);
    self.attr("max_anc_qubits") = py::int_(kMaxAncQubits);
    self.attr("res_index") = a[3];
    self.attr("target_state") = a[5];
    // A res_index that is not already a list is stored as an exact list, so len() below and the
    // PyList macros in resolve_targets apply.
    if (!PyList_CheckExact(a[3].ptr())) self.attr("res_index") = vs::as_list(a[3], vs::Listed::ExactList);
    // These checks run after the attributes are set, so a failing instance still carries them.
    if (kMaxAncQubits < n_anc) vs::raise(PyExc_ValueError, "Require lower epsilon");
    // The signature declares target_state as str, so its code-point length is read directly and
    // compared with the number of listed positions.
    if (py::len(self.attr("res_index")) != static_cast<size_t>(PyUnicode_GET_LENGTH(a[5].ptr())))
        vs::raise(PyExc_ValueError, "the length of res_index and target_state not equal");
    return py::none();
}

// One Grover iterate on the operator qubits q_operator, with its factor -1:
// U (I - 2|0..0><0..0|) U^dagger (2P - I), U = mask * A.
py::object qae_q_cir(const vs::Args& a) {
    py::handle self = a[0];
    py::handle q_operator = a[1];
    py::object res = self.attr("res_index");
    // res_index may have been replaced by a non-list after __init__; it is converted again and
    // written back so later calls reuse the list.
    if (!PyList_CheckExact(res.ptr())) {
        res = vs::as_list(res, vs::Listed::ExactList);
        self.attr("res_index") = res;
    }
    const long long qnumber = vs::to_int64(self.attr("qnumber"), "qnumber");
    // q_operator may be any qubit list; res_index positions are resolved inside it, not against
    // indices 0..qnumber-1.
    const std::vector<vx::Qubit> qs = pv::to_qubit_list(q_operator);
    const std::vector<vx::Qubit> q_target = resolve_targets(res, qnumber, qs);
    const std::vector<char> zero = pattern_mask(self.attr("target_state"), q_target.size());
    // t is the target with the highest position. The multi-controlled Z on t, controlled by the
    // other targets, negates exactly the states where all targets read 1.
    const vx::Qubit t = q_target.back();
    // q1 holds every operator qubit except t. With X gates around it, the controls fire only when
    // all of q1 reads 0; t itself supplies the remaining sign through Z.
    std::vector<vx::Qubit> q1;
    for (vx::Qubit q : qs)
        if (q != t) q1.push_back(q);
    py::object op = self.attr("operator");

    vx::Circuit c;
    // 2P - I, P the projector onto "every target qubit is 1"
    if (q_target.size() == 1)
        c.append(gate(vx::GateType::Z, t));
    else
        c.append(gate(vx::GateType::Z, t).controlled(std::vector<vx::Qubit>(q_target.begin(), q_target.end() - 1)));
    // The controlled Z alone is I - 2P. The uncontrolled RX(2pi) = -I multiplies it into 2P - I.
    // Here that is a global phase, but it becomes a relative phase once run places the whole
    // iterate under a phase-qubit control.
    c.append(gate(vx::GateType::RX, t, {2 * kPi}));
    // Mask followed by A's inverse is U^dagger, since run builds U as A followed by the mask.
    append_mask(c, q_target, zero);
    // The preparation callable is called twice per iterate, here and below, and both calls must
    // return the same circuit for the reflection to be correct.
    c.append(as_circuit(op(q_operator), "the state preparation").dagger());
    // I - 2|0...0><0...0|: under the control of q1, Z and RX(2pi) = -I give -Z on t
    for (vx::Qubit q : q1) c.append(gate(vx::GateType::X, q));
    c.append(gate(vx::GateType::Z, t).controlled(q1));
    c.append(gate(vx::GateType::RX, t, {2 * kPi}).controlled(q1));
    for (vx::Qubit q : q1) c.append(gate(vx::GateType::X, q));
    // A and then the mask again restore U after the reflection about zero.
    c.append(as_circuit(op(q_operator), "the state preparation"));
    append_mask(c, q_target, zero);
    return py::cast(std::move(c));
}

py::object qae_run(py::handle mod, const vs::Args& a) {
    py::handle self = a[0];
    const long long qnumber = vs::to_int64(self.attr("qnumber"), "qnumber");
    const long long n_anc = vs::to_int64(self.attr("n_anc"), "n_anc");
    // With no phase qubit, the toolkit's QFT is first called on an empty register so that its own
    // error surfaces; if it returns normally, the ValueError follows.
    if (n_anc < 1) {
        // no phase qubit: the toolkit refuses the empty register of the transform
        mod.attr("QFT")(py::list());
        vs::raise(PyExc_ValueError, vs::cat("no phase qubit to estimate with (n_anc = ", n_anc, ")"));
    }
    if (qnumber < 1) vs::raise(PyExc_ValueError, vs::cat("qnumber must be at least 1, got ", qnumber));
    // Operator qubits occupy indices 0..qnumber-1 and phase qubits qnumber..width-1.
    const long long width = qnumber + n_anc;
    if (width > static_cast<long long>(vx::kMaxQubitIndex) + 1)
        vs::raise(PyExc_ValueError, vs::cat("a program holds at most ", vx::kMaxQubitIndex + 1, " qubits, ", width,
                                            " are needed"));
    std::vector<vx::Qubit> q_operator;
    for (long long i = 0; i < qnumber; ++i) q_operator.push_back(static_cast<vx::Qubit>(i));
    const std::vector<vx::Qubit> q_target =
        resolve_targets(vs::as_list(self.attr("res_index"), vs::Listed::ExactList), qnumber, q_operator);
    const std::vector<char> zero = pattern_mask(self.attr("target_state"), q_target.size());
    vx::StateVector::check_fits(static_cast<unsigned>(width));

    // The Program is handed to Python first, and the circuit is then edited by reference inside
    // that object. Every append therefore lands in the program that machine.run receives.
    py::object prog = py::cast(vx::Program());
    vx::Circuit& c = prog.cast<vx::Program&>().circuit;
    py::object op = self.attr("operator");
    // A followed by the mask prepares U|0...0> on the operator register.
    c.append(as_circuit(op(vs::range_list(0, qnumber)), "the state preparation"));
    append_mask(c, q_target, zero);
    for (long long k = 0; k < n_anc; ++k) c.append(gate(vx::GateType::H, static_cast<vx::Qubit>(qnumber + k)));
    // Phase qubit k controls 2^k iterates, for 2^n_anc - 1 in total; n_anc = 10 means 1023 calls.
    // Each iterate is fetched through self._Q_cir so an override applies, and each call invokes
    // the preparation callable twice.
    for (long long k = 0; k < n_anc; ++k) {
        const std::vector<vx::Qubit> ctrl{static_cast<vx::Qubit>(qnumber + k)};
        const uint64_t reps = uint64_t(1) << k;
        for (uint64_t r = 0; r < reps; ++r) {
            py::object iterate = self.attr("_Q_cir")(vs::range_list(0, qnumber));
            c.append(as_circuit(iterate, "_Q_cir").control(ctrl));
        }
    }
    py::list phase = vs::range_list(qnumber, width);
    // The inverse QFT is applied on the phase register only.
    c.append(as_circuit(mod.attr("QFT")(phase), "QFT").dagger());

    py::object machine = self.attr("machine");
    // The simulation uses a fixed 1000 shots.
    machine.attr("run")(prog, 1000);
    // Probabilities are taken over the phase qubits only, keyed by bit strings.
    py::object probs = machine.attr("result")().attr("get_prob_dict")(phase);
    py::object best_key;
    double best = 0.0;
    for (auto item : py::reinterpret_borrow<py::dict>(probs)) {
        const double p = vs::to_double(item.second);
        // The first key is taken unconditionally and later ones only when strictly more probable,
        // so ties keep the earliest key in dict order.
        if (!best_key || p > best) {
            best_key = py::reinterpret_borrow<py::object>(item.first);
            best = p;
        }
    }
    if (!best_key) vs::raise(PyExc_ValueError, "the simulator returned no phase reading");
    // the key read as a base-2 integer: its rightmost character is phase qubit 0
    long long y = 0;
    const std::string key = vs::str(best_key);
    // The 62-character limit keeps y representable as a long long.
    if (key.size() > 62) vs::raise(PyExc_ValueError, "the phase reading is too long");
    // Example: key "0101" gives y = 5. With n_anc = 4, the angle is 5*pi/16 and the estimate is
    // sin^2 ≈ 0.691.
    for (char ch : key) y = 2 * y + (ch == '1' ? 1 : 0);
    const double angle = static_cast<double>(y) * kPi / std::ldexp(1.0, static_cast<int>(n_anc));
    py::object s = np_of(mod).attr("sin")(angle);
    // The square is taken with Python's pow on numpy's sin result, so the return keeps numpy's
    // scalar type.
    return vs::pow(s, py::int_(2));
}

// ---------------------------------------------------------------------------
// IQAE

py::object iqae_init(py::handle mod, const vs::Args& a) {
    py::handle self = a[0];
    const double eps = a.num(4);
    check_epsilon(eps);
    // alpha, the confidence parameter, and ratio, the minimum growth factor of K between steps,
    // are fixed. The method is the Chernoff variant.
    const double alpha = 0.05, ratio = 2.0;
    self.attr("epsilon") = py::float_(eps);
    self.attr("alpha") = py::float_(alpha);
    self.attr("method") = py::str("cher");
    self.attr("ratio") = py::float_(ratio);
    self.attr("qnumber") = a[2];
    self.attr("res_index") = a[3];
    self.attr("machine_type") = py::str("CPU");
    self.attr("n_sum") = py::int_(0);
    self.attr("machine") = mod.attr("CPUQVM")();
    self.attr("qlist") = mod.attr("QProg")(a[2]).attr("qubits")();
    self.attr("clist") = mod.attr("QProg")(a[2]).attr("cbits")();
    self.attr("operatorA") = a[1];
    // a_l and a_u stay int 0 until run stores float64 bounds.
    self.attr("a_l") = py::int_(0);
    self.attr("a_u") = py::int_(0);
    py::object np = np_of(mod);
    // N_max = 32/(1 - 2 sin(pi/14))^2 * ln((2/alpha) ln(pi/(4 eps)) / ln(ratio)). For eps = 1e-3:
    // 103.9 * ln(40 * 9.617) ≈ 103.9 * 5.952 ≈ 618.
    const double s = np_call(np, "sin", kPi / 14);
    const double first = 32 / ((1 - 2 * s) * (1 - 2 * s));
    const double inner = (2 / alpha) * np_call(np, "log", kPi / 4 / eps) / np_call(np, "log", ratio);
    // For eps of about pi/4 or more, the inner logarithm is not positive and N_max becomes NaN or
    // infinite. run checks it before measuring.
    self.attr("N_max") = np_float(np, first * np_call(np, "log", inner));
    self.attr("draw") = py::bool_(false);
    return py::none();
}

py::object iqae_measure(py::handle mod, const vs::Args& a) {
    py::handle self = a[0];
    // k is the number of Grover iterates; values of 0 or below add none.
    const long long k = vs::to_int64(a[1], "k");
    const long long qnumber = vs::to_int64(self.attr("qnumber"), "qnumber");
    const long long res_index = vs::to_int64(self.attr("res_index"), "res_index");
    if (qnumber < 1) vs::raise(PyExc_ValueError, vs::cat("qnumber must be at least 1, got ", qnumber));
    // A negative res_index counts from the end of qlist, as Python indexing does below.
    if (res_index < -qnumber || res_index >= qnumber)
        vs::raise(PyExc_IndexError,
                  vs::cat("res_index ", res_index, " is outside the register of ", qnumber, " qubit(s)"));
    py::object machine = self.attr("machine");
    py::object qlist = self.attr("qlist");
    py::object op = self.attr("operatorA");
    py::object measured = qlist[py::int_(res_index)];
    py::object last = qlist[py::int_(qnumber - 1)];

    // The iterate marks the measured qubit: with the default res_index that is the
    // register's last qubit, amp_operator's own default.
    py::dict kw;
    kw["in_operator"] = op;
    kw["q_input"] = qlist;
    // q_flip is passed only when the measured qubit differs from qlist[-1].
    if (!vs::compare(measured, qlist[py::int_(-1)], Py_EQ)) {
        py::list flip;
        flip.append(measured);
        kw["q_flip"] = flip;
    }
    const vx::Circuit iterate = as_circuit(mod.attr("amp_operator")(**kw), "amp_operator");

    py::object prog = py::cast(vx::Program());
    vx::Circuit& c = prog.cast<vx::Program&>().circuit;
    // The program is A on the whole register followed by k copies of the iterate.
    pv::append_to(c, op(qlist));
    if (k > 0) c.append_repeated(iterate, static_cast<uint64_t>(k));
    // The print happens before the measurement is appended, so the printed program ends with the
    // iterates.
    if (vs::truth(self.attr("draw"))) py::print(prog);
    py::list mq, mc;
    mq.append(measured);
    mc.append(last);
    pv::append_to(c, mod.attr("measure_all")(mq, mc));

    // The shot count is passed on exactly as the caller gave it.
    machine.attr("run")(prog, a[2]);
    py::object counts = machine.attr("result")().attr("get_counts")();
    py::str one("1");
    // A missing "1" key means no shot read 1, and the count is 0.
    const int has = PySequence_Contains(counts.ptr(), one.ptr());
    if (has < 0) throw py::error_already_set();
    if (!has) return py::int_(0);
    py::object n = counts[one];
    // An integer count is returned as the same object; anything else is a TypeError.
    if (!PyLong_Check(n.ptr()))
        vs::raise(PyExc_TypeError, vs::cat("the count of outcome 1 must be an integer, not ", vs::type_text(n)));
    return n;
}

py::object iqae_findnextk(const vs::Args& a) {
    py::handle self = a[0];
    const double theta_l = a.num(2), theta_u = a.num(3);
    const long long k_i = vs::to_int64(a[1], "k_i");
    const double ratio = vs::to_double(self.attr("ratio"));
    if (!(ratio > 1) || !std::isfinite(ratio)) vs::raise(PyExc_ValueError, "ratio must be larger than 1");
    if (!std::isfinite(theta_l) || !std::isfinite(theta_u) || !(theta_l < theta_u))
        vs::raise(PyExc_ValueError, vs::cat("the interval needs finite bounds with theta_l < theta_u, got [", theta_l,
                                            ", ", theta_u, "]"));
    if (k_i > (int64_t(1) << 60) || k_i < -(int64_t(1) << 60))
        vs::raise(PyExc_OverflowError, vs::cat("k_i ", k_i, " is too large"));
    // K_i = 4k_i + 2 is the current power expressed in K form.
    const double bigk_i = static_cast<double>(4 * k_i + 2);
    // K_max is the largest K with K * (theta_u - theta_l) ≤ 1/2, the condition for the scaled
    // interval to fit in a half turn.
    const double kmax_d = std::trunc(1 / (2 * (theta_u - theta_l)));
    if (!(kmax_d < 9.0e18)) vs::raise(PyExc_ValueError, "the interval is too narrow to choose a power");
    const long long k_max = static_cast<long long>(kmax_d);
    // Steps down to the largest K ≤ k_max with K ≡ 2 (mod 4); the double modulo handles negative
    // values. Examples: k_max = 13 gives K = 10, and k_max = 1 gives K = -2, which the loop never
    // enters.
    long long K = k_max - (((k_max - 2) % 4) + 4) % 4;
    // Only candidates of at least ratio * K_i are tried, moving down in steps of 4.
    while (static_cast<double>(K) >= ratio * bigk_i) {
        const double theta_min = static_cast<double>(K) * theta_l;
        const double theta_max = static_cast<double>(K) * theta_u;
        // These are the fractional parts of the scaled bounds; trunc equals floor here because the
        // bounds are non-negative in run.
        const double f_min = theta_min - std::trunc(theta_min);
        const double f_max = theta_max - std::trunc(theta_max);
        // The whole scaled interval lies in the first half turn, so up is true. Example: [0.1,
        // 0.11] with k_i = 0 gives k_max = 50 and K = 50, scaled to [5, 5.5]; it returns (12,
        // True).
        if (f_min <= f_max && f_max <= 0.5) return py::make_tuple(py::int_((K - 2) / 4), py::bool_(true));
        if (f_max >= f_min && f_min >= 0.5) return py::make_tuple(py::int_((K - 2) / 4), py::bool_(false));
        K -= 4;
    }
    // When no candidate fits, the caller's k_i and up objects are returned unchanged. The first
    // step of run, [0, 0.25] with k_i = 0, ends here: K = 2 < 4.
    return py::make_tuple(a[1], a[4]);
}

py::object iqae_chernoff(py::handle mod, const vs::Args& a) {
    py::handle self = a[0];
    py::object np = np_of(mod);
    py::object alpha = self.attr("alpha");
    py::object two = py::int_(2);
    py::object value = py::float_(a.num(1));
    // eps = sqrt(ln(2*max_rounds/alpha) / (2*shots)). Example: value 0.5, 100 shots, 9 rounds and
    // alpha 0.05 give eps ≈ 0.172 and the interval (0.328, 0.672).
    py::object logv = np.attr("log")((two * a[3]) / alpha);
    py::object eps = np.attr("sqrt")(logv / (two * a[2]));
    // Arithmetic runs on Python objects, so the result types follow the arguments and the numpy
    // results.
    py::object lower = value - eps;
    if (vs::compare(lower, py::int_(0), Py_LT)) lower = py::int_(0);
    py::object upper = value + eps;
    if (vs::compare(py::int_(1), upper, Py_LT)) upper = py::int_(1);
    return py::make_tuple(lower, upper);
}

py::object iqae_run(py::handle mod, const vs::Args& a) {
    py::handle self = a[0];
    py::object np = np_of(mod);
    const double eps = vs::to_double(self.attr("epsilon"));
    const double alpha = vs::to_double(self.attr("alpha"));
    const double r = vs::to_double(self.attr("ratio"));
    check_epsilon(eps);
    if (!std::isfinite(alpha) || !(alpha > 0))
        vs::raise(PyExc_ValueError, vs::cat("alpha must be a positive finite number, got ", alpha));
    if (!(r > 1) || !std::isfinite(r)) vs::raise(PyExc_ValueError, "ratio must be larger than 1");
    const double n_max = vs::to_double(self.attr("N_max"));

    long long i_count = 0;
    py::list k;
    k.append(py::int_(0));
    py::object up = py::bool_(true);
    py::object theta_l_obj = py::int_(0);
    double theta_l = 0.0, theta_u = 0.25;
    // ln(pi/8/eps)/ln(r) is finite here: eps > 0 and r > 1
    const long long rounds_m =
        static_cast<long long>(std::trunc(np_call(np, "log", kPi / 8 / eps) / np_call(np, "log", r))) + 1;
    double l_max = 0.0;
    const bool cher = vs::compare(self.attr("method"), py::str("cher"), Py_EQ);
    if (cher) {
        // l_max = arcsin((2/N_max * ln(2T/alpha))^(1/4)). Example: with N_max ≈ 618 and T = 9, x ≈
        // 0.0190 and l_max ≈ 0.381.
        const double x = (2 / n_max) * np_call(np, "log", 2.0 * static_cast<double>(rounds_m) / alpha);
        l_max = np_call(np, "arcsin", std::pow(x, 0.25));
    } else if (vs::compare(self.attr("method"), py::str("clop"), Py_EQ)) {
        py::print(py::str("未完成"));
    }
    long long m_add = 0, n_add = 0;

    // These checks apply only when the loop will run; otherwise the initial interval is reported
    // directly.
    if (theta_u - theta_l > eps / kPi) {
        // the loop will measure: its shot numbers must be finite, positive counts
        if (rounds_m < 1)
            vs::raise(PyExc_ValueError, vs::cat("epsilon ", eps, " is too large for ratio ", r,
                                                ": the number of rounds is not positive"));
        if (!std::isfinite(n_max) || !(n_max >= 1))
            vs::raise(PyExc_ValueError, vs::cat("the shot budget N_max must be a finite number of at least 1, got ",
                                                n_max, " (epsilon ", eps, " is too large)"));
        if (!std::isfinite(l_max))
            vs::raise(PyExc_ValueError, vs::cat("epsilon ", eps, " is too large: the depth bound l_max is not a number"));
        if (!(l_max / eps < 9.0e18)) vs::raise(PyExc_ValueError, "epsilon is too small for the depth bound");
    }
    // N_max truncated to an integer caps every shot number, and becomes 0 when it is not finite.
    const long long nmax_trunc = std::isfinite(n_max) && std::fabs(n_max) < 9.0e18 ? static_cast<long long>(n_max) : 0;

    // The loop stops at the target width eps/pi or after 20 steps, whichever comes first.
    while (theta_u - theta_l > eps / kPi && i_count < 20) {
        const double eps_i = (theta_u - theta_l) * kPi / 2;
        // Example, first step: the width 0.25 gives eps_i = pi/8, so the logarithm's argument is 2
        // and inner = 40. Shots = 1.5 * 9 * ln 40 ≈ 49.8, truncated to 49, well under N_max.
        const double inner = np_call(np, "log", kPi / (4 * std::min(eps_i, kPi / 8))) / np_call(np, "log", r) * (2 / alpha);
        const double shots_d = 1.5 * static_cast<double>(rounds_m) * np_call(np, "log", inner);
        if (!std::isfinite(shots_d))
            vs::raise(PyExc_ValueError, vs::cat("the shot number of a step is not finite (", shots_d, ")"));
        long long n_shots = std::fabs(shots_d) < 9.0e18 ? static_cast<long long>(shots_d) : nmax_trunc;
        n_shots = std::min(n_shots, nmax_trunc);

        // The first call passes theta_l as the int object 0 and later calls pass floats.
        py::object nk = self.attr("_findnextk")(k[static_cast<size_t>(i_count)],
                                                i_count == 0 ? theta_l_obj : py::object(py::float_(theta_l)),
                                                py::float_(theta_u), up);
        py::tuple nk_t = py::reinterpret_borrow<py::object>(nk);
        if (py::len(nk_t) != 2) vs::raise(PyExc_ValueError, "_findnextk must return a pair");
        py::object k_next = nk_t[0];
        // The half-turn flag returned here is kept for the next call and chooses the branch of the
        // arccos mapping below.
        up = nk_t[1];
        k.append(k_next);
        const long long kn = vs::to_int64(k_next, "the power chosen by _findnextk");
        if (kn > (int64_t(1) << 60) || kn < 0) vs::raise(PyExc_ValueError, vs::cat("the power ", kn, " is out of range"));
        const long long bigk = 4 * kn + 2;

        long long n_round;
        // Powers beyond l_max/eps + 1 get proportionally fewer shots. Example: l_max/eps ≈ 380.5
        // and K = 402 give trunc(49 * 380.5/402/10) + 1 = 5 shots.
        if (bigk > static_cast<long long>(l_max / eps) + 1)
            n_round = static_cast<long long>(static_cast<double>(n_shots) * l_max / eps / static_cast<double>(bigk) / 10) + 1;
        else
            n_round = n_shots;
        if (n_round < 1)
            vs::raise(PyExc_ValueError, vs::cat("the shot number of a step must be at least 1, got ", n_round));

        // n_sum keeps growing across calls to run; __init__ is the only place that resets it.
        py::object n_sum = py::object(self.attr("n_sum")) + py::int_(n_round);
        self.attr("n_sum") = n_sum;
        py::object m_obj = self.attr("_measure")(k_next, py::int_(n_round));
        // draw is cleared after the first measurement, so at most one program is printed per
        // setting of it.
        self.attr("draw") = py::bool_(false);
        const long long m = vs::to_int64(m_obj, "the count returned by _measure");
        // A hit count outside [0, n_round] would make the proportion meaningless and is rejected.
        if (m < 0 || m > n_round)
            vs::raise(PyExc_ValueError, vs::cat("_measure counted ", m, " hits in ", n_round, " shots"));
        ++i_count;

        // The counts of every step of this call at the current power, this one
        // included: a step that keeps the power adds to them, a step at a new power
        // starts them afresh from its own counts. The interval below is the
        // interval of exactly these shots; shots taken at other powers (or in
        // earlier calls) measure other probabilities and must not narrow it.
        if (vs::compare(k[static_cast<size_t>(i_count)], k[static_cast<size_t>(i_count - 1)], Py_EQ)) {
            m_add += m;
            n_add += n_round;
        } else {
            m_add = m;
            n_add = n_round;
        }
        const double res = static_cast<double>(m_add) / static_cast<double>(n_add);
        // capped at N_max, which can only widen the interval
        const long long shots = std::min(n_add, nmax_trunc);
        py::object ci = self.attr("_chernoff_confint")(py::float_(res), py::int_(shots), py::int_(rounds_m));
        py::tuple ci_t = py::reinterpret_borrow<py::object>(ci);
        if (py::len(ci_t) != 2) vs::raise(PyExc_ValueError, "_chernoff_confint must return a pair");
        const double ai_min = vs::to_double(ci_t[0]), ai_max = vs::to_double(ci_t[1]);
        // The bounds are checked because arccos(1 - 2a) needs a in [0, 1].
        if (!(0 <= ai_min && ai_min <= ai_max && ai_max <= 1))
            vs::raise(PyExc_ValueError, vs::cat("_chernoff_confint must return bounds 0 <= lower <= upper <= 1, got (",
                                                ai_min, ", ", ai_max, ")"));

        double thetai_min, thetai_max;
        // arccos(1 - 2a)/(2pi) maps a in [0, 1] increasingly onto [0, 1/2] turn. In the second
        // half turn the mirror 1 - x reverses the order, so the upper bound of a gives the lower
        // angle.
        if (vs::truth(up)) {
            thetai_min = np_call(np, "arccos", 1 - 2 * ai_min) / 2 / kPi;
            thetai_max = np_call(np, "arccos", 1 - 2 * ai_max) / 2 / kPi;
        } else {
            thetai_min = 1 - np_call(np, "arccos", 1 - 2 * ai_max) / 2 / kPi;
            thetai_max = 1 - np_call(np, "arccos", 1 - 2 * ai_min) / 2 / kPi;
        }
        // Both bounds go back into the one turn that holds the interval at this K
        // (the chosen half of it lies within a single turn). The turn is taken at
        // the interval's middle, not at each bound: a bound that sits on a turn's
        // edge (thetai_max = 1, or a product rounded just below an integer) would
        // otherwise land a whole turn away and invert or widen the interval.
        const double bk = static_cast<double>(bigk);
        // Example: [0.1, 0.11] at K = 50 has its middle at 5.25 turns, so turn = 5 and the new
        // bounds are (5 + thetai)/50.
        const double turn = std::floor(bk * ((theta_l + theta_u) / 2));
        theta_u = (turn + thetai_max) / bk;
        theta_l = (turn + thetai_min) / bk;
    }
    // With a = sin^2(2 pi theta) and theta in [0, 0.25], the mapping increases, so a_l ≤ a_u. If
    // the loop never ran, as for eps ≥ pi/4, the bounds are 0 and 1 and the estimate is 0.5.
    const double sl = np_call(np, "sin", 2 * kPi * theta_l);
    const double su = np_call(np, "sin", 2 * kPi * theta_u);
    const double a_l = sl * sl, a_u = su * su;
    self.attr("a_l") = np_float(np, a_l);
    self.attr("a_u") = np_float(np, a_u);
    return np_float(np, (a_l + a_u) / 2);
}

// Used as both classes' __del__ so that finalisation does nothing.
py::object do_nothing(const vs::Args&) { return py::none(); }

}  // namespace

PYBIND11_MODULE(QAE, m) {
    pv::register_engine_exceptions();
    // These imports become module globals; the method lambdas capture the module object and look
    // globals up at call time, so replacing one takes effect.
    vs::from_import(m, "pyvexalo3.core", {"CPUQVM", "QCircuit", "QProg", "X", "H", "Z", "RX"});
    vs::import_as(m, "numpy", "np");
    vs::from_import(m, "numpy", {"pi"});
    vs::from_import(m, "Grover", {"Grover", "amp_operator"}, 2);
    vs::from_import(m, "typing", {"Union", "List"});
    vs::import_star(m, "plugin", 2);
    py::object mod = m;

    vs::Class qae(m, "QAE", kQaeDoc);
    // The defaults are no preparation, qnumber 0, the last qubit, epsilon 1e-3 and pattern "1"; a
    // call without a preparation fails only once the operator is invoked.
    qae.def("__init__",
            {vs::arg("self"), vs::arg("operator_in") = py::none(), vs::arg("qnumber", vs::Int, "int") = 0,
             vs::arg("res_index", vs::Any, "Union[int, List[int]]") = -1, vs::arg("epsilon", vs::Float, "float") = 1e-3,
             vs::arg("target_state", vs::Str, "str") = "1"},
            [mod](const vs::Args& a) { return qae_init(mod, a); }, "None");
    qae.def("__del__", {vs::arg("self")}, do_nothing, "None");
    qae.def("_Q_cir", {vs::arg("self"), vs::arg("q_operator")}, qae_q_cir, "QCircuit",
            "One Grover iterate on the operator qubits ``q_operator``.");
    qae.def("run", {vs::arg("self")}, [mod](const vs::Args& a) { return qae_run(mod, a); }, "float",
            "Estimate the probability of the target pattern.");
    qae.finish();

    vs::Class iqae(m, "IQAE", kIqaeDoc);
    // IQAE takes a single int res_index and has no target pattern; it always estimates the
    // probability of reading 1.
    iqae.def("__init__",
             {vs::arg("self"), vs::arg("operator_in") = py::none(), vs::arg("qnumber", vs::Int, "int") = 0,
              vs::arg("res_index", vs::Int, "int") = -1, vs::arg("epsilon", vs::Float, "float") = 0.001},
             [mod](const vs::Args& a) { return iqae_init(mod, a); }, "None");
    iqae.def("__del__", {vs::arg("self")}, do_nothing, "None");
    iqae.def("run", {vs::arg("self")}, [mod](const vs::Args& a) { return iqae_run(mod, a); }, "float",
             "Estimate the probability that the examined qubit reads 1.");
    // _measure, _findnextk and _chernoff_confint are reached from run through self, so overriding
    // them in a subclass changes the algorithm's steps.
    iqae.def("_measure", {vs::arg("self"), vs::arg("k", vs::Int, "int"), vs::arg("n_round", vs::Int, "int")},
             [mod](const vs::Args& a) { return iqae_measure(mod, a); }, "int",
             "Count the shots, of ``n_round``, that read the examined qubit as 1 after ``k`` iterates.");
    iqae.def("_findnextk",
             {vs::arg("self"), vs::arg("k_i", vs::Int, "int"), vs::arg("theta_l", vs::Float, "float"),
              vs::arg("theta_u", vs::Float, "float"), vs::arg("up")},
             iqae_findnextk, "tuple", "The next power k and its half-turn flag for the interval [theta_l, theta_u].");
    iqae.def("_chernoff_confint",
             {vs::arg("self"), vs::arg("value", vs::Float, "float"), vs::arg("shots", vs::Int, "int"),
              vs::arg("max_rounds", vs::Int, "int")},
             [mod](const vs::Args& a) { return iqae_chernoff(mod, a); }, "tuple",
             "The Chernoff-Hoeffding interval of a measured proportion, clipped to [0, 1].");
    iqae.finish();
}

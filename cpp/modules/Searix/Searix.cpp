// vexalo_alg.Grover.Searix: Grover search and Grover adaptive search.
//
// amp_operator builds one amplification step A . S0 . A^dagger . Sf from a state
// preparation A, an oracle Sf and a reflection S0 about |0...0>; mark_data_reflection
// builds a phase oracle for given bit strings; Grover.cir puts the state preparation
// in front of `iternum` copies of one amplification step (the step is built once and
// the same circuit is appended again, so the engine shares its body and compiles it
// once); GroverAdaptiveSearch minimises a function of binary variables by one-shot
// Grover searches against a falling threshold.
//
// Circuits are built on the engine's own types; the caller's circuit factories and
// callbacks, the toolkit functions and numpy's process-wide generator are called
// through Python, looked up in this module's namespace at call time as a module
// body's functions would.
#include <pybind11/pybind11.h>

#include <cmath>
#include <string>
#include <unordered_set>
#include <vector>

#include "pyconv.hpp"
#include "surface.hpp"

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

// Docstrings attached to the Python-visible class and functions registered in PYBIND11_MODULE
// below; they state the defaults and argument conventions that the implementations keep.
const char* kGroverDoc =
    "Parts of a Grover search: a state preparation, an oracle and a zero reflection,\n"
    "or one complete amplification operator.\n\n"
    "``in_operator`` defaults to ``hadamard_circuit``; with ``flip_operator`` None and\n"
    "``mark_data`` given, the oracle marks the bit strings of ``mark_data``.";

const char* kCirDoc =
    "The Grover circuit: the state preparation on ``q_input`` followed by ``iternum``\n"
    "applications of the amplification operator. ``q_flip`` and ``q_zero`` default to\n"
    "``q_input``; a single index stands for a one-qubit register.";

const char* kIterNumDoc =
    "Best number of Grover iterations for ``sol_num`` solutions among 2**q_num states:\n"
    "floor(pi / 4 * sqrt(2**q_num / sol_num)). ``sol_num`` must be positive.";

const char* kIterAnalysisDoc =
    "Success probability and rotation angle of ``iternum`` Grover iterations for\n"
    "``sol_num`` solutions among 2**q_num states; returns (prob, theta).";

const char* kAmpDoc =
    "One amplitude-amplification step A . S0 . A^dagger . Sf as a new QCircuit.\n\n"
    "Defaults: A is H on every qubit of ``q_input``; the oracle Sf is Z on the last\n"
    "qubit of ``q_flip`` (default: the last qubit of ``q_input``); S0 is the reflection\n"
    "about |0...0> on ``q_zero`` (default: ``q_input``). ``in_operator(q_input)`` is\n"
    "called twice, then ``flip_operator(q_flip)``, then ``zero_flip(q_zero)``.";

const char* kMarkDoc =
    "Phase oracle flipping the sign of each basis state of ``qubits`` given in\n"
    "``mark_data`` (a bit string or an iterable of them). The last character of a string\n"
    "belongs to ``qubits[0]``; '0' asks for 0, any other character for 1.";

const char* kGasDoc =
    "Grover adaptive search: minimises a function of ``n_index`` binary variables by\n"
    "one-shot Grover searches against a falling threshold ``init_value``.\n\n"
    "``init_circuit(qlist, current_min)`` and ``oracle_circuit(qlist, current_min)``\n"
    "replace the Hadamard state preparation and the Z oracle.";

const char* kRunDoc =
    "Runs the search and returns (opt_xs, minimum).\n\n"
    "``n_value_function(current_min)`` gives the width of the value register before\n"
    "every search, ``value_function(key)`` the value of a measured bit string.\n"
    "``rotation_change`` is 'random' or 'increase'; a cycle ends after\n"
    "``continue_times`` searches without improvement, the run also when every bit\n"
    "string has been measured. ``process_show`` prints the progress.";

const char* kBinDoc = "Reads a string of 0 and 1 as a two's-complement number of len(bin_value) bits.";

// ---------------------------------------------------------------------------
// Helpers

py::object borrow(py::handle h) { return py::reinterpret_borrow<py::object>(h); }

// Creates an empty engine circuit already wrapped as a Python object. Callers fill it in place
// through the reference they get back from cast<vx::Circuit&>() and then return the same object to
// Python.
py::object new_circuit() { return py::cast(vx::Circuit()); }

// One-qubit gate with no parameters, wrapped for Python; the default oracles use it as Z on a
// single qubit.
py::object gate(vx::GateType t, vx::Qubit q) { return py::cast(vx::Gate::make(t, {q}, {})); }

// ---------------------------------------------------------------------------
// amp_operator

py::object amp_operator(py::handle mod, py::handle q_input_in, py::handle q_flip_in, py::handle q_zero_in,
                        py::handle in_operator, py::handle flip_operator, py::handle zero_flip) {
    // Registers.
    py::object q_input = vs::as_list(q_input_in, vs::Listed::Sequence);
    // With q_flip omitted, it becomes a one-element list holding the last qubit of q_input. For
    // example, q_input [0,1,2] gives q_flip [2], so the default Z oracle acts on qubit 2.
    py::object q_flip;
    if (q_flip_in.is_none()) {
        py::list l;
        l.append(vs::getitem(q_input, -1));
        q_flip = std::move(l);
    } else {
        q_flip = vs::as_list(q_flip_in, vs::Listed::Sequence);
    }
    // When omitted, q_zero is the very list object q_input, not a copy.
    py::object q_zero = q_zero_in.is_none() ? q_input : vs::as_list(q_zero_in, vs::Listed::Sequence);

    // The state preparation, twice: the forward A and the object whose inverse is used.
    py::object a_fwd, a_inv_src;
    // A is built twice rather than reusing one result. One instance stays forward and dagger() is
    // called only on the other, so a custom in_operator is called twice with the same register.
    if (in_operator.is_none()) {
        py::object apply = mod.attr("apply_QGate"), h = mod.attr("H");
        a_fwd = apply(q_input, h);
        a_inv_src = apply(q_input, h);
    } else {
        a_fwd = in_operator(q_input);
        a_inv_src = in_operator(q_input);
    }
    py::object a_inv = a_inv_src.attr("dagger")();

    // The oracle.
    py::object oracle =
        flip_operator.is_none() ? gate(vx::GateType::Z, pv::to_qubit(vs::getitem(q_flip, -1))) : flip_operator(q_flip);

    // The reflection about |0...0> on q_zero.
    py::object zero;
    // A caller-supplied zero_flip receives q_zero, and its result is used as S0 as it comes back.
    if (!zero_flip.is_none()) {
        zero = zero_flip(q_zero);
    } else {
        const Py_ssize_t nz = vs::length(q_zero);
        zero = new_circuit();
        vx::Circuit& z = zero.cast<vx::Circuit&>();
        // For one qubit, X Z X equals -Z. It flips the sign of |0> and leaves |1>, which is the
        // reflection about |0> up to a global phase.
        if (nz == 1) {
            const vx::Qubit q = pv::to_qubit(vs::getitem(q_zero, 0));
            z.append(vx::Gate::make(vx::GateType::X, {q}, {}));
            z.append(vx::Gate::make(vx::GateType::Z, {q}, {}));
            z.append(vx::Gate::make(vx::GateType::X, {q}, {}));
        } else {
            // For several qubits, the first X layer maps |0...0> to |1...1>. Z on the last qubit,
            // controlled by all the others, flips only that state, and the second X layer maps
            // back, so only |0...0> changes sign. With q_zero [0,1,2], the core is Z on 2
            // controlled by 0 and 1.
            py::object apply = mod.attr("apply_QGate");
            py::object x_layer = apply(q_zero, mod.attr("X"));
            pv::append_to(z, x_layer);
            py::list last;
            last.append(vs::getitem(q_zero, -1));
            py::object rest = vs::getslice(q_zero, py::none(), py::int_(-1));
            py::object core = apply(last, mod.attr("Z")).attr("control")(rest);
            pv::append_to(z, core);
            pv::append_to(z, apply(q_zero, mod.attr("X")));
        }
    }

    // The parts are appended as Sf, A^dagger, S0, A, so in time order the oracle acts first and A
    // last. This is the product A . S0 . A^dagger . Sf read right to left.
    py::object out = new_circuit();
    vx::Circuit& c = out.cast<vx::Circuit&>();
    pv::append_to(c, oracle);
    pv::append_to(c, a_inv);
    pv::append_to(c, zero);
    pv::append_to(c, a_fwd);
    return out;
}

// ---------------------------------------------------------------------------
// mark_data_reflection

py::object mark_data_reflection(py::handle qubits_in, py::handle mark_data) {
    py::object qubits = vs::as_list(qubits_in, vs::Listed::Sequence);
    py::object out = new_circuit();
    vx::Circuit& c = out.cast<vx::Circuit&>();

    // A single string is wrapped into a one-element list, so one bit string and an iterable of
    // them go through the same loop; any other object is iterated as it is.
    py::object marks;
    if (PyUnicode_Check(mark_data.ptr())) {
        py::list l;
        l.append(mark_data);
        marks = std::move(l);
    } else {
        marks = borrow(mark_data);
    }
    const Py_ssize_t n = vs::length(qubits);

    // Qubit indices, converted on first use.
    std::vector<vx::Qubit> qv(static_cast<size_t>(n));
    // qv caches converted qubits and known records which entries are filled. Each index is
    // converted at most once across all marked strings, and the closing pass reads qv directly
    // because the first pass has filled every entry.
    std::vector<char> known(static_cast<size_t>(n), 0);
    auto qubit = [&](Py_ssize_t j) {
        if (!known[j]) {
            qv[j] = pv::to_qubit(vs::getitem(qubits, j));
            known[j] = 1;
        }
        return qv[j];
    };
    py::str zero_char("0");
    // zero[j] tells whether qubit j must be 0 for the current string. It is rewritten for each
    // string and read again by that string's closing pass.
    std::vector<char> zero(static_cast<size_t>(n), 0);

    // Each marked string adds its own block of X layer, controlled Z and X layer. Several strings
    // therefore give one sign flip per string, applied in sequence.
    for (py::handle s : py::iter(marks)) {
        const bool is_str = PyUnicode_Check(s.ptr());
        const Py_ssize_t len = is_str ? PyUnicode_GET_LENGTH(s.ptr()) : 0;
        // First pass: X where the string asks for 0, a barrier elsewhere.
        for (Py_ssize_t j = 0; j < n; ++j) {
            if (is_str) {
                // A string shorter than the register raises IndexError; a longer string uses only
                // its last n characters.
                if (j >= len) vs::raise(PyExc_IndexError, "string index out of range");
                // Qubit j reads character len-1-j, so strings are read right to left. For '01' on
                // qubits [a,b], a gets '1' and b gets '0', so only b receives X.
                zero[j] = PyUnicode_READ_CHAR(s.ptr(), len - 1 - j) == '0';
            } else {
                // Non-string items are indexed from the end by the same convention and compared
                // with '0' by Python equality, so a list of characters also works. Anything not
                // equal to '0' counts as 1.
                zero[j] = vs::compare(vs::getitem(s, -(j + 1)), zero_char, Py_EQ);
            }
            const vx::Qubit q = qubit(j);
            // A qubit that must be 1 gets a barrier instead of X, so both passes put one gate on
            // every qubit.
            c.append(zero[j] ? vx::Gate::make(vx::GateType::X, {q}, {})
                             : vx::Gate::make(vx::GateType::BARRIER, {q}, {}));
        }
        // Z on the last qubit, controlled on all the others.
        const vx::Qubit last = pv::to_qubit(vs::getitem(qubits, -1));
        // The controls are every qubit but the last; with a one-qubit register, rest stays empty.
        std::vector<vx::Qubit> rest;
        rest.reserve(static_cast<size_t>(n));
        for (Py_ssize_t j = 0; j + 1 < n; ++j) rest.push_back(qubit(j));
        // Z controlled by all the other qubits flips the sign only when every qubit is 1. After
        // the X layer, that means the register held exactly the marked string.
        c.append(vx::Gate::make(vx::GateType::Z, {last}, {}).controlled(rest));
        // The first pass again.
        for (Py_ssize_t j = 0; j < n; ++j)
            c.append(zero[j] ? vx::Gate::make(vx::GateType::X, {qv[j]}, {})
                             : vx::Gate::make(vx::GateType::BARRIER, {qv[j]}, {}));
    }
    return out;
}

// ---------------------------------------------------------------------------
// Iteration counts

// True when q is an integer so large that 2**q could not be computed in reasonable
// time and memory and no float result can come out of it: the quotient by (or of)
// `other` is out of the float range unless `other` is itself an integer of about q
// bits. Checked before the power is taken.
bool power_out_of_range(py::handle q, py::handle other) {
    // A non-integer q is left to the ordinary power computation.
    if (!PyLong_Check(q.ptr())) return false;
    // Exponents up to 2**20 (1048576) are always computed. Above that, the decision is made
    // without forming 2**q.
    const py::int_ limit(int64_t(1) << 20);
    if (!vs::compare(q, limit, Py_GT)) return false;
    // For an integer other, the gap between q and other's bit length bounds the size of the
    // quotient. A gap of 1100 or less can still end in a float: for example q = 2000000 with other
    // of 1999000 bits gives a gap of 1000 and returns false.
    if (PyLong_Check(other.ptr())) {
        // |other| >= 2**(q - 1100) keeps the quotient within reach of a float
        py::object bits = vs::steal(PyNumber_Long(other.attr("bit_length")().ptr()));
        py::object gap = vs::sub(q, bits);
        if (vs::compare(gap, py::int_(1100), Py_LE)) return false;
    }
    // Reaching here means q is above the limit and other is either not an int or too short in
    // bits.
    return true;
}

// Python integer arithmetic forms the power and the quotient, so exact values are rounded only
// when converted to float. Example: q_num 4 and sol_num 1 give sqrt(16) = 4, times pi/4 is 3.14,
// result 3.
py::object iter_num(py::handle q_num_in, py::handle sol_num_in) {
    const py::object q_num = vs::plain_int(q_num_in), sol_num = vs::plain_int(sol_num_in);
    py::int_ zero(0);
    // On both paths a non-positive sol_num raises ValueError before any OverflowError. In the
    // overflow path the check runs before the raise; in the normal path it runs after the power
    // and before the division.
    auto check_sol_num = [&] {
        if (!vs::compare(sol_num, zero, Py_GT))
            vs::raise(PyExc_ValueError, vs::cat("sol_num must be a positive number, got ", sol_num));
    };
    if (power_out_of_range(q_num, sol_num)) {
        // the power is never formed: its outcome follows from sol_num alone
        check_sol_num();
        vs::raise(PyExc_OverflowError, "2**q_num / sol_num is too large for a floating-point number");
    }
    py::int_ two(2);
    py::object space = vs::pow(two, q_num);
    check_sol_num();
    py::object ratio = vs::div(space, sol_num);
    const double r = vs::to_double(ratio);
    // A quotient that converts to a non-finite double becomes OverflowError instead of a silent
    // infinity.
    if (!std::isfinite(r))
        vs::raise(PyExc_OverflowError, "2**q_num / sol_num is too large for a floating-point number");
    // PyLong_FromDouble refuses NaN with ValueError, so no value is ever undefined.
    return vs::steal(PyLong_FromDouble(std::floor(std::sqrt(r) * M_PI / 4.0)));
}

// The result is sin^2((2k+1)/2 * theta) with theta = 2 asin(sqrt(sol_num / 2**q_num)). Example:
// q_num 2, sol_num 1, k 1 give sol_prob 0.25, root 0.5 and theta pi/3; the angle is 1.5 * pi/3 =
// pi/2, so prob is 1.
py::object iter_analysis(py::handle q_num_in, py::handle sol_num_in, py::handle iternum_in) {
    const py::object q_num = vs::plain_int(q_num_in), sol_num = vs::plain_int(sol_num_in), iternum = vs::plain_int(iternum_in);
    // sol_num is passed as the second operand, so a huge q_num still proceeds when sol_num is an
    // integer of comparable bit length.
    if (power_out_of_range(q_num, sol_num))
        vs::raise(PyExc_OverflowError, "2**q_num is too large for a floating-point number");
    py::int_ two(2);
    py::object space = vs::pow(two, q_num);
    const double sol_prob = vs::to_double(vs::div(sol_num, space));
    const double it = vs::to_double(iternum);
    // numpy warns and gives NaN outside the domains of sqrt and arcsin.
    if (sol_prob < 0.0 && PyErr_WarnEx(PyExc_RuntimeWarning, "invalid value encountered in sqrt", 1) < 0)
        throw py::error_already_set();
    const double root = std::sqrt(sol_prob);
    // sol_num above 2**q_num gives root > 1 and a NaN theta, under the same warning rule.
    if (root > 1.0 && PyErr_WarnEx(PyExc_RuntimeWarning, "invalid value encountered in arcsin", 1) < 0)
        throw py::error_already_set();
    const double theta = 2.0 * std::asin(root);
    const double s = std::sin(((2.0 * it + 1.0) / 2.0) * theta);
    return py::make_tuple(s * s, theta);
}

// ---------------------------------------------------------------------------
// Grover

void grover_init(py::handle mod, const vs::Args& a) {
    // The slots are self, in_operator, flip_operator, zero_flip, mark_data and amplify_operator,
    // numbered 0 to 5.
    py::object self = borrow(a[0]);
    py::object in_operator = a.is_none(1) ? mod.attr("hadamard_circuit") : borrow(a[1]);
    self.attr("in_operator") = in_operator;
    // An oracle is made only when flip_operator is None and mark_data is given. It is a Python
    // function s_f(q_num) that calls mark_data_reflection with the stored mark_data, looked up on
    // the module at each call.
    if (a.is_none(2) && !a.is_none(4)) {
        py::object mark_data = borrow(a[4]);
        py::object m = borrow(mod);
        std::string modname = py::str(mod.attr("__name__"));
        self.attr("flip_operator") = vs::make_function(
            modname, "Grover.__init__.<locals>.s_f", {vs::arg("q_num")},
            [m, mark_data](const vs::Args& b) -> py::object {
                return m.attr("mark_data_reflection")(b[0], mark_data);
            });
    } else {
        self.attr("flip_operator") = borrow(a[2]);
    }
    // zero_flip is stored as u_s and amplify_operator as amplify; these are the attribute names
    // cir reads.
    self.attr("u_s") = borrow(a[3]);
    self.attr("amplify") = borrow(a[5]);
}

py::object grover_cir(py::handle mod, const vs::Args& a) {
    py::object self = borrow(a[0]);
    // iternum is read as a C long long. A non-int or a value that does not fit raises the
    // conversion's Python exception before any circuit is built.
    long long iternum = PyLong_AsLongLong(a[4].ptr());
    if (iternum == -1 && PyErr_Occurred()) throw py::error_already_set();

    py::object q_input = vs::as_list(a[1], vs::Listed::Sequence);
    // q_flip defaults to all of q_input here. amp_operator's default oracle still acts on its last
    // qubit, because it takes element -1 of q_flip.
    py::object q_flip = a.is_none(2) ? q_input : vs::as_list(a[2], vs::Listed::Sequence);
    py::object q_zero = a.is_none(3) ? q_input : vs::as_list(a[3], vs::Listed::Sequence);

    py::object in_operator = self.attr("in_operator");
    py::object amplify = self.attr("amplify");
    py::object amp;
    // With amplify set, it receives the union of the three registers as one list. Passing through
    // a set drops duplicates and leaves the order to set iteration; for example, q_input [0,1]
    // with defaults gives a list of 0 and 1.
    if (!amplify.is_none()) {
        py::object joined = vs::add(vs::add(q_input, q_zero), q_flip);
        py::object distinct = vs::steal(PySet_New(joined.ptr()));
        amp = amplify(vs::steal(PySequence_List(distinct.ptr())));
    } else {
        // amp_operator is looked up on the module, not called directly, so a replacement in the
        // namespace is honoured.
        amp = mod.attr("amp_operator")(q_input, q_flip, q_zero, in_operator, self.attr("flip_operator"),
                                       self.attr("u_s"));
    }

    py::object out = new_circuit();
    vx::Circuit& c = out.cast<vx::Circuit&>();
    // The state preparation is called again here. With amplify unset, a custom in_operator
    // therefore runs three times per cir call: twice inside amp_operator and once here.
    pv::append_to(c, in_operator(q_input));
    // An iternum of zero or below leaves only the state preparation.
    if (iternum > 0) {
        // one step as a circuit (a gate, program or measurement as `<<` appends it),
        // repeated without copies; a count that could not fit is refused up front
        vx::Circuit step;
        // A Circuit result is copied into step; anything else is appended and so converted into a
        // circuit.
        if (py::isinstance<vx::Circuit>(amp)) step = amp.cast<const vx::Circuit&>();
        else pv::append_to(step, amp);
        // The single step and the count go to append_repeated, so the step body is not duplicated
        // per iteration.
        c.append_repeated(step, static_cast<uint64_t>(iternum));
    }
    return out;
}

// ---------------------------------------------------------------------------
// GroverAdaptiveSearch

void gas_init(const vs::Args& a) {
    // _current_min starts at init_value and is lowered by run. n_value stays None until run sets
    // it from n_value_function.
    py::object self = borrow(a[0]);
    self.attr("_current_min") = a[1];
    self.attr("n_index") = a[2];
    self.attr("n_value") = py::none();
    self.attr("init_circuit") = a[3];
    self.attr("oracle_circuit") = a[4];
}

py::object gas_init_circuit(py::handle mod, const vs::Args& a) {
    py::object self = borrow(a[0]);
    py::object f = self.attr("init_circuit");
    // The default preparation is hadamard_circuit on the first n_index qubits of qlist, leaving
    // the value qubits untouched. A custom init_circuit gets the whole qlist and the current
    // threshold.
    if (f.is_none()) return mod.attr("hadamard_circuit")(vs::getslice(a[1], py::none(), self.attr("n_index")));
    return f(a[1], self.attr("_current_min"));
}

py::object gas_oracle_circuit(const vs::Args& a) {
    py::object self = borrow(a[0]);
    py::object f = self.attr("oracle_circuit");
    // The default oracle is Z on the last qubit of qlist, which lies in the value register when
    // n_value is above zero.
    if (f.is_none()) return gate(vx::GateType::Z, pv::to_qubit(vs::getitem(a[1], -1)));
    return f(a[1], self.attr("_current_min"));
}

// The first key of the result map of a one-shot run: the observed outcome over the
// measured classical bits (a run without measurement lists its all-zero key first).
py::str first_key(const vx::Result& r) {
    // When r.exact is set, the key is zero written over r.nqubits bits.
    if (r.exact) return pv::bit_key(0, r.nqubits);
    auto counts = r.cbit_counts();
    // Otherwise the first entry of cbit_counts is used, over as many bits as were measured; an
    // empty count list gives zero. One shot leaves a single outcome.
    return pv::bit_key(counts.empty() ? 0 : counts.front().first, static_cast<unsigned>(r.measured_cbits.size()));
}

py::object gas_run(py::handle mod, const vs::Args& a) {
    py::object self = borrow(a[0]);
    py::handle continue_times = a[1], n_value_function = a[2], value_function = a[3];
    py::handle rotation_change = a[4], process_show = a[5];
    const py::str random_text("random"), increase_text("increase");
    const py::int_ zero(0);

    // the attributes and callback results as plain ints where they are integers:
    // numpy's fixed-width arithmetic would wrap a difference or a power
    py::object n_index = vs::plain_int(self.attr("n_index"));
    // n_index is checked with no second operand, so any integer above 2**20 is refused before
    // 2**n_index is formed.
    if (power_out_of_range(n_index, py::none()))
        vs::raise(PyExc_OverflowError, "2**n_index is too large for a floating-point number");
    py::int_ two(2);
    // The run may stop once this many distinct bit strings have been counted in measured.
    py::object num_all_solutions = vs::pow(two, n_index);
    vx::Simulator machine;
    py::object minimum_res = self.attr("_current_min");
    py::list minimum_indexes;
    std::unordered_set<std::string> seen;  // the distinct entries of indexes_measured
    long long measured = 0;                // its length
    long long rotations = 0;
    long long loops = 0;
    // m bounds the rotation count. It is reset to 1 on improvement, multiplied by 1.34 after each
    // other search and capped at 2**(n_index/2). Example with n_index 4: cap 4, and m runs 1,
    // 1.34, 1.7956, 2.406, 3.224, then 4.
    double m = 1.0;
    double cap = 0.0;
    // cap is computed on the first non-improving search and kept for the rest of the run.
    bool cap_known = false;

    for (;;) {
        py::object current_min = self.attr("_current_min");
        // n_value_function sees each new threshold, so the value register can change width between
        // searches.
        py::object n_value = n_value_function(current_min);
        self.attr("n_value") = n_value;
        py::object width = vs::add(n_index, vs::plain_int(n_value));
        py::object qlist = mod.attr("QProg")(width).attr("qubits")();

        py::object rotation_count;
        if (vs::compare(rotation_change, random_text, Py_EQ)) {
            // In random mode an m below 2 forces one rotation; otherwise the draw is left to
            // numpy.random.randint with low 1 and high m.
            if (m < 2.0)
                rotation_count = py::int_(1);
            else
                rotation_count = mod.attr("np").attr("random").attr("randint")("low"_a = 1, "high"_a = py::float_(m));
        } else if (vs::compare(rotation_change, increase_text, Py_EQ)) {
            // Increase mode truncates m; for example, 2.406 gives 2.
            rotation_count = vs::steal(PyLong_FromDouble(m));  // int(m)
        } else {
            // rotation_change is checked on every search, and an unknown mode raises NameError
            // before anything is simulated.
            vs::raise(PyExc_NameError, "Method not recognized");
        }

        if (vs::truth(process_show))
            py::print("======searching", loops + 1, ",rotation =", rotation_count, "======");

        // A new Grover is built for each search from the bound _init_circuit and _oracle_circuit,
        // so both read the current _current_min when called.
        py::object grover = mod.attr("Grover")("in_operator"_a = self.attr("_init_circuit"),
                                               "flip_operator"_a = self.attr("_oracle_circuit"));
        // q_zero is only the index qubits, so S0 spans the search register, while preparation and
        // oracle get the full qlist.
        py::object cir = grover.attr("cir")("q_input"_a = qlist, "q_flip"_a = qlist,
                                            "q_zero"_a = vs::getslice(qlist, py::none(), n_index),
                                            "iternum"_a = rotation_count);
        vx::Program p;
        pv::append_to(p.circuit, cir);
        // index qubit i is measured into classical bit i
        py::object meas = mod.attr("measure_all")(vs::getslice(qlist, py::none(), n_index),
                                                  vs::getslice(qlist, py::none(), n_index));
        pv::append_to(p.circuit, meas);

        std::shared_ptr<const vx::Result> res;
        {
            // The one-shot simulation runs with the GIL released; res is read only after the GIL
            // is held again.
            vs::NativeWork nogil;
            res = machine.run(p, 1);
        }
        py::str outcome = first_key(*res);
        const std::string key = outcome;

        py::object current_value = value_function(outcome);
        // The difference from the threshold is taken on plain ints where the values are integers;
        // a negative v is an improvement.
        py::object v = vs::sub(vs::plain_int(current_value), vs::plain_int(self.attr("_current_min")));
        ++rotations;

        // An improvement replaces minimum_indexes, resets m and loops, and skips both stop checks,
        // so the run goes on while values keep falling.
        if (vs::compare(v, zero, Py_LT)) {
            ++measured;
            seen.insert(key);
            minimum_res = current_value;
            minimum_indexes = py::list();
            minimum_indexes.append(outcome);
            if (vs::truth(process_show)) {
                py::print("Current minimum Key: ", outcome);
                py::print("Current minimum Value: ", current_value);
            }
            self.attr("_current_min") = current_value;
            m = 1.0;
            loops = 0;
            continue;
        }

        // A non-improving key adds to measured only the first time it appears.
        if (seen.insert(key).second) ++measured;
        // A key matching the current minimum joins minimum_indexes unless it is already there.
        if (vs::compare(v, zero, Py_EQ)) {
            const int has = PySequence_Contains(minimum_indexes.ptr(), outcome.ptr());
            if (has < 0) throw py::error_already_set();
            if (!has) minimum_indexes.append(outcome);
            if (vs::truth(process_show)) {
                py::print("minimum Key Again: ", outcome);
                py::print("minimum Value No Change: ", minimum_res);
            }
        }
        if (!cap_known) {
            py::object half = vs::div(n_index, two);
            cap = vs::to_double(vs::pow(two, half));
            cap_known = true;
        }
        const double grown = m * 1.34;
        m = cap < grown ? cap : grown;
        ++loops;
        // loops counts searches since the last improvement; reaching continue_times ends the run.
        if (vs::compare(py::int_(loops), continue_times, Py_GE)) break;
        if (vs::compare(py::int_(measured), num_all_solutions, Py_EQ)) break;
    }

    py::list opt_xs;
    // Duplicates are dropped through a set, so the order of opt_xs follows set iteration.
    py::object distinct = vs::steal(PySet_New(minimum_indexes.ptr()));
    for (py::handle o : distinct) {
        const std::string s = py::str(o);
        py::list bits;
        // Each key is reversed into 0/1 ints so that entry i is classical bit i, that is, index
        // qubit i. For example, '011' becomes [1,1,0], and any character other than '1' counts as
        // 0.
        for (auto it = s.rbegin(); it != s.rend(); ++it) bits.append(py::int_(*it == '1' ? 1 : 0));
        opt_xs.append(bits);
    }
    if (vs::truth(process_show)) py::print("rotations: ", rotations);
    return py::make_tuple(opt_xs, minimum_res);
}

// Example: '101' reads as 5 and starts with '1', so the result is 5 - 2**3 = -3 returned as the
// float -3.0. A string starting with '0' returns the int unchanged.
py::object bin_to_int(py::handle bin_value) {
    py::object builtins = py::module_::import("builtins");
    py::object value = builtins.attr("int")(bin_value, 2);
    py::str one("1");
    py::object starts = bin_value.attr("startswith")(one);
    if (!vs::truth(starts)) return value;
    py::int_ shift(vs::length(bin_value)), unit(1);
    py::object full = vs::lshift(unit, shift);
    py::object diff = vs::sub(value, full);
    return vs::steal(PyNumber_Float(diff.ptr()));
}

}  // namespace

PYBIND11_MODULE(Searix, m) {
    // These names go into the module namespace, where the functions above look them up at call
    // time.
    vs::from_import(m, "pyvexalo3.core", {"CPUQVM", "QCircuit", "QProg", "Z", "X", "H", "BARRIER"});
    vs::import_as(m, "numpy", "np");
    vs::import_star(m, "plugin", 2);
    // The lambdas capture mod, so each call resolves names against the live module.
    py::object mod = m;

    vs::Class grover(m, "Grover", kGroverDoc);
    grover.def(
        "__init__",
        {vs::arg("self"), vs::arg("in_operator") = py::none(), vs::arg("flip_operator") = py::none(),
         vs::arg("zero_flip") = py::none(), vs::arg("mark_data") = py::none(),
         vs::arg("amplify_operator") = py::none()},
        [mod](const vs::Args& a) -> py::object {
            grover_init(mod, a);
            return py::none();
        },
        "None");
    grover.def(
        "cir",
        {vs::arg("self"), vs::arg("q_input") = py::none(), vs::arg("q_flip") = py::none(),
         vs::arg("q_zero") = py::none(), vs::arg("iternum", vs::Int, "int") = 1},
        [mod](const vs::Args& a) { return grover_cir(mod, a); }, "QCircuit", kCirDoc);
    grover.finish();

    vs::def(
        m, "iter_num", {vs::arg("q_num"), vs::arg("sol_num")},
        [](const vs::Args& a) { return iter_num(a[0], a[1]); }, "int", kIterNumDoc);
    vs::def(
        m, "iter_analysis", {vs::arg("q_num"), vs::arg("sol_num"), vs::arg("iternum") = 1},
        [](const vs::Args& a) { return iter_analysis(a[0], a[1], a[2]); }, "tuple", kIterAnalysisDoc);
    vs::def(
        m, "amp_operator",
        {vs::arg("q_input") = py::none(), vs::arg("q_flip") = py::none(), vs::arg("q_zero") = py::none(),
         vs::arg("in_operator") = py::none(), vs::arg("flip_operator") = py::none(),
         vs::arg("zero_flip") = py::none()},
        [mod](const vs::Args& a) { return amp_operator(mod, a[0], a[1], a[2], a[3], a[4], a[5]); }, "QCircuit",
        kAmpDoc);
    vs::def(
        m, "mark_data_reflection",
        {vs::arg("qubits", vs::List, "list") = py::none(), vs::arg("mark_data") = py::none()},
        [](const vs::Args& a) { return mark_data_reflection(a[0], a[1]); }, "QCircuit", kMarkDoc);

    vs::Class gas(m, "GroverAdaptiveSearch", kGasDoc);
    gas.def(
        "__init__",
        {vs::arg("self"), vs::arg("init_value"), vs::arg("n_index"), vs::arg("init_circuit") = py::none(),
         vs::arg("oracle_circuit") = py::none()},
        [](const vs::Args& a) -> py::object {
            gas_init(a);
            return py::none();
        },
        "None");
    gas.def(
        "_init_circuit", {vs::arg("self"), vs::arg("qlist")},
        [mod](const vs::Args& a) { return gas_init_circuit(mod, a); }, "QCircuit",
        "The state preparation of a search: ``init_circuit(qlist, current_min)``, or H on the index qubits.");
    gas.def(
        "_oracle_circuit", {vs::arg("self"), vs::arg("qlist")},
        [](const vs::Args& a) { return gas_oracle_circuit(a); }, "QCircuit",
        "The oracle of a search: ``oracle_circuit(qlist, current_min)``, or Z on the last qubit.");
    // run defaults to three fruitless searches per cycle, random rotations and no printing.
    gas.def(
        "run",
        {vs::arg("self"), vs::arg("continue_times", vs::Int, "int") = 3, vs::arg("n_value_function") = py::none(),
         vs::arg("value_function") = py::none(), vs::arg("rotation_change") = "random",
         vs::arg("process_show") = false},
        [mod](const vs::Args& a) { return gas_run(mod, a); }, "tuple", kRunDoc);
    // _bin_to_int is static, so it is callable on the class without an instance.
    gas.def_static(
        "_bin_to_int", {vs::arg("bin_value")}, [](const vs::Args& a) { return bin_to_int(a[0]); }, nullptr,
        kBinDoc);
    gas.finish();
}

// vexalo_alg.QPCA.QPCA: quantum principal component analysis of two-feature data.
//
// qpca centres the data, forms their covariance matrix (not divided by the sample
// count) and its eigenvalues, and picks from k a threshold tao against the smallest
// and largest eigenvalue. That comparison selects the variant of a fixed phase
// estimation with two clock qubits (q1 high bit, q2 low bit) over one system qubit
// (q3). The five-stage circuit (phase estimation, transition of the clock, flag on
// q0, inverse transition, inverse phase estimation) is measured on every qubit and
// sampled 8192 times; the frequencies of the outcomes with the flag at 1, rounded
// to four decimals, give the weights of the component vector onto which the centred
// data are projected.
//
// The circuit builders work on the engine's own types, one gate after the other,
// qubits taken from the caller's list by position. The driver reaches the holder,
// the builders, the simulator and numpy through the module's globals, as the module
// body binds them, so that replacing one takes effect.
#include <pybind11/pybind11.h>

#include <climits>
#include <cmath>
#include <initializer_list>
#include <string>
#include <vector>

#include "pyconv.hpp"
#include "surface.hpp"

namespace py = pybind11;

namespace {

constexpr double kPi = 3.141592653589793;  // math.pi
constexpr int kShots = 8192;
constexpr int kInitShots = 1000;

using T = vx::GateType;

const char* kMachineDoc =
    "Simulator holder of one qpca call: ``machine`` is a new CPUQVM and ``q_list`` the\n"
    "qubit list [0, ..., q_bit_count - 1]; ``c_bit_count`` is not used.";

const char* kInitDoc =
    "Runs a one-gate program (the identity on the first qubit of ``qm.q_list``) on\n"
    "``qm.machine`` for 1000 shots and returns what the run returns; ``state_vector``\n"
    "and ``n`` are not used.";

const char* kPeDoc =
    "Fixed phase estimation with the clock qubits q_list[1] (high bit) and q_list[2]\n"
    "(low bit). For ``n`` == 2 the evolution acts on q_list[3] and its variant is chosen\n"
    "by ``tao`` against min(m) and max(m): tao < min(m), min(m) <= tao < max(m), or\n"
    "neither; for ``n`` == 4 a fixed evolution acts on q_list[3] and q_list[4]. Returns\n"
    "a new QCircuit.";

const char* kPeRevDoc =
    "The inverse of ``_phase_estimation_cir`` for the same arguments, as a new QCircuit.";

const char* kTransDoc =
    "Rewrites the clock qubits q_list[1] and q_list[2] (with the ancilla q_list[7] for\n"
    "``n`` == 4) so that the flag circuit can read them. Returns a new QCircuit.";

const char* kCnotDoc =
    "Flips the flag qubit q_list[0] when q_list[1] or q_list[2] is 1 (a Toffoli on the\n"
    "negated clock bits, then an X on the flag). Returns a new QCircuit.";

const char* kTransRevDoc = "The inverse of ``_transition_cir`` for the same ``n``, as a new QCircuit.";

const char* kMeasureDoc =
    "A new QProg measuring q_list[j] into the classical bit c_list[j]; ``prog`` is not used.";

const char* kPrepDoc =
    "Centres the columns of the two-dimensional array ``x`` and returns the pair\n"
    "(centred data, transpose(centred) . centred).";

const char* kQpcaDoc =
    "Quantum PCA of a data matrix with one row per sample and two feature columns.\n\n"
    "For ``k`` == 1 returns the projection of the centred data onto the component\n"
    "vector estimated from 8192 shots, an array of shape (samples, 1); for ``k`` == 2\n"
    "runs the same program and returns 0. Any other ``k``, or data without exactly two\n"
    "feature columns, raises ValueError.";

// ---------------------------------------------------------------------------
// Circuit building

// Gates appended to a new circuit, their qubits read from q_list by position, one
// position after the other as a call written out gate by gate reads them.
class Builder {
public:
    explicit Builder(py::handle q_list) : q_list_(q_list) {}

    vx::Qubit q(Py_ssize_t pos) const { return pv::to_qubit(vs::getitem(q_list_, pos)); }

    void add(T type, std::initializer_list<Py_ssize_t> pos, std::vector<double> params = {}) {
        std::vector<vx::Qubit> qs;
        for (Py_ssize_t p : pos) qs.push_back(q(p));
        c_.append(vx::Gate::make(type, std::move(qs), params));
    }

    // A one-qubit gate on position `target`, made controlled on position `ctrl`.
    void add_ctrl(T type, Py_ssize_t target, std::vector<double> params, Py_ssize_t ctrl) {
        const vx::Gate g = vx::Gate::make(type, {q(target)}, params);
        c_.append(g.controlled({q(ctrl)}));
    }

    py::object finish() { return py::cast(std::move(c_)); }

private:
    py::handle q_list_;
    vx::Circuit c_;
};

bool equals(py::handle n, long v) { return vs::compare(n, py::int_(v), Py_EQ); }

// The two threshold tests, in the order the builders make them: tao < min(m);
// then tao >= min(m) (the minimum taken again) and, only if that holds, tao < max(m).
struct Variant {
    bool below = false;
    bool between = false;
};

Variant choose(py::handle mod, py::handle m, py::handle tao) {
    py::object mn = vs::global(mod, "min");
    Variant v;
    v.below = vs::compare(tao, mn(m), Py_LT);
    if (vs::compare(tao, mn(m), Py_GE)) v.between = vs::compare(tao, vs::global(mod, "max")(m), Py_LT);
    return v;
}

// The evolution of the four-feature section on (q3, q4): diag(1, -1, i, -i) under q2,
// its square (a Z on q4) under q1.
void four_feature_evolution(Builder& b) {
    const double q = kPi / 4, mq = (-kPi) / 4;
    b.add(T::X, {3});
    b.add(T::CR, {3, 4}, {q});
    b.add(T::CNOT, {2, 3});
    b.add(T::CR, {3, 4}, {mq});
    b.add(T::CNOT, {2, 3});
    b.add(T::CR, {2, 4}, {q});
    b.add(T::X, {3});
    b.add_ctrl(T::Y, 4, {}, 3);
    b.add(T::CNOT, {3, 4});
    b.add(T::CNOT, {2, 3});
    b.add(T::CNOT, {3, 4});
    b.add_ctrl(T::Y, 4, {}, 3);
    b.add(T::CNOT, {2, 3});
    b.add_ctrl(T::Y, 4, {}, 2);
    b.add(T::CNOT, {2, 4});
    b.add(T::CR, {3, 4}, {q});
    b.add(T::CNOT, {2, 3});
    b.add(T::CR, {3, 4}, {mq});
    b.add(T::CNOT, {2, 3});
    b.add(T::CR, {2, 4}, {q});
    b.add_ctrl(T::Y, 3, {}, 1);
    b.add(T::CNOT, {1, 3});
    b.add(T::CNOT, {4, 1});
    b.add(T::CNOT, {1, 3});
    b.add_ctrl(T::Y, 3, {}, 1);
    b.add(T::CNOT, {4, 1});
    b.add_ctrl(T::Y, 3, {}, 4);
    b.add(T::CNOT, {4, 3});
}

// The gates of four_feature_evolution in reverse order, each inverted.
void four_feature_evolution_inverse(Builder& b) {
    const double q = kPi / 4, mq = (-kPi) / 4;
    b.add(T::CNOT, {4, 3});
    b.add_ctrl(T::Y, 3, {}, 4);
    b.add(T::CNOT, {4, 1});
    b.add_ctrl(T::Y, 3, {}, 1);
    b.add(T::CNOT, {1, 3});
    b.add(T::CNOT, {4, 1});
    b.add(T::CNOT, {1, 3});
    b.add_ctrl(T::Y, 3, {}, 1);
    b.add(T::CR, {2, 4}, {mq});
    b.add(T::CNOT, {2, 3});
    b.add(T::CR, {3, 4}, {q});
    b.add(T::CNOT, {2, 3});
    b.add(T::CR, {3, 4}, {mq});
    b.add(T::CNOT, {2, 4});
    b.add_ctrl(T::Y, 4, {}, 2);
    b.add(T::CNOT, {2, 3});
    b.add_ctrl(T::Y, 4, {}, 3);
    b.add(T::CNOT, {3, 4});
    b.add(T::CNOT, {2, 3});
    b.add(T::CNOT, {3, 4});
    b.add_ctrl(T::Y, 4, {}, 3);
    b.add(T::X, {3});
    b.add(T::CR, {2, 4}, {mq});
    b.add(T::CNOT, {2, 3});
    b.add(T::CR, {3, 4}, {q});
    b.add(T::CNOT, {2, 3});
    b.add(T::CR, {3, 4}, {mq});
    b.add(T::X, {3});
}

py::object phase_estimation(py::handle mod, const vs::Args& a) {
    py::handle m = a[1], tao = a[2], n = a[3];
    Builder b(a[0]);
    const double mhalf = (-kPi) / 2, half = kPi / 2;
    b.add(T::H, {1});
    b.add(T::H, {2});
    if (equals(n, 2)) {
        // W = e^{i pi/4 X} on q3 under q2
        b.add_ctrl(T::U3, 3, {mhalf, mhalf, half}, 2);
        const Variant v = choose(mod, m, tao);
        if (v.below) {
            b.add(T::U1, {2}, {(5 * kPi) / 4});
            b.add(T::CNOT, {1, 3});
            b.add(T::U1, {1}, {kPi});
        }
        if (v.between) {
            b.add(T::U1, {2}, {(3 * kPi) / 4});
            b.add(T::CNOT, {1, 3});
        }
    }
    if (equals(n, 4)) four_feature_evolution(b);
    // inverse two-qubit Fourier transform on the clock
    b.add(T::SWAP, {1, 2});
    b.add(T::H, {2});
    b.add(T::CR, {1, 2}, {mhalf});
    b.add(T::H, {1});
    return b.finish();
}

py::object phase_estimation_reverse(py::handle mod, const vs::Args& a) {
    py::handle m = a[1], tao = a[2], n = a[3];
    Builder b(a[0]);
    const double mhalf = (-kPi) / 2, half = kPi / 2;
    // two-qubit Fourier transform on the clock
    b.add(T::H, {1});
    b.add_ctrl(T::U1, 2, {half}, 1);
    b.add(T::H, {2});
    b.add(T::SWAP, {1, 2});
    if (equals(n, 2)) {
        const Variant v = choose(mod, m, tao);
        if (v.below) {
            b.add(T::U1, {1}, {-kPi});
            b.add(T::CNOT, {1, 3});
            b.add(T::U1, {2}, {(-5 * kPi) / 4});
        }
        if (v.between) {
            b.add(T::CNOT, {1, 3});
            b.add(T::U1, {2}, {(-3 * kPi) / 4});
        }
        b.add_ctrl(T::U3, 3, {mhalf, half, mhalf}, 2);
    }
    if (equals(n, 4)) four_feature_evolution_inverse(b);
    b.add(T::H, {1});
    b.add(T::H, {2});
    return b.finish();
}

py::object transition(const vs::Args& a) {
    py::handle n = a[1];
    Builder b(a[0]);
    b.add(T::X, {2});
    if (equals(n, 2)) b.add(T::CNOT, {2, 1});
    if (equals(n, 4)) {
        b.add(T::TOFFOLI, {1, 2, 7});
        b.add(T::X, {2});
        b.add(T::CNOT, {7, 1});
    }
    return b.finish();
}

py::object transition_reverse(const vs::Args& a) {
    py::handle n = a[1];
    Builder b(a[0]);
    if (equals(n, 2)) b.add(T::CNOT, {2, 1});
    if (equals(n, 4)) {
        b.add(T::CNOT, {7, 1});
        b.add(T::X, {2});
        b.add(T::TOFFOLI, {1, 2, 7});
    }
    b.add(T::X, {2});
    return b.finish();
}

py::object flag(const vs::Args& a) {
    Builder b(a[0]);
    b.add(T::X, {1});
    b.add(T::X, {2});
    b.add(T::TOFFOLI, {1, 2, 0});
    b.add(T::X, {1});
    b.add(T::X, {2});
    b.add(T::X, {0});
    return b.finish();
}

// ---------------------------------------------------------------------------
// Holder, data preparation, measurement

py::object machine_init(py::handle mod, const vs::Args& a) {
    py::handle self = a[0];
    self.attr("machine") = vs::global(mod, "CPUQVM")();
    self.attr("q_list") = vs::global(mod, "QProg")(a[1]).attr("qubits")();
    return py::none();
}

py::object init_cir(const vs::Args& a) {
    py::handle qm = a[0];
    py::object prog = py::cast(vx::Program());
    const vx::Qubit q0 = pv::to_qubit(vs::getitem(qm.attr("q_list"), 0));
    prog.cast<vx::Program&>().circuit.append(vx::Gate::make(T::I, {q0}, {}));
    return qm.attr("machine").attr("run")(prog, py::int_(kInitShots));
}

py::object measure_cir(py::handle mod, const vs::Args& a) {
    py::object qc = py::cast(vx::Program());
    py::object op = vs::global(mod, "measure")(a[1], a[2]);
    pv::append_to(qc.cast<vx::Program&>().circuit, op);
    return qc;
}

py::object preprocessing(py::handle mod, const vs::Args& a) {
    py::handle x = a[0];
    py::object np = vs::global(mod, "np");
    auto shape = vs::unpack2(x.attr("shape"), vs::Unpack::Compiled);
    // range(n_features): any integer-like count, the interpreter's text otherwise
    const long long n_features = vs::to_index_saturated(shape.second);  // the column reads fail long before
    py::object np_mean = np.attr("mean");
    py::list means;
    py::object all = vs::steal(PySlice_New(nullptr, nullptr, nullptr));
    for (long long i = 0; i < n_features; ++i) {
        py::object col = vs::steal(PyObject_GetItem(x.ptr(), py::make_tuple(all, py::int_(i)).ptr()));
        means.append(np_mean(col));
    }
    py::object mean = np.attr("array")(means);
    py::object norm_x = vs::sub(x, mean);
    py::object cov = np.attr("dot")(np.attr("transpose")(norm_x), norm_x);
    return py::make_tuple(norm_x, cov);
}

// ---------------------------------------------------------------------------
// Driver

// "%.4f" % value read back with float(): the frequency rounded to four decimals.
double round4(py::handle value) {
    const double v = PyFloat_AsDouble(value.ptr());
    if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    char* text = PyOS_double_to_string(v, 'f', 4, 0, nullptr);
    if (!text) throw py::error_already_set();
    const double r = PyOS_string_to_double(text, nullptr, nullptr);
    PyMem_Free(text);
    if (r == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return r;
}

py::object qpca(py::handle mod, const vs::Args& a) {
    py::handle sample_a = a[0], k = a[1];
    py::object np = vs::global(mod, "np");

    auto prep = vs::unpack2(vs::global(mod, "_preprocessing")(sample_a), vs::Unpack::Compiled);
    py::object norm_x = prep.first, cov = prep.second;
    py::object n = vs::getitem(cov.attr("shape"), 0);
    // The circuits encode the eigenvalues of a 2 x 2 covariance only.
    if (!equals(n, 2))
        vs::raise(PyExc_ValueError,
                  vs::cat("qpca needs data with exactly 2 feature columns, got ", n, " (covariance matrix of shape ",
                          cov.attr("shape"), ")"));

    auto eig = vs::unpack2(np.attr("linalg").attr("eig")(cov), vs::Unpack::Compiled);
    py::object lambda_a = eig.first;
    // The covariance as a unit vector of four entries, handed to _init_cir.
    py::object row = vs::getitem(cov.attr("reshape")(1, 4), 0);
    py::object norm2 = np.attr("sum")(vs::mul(row, row));
    py::object scale = np.attr("sqrt")(vs::div(py::int_(1), norm2));
    py::object state_vector = vs::mul(row, scale);

    py::object tao;
    if (equals(k, 2))
        tao = vs::sub(vs::global(mod, "min")(lambda_a), py::int_(1));
    else if (equals(k, 1))
        tao = vs::div(np.attr("sum")(lambda_a), py::int_(2));
    else
        vs::raise(PyExc_ValueError, "The K Error!");

    py::object qm = vs::global(mod, "_QMachine")(5, 5);
    py::object prog = py::cast(vx::Program());
    vs::global(mod, "_init_cir")(qm, state_vector, n);

    vx::Circuit c;
    pv::append_to(c, vs::global(mod, "_phase_estimation_cir")(qm.attr("q_list"), lambda_a, tao, n));
    pv::append_to(c, vs::global(mod, "_transition_cir")(qm.attr("q_list"), n));
    pv::append_to(c, vs::global(mod, "_cnot_cir")(qm.attr("q_list")));
    pv::append_to(c, vs::global(mod, "_transition_reverse_cir")(qm.attr("q_list"), n));
    pv::append_to(c, vs::global(mod, "_phase_estimation_reverse_cir")(qm.attr("q_list"), lambda_a, tao, n));
    vx::Circuit& pc = prog.cast<vx::Program&>().circuit;
    pc.append(c);
    pv::append_to(pc, vs::global(mod, "_measure_cir")(prog, qm.attr("q_list"), qm.attr("q_list")));

    py::object machine = qm.attr("machine");
    machine.attr("run")(prog, py::int_(kShots));
    py::object result = qm.attr("machine").attr("result")().attr("get_prob_dict")(qm.attr("q_list"));

    // Post-selection on the flag qubit, the last character of every key.
    py::list kept;
    py::object one = py::int_(1);
    py::object keys = vs::steal(PyObject_GetIter(result.ptr()));
    while (PyObject* key_raw = PyIter_Next(keys.ptr())) {
        py::object key = py::reinterpret_steal<py::object>(key_raw);
        py::object bit = vs::steal(PyNumber_Long(vs::getitem(key, -1).ptr()));
        if (vs::compare(bit, one, Py_EQ))
            kept.append(py::float_(round4(vs::steal(PyObject_GetItem(result.ptr(), key.ptr())))));
    }
    if (PyErr_Occurred()) throw py::error_already_set();

    py::object sum_a = np.attr("sum")(np.attr("array")(kept));
    const double total = vs::to_double(sum_a);
    if (!equals(k, 1)) return py::int_(0);
    if (kept.empty()) vs::raise(PyExc_IndexError, "list index out of range");
    // weights of the system qubit's values 0 and 1: the fourth roots of the first and
    // the last post-selected frequency over their sum
    const double first = std::sqrt(vs::to_double(kept[0]) / total);
    const double last = std::sqrt(vs::to_double(kept[kept.size() - 1]) / total);
    py::list comps;
    comps.append(np.attr("sqrt")(first));
    comps.append(np.attr("sqrt")(last));
    py::object vector_qpca = np.attr("array")(comps).attr("reshape")(1, 2);
    return np.attr("dot")(norm_x, np.attr("transpose")(vector_qpca));
}

py::object do_nothing(const vs::Args&) { return py::none(); }

}  // namespace

PYBIND11_MODULE(QPCA, m) {
    pv::register_engine_exceptions();
    vs::from_import(m, "pyvexalo3.core",
                    {"CPUQVM", "QCircuit", "QProg", "TOFFOLI", "SWAP", "CNOT", "U1", "U3", "CR", "I", "H", "X", "Y",
                     "measure"});
    vs::import_as(m, "numpy", "np");
    vs::import_as(m, "math");
    vs::import_as(m, "sys");
    vs::import_star(m, "plugin", 2);
    py::object mod = m;

    vs::Class holder(m, "_QMachine", kMachineDoc);
    holder.def("__init__", {vs::arg("self"), vs::arg("q_bit_count"), vs::arg("c_bit_count")},
               [mod](const vs::Args& a) { return machine_init(mod, a); }, "None");
    holder.def("__del__", {vs::arg("self")}, do_nothing, "None");
    holder.finish();

    vs::def(m, "_init_cir", {vs::arg("qm"), vs::arg("state_vector"), vs::arg("n") = 2}, init_cir, nullptr, kInitDoc);
    vs::def(m, "_phase_estimation_cir", {vs::arg("q_list"), vs::arg("m"), vs::arg("tao"), vs::arg("n") = 2},
            [mod](const vs::Args& a) { return phase_estimation(mod, a); }, "QCircuit", kPeDoc);
    vs::def(m, "_transition_cir", {vs::arg("q_list"), vs::arg("n") = 2}, transition, "QCircuit", kTransDoc);
    vs::def(m, "_cnot_cir", {vs::arg("q_list")}, flag, "QCircuit", kCnotDoc);
    vs::def(m, "_transition_reverse_cir", {vs::arg("q_list"), vs::arg("n") = 2}, transition_reverse, "QCircuit",
            kTransRevDoc);
    vs::def(m, "_phase_estimation_reverse_cir", {vs::arg("q_list"), vs::arg("m"), vs::arg("tao"), vs::arg("n") = 2},
            [mod](const vs::Args& a) { return phase_estimation_reverse(mod, a); }, "QCircuit", kPeRevDoc);
    vs::def(m, "_measure_cir", {vs::arg("prog"), vs::arg("q_list"), vs::arg("c_list")},
            [mod](const vs::Args& a) { return measure_cir(mod, a); }, "QProg", kMeasureDoc);
    vs::def(m, "_preprocessing", {vs::arg("x")}, [mod](const vs::Args& a) { return preprocessing(mod, a); }, "tuple",
            kPrepDoc);
    vs::def(m, "qpca", {vs::arg("sample_A"), vs::arg("k")}, [mod](const vs::Args& a) { return qpca(mod, a); }, nullptr,
            kQpcaDoc);
}

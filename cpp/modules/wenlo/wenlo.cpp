// vexalo_alg.QAOA.wenlo: Dicke and W state preparation.
//
// prepare_dicke_state writes k ones on the first k qubits and hands that weight
// down a balanced tree of blocks: every inner node is a weight distribution block
// that shares its weight between its upper and its lower regime, every leaf a
// smoothing block that spreads the ones at its front over all placements. Between
// blocks a weight w sits in padded encoding (the first w qubits 1); inside a block
// the upper regime is turned into one-hot encoding for the rotation cascades and
// back.
//
// Every builder appends engine gates natively; the Python functions of the module
// only convert their arguments and wrap the finished circuit. `compress` chooses
// controlled rotations as one controlled gate (true) or as RY/CNOT/TOFFOLI gates
// (false), and is handed on to every builder.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pyconv.hpp"
#include "surface.hpp"

namespace py = pybind11;

namespace {

using vx::GateType;
using vx::Qubit;

// A read-only run of qubits inside a qubit vector.
struct Span {
    const Qubit* p = nullptr;
    long long n = 0;

    Span() = default;
    explicit Span(const std::vector<Qubit>& v) : p(v.data()), n(static_cast<long long>(v.size())) {}
    Span(const Qubit* p_, long long n_) : p(p_), n(n_) {}

    // Element i with the interpreter's indexing rules (negative counts from the end).
    Qubit at(long long i) const {
        if (i < 0) i += n;
        if (i < 0 || i >= n) throw py::index_error("list index out of range");
        return p[i];
    }
    // The slice [start:stop] with the interpreter's clamping rules.
    Span slice(long long start, long long stop) const {
        auto fix = [this](long long x) {
            if (x < 0) x = std::max(0LL, x + n);
            return std::min(x, n);
        };
        const long long b = fix(start), e = fix(stop);
        return e > b ? Span(p + b, e - b) : Span(p + b, 0);
    }
    Span from(long long start) const { return slice(start, n); }
};

// Truth value of the `compress` argument, taken with the interpreter's truth test
// the first time a controlled rotation needs it.
class Flag {
public:
    explicit Flag(py::handle obj) : obj_(obj) {}
    explicit Flag(bool v) : value_(v ? 1 : 0) {}
    bool get() const {
        if (value_ < 0) value_ = vs::truth(obj_) ? 1 : 0;
        return value_ == 1;
    }

private:
    py::handle obj_;
    mutable int value_ = -1;
};

inline vx::Gate gate(GateType t, std::vector<Qubit> qs, std::vector<double> ps = {}) {
    return vx::Gate::make(t, std::move(qs), ps);
}

// acos with the host's domain error.
double acos_checked(double x) {
    if (!(x >= -1.0 && x <= 1.0)) throw py::value_error("math domain error");
    return std::acos(x);
}

// Binomial coefficient as a float; 0 when k > N or either is negative. Exact
// (correctly rounded) while the value fits 128 bits.
double binom(long long N, long long k) {
    if (k < 0 || N < 0 || k > N) return 0.0;
    k = std::min(k, N - k);
    unsigned __int128 c = 1;
    for (long long i = 1; i <= k; ++i) {
        const unsigned __int128 num = static_cast<unsigned __int128>(N - k + i);
        if (c > (~static_cast<unsigned __int128>(0)) / num) {
            // Too large for exact integers: continue in floating point.
            double d = static_cast<double>(c);
            for (long long j = i; j <= k; ++j) d = d * static_cast<double>(N - k + j) / static_cast<double>(j);
            return d;
        }
        c = c * num / static_cast<unsigned __int128>(i);  // exact: c * num is divisible by i
    }
    return static_cast<double>(c);
}

// Floor division and remainder with the interpreter's sign rules.
long long floor_div(long long a, long long b) {
    if (b == 0) vs::raise(PyExc_ZeroDivisionError, "integer division or modulo by zero");
    long long q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}
long long floor_mod(long long a, long long b) { return a - floor_div(a, b) * b; }

// ---------------------------------------------------------------------------
// Controlled rotations, smoothing blocks, W state

// RY(q2, ang) where q1 (and ctrl_q, when given) is 1.
void control_ry(vx::Circuit& c, Qubit q1, Qubit q2, double ang, const Qubit* ctrl_q, const Flag& compress) {
    if (compress.get()) {
        std::vector<Qubit> ctrls{q1};
        if (ctrl_q) ctrls.push_back(*ctrl_q);
        c.append(gate(GateType::RY, {q2}, {ang}).controlled(ctrls));
        return;
    }
    const double half = ang / 2, neg_half = -ang / 2;
    auto flip = [&] {
        if (ctrl_q) c.append(gate(GateType::TOFFOLI, {q1, *ctrl_q, q2}));
        else c.append(gate(GateType::CNOT, {q1, q2}));
    };
    c.append(gate(GateType::RY, {q2}, {half}));
    flip();
    c.append(gate(GateType::RY, {q2}, {neg_half}));
    flip();
}

// Rotation inside span{|10>, |01>} of (q1, q2), optionally under ctrl_q.
void rotation_swap(vx::Circuit& c, Qubit q1, Qubit q2, double ang, const Qubit* ctrl_q, const Flag& compress) {
    c.append(gate(GateType::CNOT, {q2, q1}));
    control_ry(c, q1, q2, ang, ctrl_q, compress);
    c.append(gate(GateType::CNOT, {q2, q1}));
}

// Moves the 1 of the first qubit behind the block of ones with the right weight.
void movement_block(vx::Circuit& c, Span q, const Flag& compress) {
    const long long n = q.n;
    for (long long i = 1; i < n; ++i) {
        const double ang = acos_checked(static_cast<double>(2 * i) / static_cast<double>(n) - 1.0);
        const Qubit prev = q.p[i - 1];
        rotation_swap(c, q.p[0], q.p[i], ang, i >= 2 ? &prev : nullptr, compress);
    }
}

// |1^w 0^(n-w)> -> Dicke state of weight w on q: the movement blocks of the
// lists q, q[1:], q[2:], ... down to two qubits.
void smooth_block(vx::Circuit& c, Span q, const Flag& compress) {
    for (long long s = 0; s + 1 < q.n; ++s) movement_block(c, q.from(s), compress);
}

void linear_w_state(vx::Circuit& c, Span q, const Flag& compress) {
    const long long n = q.n;
    if (n == 0) throw py::value_error("Apply on at least one qubit.");
    c.append(gate(GateType::X, {q.p[0]}));
    for (long long i = 0; i + 1 < n; ++i) {
        const double ang = acos_checked(2.0 / static_cast<double>(n - i) - 1.0);
        control_ry(c, q.p[i], q.p[i + 1], ang, nullptr, compress);
        c.append(gate(GateType::CNOT, {q.p[i + 1], q.p[i]}));
    }
}

// ---------------------------------------------------------------------------
// Weight distribution block

void padded_to_one_hot(vx::Circuit& c, Span qb, bool reverse) {
    const long long pairs = qb.n - 1;
    for (long long s = 0; s < pairs; ++s) {
        const long long i = reverse ? pairs - 1 - s : s;
        c.append(gate(GateType::CNOT, {qb.p[i + 1], qb.p[i]}));
    }
}

std::vector<double> generate_ry_angles(long long n, long long m, long long nl) {
    const long long ctrl_size = std::min(n - m, nl);
    const double ttw = binom(n, nl);
    std::vector<double> pw;
    for (long long i = 0; i <= ctrl_size; ++i) pw.push_back(binom(m, nl - i) * binom(n - m, i));
    std::vector<double> out;
    double taken = 0.0;  // sum of the first i entries of pw
    for (long long i = 0; i < ctrl_size; ++i) {
        const double acc = ttw - taken;
        out.push_back(acos_checked(2 * pw[static_cast<size_t>(i)] / acc - 1));
        taken += pw[static_cast<size_t>(i)];
    }
    return out;
}

void distribute_weight(vx::Circuit& c, Span qb1, Span qb2, long long n, long long m, long long k,
                       std::optional<long long> classic, const Flag& compress) {
    if (classic) {
        if (*classic > k) throw py::value_error("The given classic assumption should less than k.");
        const std::vector<double> ang = generate_ry_angles(n, m, *classic);
        const long long ctrl_size = std::min(*classic, n - m);
        for (long long j = 0; j < ctrl_size; ++j) {
            if (j == 0) c.append(gate(GateType::RY, {qb2.at(0)}, {ang[0]}));
            else control_ry(c, qb2.at(j - 1), qb2.at(j), ang[static_cast<size_t>(j)], nullptr, compress);
        }
        return;
    }
    for (long long i = k - 1; i >= 0; --i) {
        const Qubit qc_u = qb1.at(i);
        const std::vector<double> ang = generate_ry_angles(n, m, i + 1);
        const long long ctrl_size = std::min(i + 1, n - m);
        for (long long j = 0; j < ctrl_size; ++j) {
            if (j == 0) {
                control_ry(c, qc_u, qb2.at(0), ang[0], nullptr, compress);
            } else {
                const Qubit prev = qb2.at(j - 1);
                control_ry(c, qc_u, qb2.at(j), ang[static_cast<size_t>(j)], &prev, compress);
            }
        }
    }
}

// Where qc is 1, rotates qts by one place toward the front.
void ladder_plus(vx::Circuit& c, Span qts, Qubit qc) {
    for (long long j = 0; j + 1 < qts.n; ++j)
        c.append(gate(GateType::SWAP, {qts.p[j], qts.p[j + 1]}).controlled({qc}));
}

void weight_reduction(vx::Circuit& c, Span qb1, Span qb2, long long k, std::optional<long long> classic) {
    if (classic) {
        const long long ctrl_size = std::min(qb2.n, *classic);
        const Span tgt = qb1.slice(k - ctrl_size, k);
        const Span ctl = qb2.slice(0, ctrl_size);
        const long long pairs = std::min(tgt.n, ctl.n);
        for (long long t = 0; t < pairs; ++t)
            c.append(gate(GateType::CNOT, {ctl.p[t], tgt.p[tgt.n - 1 - t]}));
        return;
    }
    const long long size2 = qb2.n;
    for (long long i = k - 1; i >= 0; --i) {
        if (i >= size2) continue;
        const Qubit qc = qb2.p[i];
        const Span ql = qb1.slice(i, k);
        if (ql.n > 1) ladder_plus(c, ql, qc);
        c.append(gate(GateType::CNOT, {qc, qb1.at(-1)}));
    }
}

// The block on q_list of size n split at m; qb_upper = q_list[:k], qb_lower = q_list[m:m+k].
void weight_distribution_block(vx::Circuit& c, Span qb_upper, Span qb_lower, long long n, long long m, long long k,
                               std::optional<long long> classic, const Flag& compress) {
    if (!classic) padded_to_one_hot(c, qb_upper, false);
    distribute_weight(c, qb_upper, qb_lower, n, m, k, classic, compress);
    if (!classic) padded_to_one_hot(c, qb_upper, true);
    weight_reduction(c, qb_upper, qb_lower, k, classic);
}

void check_regimes(long long n, long long m) {
    if (m < n - m) throw py::value_error("Expect the upper regime is bigger.");
}

// ---------------------------------------------------------------------------
// Block tree and Dicke state

std::optional<long long> cal_left(long long n, long long k) {
    const long long size = floor_div(n, k), resi = floor_mod(n, k);
    if (size == 0) return std::nullopt;
    if (floor_mod(size, 2) == 0) return k * floor_div(size, 2) + resi;
    return k * floor_div(size + 1, 2);  // k * ceil(size / 2)
}

struct Node {
    long long start, end;
    std::optional<long long> lw;
};
using Tree = std::vector<std::vector<Node>>;

Tree grow_wbd_tree(long long n, long long k) {
    // A negative weight never yields a block of at most k qubits: the tree would
    // grow without end.
    if (k < 0) throw py::value_error(vs::cat("the weight must not be negative, got ", k));
    Tree tree;
    tree.push_back({Node{0, n, cal_left(n, k)}});
    for (;;) {
        std::vector<Node> layer;
        for (const Node& nd : tree.back()) {
            if (!nd.lw) continue;
            const long long l_end = nd.start + *nd.lw;
            const auto sub_lw = cal_left(*nd.lw, k);
            const auto sub_rw = cal_left(nd.end - nd.start - *nd.lw, k);
            layer.push_back(Node{nd.start, l_end, l_end - nd.start > k ? sub_lw : std::nullopt});
            layer.push_back(Node{l_end, nd.end, nd.end - l_end > k ? sub_rw : std::nullopt});
        }
        if (layer.empty()) return tree;
        tree.push_back(std::move(layer));
    }
}

// Body of prepare_dicke_state for 0 < k <= ceil(n/2) (after the complement).
void dicke_blocks(vx::Circuit& c, const std::vector<Qubit>& q, long long k, const Flag& compress) {
    const Span all(q);
    const long long n = all.n;
    for (long long i = 0; i < k; ++i) c.append(gate(GateType::X, {q[static_cast<size_t>(i)]}));
    c.append(gate(GateType::BARRIER, q));
    for (const auto& layer : grow_wbd_tree(n, k)) {
        for (const Node& nd : layer) {
            const Span work = all.slice(nd.start, nd.end);
            if (!nd.lw) {
                smooth_block(c, work, compress);
                continue;
            }
            const long long m = *nd.lw;
            check_regimes(work.n, m);
            const std::optional<long long> classic = work.n == n ? std::optional<long long>(k) : std::nullopt;
            weight_distribution_block(c, work.slice(0, k), work.slice(m, m + k), work.n, m, k, classic, compress);
        }
    }
}

// ---------------------------------------------------------------------------
// Python edge

py::object wrap(vx::Circuit&& c) { return py::cast(std::move(c)); }

std::vector<Qubit> qubits(py::handle seq) { return pv::to_qubit_list(seq); }

Qubit qubit(py::handle q) { return pv::to_qubit(q); }

// An integer argument (anything with __index__), as the interpreter's range()
// and slicing take it.
long long index_arg(py::handle obj) {
    py::object i = vs::steal(PyNumber_Index(obj.ptr()));
    const long long v = PyLong_AsLongLong(i.ptr());
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

// `classic` of the block builders: None, or a weight taken as a plain integer.
std::optional<long long> classic_arg(py::handle obj) {
    if (obj.is_none()) return std::nullopt;
    return index_arg(obj);
}

const char* kInvalidDicke = "Invalid Dicke state parameter: k > n";

// Dicke state for a weight held as a machine integer.
py::object prepare_dicke_int(py::handle q_list, long long n, long long k, const Flag& compress) {
    vx::Circuit c;
    if (k > n || k < 0 || n == 0) throw py::value_error(kInvalidDicke);
    if (k == n) {
        for (Qubit q : qubits(q_list)) c.append(gate(GateType::X, {q}));
        return wrap(std::move(c));
    }
    bool tail_x = false;
    if (k > (n + 1) / 2) {
        k = n - k;
        tail_x = true;
    } else if (k == 0) {
        return wrap(std::move(c));
    }
    const std::vector<Qubit> q = qubits(q_list);
    dicke_blocks(c, q, k, compress);
    if (tail_x)
        for (Qubit x : q) c.append(gate(GateType::X, {x}));
    return wrap(std::move(c));
}

py::object prepare_dicke_state(const vs::Args& a) {
    py::handle q_list = a[0], k_obj = a[1];
    const Flag compress(a[2]);
    const long long n = static_cast<long long>(py::len(q_list));
    if (PyIndex_Check(k_obj.ptr())) {
        // Every integer type (bool, numpy integers ...) is taken as the plain int of
        // the same value, so all of them prepare the same state.
        py::object k = vs::steal(PyNumber_Index(k_obj.ptr()));
        int overflow = 0;
        const long long kv = PyLong_AsLongLongAndOverflow(k.ptr(), &overflow);
        if (kv == -1 && PyErr_Occurred()) throw py::error_already_set();
        return prepare_dicke_int(q_list, n, overflow ? (overflow > 0 ? n + 1 : -1) : kv, compress);
    }
    // Another kind of number: compared with the interpreter's operators; only the
    // values that need no slicing (k == n, k == 0) build a circuit.
    py::int_ n_obj(n);
    py::int_ zero(0);
    if (vs::compare(k_obj, n_obj, Py_GT) || vs::compare(k_obj, zero, Py_LT) || n == 0) throw py::value_error(kInvalidDicke);
    if (vs::compare(k_obj, n_obj, Py_EQ)) return prepare_dicke_int(q_list, n, n, compress);
    py::object k = py::reinterpret_borrow<py::object>(k_obj);
    if (vs::compare(k_obj, py::int_((n + 1) / 2), Py_GT)) {
        k = vs::sub(n_obj, k_obj);
    } else if (vs::compare(k_obj, zero, Py_EQ)) {
        return wrap(vx::Circuit());
    }
    // q_list[:k] raises the interpreter's slicing error for a k without __index__.
    py::object sl = vs::steal(PySlice_New(nullptr, k.ptr(), nullptr));
    py::object part = vs::steal(PyObject_GetItem(q_list.ptr(), sl.ptr()));
    return prepare_dicke_int(q_list, n, index_arg(k_obj), compress);
}

py::object linear_w_state_py(const vs::Args& a) {
    const Flag compress(a[1]);
    py::len(a[0]);
    vx::Circuit c;
    const std::vector<Qubit> q = qubits(a[0]);
    linear_w_state(c, Span(q), compress);
    return wrap(std::move(c));
}

py::object node_list(const Node& nd) {
    py::list node;
    node.append(py::make_tuple(nd.start, nd.end));
    node.append(nd.lw ? py::object(py::int_(*nd.lw)) : py::object(py::none()));
    return std::move(node);
}

// The slice q_list[start:stop] of a Python sequence, as qubits.
std::vector<Qubit> slice_qubits(py::handle seq, py::handle start, py::handle stop) {
    py::object sl = vs::steal(PySlice_New(start.ptr(), stop.ptr(), nullptr));
    py::object part = vs::steal(PyObject_GetItem(seq.ptr(), sl.ptr()));
    return qubits(part);
}

const char* kModuleDoc =
    "Dicke-state and W-state preparation circuits.\n\n"
    "prepare_dicke_state(q_list, k) prepares the equal superposition of every basis\n"
    "state with exactly k ones among q_list; linear_w_state(q_list) the one with\n"
    "exactly one 1. With compress=True controlled rotations are single controlled\n"
    "gates, with compress=False they are decomposed into RY, CNOT and TOFFOLI.";

}  // namespace

PYBIND11_MODULE(wenlo, m) {
    m.doc() = kModuleDoc;
    vs::from_import(m, "math", {"ceil", "acos"});
    vs::from_import(m, "scipy.special", {"comb"});
    vs::from_import(m, "pyvexalo3.core", {"QCircuit", "X", "RY", "CNOT", "SWAP", "TOFFOLI", "BARRIER"});

    vs::def(
        m, "_control_ry",
        {vs::arg("q1"), vs::arg("q2"), vs::arg("ang"), vs::arg("ctrl_q") = py::none(), vs::arg("compress") = true},
        [](const vs::Args& a) {
            const Qubit q1 = qubit(a[0]), q2 = qubit(a[1]);
            std::optional<Qubit> cq;
            if (!a.is_none(3)) cq = qubit(a[3]);
            const double ang = pv::to_angle(a[2]);
            vx::Circuit c;
            control_ry(c, q1, q2, ang, cq ? &*cq : nullptr, Flag(a[4]));
            return wrap(std::move(c));
        },
        nullptr, "RY(q2, ang) applied where q1, and ctrl_q when given, are 1.");

    vs::def(
        m, "_rotation_swap",
        {vs::arg("q1"), vs::arg("q2"), vs::arg("ang"), vs::arg("ctrl_q") = py::none(), vs::arg("compress") = true},
        [](const vs::Args& a) {
            const Qubit q1 = qubit(a[0]), q2 = qubit(a[1]);
            std::optional<Qubit> cq;
            if (!a.is_none(3)) cq = qubit(a[3]);
            const double ang = pv::to_angle(a[2]);
            vx::Circuit c;
            rotation_swap(c, q1, q2, ang, cq ? &*cq : nullptr, Flag(a[4]));
            return wrap(std::move(c));
        },
        nullptr,
        "Rotation by ang inside span{|10>, |01>} of (q1, q2): |10> -> cos|10> + sin|01>;\n"
        "only where ctrl_q is 1 when it is given.");

    vs::def(
        m, "_padded_to_one_hot", {vs::arg("qb"), vs::arg("reverse") = false},
        [](const vs::Args& a) {
            const long long len = static_cast<long long>(py::len(a[0]));
            const bool reverse = vs::truth(a[1]);
            vx::Circuit c;
            if (len >= 2) {
                const std::vector<Qubit> q = qubits(a[0]);
                padded_to_one_hot(c, Span(q), reverse);
            }
            return wrap(std::move(c));
        },
        nullptr, "CNOT ladder from padded to one-hot encoding of a weight (back with reverse=True).");

    vs::def(
        m, "_generate_ry_angles", {vs::arg("n"), vs::arg("m"), vs::arg("nl")},
        [](const vs::Args& a) {
            py::list out;
            for (double x : generate_ry_angles(index_arg(a[0]), index_arg(a[1]), index_arg(a[2]))) out.append(x);
            return py::object(std::move(out));
        },
        nullptr, "Angles of the cascade that moves t of nl units from the upper to the lower regime.");

    vs::def(
        m, "_distribute_weight",
        {vs::arg("qb1"), vs::arg("qb2"), vs::arg("n"), vs::arg("m"), vs::arg("k"), vs::arg("classic") = py::none(),
         vs::arg("compress") = true},
        [](const vs::Args& a) {
            const std::vector<Qubit> q1 = qubits(a[0]), q2 = qubits(a[1]);
            const long long n = index_arg(a[2]), mm = index_arg(a[3]), k = index_arg(a[4]);
            const auto classic = classic_arg(a[5]);
            vx::Circuit c;
            distribute_weight(c, Span(q1), Span(q2), n, mm, k, classic, Flag(a[6]));
            return wrap(std::move(c));
        },
        nullptr, "Rotation cascades that move weight from qb1 (one-hot) into qb2 (padded).");

    vs::def(
        m, "_ladder_plus", {vs::arg("qts"), vs::arg("qc")},
        [](const vs::Args& a) {
            vx::Circuit c;
            if (py::len(a[0]) >= 2) {
                const std::vector<Qubit> q = qubits(a[0]);
                ladder_plus(c, Span(q), qubit(a[1]));
            }
            return wrap(std::move(c));
        },
        nullptr, "Controlled SWAP chain: where qc is 1, qts moves one place toward its front.");

    vs::def(
        m, "_weight_reduction", {vs::arg("qb1"), vs::arg("qb2"), vs::arg("k"), vs::arg("classic") = py::none()},
        [](const vs::Args& a) {
            const std::vector<Qubit> q1 = qubits(a[0]), q2 = qubits(a[1]);
            const long long k = index_arg(a[2]);
            const auto classic = classic_arg(a[3]);
            vx::Circuit c;
            weight_reduction(c, Span(q1), Span(q2), k, classic);
            return wrap(std::move(c));
        },
        nullptr, "Clears from qb1 the weight that the cascade copied into qb2.");

    vs::def(
        m, "_weight_distribution_block",
        {vs::arg("q_list"), vs::arg("n"), vs::arg("m"), vs::arg("k"), vs::arg("classic") = py::none(),
         vs::arg("compress") = true},
        [](const vs::Args& a) {
            const long long n = index_arg(a[1]), mm = index_arg(a[2]), k = index_arg(a[3]);
            check_regimes(n, mm);
            const std::vector<Qubit> upper = slice_qubits(a[0], py::none(), py::int_(k));
            const std::vector<Qubit> lower = slice_qubits(a[0], py::int_(mm), py::int_(mm + k));
            const auto classic = classic_arg(a[4]);
            vx::Circuit c;
            weight_distribution_block(c, Span(upper), Span(lower), n, mm, k, classic, Flag(a[5]));
            return wrap(std::move(c));
        },
        nullptr,
        "Shares the weight held by the first m qubits (upper regime) with the other n - m\n"
        "(lower regime). classic=k: the input is exactly the first k qubits at 1.");

    vs::def(
        m, "_cal_left", {vs::arg("n"), vs::arg("k")},
        [](const vs::Args& a) {
            const auto r = cal_left(index_arg(a[0]), index_arg(a[1]));
            return r ? py::object(py::int_(*r)) : py::object(py::none());
        },
        nullptr, "Size of the upper regime of a block of n qubits for weight k (None when n < k).");

    vs::def(
        m, "_grow_wbd_tree", {vs::arg("n"), vs::arg("k")},
        [](const vs::Args& a) {
            py::list tree;
            for (const auto& layer : grow_wbd_tree(index_arg(a[0]), index_arg(a[1]))) {
                py::list l;
                for (const Node& nd : layer) l.append(node_list(nd));
                tree.append(l);
            }
            return py::object(std::move(tree));
        },
        nullptr, "Layers of [(start, end), left size or None] nodes of the block tree.");

    vs::def(
        m, "_movement_block", {vs::arg("q_list"), vs::arg("compress") = true},
        [](const vs::Args& a) {
            vx::Circuit c;
            if (py::len(a[0]) >= 2) {
                const std::vector<Qubit> q = qubits(a[0]);
                movement_block(c, Span(q), Flag(a[1]));
            }
            return wrap(std::move(c));
        },
        nullptr, "Rotation swaps from the first qubit to each later one.");

    vs::def(
        m, "_smooth_block", {vs::arg("q_list"), vs::arg("compress") = true},
        [](const vs::Args& a) {
            vx::Circuit c;
            if (py::len(a[0]) >= 2) {
                const std::vector<Qubit> q = qubits(a[0]);
                smooth_block(c, Span(q), Flag(a[1]));
            }
            return wrap(std::move(c));
        },
        nullptr, "Turns ones at the front of q_list into the Dicke state of that weight.");

    vs::def(m, "prepare_dicke_state", {vs::arg("q_list"), vs::arg("k"), vs::arg("compress") = true},
            &prepare_dicke_state, nullptr,
            "Circuit preparing, from |0...0>, the Dicke state of weight k on q_list:\n"
            "amplitude 1/sqrt(C(n, k)) on every basis state with exactly k ones.");

    vs::def(m, "linear_w_state", {vs::arg("q_list"), vs::arg("compress") = true}, &linear_w_state_py, nullptr,
            "Circuit preparing the W state on q_list from |0...0>, with gates between\n"
            "list neighbours only.");
}

// vexalo_alg.QSVM.gramor: the fidelity kernel of a two-pass feature map, for
// support-vector classifiers.
//
// One pass of the feature map of a vector z on qubits q_0 .. q_(n-1) is a layer
// (U2(q_k, 0, pi) then U1(q_k, 2 z_k) on every qubit) followed by an entangler on
// the first two qubits (CNOT, U1(q_1, 2 (pi - z_0)(pi - z_1)), CNOT). A kernel entry
// runs two passes for x, then their inverse for y, measures every qubit 1024 times
// and takes the frequency of the all-zero outcome: an estimate of
// |<0|V(y)^dagger V(x)|0>|^2.
//
// _build_circuit and _run_circuit are the per-pair Python functions. evaluate does
// not call them per entry. The all-zero probability of the pair circuit is
// |<psi(y)|psi(x)>|^2 with psi(z) = V(z)|0>, so evaluate simulates each sample's
// state once (on the engine's types, side by side with the GIL released), takes the
// inner products, and draws each entry's count of the all-zero outcome among 1024
// shots from Binomial(1024, p) with a generator seeded from the engine's
// process-wide one: the same distribution as the pair circuit's run, from O(n)
// simulations in place of O(n^2). When a caller has replaced _run_circuit,
// _build_circuit or a framework name that _run_circuit reads (CPUQVM, QProg,
// QCircuit, measure) in the module, or the inputs are not plain real arrays that
// the native road can take, evaluate calls the module's _run_circuit once per entry
// instead, with the same results and errors.
#include <pybind11/gil_safe_call_once.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "pyconv.hpp"
#include "surface.hpp"

namespace py = pybind11;

namespace {

constexpr double kPi = 3.141592653589793;  // numpy.pi
constexpr int64_t kShots = 1024;
constexpr double kMissing = 0.0001;  // value of an entry whose counts lack the all-zero outcome
// States of at most this many qubits are simulated side by side; wider ones one
// after another, each simulation using every core itself (the engine spreads one
// simulation over the cores from 16 qubits).
constexpr long long kParallelQubits = 15;
// Work below this (estimated on one core, in seconds) runs on the caller's thread:
// waking a team of threads on a busy machine can cost more than the work itself.
constexpr double kParallelWork = 4e-3;
constexpr long long kNativeMaxQubits = 24;
// Per-sample states held at once: at most this many bytes (and half the memory).
constexpr double kHoldBytes = 1024.0 * 1024.0 * 1024.0;
// Symmetric matrices up to this order are projected with BLAS on one thread: their
// eigendecomposition takes at most a few tenths of a second there (1 ms at order
// 100), no more than their entries cost, while a pool of BLAS threads on a busy
// machine can take ten to a hundred times longer. Larger ones keep the pool.
constexpr long long kOneThreadProjection = 1000;

const char* kClassDoc =
    "This class builds the quantum kernel matrix of a feature map.\n\n"
    "``QuantumKernel_corvan(batch_size=100, n_qbits=None)``: ``n_qbits`` is the number of\n"
    "encoded features (at least 2), ``batch_size`` the number of entries computed together.\n"
    "Its ``evaluate`` method can serve as the kernel of scikit-learn's ``svm`` module, e.g.\n"
    "``SVC(kernel=QuantumKernel_corvan(n_qbits=4).evaluate)``.";

const char* kEvaluateDoc =
    "The matrix of kernel values between the rows of ``x_vec`` and those of ``y_vec``.\n\n"
    "Entry (i, j) is the frequency, over 1024 shots, of the all-zero outcome of the\n"
    "feature map of x_i followed by the inverse feature map of y_j (0.0001 when that\n"
    "outcome was never seen; 1 without a run when the two rows are equal). Without\n"
    "``y_vec``, or with a ``y_vec`` equal to ``x_vec``, the matrix is symmetric: the upper\n"
    "triangle is computed, mirrored, and the result projected onto the positive\n"
    "semidefinite matrices.";

const char* kBuildDoc =
    "The circuit of two feature-map passes of ``weights_x`` followed by the inverse of\n"
    "two passes of ``weights_y`` on the first ``n_qbits`` qubits of ``qlist``.";

const char* kRunDoc =
    "Runs the kernel circuit of one pair on ``n_qbits`` qubits, measuring every qubit,\n"
    "and returns the counts of 1024 shots.";

// ---------------------------------------------------------------------------
// Circuit builders

vx::Gate gate1(vx::GateType t, vx::Qubit q, std::vector<double> ps = {}) { return vx::Gate::make(t, {q}, ps); }

// Two feature-map passes of z on qubits 0 .. n-1, angles from plain doubles, as
// the pair circuit writes them: V(z), whose state V(z)|0> is the sample's state.
void append_map(vx::Circuit& c, unsigned n, const double* z) {
    using T = vx::GateType;
    const vx::Gate cnot = vx::Gate::make(T::CNOT, {0, 1}, {});
    const double phase = 2.0 * (kPi - z[0]) * (kPi - z[1]);
    c.reserve(4 * n + 6);
    for (int pass = 0; pass < 2; ++pass) {
        for (unsigned k = 0; k < n; ++k) {
            c.append(gate1(T::U2, k, {0.0, kPi}));
            c.append(gate1(T::U1, k, {2.0 * z[k]}));
        }
        c.append(cnot);
        c.append(gate1(T::U1, 1, {phase}));
        c.append(cnot);
    }
}

// The Python-facing builder: qubits and features are read by Python indexing, the
// angles computed with Python arithmetic, in the order the gates are appended.
py::object build_circuit(py::handle np, const vs::Args& a) {
    py::handle qlist = a[0], wx = a[2], wy = a[3];
    vx::Circuit c;
    const long long n = vs::to_index_saturated(a[1]);  // range(n_qbits): the qubit list runs out long before
    py::object pi = np.attr("pi");
    py::object two = py::float_(2.0), mtwo = py::float_(-2.0);
    const double pi_d = vs::to_double(pi);
    using T = vx::GateType;
    auto qubit = [&](long long k) { return pv::to_qubit(vs::getitem(qlist, static_cast<Py_ssize_t>(k))); };
    auto cnot = [&]() {
        const vx::Qubit q0 = qubit(0), q1 = qubit(1);
        c.append(vx::Gate::make(T::CNOT, {q0, q1}, {}));
    };
    // k2 * (pi - w[0]) * (pi - w[1]), from left to right
    auto phase = [&](py::handle w, py::handle k2) {
        py::object left = vs::mul(k2, vs::sub(pi, vs::getitem(w, 0)));
        return vs::mul(left, vs::sub(pi, vs::getitem(w, 1)));
    };
    auto u1 = [&](vx::Qubit q, py::object angle) { c.append(gate1(T::U1, q, {pv::to_angle(angle)})); };
    // the entangling phase on the second qubit (its qubit read before its angle)
    auto entangle = [&](py::handle w, py::handle k2) {
        const vx::Qubit q1 = qubit(1);
        u1(q1, phase(w, k2));
    };
    auto layer = [&](py::handle w) {
        for (long long k = 0; k < n; ++k) {
            c.append(gate1(T::U2, qubit(k), {0.0, pi_d}));
            const vx::Qubit q = qubit(k);
            c.append(gate1(T::U1, q, {pv::to_angle(vs::mul(two, vs::getitem(w, static_cast<Py_ssize_t>(k))))}));
        }
    };
    auto inverse_layer = [&](py::handle w) {
        for (long long k = 0; k < n; ++k) {
            const vx::Qubit q = qubit(k);
            c.append(gate1(T::U1, q, {pv::to_angle(vs::mul(mtwo, vs::getitem(w, static_cast<Py_ssize_t>(k))))}));
            c.append(gate1(T::U2, qubit(k), {0.0, pi_d}));
        }
    };
    layer(wx);
    cnot();
    entangle(wx, two);
    cnot();
    layer(wx);
    cnot();
    entangle(wx, two);
    entangle(wy, mtwo);
    cnot();
    inverse_layer(wy);
    cnot();
    entangle(wy, mtwo);
    cnot();
    inverse_layer(wy);
    return py::cast(std::move(c));
}

// _run_circuit through the module's globals, as its Python text would read them.
py::object run_circuit(py::handle mod, const vs::Args& a) {
    py::handle n_qbits = a[0];
    py::object machine = vs::global(mod, "CPUQVM")();
    py::object prog = vs::global(mod, "QProg")(n_qbits);
    py::object qubits = prog.attr("qubits")();
    py::object circuit = vs::global(mod, "QCircuit")();
    vs::lshift(circuit, vs::global(mod, "_build_circuit")(qubits, n_qbits, a[1], a[2]));
    vs::lshift(prog, circuit);
    vs::lshift(prog, vs::global(mod, "measure")(qubits, qubits));
    machine.attr("run")(prog, py::int_(kShots));
    return machine.attr("result")().attr("get_counts")();
}

// ---------------------------------------------------------------------------
// Native batches

// A sample set as a C-contiguous float64 matrix, when its values are plain reals.
struct RealRows {
    pv::Float64Array arr;
    const double* data = nullptr;
    Py_ssize_t rows = 0, cols = 0;
};

bool real_rows(py::handle v, RealRows& out) {
    // subclasses (numpy.matrix ...) index their rows their own way: the per-entry road
    if (!pv::is_plain_real_array(v)) return false;
    out.arr = pv::to_float64_array(v);
    if (out.arr.ndim() != 2) return false;
    out.rows = out.arr.shape(0);
    out.cols = out.arr.shape(1);
    out.data = out.arr.data();
    return true;
}

// True when every angle of every pair that could run is finite, as the gate
// factories demand (the Python road raises on the first one that is not).
bool angles_finite(const RealRows& r, long long n) {
    for (Py_ssize_t i = 0; i < r.rows; ++i) {
        const double* z = r.data + i * r.cols;
        // the negated angles of the inverse passes are finite exactly when these are
        for (long long k = 0; k < n; ++k)
            if (!std::isfinite(2.0 * z[k])) return false;
        if (!std::isfinite(2.0 * (kPi - z[0]) * (kPi - z[1]))) return false;
    }
    return true;
}

// |<a|b>|^2.
double fidelity(const vx::StateVector& a, const vx::StateVector& b) {
    const double* x = reinterpret_cast<const double*>(a.data());
    const double* y = reinterpret_cast<const double*>(b.data());
    const uint64_t len = 2 * a.size();
    double re0 = 0.0, im0 = 0.0, re1 = 0.0, im1 = 0.0;  // two chains for the adder
    uint64_t t = 0;
    for (; t + 4 <= len; t += 4) {
        re0 += x[t] * y[t] + x[t + 1] * y[t + 1];
        im0 += x[t] * y[t + 1] - x[t + 1] * y[t];
        re1 += x[t + 2] * y[t + 2] + x[t + 3] * y[t + 3];
        im1 += x[t + 2] * y[t + 3] - x[t + 3] * y[t + 2];
    }
    for (; t < len; t += 2) {
        re0 += x[t] * y[t] + x[t + 1] * y[t + 1];
        im0 += x[t] * y[t + 1] - x[t + 1] * y[t];
    }
    const double re = re0 + re1, im = im0 + im1;
    return re * re + im * im;
}

// The states V(z)|0> of rows [first, last) of a sample set.
struct States {
    Py_ssize_t first = 0;
    std::vector<vx::StateVector> v;
    const vx::StateVector& at(Py_ssize_t row) const { return v[static_cast<size_t>(row - first)]; }
};

// for_each_run's min_parallel for `count` jobs of `seconds` each on one core: side
// by side when the whole is worth it.
size_t parallel_from(size_t count, double seconds) {
    return static_cast<double>(count) * seconds >= kParallelWork ? 2 : SIZE_MAX;
}

States simulate_rows(const RealRows& r, Py_ssize_t first, Py_ssize_t last, unsigned n) {
    States s;
    s.first = first;
    s.v.resize(static_cast<size_t>(last - first));
    // about 10 us to build and compile the circuit, then ~40 ns per amplitude
    const double each = 1e-5 + 4e-8 * std::ldexp(1.0, static_cast<int>(n));
    vx::for_each_run(
        s.v.size(),
        [&](size_t t, vx::Simulator&) {
            vx::Circuit c;
            append_map(c, n, r.data + (first + static_cast<Py_ssize_t>(t)) * r.cols);
            vx::StateVector st(n);
            vx::evolve(st, c);
            s.v[t] = std::move(st);
        },
        n <= kParallelQubits ? parallel_from(s.v.size(), each) : SIZE_MAX);
    return s;
}

bool rows_equal(const double* a, const double* b, Py_ssize_t cols) {
    for (Py_ssize_t k = 0; k < cols; ++k)
        if (!(a[k] == b[k])) return false;
    return true;
}

// One evaluation on the native road: the sample sets, the kernel's buffer and its shape.
struct NativeKernel {
    const RealRows& x;
    const RealRows& y;  // x itself when symmetric
    bool symmetric;
    unsigned n;
    double* out;
    Py_ssize_t nx, ny;

    // The entries (i, j) with i among A's rows and c0 <= j < c1 (j > i when
    // symmetric), B holding the states of those columns. Row by row, each row's
    // draws from its own generator, so the values do not depend on the threads.
    void fill(const States& A, const States& B, Py_ssize_t c0, Py_ssize_t c1) const {
        // about 0.15 us for a draw, then ~2 ns per amplitude of the inner product
        const double rows = static_cast<double>(A.v.size());
        const double entries = symmetric && c0 == A.first ? rows * (rows - 1) / 2 : rows * static_cast<double>(c1 - c0);
        const double each = 1.5e-7 + 2e-9 * std::ldexp(1.0, static_cast<int>(n));
        vx::for_each_run(
            A.v.size(),
            [&](size_t t, vx::Simulator& sim) {
                const Py_ssize_t i = A.first + static_cast<Py_ssize_t>(t);
                const double* xi = x.data + i * x.cols;
                for (Py_ssize_t j = symmetric ? std::max(c0, i + 1) : c0; j < c1; ++j) {
                    const double* yj = y.data + j * y.cols;
                    double v = 1.0;  // equal rows: no run
                    if (!rows_equal(xi, yj, x.cols)) {
                        const uint64_t zero = vx::binomial(kShots, fidelity(B.at(j), A.at(i)), sim.rng());
                        v = zero ? static_cast<double>(zero) / static_cast<double>(kShots) : kMissing;
                    }
                    out[i * ny + j] = v;
                    if (symmetric) out[j * ny + i] = v;
                    vx::cancel_point(A.at(i).size());
                }
            },
            entries * each >= kParallelWork ? 2 : SIZE_MAX);
    }
};

// How many per-sample states of n qubits to hold at once when `wanted` are needed:
// at least 2 (the caller has checked that two fit).
size_t states_to_hold(unsigned n, size_t wanted) {
    const double bytes = 16.0 * std::ldexp(1.0, static_cast<int>(n));
    double cap = std::max(2.0, std::min(static_cast<double>(wanted), std::floor(kHoldBytes / bytes)));
    while (cap > 2.0 && !vx::fits_in_memory(cap * bytes, 0.5)) cap = std::max(2.0, std::floor(cap / 2));
    return static_cast<size_t>(cap);
}

// Fills every entry of the kernel on the native road. The states are held in
// blocks: rows [r0, r1) of x at a time, with the states of the columns they meet
// streamed in blocks beside them (all of them at once when they fit).
void native_kernel(const NativeKernel& k) {
    const size_t nx = static_cast<size_t>(k.nx), ny = static_cast<size_t>(k.ny);
    const size_t cap = states_to_hold(k.n, k.symmetric ? nx : nx + ny);
    size_t a, b;  // rows held, columns streamed
    if (k.symmetric) {
        a = nx <= cap ? nx : cap / 2;
        b = cap - a;
    } else {
        b = std::min(ny, std::max(cap / 2, cap - std::min(nx, cap / 2)));
        a = std::min(nx, cap - b);
    }
    const bool y_held = !k.symmetric && b >= ny;
    States Y;
    if (y_held) {
        vs::NativeWork nogil;  // GIL released, Ctrl-C polled by the engine
        Y = simulate_rows(k.y, 0, k.ny, k.n);
    }
    for (size_t r0 = 0; r0 < nx; r0 += a) {
        const size_t r1 = std::min(nx, r0 + a);
        States A;
        {
            vs::NativeWork nogil;
            A = simulate_rows(k.x, static_cast<Py_ssize_t>(r0), static_cast<Py_ssize_t>(r1), k.n);
            if (k.symmetric) k.fill(A, A, static_cast<Py_ssize_t>(r0), static_cast<Py_ssize_t>(r1));
            else if (y_held) k.fill(A, Y, 0, k.ny);
        }
        if (k.symmetric || !y_held) {
            for (size_t c0 = k.symmetric ? r1 : 0; c0 < ny; c0 += b) {
                const size_t c1 = std::min(ny, c0 + b);
                vs::NativeWork nogil;
                const States B = simulate_rows(k.y, static_cast<Py_ssize_t>(c0), static_cast<Py_ssize_t>(c1), k.n);
                k.fill(A, B, static_cast<Py_ssize_t>(c0), static_cast<Py_ssize_t>(c1));
            }
        }
    }
}

// The index pairs of a kernel in row-major order: the strict upper triangle of an
// nx x nx matrix, or every entry of an nx x ny one.
struct PairWalk {
    bool upper;
    Py_ssize_t nx, ny;
    Py_ssize_t i = 0, j = 0;
    bool started = false;

    uint64_t count() const {
        const uint64_t a = static_cast<uint64_t>(nx), b = static_cast<uint64_t>(ny);
        return upper ? (a < 2 ? 0 : a * (a - 1) / 2) : a * b;
    }
    std::pair<Py_ssize_t, Py_ssize_t> next() {
        if (!started) {
            started = true;
            j = upper ? 1 : 0;
        } else if (++j >= ny) {
            ++i;
            j = upper ? i + 1 : 0;
        }
        return {i, j};
    }
};

// ---------------------------------------------------------------------------
// QuantumKernel_corvan

py::object kernel_init(const vs::Args& a) {
    py::handle self = a[0], batch = a[1];
    py::object one = py::int_(1);
    if (vs::compare(batch, one, Py_LT))
        vs::raise(PyExc_ValueError, vs::cat("batch_size must be a positive integer, got ", batch));
    self.attr("_batch_size") = batch;
    self.attr("_n_qbits") = a[2];
    return py::none();
}

// A sample set as a two-dimensional array: more dimensions are refused, a flat one is one sample.
py::object as_matrix(py::handle v, const char* name) {
    const long long ndim = vs::to_int64(v.attr("ndim"), "ndim");
    if (ndim > 2) vs::raise(PyExc_ValueError, vs::cat(name, " must be a 1D or 2D array"));
    if (ndim == 1) return v.attr("reshape")(py::make_tuple(-1, vs::length(v)));
    return py::reinterpret_borrow<py::object>(v);
}

// The value of one entry from its counts map, 0.0001 when it cannot be read.
py::object read_counts(py::handle np, py::handle result, py::handle basis) {
    try {
        py::object hit = vs::steal(PyObject_GetItem(result.ptr(), basis.ptr()));
        py::object values = vs::steal(PySequence_List(result.attr("values")().ptr()));
        py::object total = np.attr("sum")(values);
        return vs::div(hit, total);
    } catch (py::error_already_set& e) {
        // an absent all-zero outcome (or an unreadable map) counts as 0.0001;
        // interrupts and exits are not absorbed
        if (!e.matches(PyExc_Exception)) throw;
        return py::float_(kMissing);
    }
}

// Whether some pair (i, j) of the kernel has x_i and y_j unequal (y_0 is x_0 when
// the kernel is symmetric): only those pairs run.
bool any_unequal_pair(const RealRows& x, const RealRows& y) {
    if (x.rows == 0 || y.rows == 0) return false;
    for (Py_ssize_t i = 0; i < x.rows; ++i)
        if (!rows_equal(x.data + i * x.cols, y.data, x.cols)) return true;
    for (Py_ssize_t j = 0; j < y.rows; ++j)
        if (!rows_equal(x.data, y.data + j * y.cols, x.cols)) return true;
    return false;
}

// Holds numpy's BLAS to one thread: threadpoolctl's limit through one controller,
// made at the first use (inspecting the loaded libraries costs a millisecond, the
// limit itself microseconds). Returns the entered limit, to be left with
// __exit__, or None when there is none (no threadpoolctl, or it failed: the
// decomposition then runs with the threads it has).
py::object enter_one_blas_thread() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> store;
    try {
        const py::object& controller =
            store
                .call_once_and_store_result([]() -> py::object {
                    try {
                        return py::module_::import("threadpoolctl").attr("ThreadpoolController")();
                    } catch (py::error_already_set& e) {
                        if (!e.matches(PyExc_Exception)) throw;
                        return py::none();
                    }
                })
                .get_stored();
        if (controller.is_none()) return py::none();
        py::object limit = controller.attr("limit")(py::arg("limits") = 1, py::arg("user_api") = "blas");
        limit.attr("__enter__")();
        return limit;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return py::none();
    }
}

// The symmetric kernel's projection onto the positive semidefinite matrices:
// U diag(max(0, D)) U^T from the symmetric eigensolver, whose eigenvectors are
// orthonormal even for repeated eigenvalues. A small matrix is decomposed with BLAS
// on one thread. Any other kernel is returned as it is.
py::object project(py::handle np, py::object kernel, bool symmetric, Py_ssize_t order) {
    if (!symmetric) return kernel;
    auto positive_part = [&]() {
        py::tuple du = np.attr("linalg").attr("eigh")(kernel);
        py::object D = du[0], U = du[1];
        // U * d scales column k by d_k: U diag(d) without a product of matrices
        py::object left = vs::mul(U, np.attr("maximum")(0, D));
        return vs::steal(PyNumber_MatrixMultiply(left.ptr(), U.attr("transpose")().ptr()));
    };
    if (order > kOneThreadProjection) return positive_part();
    py::object limit = enter_one_blas_thread();
    if (limit.is_none()) return positive_part();
    py::object out;
    try {
        out = positive_part();
    } catch (...) {
        limit.attr("__exit__")(py::none(), py::none(), py::none());
        throw;
    }
    limit.attr("__exit__")(py::none(), py::none(), py::none());
    return out;
}

py::object kernel_evaluate(py::handle mod, const vs::Args& a) {
    py::handle self = a[0];
    py::object np = vs::global(mod, "np");
    py::object ndarray = np.attr("ndarray");
    py::object x = py::reinterpret_borrow<py::object>(a[1]);
    py::object y = py::reinterpret_borrow<py::object>(a[2]);
    if (!py::isinstance(x, ndarray)) x = np.attr("asarray")(x);
    if (!y.is_none() && !py::isinstance(y, ndarray)) y = np.attr("asarray")(y);
    x = as_matrix(x, "x_vec");
    if (!y.is_none()) {
        y = as_matrix(y, "y_vec");
        py::object cx = vs::getitem(x.attr("shape"), 1), cy = vs::getitem(y.attr("shape"), 1);
        if (!vs::compare(cy, cx, Py_EQ))
            vs::raise(PyExc_ValueError, vs::cat("x_vec and y_vec have incompatible dimensions.\nx_vec has ", cx,
                                                " dimensions, but y_vec has ", cy, "."));
    }
    bool symmetric;
    if (y.is_none()) {
        y = x;
        symmetric = true;
    } else {
        symmetric = vs::truth(np.attr("array_equal")(x, y));
    }
    const Py_ssize_t nx = static_cast<Py_ssize_t>(vs::to_int64(vs::getitem(x.attr("shape"), 0), "shape"));
    const Py_ssize_t ny = static_cast<Py_ssize_t>(vs::to_int64(vs::getitem(y.attr("shape"), 0), "shape"));
    py::object kernel = np.attr("zeros")(py::make_tuple(nx, ny));
    if (symmetric) np.attr("fill_diagonal")(kernel, 1);

    // the pairs, strict upper triangle or every (i, j), row-major, produced in order
    PairWalk walk{symmetric, nx, ny};
    const uint64_t P = walk.count();

    py::object n_qbits = self.attr("_n_qbits");
    py::object basis = vs::mul(py::str("0"), n_qbits);

    py::object bs_obj = self.attr("_batch_size");
    const long long bs = vs::to_index_saturated(bs_obj);
    if (bs < 1)
        vs::raise(PyExc_ValueError, vs::cat("batch_size must be a positive integer, got ", bs_obj));

    // the native road: unchanged module functions, real matrices, a usable width
    RealRows rx, ry;
    long long n = -1;
    // the native road stands for _run_circuit / _build_circuit and the framework
    // names they read, while those are still the module's own
    bool native =
        vs::are_original_globals(mod, {"_run_circuit", "_build_circuit", "CPUQVM", "QProg", "QCircuit", "measure"}) &&
        real_rows(x, rx) && real_rows(y, ry);
    if (native) {
        n = vs::to_index_saturated(n_qbits);
        native = n >= 2 && n <= kNativeMaxQubits && rx.cols >= n && ry.cols >= n &&
                 angles_finite(rx, n) && angles_finite(ry, n);
    }

    // (the buffer is written directly: it must be the float64 matrix numpy.zeros makes)
    native = native && pv::is_exact_ndarray(kernel) &&
             py::array_t<double, py::array::c_style>::check_(kernel) &&
             py::reinterpret_borrow<py::array>(kernel).writeable();
    if (native) {
        double* kdata = py::reinterpret_borrow<py::array_t<double>>(kernel).mutable_data();
        if (any_unequal_pair(rx, ry)) {
            // A pair's run needs one state of n qubits: MemoryError before any work
            // when even that cannot fit. This road holds at least two; when those do
            // not fit, the pairs run one at a time through _run_circuit.
            vx::StateVector::check_fits(static_cast<unsigned>(n));
            native = vx::fits_in_memory(2.0 * 16.0 * std::ldexp(1.0, static_cast<int>(n)));
            if (native) native_kernel(NativeKernel{rx, ry, symmetric, static_cast<unsigned>(n), kdata, nx, ny});
        } else {
            std::fill(kdata, kdata + nx * ny, 1.0);  // every pair of rows is equal: no run
        }
        if (native) return project(np, kernel, symmetric, nx);
    }

    py::object run_fn = vs::global(mod, "_run_circuit");
    const uint64_t step = static_cast<uint64_t>(bs);
    for (uint64_t idx = 0; idx < P; idx += step) {
        const uint64_t end = std::min(P, idx + step);
        std::vector<std::pair<Py_ssize_t, Py_ssize_t>> todo;
        std::vector<std::pair<py::object, py::object>> data;
        for (uint64_t p = idx; p < end; ++p) {
            const auto [i, j] = walk.next();
            py::object xi = vs::getitem(x, i), yj = vs::getitem(y, j);
            if (vs::truth(np.attr("array_equal")(xi, yj))) {
                kernel[py::make_tuple(i, j)] = py::int_(1);
                if (symmetric) kernel[py::make_tuple(j, i)] = py::int_(1);
                continue;
            }
            todo.emplace_back(i, j);
            data.emplace_back(std::move(xi), std::move(yj));
        }
        std::vector<py::object> values;
        for (const auto& d : data) {
            py::object result = run_fn(n_qbits, d.first, d.second);
            values.push_back(read_counts(np, result, basis));
        }
        for (size_t t = 0; t < todo.size(); ++t) {
            const auto [i, j] = todo[t];
            kernel[py::make_tuple(i, j)] = values[t];
            if (symmetric) kernel[py::make_tuple(j, i)] = kernel[py::make_tuple(i, j)];
        }
    }

    return project(np, kernel, symmetric, nx);
}

}  // namespace

PYBIND11_MODULE(gramor, m) {
    pv::register_engine_exceptions();
    vs::import_as(m, "numpy", "np");
    vs::from_import(m, "pyvexalo3.core", {"CPUQVM", "QCircuit", "QProg", "CNOT", "U1", "U2", "measure"});
    vs::import_star(m, "plugin", 2);
    py::object mod = m;
    py::object np = m.attr("np");

    vs::def(
        m, "_build_circuit",
        {vs::arg("qlist"), vs::arg("n_qbits"), vs::arg("weights_x"), vs::arg("weights_y")},
        [np](const vs::Args& a) { return build_circuit(np, a); }, nullptr, kBuildDoc);
    vs::def(
        m, "_run_circuit", {vs::arg("n_qbits"), vs::arg("weights_x"), vs::arg("weights_y")},
        [mod](const vs::Args& a) { return run_circuit(mod, a); }, nullptr, kRunDoc);
    vs::keep_originals(m, {"_run_circuit", "_build_circuit", "CPUQVM", "QProg", "QCircuit", "measure"});

    vs::Class cls(m, "QuantumKernel_corvan", kClassDoc);
    cls.def("__init__",
            {vs::arg("self"), vs::arg("batch_size", vs::Int, "int") = 100, vs::arg("n_qbits") = py::none()},
            kernel_init, "None");
    cls.def("evaluate",
            {vs::arg("self"), vs::arg("x_vec", vs::Any, "np.ndarray"),
             vs::arg("y_vec", vs::Any, "np.ndarray") = py::none()},
            [mod](const vs::Args& a) { return kernel_evaluate(mod, a); }, "np.ndarray", kEvaluateDoc);
    cls.finish();
}

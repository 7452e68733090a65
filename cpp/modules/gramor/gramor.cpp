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
// not call them per entry: it builds the same circuits on the engine's types and
// runs each batch's entries in parallel with the GIL released, each entry on its
// own simulator seeded from the engine's process-wide generator. When a caller has
// replaced _run_circuit, _build_circuit or a framework name that _run_circuit reads
// (CPUQVM, QProg, QCircuit, measure) in the module, or the inputs are not plain
// real arrays that the native road can take, evaluate calls the module's
// _run_circuit once per entry instead, with the same results and errors.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pyconv.hpp"
#include "surface.hpp"

namespace py = pybind11;

namespace {

constexpr double kPi = 3.141592653589793;  // numpy.pi
constexpr int64_t kShots = 1024;
constexpr double kMissing = 0.0001;  // value of an entry whose counts lack the all-zero outcome
// Entries on at most this many qubits run side by side; wider ones run one after
// another, each simulation using every core itself.
constexpr long long kParallelQubits = 14;
constexpr long long kNativeMaxQubits = 24;
constexpr uint64_t kNativeChunk = uint64_t(1) << 16;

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

// The gate list of one pair on qubits 0 .. n-1, angles from plain doubles.
void append_pair(vx::Circuit& c, unsigned n, const double* x, const double* y) {
    using T = vx::GateType;
    const vx::Gate cnot = vx::Gate::make(T::CNOT, {0, 1}, {});
    const double ex = 2.0 * (kPi - x[0]) * (kPi - x[1]);
    const double ey = -2.0 * (kPi - y[0]) * (kPi - y[1]);
    auto layer = [&](const double* z) {
        for (unsigned k = 0; k < n; ++k) {
            c.append(gate1(T::U2, k, {0.0, kPi}));
            c.append(gate1(T::U1, k, {2.0 * z[k]}));
        }
    };
    auto inverse_layer = [&](const double* z) {
        for (unsigned k = 0; k < n; ++k) {
            c.append(gate1(T::U1, k, {-2.0 * z[k]}));
            c.append(gate1(T::U2, k, {0.0, kPi}));
        }
    };
    layer(x);
    c.append(cnot);
    c.append(gate1(T::U1, 1, {ex}));
    c.append(cnot);
    layer(x);
    c.append(cnot);
    c.append(gate1(T::U1, 1, {ex}));
    c.append(gate1(T::U1, 1, {ey}));
    c.append(cnot);
    inverse_layer(y);
    c.append(cnot);
    c.append(gate1(T::U1, 1, {ey}));
    c.append(cnot);
    inverse_layer(y);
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

// Frequency of the all-zero outcome of one pair's 1024-shot run.
double run_pair(unsigned n, const double* x, const double* y, vx::Simulator& sim) {
    vx::Program prog(n);
    append_pair(prog.circuit, n, x, y);
    for (unsigned k = 0; k < n; ++k) prog.circuit.append_measure(k, k);
    const auto res = sim.run(prog, kShots);
    uint64_t zero = 0, total = 0;
    for (const auto& kc : res->cbit_counts()) {
        if (kc.first == 0) zero = kc.second;
        total += kc.second;
    }
    return zero ? static_cast<double>(zero) / static_cast<double>(total) : kMissing;
}

// Runs the listed pairs (row pointers) and returns their values in order: side by
// side up to kParallelQubits qubits, in turn above.
std::vector<double> run_pairs(unsigned n, const std::vector<std::pair<const double*, const double*>>& pairs) {
    std::vector<double> out(pairs.size(), 0.0);
    vx::for_each_run(
        pairs.size(), [&](size_t p, vx::Simulator& sim) { out[p] = run_pair(n, pairs[p].first, pairs[p].second, sim); },
        n <= kParallelQubits ? 2 : SIZE_MAX);
    return out;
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

bool rows_equal(const double* a, const double* b, Py_ssize_t cols) {
    for (Py_ssize_t k = 0; k < cols; ++k)
        if (!(a[k] == b[k])) return false;
    return true;
}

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

    auto row_x = [&](Py_ssize_t i) { return vs::getitem(x, i); };
    auto row_y = [&](Py_ssize_t j) { return vs::getitem(y, j); };
    py::object run_fn = vs::global(mod, "_run_circuit");
    double* kdata = nullptr;
    if (native) kdata = py::reinterpret_borrow<py::array_t<double>>(kernel).mutable_data();

    // The native road groups at least kNativeChunk pairs per parallel pass: the values
    // do not depend on the grouping, and few passes keep the threads busy.
    const uint64_t step = native ? std::max<uint64_t>(static_cast<uint64_t>(bs), kNativeChunk) : static_cast<uint64_t>(bs);
    for (uint64_t idx = 0; idx < P; idx += step) {
        const uint64_t end = std::min(P, idx + step);
        std::vector<std::pair<Py_ssize_t, Py_ssize_t>> todo;
        if (native) {
            std::vector<std::pair<const double*, const double*>> rows;
            for (uint64_t p = idx; p < end; ++p) {
                const auto [i, j] = walk.next();
                const double* xi = rx.data + i * rx.cols;
                const double* yj = ry.data + j * ry.cols;
                if (rows_equal(xi, yj, rx.cols)) {
                    kdata[i * ny + j] = 1.0;
                    if (symmetric) kdata[j * ny + i] = 1.0;
                    continue;
                }
                todo.emplace_back(i, j);
                rows.emplace_back(xi, yj);
            }
            std::vector<double> values;
            {
                py::gil_scoped_release nogil;
                values = run_pairs(static_cast<unsigned>(n), rows);
            }
            for (size_t t = 0; t < todo.size(); ++t) {
                const auto [i, j] = todo[t];
                kdata[i * ny + j] = values[t];
                if (symmetric) kdata[j * ny + i] = values[t];
            }
            vs::check_signals();  // Ctrl-C between passes
            continue;
        }
        std::vector<std::pair<py::object, py::object>> data;
        for (uint64_t p = idx; p < end; ++p) {
            const auto [i, j] = walk.next();
            py::object xi = row_x(i), yj = row_y(j);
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

    if (symmetric) {
        // positive part through the symmetric eigensolver: orthonormal eigenvectors
        // even for repeated eigenvalues, so U diag(max(0, D)) U^T is the projection
        py::tuple du = np.attr("linalg").attr("eigh")(kernel);
        py::object D = du[0], U = du[1];
        py::object mid = np.attr("diag")(np.attr("maximum")(0, D));
        py::object left = vs::steal(PyNumber_MatrixMultiply(U.ptr(), mid.ptr()));
        kernel = vs::steal(PyNumber_MatrixMultiply(left.ptr(), U.attr("transpose")().ptr()));
    }
    return kernel;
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

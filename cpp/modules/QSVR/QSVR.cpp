// vexalo_alg.QSVR.QSVR: support-vector regression with a two-qubit encoding kernel.
//
// A sample (a, b) is encoded as H on both qubits, RY(0, a), RY(1, b), CZ(0, 1),
// RX(0, b), RX(1, a) (the RX features in reverse order). The kernel value of two
// samples is the exact probability that encoding the first and undoing the encoding
// of the second leaves both qubits in 0: the fidelity |<psi(y)|psi(x)>|^2.
//
// Quantum_SVR standardises the features, brings them to two columns (a zero column
// beside a single one, the two leading principal components otherwise) and fits
// scikit-learn's SVR with that kernel. dist is the per-pair method; k_kernel builds
// each row's circuit once on the engine's types and computes its entries in
// parallel with the GIL released. When dist or cir_real is overridden, a module
// global it relies on is replaced, or the samples are not plain real matrices,
// k_kernel calls self.dist per entry instead, with the same values and errors.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "pyconv.hpp"
#include "surface.hpp"

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

constexpr int64_t kShots = 1000;  // dist runs exactly: the shot count is not used

const char* kClassDoc =
    "Support-vector regression with a quantum kernel.\n\n"
    "``Quantum_SVR(x, y)`` standardises the feature matrix ``x`` (rows are samples) and\n"
    "brings it to two columns: a single column gets a zero column beside it, two or more\n"
    "are replaced by their scores on the two leading principal axes. ``y`` holds the\n"
    "targets. ``get_res()`` fits an SVR with the kernel ``k_kernel`` and returns\n"
    "(predictions on x, y); ``show_res()`` plots the samples and the predicted surface.";

const char* kCirDoc =
    "The encoding circuit of the features ``cs`` on the qubits ``qb``: H on every qubit,\n"
    "RY(qb[i], cs[i]), CZ(qb[0], qb[1]), then RX(qb[i], cs[n-1-i]).";

const char* kDistDoc =
    "The kernel value of two samples: the exact probability of '00' after encoding x\n"
    "and undoing the encoding of y on two qubits.";

const char* kKernelDoc = "The matrix of kernel values dist(X[i], Y[j]), float64 of shape (len(X), len(Y)).";

const char* kGetResDoc = "Fits the regressor on x and returns (predictions on x, y).";

const char* kShowResDoc = "Fits the regressor and plots the samples with the predicted surface.";

vx::Gate gate(vx::GateType t, std::vector<vx::Qubit> qs, std::vector<double> ps = {}) {
    return vx::Gate::make(t, std::move(qs), ps);
}

// ---------------------------------------------------------------------------
// Encoding circuit

py::object cir_real(const vs::Args& a) {
    py::handle qb = a[0], cs = a[1];
    using T = vx::GateType;
    const Py_ssize_t n = vs::length(qb);
    vx::Circuit c;
    py::object it = vs::steal(PyObject_GetIter(qb.ptr()));
    while (PyObject* raw = PyIter_Next(it.ptr())) {
        py::object q = py::reinterpret_steal<py::object>(raw);
        c.append(gate(T::H, {pv::to_qubit(q)}));
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::object q = vs::getitem(qb, i), t = vs::getitem(cs, i);
        const vx::Qubit qq = pv::to_qubit(q);
        c.append(gate(T::RY, {qq}, {pv::to_angle(t)}));
    }
    {
        py::object q0 = vs::getitem(qb, 0), q1 = vs::getitem(qb, 1);
        const vx::Qubit a0 = pv::to_qubit(q0), a1 = pv::to_qubit(q1);
        c.append(gate(T::CZ, {a0, a1}));
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::object q = vs::getitem(qb, i), t = vs::getitem(cs, n - 1 - i);
        const vx::Qubit qq = pv::to_qubit(q);
        c.append(gate(T::RX, {qq}, {pv::to_angle(t)}));
    }
    return py::cast(std::move(c));
}

// The same circuit on qubits 0 and 1 from two plain features.
vx::Circuit cir_pair(double a, double b) {
    using T = vx::GateType;
    vx::Circuit c;
    c.append(gate(T::H, {0}));
    c.append(gate(T::H, {1}));
    c.append(gate(T::RY, {0}, {a}));
    c.append(gate(T::RY, {1}, {b}));
    c.append(gate(T::CZ, {0, 1}));
    c.append(gate(T::RX, {0}, {b}));
    c.append(gate(T::RX, {1}, {a}));
    return c;
}

// The probability of '00' of the program "encode x, undo y", computed as a CPUQVM
// computes it for a program without measurement (same operations, same plan).
double fidelity(const vx::Circuit& cx, double y0, double y1) {
    vx::Program prog(2);
    prog.circuit.append(cx);
    // the inverse built per entry: a shared one would be compiled under one lock by every thread
    prog.circuit.append(cir_pair(y0, y1).dagger());
    vx::StateVector s(2);
    vx::evolve(s, prog.circuit);
    return std::min(1.0, std::max(0.0, std::norm(s.data()[0])));
}

// ---------------------------------------------------------------------------
// Kernel

py::object dist(py::handle mod, const vs::Args& a) {
    py::handle self = a[0];
    py::object machine = vs::global(mod, "CPUQVM")();
    py::object prog = vs::global(mod, "QProg")(2);
    py::object qv = prog.attr("qubits")();
    py::object cir = self.attr("cir_real");
    vs::lshift(prog, cir(qv, a[1]));
    py::object undo = cir(qv, a[2]).attr("dagger")();
    vs::lshift(prog, undo);
    machine.attr("run")(prog, py::int_(kShots));
    py::object probs = machine.attr("result")().attr("get_prob_dict")(qv);
    py::object parsed = vs::global(mod, "parse_quantum_result_dict")(probs, qv, "select_max"_a = -1);
    return vs::steal(PyObject_GetItem(parsed.ptr(), py::str("00").ptr()));
}

// The first two columns of a real sample matrix as float64, when the native road
// can take it: a two-dimensional real array with finite features 0 and 1.
bool real_pairs(py::handle v, std::vector<double>& out) {
    // plain arrays only: subclasses (numpy.matrix ...) index their rows their own way
    if (!pv::is_plain_real_array(v)) return false;
    const pv::Float64Array arr = pv::to_float64_array(v);
    if (arr.ndim() != 2 || arr.shape(1) < 2) return false;
    const Py_ssize_t rows = arr.shape(0), cols = arr.shape(1);
    out.resize(static_cast<size_t>(rows) * 2);
    const double* d = arr.data();
    for (Py_ssize_t i = 0; i < rows; ++i) {
        out[2 * i] = d[i * cols];
        out[2 * i + 1] = d[i * cols + 1];
        if (!std::isfinite(out[2 * i]) || !std::isfinite(out[2 * i + 1])) return false;
    }
    return true;
}

py::object k_kernel(py::handle mod, const vs::Args& a) {
    py::handle self = a[0], X = a[1], Y = a[2];
    py::object np = vs::global(mod, "np");
    const Py_ssize_t nx = vs::length(X), ny = vs::length(Y);
    py::object matrix = np.attr("zeros")(py::make_tuple(nx, ny));
    if (nx == 0 || ny == 0) return matrix;

    py::object dist_fn = self.attr("dist");
    std::vector<double> xs, ys;
    const bool native = vs::is_own_method(dist_fn, self, vs::original(mod, "Quantum_SVR.dist")) &&
                        py::object(self.attr("cir_real")).is(vs::original(mod, "Quantum_SVR.cir_real")) &&
                        vs::are_original_globals(mod, {"CPUQVM", "QProg", "parse_quantum_result_dict"}) &&
                        real_pairs(X, xs) && real_pairs(Y, ys);
    if (!native) {
        for (Py_ssize_t i = 0; i < nx; ++i)
            for (Py_ssize_t j = 0; j < ny; ++j) {
                py::object v = dist_fn(vs::getitem(X, i), vs::getitem(Y, j));
                py::object row = vs::getitem(matrix, i);
                if (PyObject_SetItem(row.ptr(), py::int_(j).ptr(), v.ptr()) < 0) throw py::error_already_set();
            }
        return matrix;
    }

    double* out = py::reinterpret_borrow<py::array_t<double>>(matrix).mutable_data();
    {
        vs::NativeWork nogil;
        // one encoding circuit per row of X; its gates are copied into each program
        std::vector<vx::Circuit> cx(static_cast<size_t>(nx));
        for (Py_ssize_t i = 0; i < nx; ++i) cx[i] = cir_pair(xs[2 * i], xs[2 * i + 1]);
        const int64_t total = static_cast<int64_t>(nx) * ny;
        std::exception_ptr failure;
#pragma omp parallel for schedule(dynamic, 16) if (total > 16)
        for (int64_t e = 0; e < total; ++e) {
            try {
                const size_t j = static_cast<size_t>(e % ny);
                out[e] = fidelity(cx[static_cast<size_t>(e / ny)], ys[2 * j], ys[2 * j + 1]);
            } catch (...) {
#pragma omp critical(qsvr_failure)
                if (!failure) failure = std::current_exception();
            }
        }
        if (failure) std::rethrow_exception(failure);
    }
    return matrix;
}

// ---------------------------------------------------------------------------
// Regressor

py::object svr_init(py::handle mod, const vs::Args& a) {
    py::handle self = a[0];
    py::object np = vs::global(mod, "np");
    py::object scaler_x = vs::global(mod, "StandardScaler")();
    py::object x = scaler_x.attr("fit_transform")(a[1]);
    py::object cols = vs::getitem(x.attr("shape"), 1);
    if (vs::compare(cols, py::int_(1), Py_LE)) {
        py::object width = vs::sub(py::int_(2), cols);
        py::list shape;
        shape.append(py::int_(vs::length(x)));
        shape.append(width);
        py::object column = np.attr("zeros")(shape);
        x = np.attr("hstack")(py::make_tuple(x, column));
    } else {
        x = vs::global(mod, "PCA")("n_components"_a = 2).attr("fit_transform")(x);
    }
    self.attr("x") = x;
    self.attr("y") = a[2];
    return py::none();
}

py::object fitted_svr(py::handle mod, py::handle self) {
    py::object svr = vs::global(mod, "SVR")("kernel"_a = self.attr("k_kernel"), "gamma"_a = 0.1);
    svr.attr("fit")(self.attr("x"), self.attr("y"));
    return svr;
}

py::object get_res(py::handle mod, const vs::Args& a) {
    py::handle self = a[0];
    py::object svr = fitted_svr(mod, self);
    py::object y_ppp = svr.attr("predict")(self.attr("x"));
    return py::make_tuple(y_ppp, self.attr("y"));
}

py::object show_res(py::handle mod, const vs::Args& a) {
    py::handle self = a[0];
    py::object np = vs::global(mod, "np");
    py::object plt = vs::global(mod, "plt");
    py::object builtin_min = vs::global(mod, "min"), builtin_max = vs::global(mod, "max");
    py::object svr = fitted_svr(mod, self);
    py::object x = self.attr("x");
    py::object col0 = vs::steal(PyObject_GetItem(x.ptr(), py::make_tuple(py::slice(), 0).ptr()));
    py::object col1 = vs::steal(PyObject_GetItem(x.ptr(), py::make_tuple(py::slice(), 1).ptr()));
    // both axes span min(column 0) .. max(column 1), the minimum taken first
    auto axis = [&]() {
        py::object lo = builtin_min(col0);
        py::object hi = builtin_max(col1);
        return np.attr("linspace")(lo, hi, 30);
    };
    py::object x0_test = axis();
    py::object x1_test = axis();
    py::tuple grid = np.attr("meshgrid")(x0_test, x1_test);
    py::object X0_test = grid[0], X1_test = grid[1];
    py::object X_test = vs::steal(PyObject_GetItem(
        np.attr("c_").ptr(), py::make_tuple(X0_test.attr("ravel")(), X1_test.attr("ravel")()).ptr()));
    py::object y_pred = svr.attr("predict")(X_test).attr("reshape")(X0_test.attr("shape"));
    py::object fig = plt.attr("figure")("figsize"_a = py::make_tuple(10, 7));
    py::object ax = fig.attr("add_subplot")(111, "projection"_a = "3d");
    ax.attr("scatter")(col0, col1, self.attr("y"), "color"_a = "darkorange", "label"_a = "data");
    ax.attr("plot_surface")(X0_test, X1_test, y_pred, "color"_a = "navy", "alpha"_a = 0.5,
                            "label"_a = "SVR prediction");
    ax.attr("set_xlabel")("X[:, 0]");
    ax.attr("set_ylabel")("X[:, 1]");
    ax.attr("set_zlabel")("y");
    ax.attr("set_title")("SVR with 2-Dimensional Input");
    plt.attr("show")();
    return py::none();
}

// The demonstration of the module run as a program: 100 random samples of two
// features in [0, 10), targets 2 sin(x0) + 1.5 cos(x1), and the plot.
void demonstration(py::module_& m) {
    py::object np = m.attr("np");
    m.attr("n_samples") = py::int_(100);
    m.attr("n_features") = py::int_(2);
    py::object X = vs::mul(np.attr("random").attr("rand")(m.attr("n_samples"), m.attr("n_features")), py::int_(10));
    m.attr("X") = X;
    py::object c0 = vs::steal(PyObject_GetItem(X.ptr(), py::make_tuple(py::slice(), 0).ptr()));
    py::object c1 = vs::steal(PyObject_GetItem(X.ptr(), py::make_tuple(py::slice(), 1).ptr()));
    m.attr("y") = vs::add(vs::mul(py::int_(2), np.attr("sin")(c0)), vs::mul(py::float_(1.5), np.attr("cos")(c1)));
    m.attr("Quantum_SVR")(X, m.attr("y")).attr("show_res")();
}

}  // namespace

PYBIND11_MODULE(QSVR, m) {
    pv::register_engine_exceptions();
    vs::from_import(m, "pyvexalo3.core", {"CPUQVM", "QCircuit", "QProg", "RX", "RY", "CZ", "H"});
    vs::import_as(m, "numpy", "np");
    vs::from_import(m, "sklearn.model_selection", {"train_test_split"});
    vs::from_import(m, "sklearn.preprocessing", {"StandardScaler"});
    vs::from_import(m, "sklearn.svm", {"SVR"});
    vs::from_import(m, "sklearn.metrics", {"mean_squared_error", "r2_score"});
    vs::import_as(m, "matplotlib.pyplot", "plt");
    vs::from_import(m, "sklearn.decomposition", {"PCA"});
    vs::import_star(m, "plugin", 2);
    py::object mod = m;

    vs::Class cls(m, "Quantum_SVR", kClassDoc);
    cls.def("__init__", {vs::arg("self"), vs::arg("x"), vs::arg("y")},
            [mod](const vs::Args& a) { return svr_init(mod, a); });
    cls.def_static("cir_real", {vs::arg("qb"), vs::arg("cs")}, cir_real, nullptr, kCirDoc);
    cls.def("dist", {vs::arg("self"), vs::arg("x"), vs::arg("y")},
            [mod](const vs::Args& a) { return dist(mod, a); }, nullptr, kDistDoc);
    cls.def("k_kernel", {vs::arg("self"), vs::arg("X"), vs::arg("Y")},
            [mod](const vs::Args& a) { return k_kernel(mod, a); }, nullptr, kKernelDoc);
    cls.def("get_res", {vs::arg("self")}, [mod](const vs::Args& a) { return get_res(mod, a); }, nullptr, kGetResDoc);
    cls.def("show_res", {vs::arg("self")}, [mod](const vs::Args& a) { return show_res(mod, a); }, nullptr, kShowResDoc);
    py::object klass = cls.finish();

    // what the native road of k_kernel relies on staying as the module defined it
    vs::keep_original(m, "Quantum_SVR.cir_real", klass.attr("cir_real"));
    vs::keep_original(m, "Quantum_SVR.dist", vs::steal(PyObject_GetItem(klass.attr("__dict__").ptr(), py::str("dist").ptr())));
    vs::keep_originals(m, {"CPUQVM", "QProg", "parse_quantum_result_dict"});

    if (vs::compare(m.attr("__name__"), py::str("__main__"), Py_EQ)) demonstration(m);
}

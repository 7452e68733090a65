// vexalo_alg.QKmeans.Centrova: k-means clustering with swap-test distances.
//
// The distance of a point to a centre is the frequency of outcome 1 of a three-qubit
// swap test (1024 shots): the first two coordinates of each become the polar angle
// (second coordinate) and the azimuth (first coordinate) of a one-qubit state, with
// the angle map (v + 1) * pi / 2. Point on qubit 0, centre on qubit 1, ancilla on
// qubit 2, measured into classical bit 2.
//
// Swap tests are built as engine programs and run natively: all pairs of one call
// (all point-centre pairs of one clustering pass) in one batch, in parallel with the
// GIL released, each run sampled from its own generator seeded by the engine's
// process-wide one. numpy's process-wide generator draws the starting centres, as a
// caller expects. A caller who replaces the module's `_CentrovaCircuit` or
// `_point_centroid_distances` gets them called, one row at a time; one who replaces a
// framework name of the module (CPUQVM, QProg, draw_qprog ...) gets every swap test
// built, drawn and run through those names. (The framework's own draw_qprog only
// returns a text that nobody reads, so the native road leaves it out.)
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "pyconv.hpp"
#include "surface.hpp"

namespace py = pybind11;

namespace {

constexpr int64_t kShots = 1024;

const char* kCentrovaDoc =
    "k-means clustering whose point-to-centre distance is a quantum swap test.\n\n"
    "The first two coordinates of a point and of a centre become the states\n"
    "U3(theta, phi, 0)|0>, theta = (x[1] + 1) * pi / 2 and phi = (x[0] + 1) * pi / 2,\n"
    "so the features are meant to lie in [-1, 1]; the distance is the frequency of\n"
    "outcome 1 of the ancilla of a 1024-shot swap test, (1 - |<a|b>|^2) / 2 on average.\n\n"
    "``Centrova(k=2, tol=0.01)``: ``k`` clusters, tolerance ``tol`` on the movement of\n"
    "the centres.\n\n"
    "``fit(data)`` clusters the rows of the two-dimensional array ``data`` (samples by\n"
    "features, at least two features) and returns ``(centers, clusters)``: the k x c\n"
    "array of final centres (each the mean of its rows over all c features) and the\n"
    "integer labels of the rows from the last assignment (None when no pass ran, which\n"
    "happens for ``tol`` above 1). Starting centres are drawn from numpy's process-wide\n"
    "generator around the column means, scaled by the column standard deviations. A\n"
    "pass that leaves a centre without rows prints \"CALCULATE ERROR!RECALCULATE!\" and\n"
    "starts again from newly drawn centres.\n\n"
    "Bounds: ``fit`` raises ValueError for fewer rows than clusters, and RuntimeError\n"
    "after ``max_passes`` (class attribute, 1000) centre updates without convergence\n"
    "(for instance with a negative ``tol``) or after ``max_redraws`` (class attribute,\n"
    "100) consecutive passes that left a centre without rows (for instance with fewer\n"
    "distinct rows than clusters).\n\n"
    "Example::\n\n"
    "    import numpy as np\n"
    "    from vexalo_alg.QKmeans import Centrova\n"
    "    data = np.vstack([np.random.randn(20, 2) * 0.1 + c for c in ([0, 0], [3, 3], [0, 3])])\n"
    "    lo, hi = data.min(axis=0), data.max(axis=0)\n"
    "    scaled = (data - lo) / (hi - lo) * 2 - 1        # every feature in [-1, 1]\n"
    "    centers, labels = Centrova(k=3).fit(scaled)\n";

const char* kFitDoc =
    "Cluster the rows of ``data``, a two-dimensional numpy array (samples by features,\n"
    "features scaled to [-1, 1]); returns (centers, clusters).";

const char* kCircuitDoc =
    "Runs the swap test of the states U3(theta0, phi0, 0)|0> (qubit 0) and\n"
    "U3(theta, phi, 0)|0> (qubit 1) with 1024 shots and returns the ancilla's map of\n"
    "frequencies, keys '0' and '1' (outcomes never observed may be missing).";

const char* kDistancesDoc =
    "Swap-test distances of ``point`` to the first ``k`` rows of ``centroids``, from\n"
    "their first two coordinates: a list of k frequencies of outcome 1 (0 where 1 was\n"
    "never observed).";

// The module, for the names its functions look up.
struct Globals {
    PyObject* module = nullptr;
};

Globals& G() {
    static Globals g;
    return g;
}

py::object mod() { return py::reinterpret_borrow<py::object>(G().module); }

// ---------------------------------------------------------------------------
// Swap tests

// The swap-test program of one pair of states.
vx::Program swap_test(double theta0, double phi0, double theta, double phi) {
    using T = vx::GateType;
    vx::Program p(3);
    vx::Circuit& c = p.circuit;
    c.append(vx::Gate::make(T::H, {2}, {}));
    c.append(vx::Gate::make(T::U3, {0}, {theta0, phi0, 0.0}));
    c.append(vx::Gate::make(T::U3, {1}, {theta, phi, 0.0}));
    c.append(vx::Gate::make(T::SWAP, {0, 1}, {}).controlled({2}));
    c.append(vx::Gate::make(T::H, {2}, {}));
    c.append_measure(2, 2);
    return p;
}

// Counts of the ancilla's outcomes 0 and 1 in one run.
struct AncillaCounts {
    uint64_t zero = 0, one = 0;
};

AncillaCounts ancilla_counts(const vx::Result& r) {
    AncillaCounts out;
    for (const auto& kc : r.qubit_counts({2})) (kc.first ? out.one : out.zero) += kc.second;
    return out;
}

// Runs the swap tests of (theta0, phi0, theta, phi) quadruples (in parallel when there
// are enough of them); returns the ancilla counts of each, in order.
std::vector<AncillaCounts> run_swap_tests(const std::vector<std::array<double, 4>>& pairs) {
    std::vector<AncillaCounts> out(pairs.size());
    vs::NativeWork nogil;
    vx::for_each_run(pairs.size(), [&](size_t i, vx::Simulator& sim) {
        const auto& q = pairs[i];
        out[i] = ancilla_counts(*sim.run(swap_test(q[0], q[1], q[2], q[3]), kShots));
    });
    return out;
}

// Whether every framework name of the module is still the object imported at load:
// only then may a swap test run as an engine program of its own.
bool framework_unchanged() {
    return vs::are_original_globals(mod(), {"CPUQVM", "QCircuit", "QProg", "SWAP", "U3", "H", "measure", "draw_qprog"});
}

// The swap test through the module's framework names, as its Python text reads them.
py::object circuit_via_globals(const vs::Args& a) {
    py::object m = mod();
    py::object machine = vs::global(m, "CPUQVM")();
    py::object prog = vs::global(m, "QProg")(py::int_(3));
    py::object qlist = prog.attr("qubits")();
    py::object cir = vs::global(m, "QCircuit")();
    auto q = [&](Py_ssize_t i) { return vs::getitem(qlist, i); };
    vs::lshift(cir, vs::global(m, "H")(q(2)));
    vs::lshift(cir, vs::global(m, "U3")(q(0), a[0], a[1], py::int_(0)));
    vs::lshift(cir, vs::global(m, "U3")(q(1), a[2], a[3], py::int_(0)));
    vs::lshift(cir, vs::global(m, "SWAP")(q(0), q(1)).attr("control")(q(2)));
    vs::lshift(cir, vs::global(m, "H")(q(2)));
    vs::lshift(prog, cir);
    vs::lshift(prog, vs::global(m, "measure")(q(2), q(2)));
    vs::global(m, "draw_qprog")(prog);
    machine.attr("run")(prog, py::int_(kShots));
    py::list which;
    which.append(q(2));
    return machine.attr("result")().attr("get_prob_dict")(which);
}

py::object centrova_circuit(const vs::Args& a) {
    if (!framework_unchanged()) return circuit_via_globals(a);
    const double theta0 = pv::to_angle(a[0]), phi0 = pv::to_angle(a[1]);
    const double theta = pv::to_angle(a[2]), phi = pv::to_angle(a[3]);
    const AncillaCounts c = run_swap_tests({{theta0, phi0, theta, phi}})[0];
    py::dict d;
    const double shots = static_cast<double>(kShots);
    if (c.zero) d["0"] = py::float_(static_cast<double>(c.zero) / shots);
    if (c.one) d["1"] = py::float_(static_cast<double>(c.one) / shots);
    return std::move(d);
}

// (v + 1) * pi / 2 with the operators of v's own type, pi being the module's global.
py::object angle_of(py::handle v, py::handle pi) {
    static py::int_ one(1), two(2);
    return vs::div(vs::mul(vs::add(v, one), pi), two);
}

py::object point_centroid_distances(const vs::Args& a) {
    py::handle point = a[0], centroids = a[1];
    // xval and yval: first and second coordinates of the point, then of each centre
    std::vector<py::object> xval, yval;
    xval.push_back(vs::getitem(point, 0));
    const long long k = vs::to_index(a[2]);
    py::object pi = vs::global(mod(), "pi");
    for (long long i = 0; i < k; ++i) xval.push_back(vs::getitem(vs::getitem(centroids, static_cast<Py_ssize_t>(i)), 0));
    yval.push_back(vs::getitem(point, 1));
    for (long long i = 0; i < k; ++i) yval.push_back(vs::getitem(vs::getitem(centroids, static_cast<Py_ssize_t>(i)), 1));
    std::vector<py::object> theta_t, theta_c;  // azimuths from xval, polar angles from yval
    for (const auto& v : xval) theta_t.push_back(angle_of(v, pi));
    for (const auto& v : yval) theta_c.push_back(angle_of(v, pi));

    py::list out;
    py::str one("1");
    if (vs::is_original_global(mod(), "_CentrovaCircuit") && framework_unchanged()) {
        std::vector<std::array<double, 4>> pairs;
        for (long long i = 1; i <= k; ++i)
            pairs.push_back({pv::to_angle(theta_c[0]), pv::to_angle(theta_t[0]), pv::to_angle(theta_c[i]),
                             pv::to_angle(theta_t[i])});
        for (const AncillaCounts& c : run_swap_tests(pairs)) {
            if (c.one)
                out.append(py::float_(static_cast<double>(c.one) / static_cast<double>(kShots)));
            else
                out.append(py::int_(0));
        }
        return std::move(out);
    }
    py::object circuit = vs::global(mod(), "_CentrovaCircuit");
    for (long long i = 1; i <= k; ++i) {
        py::object res = circuit(theta_c[0], theta_t[0], theta_c[i], theta_t[i]);
        const int has = PySequence_Contains(res.ptr(), one.ptr());
        if (has < 0) throw py::error_already_set();
        out.append(has ? py::object(res[one]) : py::object(py::int_(0)));
    }
    return std::move(out);
}

// ---------------------------------------------------------------------------
// Clustering

// The real (bool, integer or float) dtypes that the batched distance step reads.
bool real_numeric(py::handle arr) {
    if (!py::isinstance(arr, py::module_::import("numpy").attr("ndarray"))) return false;
    const std::string kind = py::str(arr.attr("dtype").attr("kind"));
    return kind == "b" || kind == "i" || kind == "u" || kind == "f";
}

// The angles (column + 1) * pi / 2 of column `col` of a two-dimensional array, as
// doubles (numpy's arithmetic, then float64).
std::vector<double> column_angles(py::handle arr, long long col, py::handle pi) {
    py::object column = arr[py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::int_(col))];
    py::object ang = angle_of(column, pi);
    return pv::to_doubles(ang);
}

// Per-pass angles of the data, computed once per fit.
struct DataAngles {
    bool ready = false;
    std::vector<double> theta, phi;  // polar angle (column 1) and azimuth (column 0) of each row
};

// The n x K distance array of one pass.
py::object pass_distances(py::handle data, py::handle centers, py::handle K, DataAngles& da) {
    py::object np = vs::global(mod(), "np");
    const bool batched = vs::are_original_globals(mod(), {"_point_centroid_distances", "_CentrovaCircuit"}) &&
                         framework_unchanged() && real_numeric(data) && real_numeric(centers) &&
                         py::int_(data.attr("ndim")).cast<long>() == 2 && py::int_(centers.attr("ndim")).cast<long>() == 2;
    if (!batched) {
        // One call of the module's distance function per row, in row order.
        py::object fn = vs::global(mod(), "_point_centroid_distances");
        py::list rows;
        for (py::handle x : data) rows.append(fn(x, centers, K));
        return np.attr("array")(rows);
    }
    py::object pi = vs::global(mod(), "pi");
    const long long k = vs::to_index(K);
    if (!da.ready) {
        da.phi = column_angles(data, 0, pi);
        da.theta = column_angles(data, 1, pi);
        da.ready = true;
    }
    const size_t n = da.theta.size();
    if (k > 0 && n > 0) {
        const long long rows = py::len(centers);
        if (rows < k) vs::raise(PyExc_IndexError, vs::cat("index ", rows, " is out of bounds for axis 0 with size ", rows));
    }
    std::vector<double> ctheta, cphi;
    if (k > 0) {
        py::object head = centers[py::slice(py::int_(0), py::int_(k), py::none())];
        cphi = column_angles(head, 0, pi);
        ctheta = column_angles(head, 1, pi);
    }
    std::vector<std::array<double, 4>> pairs;
    pairs.reserve(n * static_cast<size_t>(std::max<long long>(k, 0)));
    for (size_t r = 0; r < n; ++r)
        for (long long i = 0; i < k; ++i)
            pairs.push_back({da.theta[r], da.phi[r], ctheta[static_cast<size_t>(i)], cphi[static_cast<size_t>(i)]});
    const std::vector<AncillaCounts> counts = run_swap_tests(pairs);
    py::array_t<double> out({static_cast<py::ssize_t>(n), static_cast<py::ssize_t>(std::max<long long>(k, 0))});
    double* o = out.mutable_data();
    for (size_t j = 0; j < counts.size(); ++j) o[j] = static_cast<double>(counts[j].one) / static_cast<double>(kShots);
    return std::move(out);
}

py::object centrova_init(const vs::Args& a) {
    py::handle self = a[0];
    self.attr("K") = a[1];
    self.attr("tol") = a[2];
    return py::none();
}

// numpy.random.randn(K, c) * std + mean
py::object draw_centers(py::handle np, py::handle K, py::handle c, py::handle std_, py::handle mean) {
    py::object draw = np.attr("random").attr("randn")(K, c);
    return vs::add(vs::mul(draw, std_), mean);
}

py::object centrova_fit(const vs::Args& a) {
    py::handle self = a[0], data = a[1];
    py::object np = vs::global(mod(), "np");
    py::object deepcopy = vs::global(mod(), "deepcopy");
    py::object K = self.attr("K");
    py::object tol = self.attr("tol");

    py::object shape = data.attr("shape");
    py::object c = vs::getitem(shape, 1);
    py::object n = vs::getitem(shape, 0);
    if (vs::compare(n, K, Py_LT))
        vs::raise(PyExc_ValueError, vs::cat("fit needs at least as many rows as clusters: ", n, " row(s) for K = ", K));
    const long long max_passes = vs::to_int64(self.attr("max_passes"), "max_passes");
    const long long max_redraws = vs::to_int64(self.attr("max_redraws"), "max_redraws");

    py::dict axis0;
    axis0["axis"] = py::int_(0);
    py::object mean = vs::call(np.attr("mean"), py::make_tuple(data), axis0);
    py::object std_ = vs::call(np.attr("std"), py::make_tuple(data), axis0);
    py::object centers = draw_centers(np, K, c, std_, mean);
    py::object centers_old = np.attr("zeros")(centers.attr("shape"));
    py::object centers_new = deepcopy(centers);
    py::object norm = np.attr("linalg").attr("norm");
    py::object error = norm(vs::sub(centers_new, centers_old));
    py::object upper_error = vs::add(error, py::int_(1));
    py::object clusters = py::none();

    DataAngles da;
    long long passes = 0, redraws = 0;
    while (vs::compare(np.attr("abs")(vs::sub(error, upper_error)), tol, Py_GT)) {
        if (passes >= max_passes)
            vs::raise(PyExc_RuntimeError,
                      vs::cat("k-means did not converge within max_passes = ", max_passes,
                              " passes (tol = ", tol, "; the last movement of the centres was ", error, ")"));
        centers = centers_new;
        py::object distances = pass_distances(data, centers, K, da);
        py::dict axis1;
        axis1["axis"] = py::int_(1);
        clusters = vs::call(np.attr("argmin"), py::make_tuple(distances), axis1);
        py::object distinct = py::int_(py::len(np.attr("unique")(clusters)));
        if (vs::compare(distinct, K, Py_NE)) {
            py::print("CALCULATE ERROR!RECALCULATE!");
            if (++redraws >= max_redraws)
                vs::raise(PyExc_RuntimeError,
                          vs::cat("k-means gave up after max_redraws = ", max_redraws,
                                  " consecutive passes that left a centre without rows (K = ", K,
                                  "; the data may hold fewer distinct points than clusters)"));
            centers_new = draw_centers(np, K, c, std_, mean);
            continue;
        }
        redraws = 0;
        ++passes;
        centers_old = deepcopy(centers_new);
        const long long k = vs::to_index(K);
        for (long long i = 0; i < k; ++i) {
            py::object mask = vs::steal(PyObject_RichCompare(clusters.ptr(), py::int_(i).ptr(), Py_EQ));
            py::object rows = data[mask];
            centers_new[py::int_(i)] = vs::call(np.attr("mean"), py::make_tuple(rows), axis0);
        }
        upper_error = deepcopy(error);
        error = norm(vs::sub(centers_new, centers_old));
        if (vs::compare(error, tol, Py_LT)) break;
    }
    return py::make_tuple(centers_new, clusters);
}

}  // namespace

PYBIND11_MODULE(Centrova, m) {
    pv::register_engine_exceptions();
    G().module = m.ptr();
    Py_INCREF(G().module);

    vs::import_as(m, "numpy", "np");
    vs::from_import(m, "copy", {"deepcopy"});
    vs::from_import(m, "numpy", {"pi"});
    vs::from_import(m, "pyvexalo3.core", {"CPUQVM", "QCircuit", "QProg", "SWAP", "U3", "H", "measure", "draw_qprog"});

    vs::def(m, "_CentrovaCircuit",
            {vs::arg("theta0"), vs::arg("phi0"), vs::arg("theta"), vs::arg("phi")}, centrova_circuit,
            nullptr, kCircuitDoc);
    vs::def(m, "_point_centroid_distances", {vs::arg("point"), vs::arg("centroids"), vs::arg("k")},
            point_centroid_distances, nullptr, kDistancesDoc);
    vs::keep_originals(m, {"CPUQVM", "QCircuit", "QProg", "SWAP", "U3", "H", "measure", "draw_qprog",
                           "_CentrovaCircuit", "_point_centroid_distances"});

    vs::Class cls(m, "Centrova", kCentrovaDoc);
    cls.def("__init__", {vs::arg("self"), vs::arg("k") = 2, vs::arg("tol") = 0.01}, centrova_init);
    cls.def("fit", {vs::arg("self"), vs::arg("data")}, centrova_fit, nullptr, kFitDoc);
    cls.attr("max_passes", py::int_(1000));
    cls.attr("max_redraws", py::int_(100));
    cls.finish();
}

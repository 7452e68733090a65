// vexalo_alg.QAOA.spsa: bounded simultaneous-perturbation stochastic approximation.
//
// Each iteration perturbs every parameter at once by a random +-1 pattern scaled by
// c_k, evaluates the objective at the two (clipped) trial points, forms the gradient
// estimate from the two values and steps against it with gain a_k. The perturbations
// come from numpy's process-wide generator (np.random.choice), so np.random.seed
// reproduces a run.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cmath>
#include <vector>

#include "pyconv.hpp"
#include "surface.hpp"

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

// Docstrings of the three module functions, passed to vs::def below.
const char* kCheckBoundsDoc =
    "Validate ``bounds`` for ``d`` parameters.\n\n"
    "Returns None (no bounds) or a ``d`` x 2 array whose row i holds the lower and\n"
    "upper limit of parameter i. A single pair bounds every parameter.";

const char* kJailDoc = "Clip every coordinate of ``x`` between its two limits; ``x`` itself when unbounded.";

const char* kSpsaDoc =
    "Minimise ``func(x, *args)`` by simultaneous-perturbation stochastic approximation.\n\n"
    "Options: a=1.0, c=1.0, alpha=0.602, gamma=0.101, A=10, maxiter=100; other keys\n"
    "are ignored. Gains: a_k = a / (k + A)**alpha, c_k = c / k**gamma.\n"
    "``bounds`` is None or a sequence of (min, max) pairs (one pair bounds every\n"
    "parameter); every trial point and every updated point stays inside them.\n"
    "``callback(xk)`` is called after each iteration. With ``tol`` the run stops once\n"
    "norm(grad) / len(x0) < tol, and in any case after ``maxiter`` iterations.\n"
    "Returns the final parameter vector.";

// A slice with no start, stop or step, so column(arr, j) below is arr[:, j].
py::object all_rows() { return vs::steal(PySlice_New(nullptr, nullptr, nullptr)); }

py::object column(py::handle arr, int j) { return arr[py::make_tuple(all_rows(), j)]; }

// Returns None for empty bounds, raises ValueError when any lower limit exceeds its upper limit,
// and IndexError when several rows are given but their count differs from d. A single row is
// tiled: bounds [(0, 1)] with d = 3 becomes a 3 x 2 array of (0, 1) rows.
py::object check_bounds(py::handle np, py::handle d, py::handle bounds) {
    py::object arr = np.attr("array")(bounds);
    const Py_ssize_t bn = py::len(arr);
    if (bn == 0) {
        py::print("Warning: empty bounds are treated as no bounds.");
        return py::none();
    }
    py::object lower = column(arr, 0);
    py::object upper = column(arr, 1);
    py::object greater = vs::steal(PyObject_RichCompare(lower.ptr(), upper.ptr(), Py_GT));
    if (py::bool_(greater.attr("any")())) throw py::value_error("One of the lower bounds is greater than an upper bound.");
    py::int_ rows(bn);
    // The row count is compared with d through the interpreter, so d may be any number object.
    if (bn > 1 && vs::compare(rows, d, Py_NE))
        throw py::index_error("Dimension of ``bounds`` does not match the dimension of variable ``x``.");
    if (bn > 1) return arr;
    return np.attr("tile")(arr, py::make_tuple(d, 1));
}

// Unbounded input returns x itself (no copy); otherwise np.clip takes per-coordinate limits from
// the two columns of the checked bounds array.
py::object jail_inside(py::handle np, py::handle x, py::handle bounds) {
    if (bounds.is_none()) return py::reinterpret_borrow<py::object>(x);
    return np.attr("clip")(x, column(bounds, 0), column(bounds, 1));
}

using Vec = std::vector<double>;

// A fresh 1-D float64 array on every call, so func and callback never share a buffer with the
// native vectors.
py::array_t<double> to_array(const Vec& v) {
    py::array_t<double> a(static_cast<py::ssize_t>(v.size()));
    std::copy(v.begin(), v.end(), a.mutable_data());
    return a;
}

// np.clip semantics for one coordinate: maximum then minimum, NaN propagates.
inline double clip1(double v, double lo, double hi) {
    double t = v < lo ? lo : v;
    return hi < t ? hi : t;
}

// Calls func(x, *args); args must already be a tuple (its size and items are read unchecked),
// which spsa_minimize ensures by converting it once before the loop.
py::object call_func(py::handle func, py::handle x, py::handle args) {
    const Py_ssize_t na = PyTuple_GET_SIZE(args.ptr());
    std::vector<PyObject*> argv(static_cast<size_t>(na) + 1);
    argv[0] = x.ptr();
    for (Py_ssize_t i = 0; i < na; ++i) argv[static_cast<size_t>(i) + 1] = PyTuple_GET_ITEM(args.ptr(), i);
    PyObject* r = PyObject_Vectorcall(func.ptr(), argv.data(), argv.size(), nullptr);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

py::object spsa_minimize(py::handle np, const vs::Args& a) {
    py::handle func = a[0], x0 = a[1], args_in = a[2], tol = a[3], callback = a[5];
    py::object bounds = py::reinterpret_borrow<py::object>(a[4]);
    py::dict options = a.varkw();

    // Missing keys fall back to the default; present values are borrowed from the options dict.
    auto option = [&](const char* key, py::object dflt) -> py::object {
        PyObject* v = PyDict_GetItemString(options.ptr(), key);
        return v ? py::reinterpret_borrow<py::object>(v) : dflt;
    };
    py::object o_a = option("a", py::float_(1.0));
    py::object o_c = option("c", py::float_(1.0));
    py::object o_alpha = option("alpha", py::float_(0.602));
    py::object o_gamma = option("gamma", py::float_(0.101));
    py::object o_A = option("A", py::int_(10));
    py::object maxiter = option("maxiter", py::int_(100));
    // The loop ends when the iteration number reaches maxiter: a NaN or infinite
    // count never would.
    if (!PyLong_Check(maxiter.ptr())) {
        const double m = PyFloat_AsDouble(maxiter.ptr());
        if (m == -1.0 && PyErr_Occurred()) PyErr_Clear();  // compared as it is below
        else if (!std::isfinite(m)) throw py::value_error(vs::cat("maxiter must be a finite number, got ", maxiter));
    }

    // All five gains are checked against 1e-8 with the interpreter's comparison before conversion,
    // so zero or negative values are rejected.
    py::float_ tiny(1e-8);
    for (py::handle v : {o_a, o_c, o_A, o_alpha, o_gamma})
        if (vs::compare(v, tiny, Py_LT)) throw py::value_error(vs::cat("Parameter is too small or is less than 0: ", v));
    const double ga = vs::to_double(o_a), gc = vs::to_double(o_c), gA = vs::to_double(o_A);
    const double galpha = vs::to_double(o_alpha), ggamma = vs::to_double(o_gamma);

    const Py_ssize_t nx = py::len(x0);
    py::int_ nx_obj(nx);
    if (!bounds.is_none()) bounds = check_bounds(np, nx_obj, bounds);

    // x0 is clipped before validation, so the first iterate already lies inside the bounds.
    py::object x = jail_inside(np, x0, bounds);
    Vec xv;
    {
        const pv::Float64Array xa = pv::to_float64_array(x);
        if (xa.ndim() != 1 || xa.size() != nx)
            throw py::value_error("x0 must be a one-dimensional sequence of numbers");
        xv.assign(xa.data(), xa.data() + xa.size());
    }
    const size_t n = xv.size();
    const bool bounded = !bounds.is_none();
    Vec lo, hi;
    // The limits are read once into native vectors; jail clips with them on every iteration.
    if (bounded) {
        lo = pv::to_doubles(column(bounds, 0));
        hi = pv::to_doubles(column(bounds, 1));
    }
    auto jail = [&](Vec& v) {
        if (!bounded) return;
        for (size_t i = 0; i < n; ++i) v[i] = clip1(v[i], lo[i], hi[i]);
    };

    py::tuple args = py::reinterpret_steal<py::tuple>(PySequence_Tuple(args_in.ptr()));
    if (!args) throw py::error_already_set();
    const bool has_tol = !tol.is_none();
    const bool has_callback = !callback.is_none();
    // One np.random.choice draw of nx signs per iteration, taken before any func call, keeps a
    // seeded run reproducible.
    py::list choices;
    choices.append(-1);
    choices.append(1);

    Vec xp(n), xm(n), grad(n);
    // k starts at 1, so k**gamma is never zero.
    for (long k = 1;; ++k) {
        // With the defaults at k = 1: ak = 1 / 11**0.602 ≈ 0.236 and ck = 1.
        const double ak = ga / std::pow(static_cast<double>(k) + gA, galpha);
        const double ck = gc / std::pow(static_cast<double>(k), ggamma);

        py::object delta_obj = np.attr("random").attr("choice")(choices, "size"_a = nx);
        Vec delta = pv::to_doubles(delta_obj);
        for (size_t i = 0; i < n; ++i) {
            const double step = ck * delta[i];
            xp[i] = xv[i] + step;
            xm[i] = xv[i] - step;
        }
        // Clipping can shrink the perturbation, so the gradient below divides by the actual gap xp
        // - xm. Example: x = 0.9, hi = 1, ck = 1, delta = +1 gives xp = 1, xm = -0.1 and a gap of
        // 1.1.
        jail(xp);
        jail(xm);

        // func is evaluated at xp first, then xm; the difference uses the interpreter's
        // subtraction, so numpy scalars are accepted.
        py::object fp = call_func(func, to_array(xp), args);
        py::object fm = call_func(func, to_array(xm), args);
        py::object diff_obj = vs::sub(fp, fm);
        const double diff = vs::to_double(diff_obj);

        for (size_t i = 0; i < n; ++i) {
            const double den = xp[i] - xm[i];
            // A parameter whose two limits are equal has xp == xm: it cannot move, so
            // its gradient component is 0 (dividing would give NaN for good).
            grad[i] = den == 0.0 ? 0.0 : diff / den;
        }
        // Updated point is clipped back into the bounds.
        for (size_t i = 0; i < n; ++i) xv[i] = xv[i] - ak * grad[i];
        jail(xv);
        // The callback and the final result receive this fresh array.
        x = to_array(xv);

        if (has_callback) callback(x);

        // Stops once norm(grad) / nx < tol, checked before maxiter.
        if (has_tol) {
            py::object norm = np.attr("linalg").attr("norm")(to_array(grad));
            py::object ratio = vs::div(norm, nx_obj);
            if (vs::compare(ratio, tol, Py_LT)) break;
        }
        // Tested only after a full iteration, so at least one iteration always runs, even with
        // maxiter <= 0, and x is never x0 itself.
        if (vs::compare(py::int_(k), maxiter, Py_GE)) break;
    }
    return x;
}

}  // namespace

// numpy is bound as the module attribute np and looked up through the module on every call, so
// rebinding spsa.np affects later calls.
PYBIND11_MODULE(spsa, m) {
    vs::import_as(m, "numpy", "np");
    py::object mod = m;

    vs::def(
        m, "_check_bounds", {vs::arg("d"), vs::arg("bounds")},
        [mod](const vs::Args& a) { return check_bounds(mod.attr("np"), a[0], a[1]); }, nullptr, kCheckBoundsDoc);

    vs::def(
        m, "_jail_inside", {vs::arg("x"), vs::arg("bounds")},
        [mod](const vs::Args& a) { return jail_inside(mod.attr("np"), a[0], a[1]); }, nullptr, kJailDoc);

    vs::def(
        m, "spsa_minimize",
        {vs::arg("func"), vs::arg("x0"), vs::arg("args") = py::tuple(), vs::arg("tol") = py::none(),
         vs::arg("bounds") = py::none(), vs::arg("callback") = py::none(), vs::starstar("options")},
        [mod](const vs::Args& a) { return spsa_minimize(mod.attr("np"), a); }, nullptr, kSpsaDoc);
}

// vexalo_alg.QUBO.QUBO: quadratic functions of binary variables and their solvers.
//
// QuadraticBinary holds Q(x) = sum_jk A[j][k] x_j x_k + sum_i b[i] x_i + c as the
// attributes `quadratic` (A), `linear` (b) and `constant` (c). It evaluates Q,
// minimises it by visiting every assignment, sizes a two's-complement value
// register and builds the circuit that writes Q(x) into that register (phase
// encoding followed by an inverse QFT). QUBO_GAS_fennet minimises Q by Grover
// adaptive search with a comparison oracle built from the value circuit;
// QUBO_QAOA writes Q as a diagonal Pauli operator and hands it to the QAOA solver.
//
// The coefficient containers are the caller's (lists, numpy arrays, any numbers)
// and are read afresh at every call. Arithmetic on them follows the operands' own
// rules; where every coefficient is a plain number the hot loops (the exhaustive
// search, the gates of the value circuit) run on doubles with identical results.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "pyconv.hpp"
#include "surface.hpp"

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

using vs::add;
using vs::compare;
using vs::length;
using vs::mul;
using vs::sub;

// The module's global names, looked up at call time.
struct Globals {
    // Module object of the extension; g() reads a name from it on every call, so the globals bound
    // by the imports in the module body are looked up afresh each time, and a missing name raises
    // AttributeError.
    py::object mod;
    py::object g(const char* name) const { return mod.attr(name); }
};

// Objects made while the module body runs and used by the implementations.
struct Defs {
    // Strong references to the three classes, filled in while the module body runs; shifted()
    // builds from quadratic_binary, and the __init__ methods of the two subclasses pass their own
    // class pointer to super().
    PyObject* quadratic_binary = nullptr;
    PyObject* gas_class = nullptr;
    PyObject* qaoa_class = nullptr;
};
Defs defs;

// A sequence of numbers for elementwise numpy arithmetic: the sequence itself, or,
// when some element is a numpy integer, a list of its elements with those read by
// plain_int (numpy then multiplies exact values, as for a list of
// ints). An integer ndarray gives its tolist(), a float one itself.
py::object plain_ints(py::handle seq) {
    // For an ndarray the dtype kind decides. Integer kinds go through tolist() so that numpy works
    // on Python ints, and float or bool arrays pass through unchanged. Any other kind falls
    // through to the elementwise loop below.
    if (pv::is_exact_ndarray(seq)) {
        const char kind = py::reinterpret_borrow<py::array>(seq).dtype().kind();
        if (kind == 'i' || kind == 'u') return seq.attr("tolist")();
        if (kind == 'f' || kind == 'b') return py::reinterpret_borrow<py::object>(seq);
    }
    // `any` records whether plain_int gave back a different object for some element. When none
    // changed, the original sequence is returned and the new list is discarded.
    bool any = false;
    py::list out;
    for (py::handle x : seq) {
        py::object v = vs::plain_int(x);
        any = any || v.ptr() != x.ptr();
        out.append(std::move(v));
    }
    return any ? py::object(out) : py::reinterpret_borrow<py::object>(seq);
}

// ---------------------------------------------------------------------------
// Module functions

py::list bit_to_list(py::handle t_obj, py::handle n_obj) {
    // Accepts anything with __index__ (int, bool, numpy integers) and refuses floats before any
    // conversion is tried.
    if (PyFloat_Check(t_obj.ptr()) || !PyIndex_Check(t_obj.ptr()))
        throw py::type_error(vs::cat("t must be an integer, not ", Py_TYPE(t_obj.ptr())->tp_name));
    if (PyFloat_Check(n_obj.ptr()) || !PyIndex_Check(n_obj.ptr()))
        throw py::type_error(vs::cat("n must be an integer, not ", Py_TYPE(n_obj.ptr())->tp_name));
    py::int_ t = vs::steal(PyNumber_Index(t_obj.ptr()));
    py::int_ n_int = vs::steal(PyNumber_Index(n_obj.ptr()));
    if (compare(n_int, py::int_(0), Py_LT)) throw py::value_error(vs::cat("n must be non-negative, got ", n_int));
    // An n too large for Py_ssize_t raises OverflowError here, before the range test on t.
    const Py_ssize_t n = PyLong_AsSsize_t(n_int.ptr());
    if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
    // 0 <= t < 2**n: the bits of a larger or negative t do not fit n positions.
    py::object limit = vs::lshift(py::int_(1), n_int);
    if (compare(t, py::int_(0), Py_LT) || compare(t, limit, Py_GE))
        throw py::value_error(vs::cat("t must satisfy 0 <= t < 2**n, got t = ", t, " and n = ", n));

    // PyList_SET_ITEM steals a reference, so each slot gets its own INCREF of the shared 0 or 1
    // object. The list is complete before it is returned.
    PyObject* l = PyList_New(n);
    if (!l) throw py::error_already_set();
    py::list out = py::reinterpret_steal<py::list>(l);
    PyObject* zero = PyLong_FromLong(0);
    PyObject* one = PyLong_FromLong(1);
    // When n <= 64 the range test gives t < 2**n <= 2**64, so t fits an unsigned long long. Bit p
    // is read at shift n-1-p, most significant first. For t = 6, n = 4 the shifts 3, 2, 1, 0 give
    // [0, 1, 1, 0].
    if (n <= 64) {
        const unsigned long long v = PyLong_AsUnsignedLongLong(t.ptr());
        if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw py::error_already_set();
        for (Py_ssize_t p = 0; p < n; ++p) {
            const bool bit = (v >> (n - 1 - p)) & 1ULL;
            PyObject* b = bit ? one : zero;
            Py_INCREF(b);
            PyList_SET_ITEM(l, p, b);
        }
    } else {
        // For wider registers the bits are peeled from the low end with & 1 and >> 1. They are
        // stored from slot n-1 downwards, which gives the same most-significant-first order as the
        // fast path.
        py::object rest = t;
        py::int_ one_obj(1);
        for (Py_ssize_t p = n - 1; p >= 0; --p) {
            py::object bit = vs::steal(PyNumber_And(rest.ptr(), one_obj.ptr()));
            const bool set = compare(bit, one_obj, Py_EQ);
            PyObject* b = set ? one : zero;
            Py_INCREF(b);
            PyList_SET_ITEM(l, p, b);
            rest = vs::steal(PyNumber_Rshift(rest.ptr(), one_obj.ptr()));
        }
    }
    // Releases only the local references; the list keeps its own references to 0 and 1.
    Py_DECREF(zero);
    Py_DECREF(one);
    return out;
}

// Compares every element with == through Python's rich comparison and collects matching positions
// in ascending order. With no match the result is an empty list.
py::list get_index(py::handle lst, py::handle value) {
    py::list out;
    Py_ssize_t p = 0;
    for (py::handle x : lst) {
        if (compare(x, value, Py_EQ)) out.append(py::int_(p));
        ++p;
    }
    return out;
}

// Text of a monomial for messages: "x0**3", "x0*x1*x2".
std::string monomial_text(const std::vector<py::object>& gens, const std::vector<long>& e) {
    // Skips zero exponents and prints an exponent only above 1. For generators (x0, x1) and e =
    // {1, 2} the text is "x0*x1**2".
    std::string s;
    for (size_t i = 0; i < e.size(); ++i) {
        if (e[i] == 0) continue;
        if (!s.empty()) s += "*";
        s += vs::str(gens[i]);
        if (e[i] > 1) s += "**" + std::to_string(e[i]);
    }
    return s;
}

// Turns a sympy expression into dense float64 coefficients. Variable i is generator i of
// sympy.Poly, the monomials and coefficients are walked in parallel, and each term of degree two
// or less is filed into c, b or the upper triangle of A.
py::tuple quadratic_func_to_coeff(const Globals& G, py::handle func) {
    py::object sp = G.g("sp"), np = G.g("np");
    py::list symbols = vs::steal(PySequence_List(func.attr("free_symbols").ptr()));
    // An expression without free symbols, a bare constant for example, raises ValueError here.
    if (symbols.empty()) throw py::value_error("无法从给定函数创建多项式：函数中没有变量。");

    py::object poly = sp.attr("Poly")(func);
    py::object monoms = poly.attr("monoms")();
    py::object coeffs = poly.attr("coeffs")();
    std::vector<py::object> gens;
    for (py::handle g : poly.attr("gens")) gens.push_back(py::reinterpret_borrow<py::object>(g));
    const size_t n = gens.size();

    double constant = 0.0;
    // A is kept as a flat row-major n*n buffer: entry [j][k] sits at j*n + k.
    std::vector<double> linear(n, 0.0), quadratic(n * n, 0.0);

    // The coefficient iterator advances in step with the monomials. If it runs out first, the
    // remaining monomials are ignored.
    py::iterator ci = py::iter(coeffs);
    for (py::handle mono : monoms) {
        if (ci == py::iterator::sentinel()) break;
        py::object coef = py::reinterpret_borrow<py::object>(*ci);
        ++ci;
        std::vector<long> e;
        long degree = 0;
        for (py::handle x : mono) {
            const long k = x.cast<long>();
            e.push_back(k);
            degree += k;
        }
        // Q is quadratic: a term such as x0**3, x0**2*x1 or x0*x1*x2 has no place
        // among A, b and c, and filing it anywhere would solve another problem.
        if (degree > 2)
            throw py::value_error(vs::cat("The term ", monomial_text(gens, e), " has degree ", degree,
                                          "; a quadratic binary function takes terms of degree two at most"));
        // With total degree at most 2, a non-empty `twos` means a lone square x_j**2. Otherwise
        // `ones` holds zero, one or two indices, in ascending order.
        std::vector<size_t> ones, twos;
        for (size_t i = 0; i < e.size(); ++i) {
            if (e[i] == 1) ones.push_back(i);
            if (e[i] == 2) twos.push_back(i);
        }
        const double a = vs::to_double(coef);
        // A constant term is assigned rather than added because Poly lists it once. The two
        // indices of a product are ascending, so only A[j][k] with j < k is ever written. For 3 +
        // x0 + 2*x0*x1 + x1**2 the result is c = 3, b = [1, 1] and A[0][1] = 2.
        if (!twos.empty()) linear[twos[0]] += a;  // x_j**2 == x_j
        else if (ones.empty()) constant = a;
        else if (ones.size() == 1) linear[ones[0]] += a;
        else quadratic[ones[0] * n + ones[1]] = a;
    }

    // Copies the buffers into fresh numpy arrays; the constant is returned as numpy.float64.
    py::array_t<double> q_arr({static_cast<py::ssize_t>(n), static_cast<py::ssize_t>(n)});
    std::copy(quadratic.begin(), quadratic.end(), q_arr.mutable_data());
    py::array_t<double> l_arr(static_cast<py::ssize_t>(n));
    std::copy(linear.begin(), linear.end(), l_arr.mutable_data());
    return py::make_tuple(q_arr, l_arr, np.attr("float64")(constant));
}

// Expected value of Q when each x_i is 1 with probability p = 1/n. E[x_i] = p covers b[i] and the
// diagonal (x_i**2 = x_i), and E[x_i x_j] = p*p covers the pairs above the diagonal. For n = 2, b
// = [1, 1], A[0][1] = 4 and c = 0, the result is 0.5 + 0.5 + 4*0.25 = 2.
py::object pre_init_select(py::handle quadratic, py::handle linear, py::handle constant) {
    py::object res = vs::plain_int(constant);
    const Py_ssize_t n = length(quadratic);
    py::object p = vs::div(py::float_(1.0), py::int_(n));
    for (py::handle b : linear) res = add(res, mul(vs::plain_int(b), p));
    for (Py_ssize_t i = 0; i < n; ++i) res = add(res, mul(vs::plain_int(vs::getitem(vs::getitem(quadratic, i), i)), p));
    // p is a Python float (1.0 divided by an int), so its double can be read directly. Squaring
    // that double gives the pair probability.
    py::float_ p2(PyFloat_AS_DOUBLE(p.ptr()) * PyFloat_AS_DOUBLE(p.ptr()));
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::object row = vs::getitem(quadratic, i);
        // Only entries with j > i are read. Entries below the diagonal do not enter the mean.
        for (Py_ssize_t j = i + 1; j < n; ++j) res = add(res, mul(vs::plain_int(vs::getitem(row, j)), p2));
    }
    return res;
}

// ---------------------------------------------------------------------------
// QuadraticBinary

void qb_init(const Globals& G, py::handle self, py::handle problem) {
    py::object quadratic, linear, constant;
    // A sympy expression is turned into arrays by quadratic_func_to_coeff.
    if (py::isinstance(problem, G.g("sp").attr("Basic"))) {
        py::tuple t = quadratic_func_to_coeff(G, problem);
        quadratic = t[0];
        linear = t[1];
        constant = t[2];
    } else if (PyDict_Check(problem.ptr())) {
        // From a dict, all three keys are read, and a missing key makes the lookup fail. The
        // values are taken as given, None included.
        quadratic = vs::steal(PyObject_GetItem(problem.ptr(), py::str("quadratic").ptr()));
        linear = vs::steal(PyObject_GetItem(problem.ptr(), py::str("linear").ptr()));
        constant = vs::steal(PyObject_GetItem(problem.ptr(), py::str("constant").ptr()));
    } else {
        throw py::value_error("Input error.");
    }
    // A or b may be None and is replaced by zeros sized from the other. When both are given, only
    // their lengths (the number of rows of A) are compared.
    const bool qn = quadratic.is_none(), ln = linear.is_none();
    if (!qn && !ln) {
        if (length(quadratic) != length(linear))
            throw py::value_error("Quadratic size should be eqaul to linear size");
    } else if (qn && !ln) {
        const Py_ssize_t n = length(linear);
        py::list row;
        for (Py_ssize_t i = 0; i < n; ++i) row.append(py::int_(0));
        py::list rows;
        // Since every row is the same list, a later write to quadratic[i][j] shows in every row.
        for (Py_ssize_t i = 0; i < n; ++i) rows.append(row);  // one row object, n times
        quadratic = rows;
    } else if (!qn && ln) {
        const Py_ssize_t n = length(quadratic);
        py::list zeros;
        for (Py_ssize_t i = 0; i < n; ++i) zeros.append(py::int_(0));
        linear = zeros;
    } else {
        // With neither given, the function has one variable: A = [[0]] and b = [0], the row being
        // a separate copy.
        py::list l;
        l.append(py::int_(0));
        py::list q;
        q.append(py::list(l.attr("copy")()));
        linear = l;
        quadratic = q;
    }
    // The attributes hold the caller's containers themselves. Every method reads them again, so
    // later changes to them are seen.
    self.attr("constant") = constant;
    self.attr("linear") = linear;
    self.attr("quadratic") = quadratic;
}

// Sizes the two registers. n_key is the largest of 1, len(b) and len(A). n_res is the
// two's-complement width needed for the range of Q.
py::list query_qnumber(const Globals& G, py::handle self) {
    py::object np = G.g("np");
    py::object linear = self.attr("linear"), quadratic = self.attr("quadratic"), constant = self.attr("constant");
    py::list lens;
    lens.append(py::int_(1));
    lens.append(py::int_(length(linear)));
    lens.append(py::int_(length(quadratic)));
    // np.max returns a numpy integer here, not a Python int.
    py::object n_key = np.attr("max")(lens);

    py::int_ zero(0);
    // side(op) sums every coefficient x with x op 0, over A, b and c. Because each x_i is 0 or 1,
    // the sum of the positive terms bounds Q from above and the sum of the negative terms bounds
    // it from below.
    auto side = [&](int op) {
        py::object rows_total = zero;
        for (py::handle row : quadratic) {
            py::object row_total = zero;
            for (py::handle x : row)
                if (compare(x, zero, op)) row_total = add(row_total, vs::plain_int(x));
            rows_total = add(rows_total, row_total);
        }
        py::object lin_total = zero;
        for (py::handle x : linear)
            if (compare(x, zero, op)) lin_total = add(lin_total, vs::plain_int(x));
        py::object total = add(rows_total, lin_total);
        if (compare(constant, zero, op)) total = add(total, vs::plain_int(constant));
        return total;
    };
    py::object max_val = side(Py_GT);
    py::object min_val = side(Py_LT);

    auto ceil_log2 = [&](py::handle x) -> long {
        py::object c = np.attr("ceil")(np.attr("log2")(x));
        return py::int_(c).cast<long>();
    };
    long pos_bits = 0, neg_bits = 0;
    // For a largest value of 5, ceil(log2 6) = 3, plus a sign bit gives 4 qubits, covering -8..7.
    if (compare(max_val, zero, Py_GT)) pos_bits = ceil_log2(add(max_val, py::int_(1))) + 1;
    if (compare(min_val, zero, Py_LT)) {
        // For a smallest value of -5, ceil(log2 5) = 3, plus one gives 4 qubits (down to -8). For
        // -8, log2 8 = 3 gives 4 qubits again, and -8 still fits.
        neg_bits = ceil_log2(vs::steal(PyNumber_Absolute(min_val.ptr()))) + 1;
        // A negative part above -1 gives ceil(log2|min|) + 1 <= 0 (-2 for -0.1), but a
        // negative value needs its sign qubit at least.
        if (neg_bits < 1) neg_bits = 1;
    }
    // The wider of the two widths is taken. When every coefficient is zero, both stay 0 and the
    // value register gets no qubits.
    const long n_res = neg_bits > pos_bits ? neg_bits : pos_bits;
    py::list out;
    out.append(n_key);
    out.append(py::int_(n_res));
    return out;
}

// Angle of the phase on value qubit k for a coefficient: (factor * 2**k) * coefficient.
inline double angle(double factor, size_t k, double coef) { return (factor * std::ldexp(1.0, static_cast<int>(k))) * coef; }

// Every element of the key register is converted up front, as the framework
// converts a control (its errors pass unchanged): an element that is no qubit index
// is refused even where its variable's coefficients are zero and no gate uses it.
void check_key_register(py::handle q_key) {
    // Each element goes through to_qubit_list for its error only; the converted lists are
    // discarded.
    const Py_ssize_t len = length(q_key);
    for (Py_ssize_t i = 0; i < len; ++i) pv::to_qubit_list(vs::getitem(q_key, i));
}

// Builds the value circuit in four steps: Hadamards on the value qubits, phase gates for each
// nonzero term under the controls of its key qubits, and finally the inverse QFT. Each term adds
// 2*pi*coef*2**k/2**m to qubit k, so the register ends holding Q(x) mod 2**m.
py::object value_circuit(const Globals& G, py::handle self, py::handle q_key, py::handle q_res) {
    const Py_ssize_t n = length(q_key);
    const Py_ssize_t m = length(q_res);
    // For m = 4, factor = pi/8. A coefficient of 1 then gives pi/8 on qubit 0 and pi on qubit 3,
    // which is 2*pi*2**k/16 for each k.
    const double factor = M_PI * std::pow(2.0, static_cast<double>(1 - m));

    py::object result = G.g("QCircuit")();
    // main_cir refers to the C++ circuit inside `result`. Every gate is appended there, and
    // `result` keeps it alive.
    vx::Circuit& main_cir = result.cast<vx::Circuit&>();
    main_cir.append(G.g("hadamard_circuit")(q_res).cast<const vx::Circuit&>());

    std::vector<vx::Qubit> res;
    // Qubit k of q_res carries weight 2**k: the value register is least significant first.
    for (py::handle q : q_res) res.push_back(pv::to_qubit(q));
    check_key_register(q_key);

    py::object linear = self.attr("linear"), quadratic = self.attr("quadratic"), constant = self.attr("constant");
    py::int_ zero(0);

    // m phase gates for one coefficient, under the given controls.
    auto phases = [&](py::handle coef, const std::vector<vx::Qubit>* ctrls) {
        const double c = vs::to_double(coef);
        for (size_t k = 0; k < res.size(); ++k) {
            vx::Gate g = vx::Gate::make(vx::GateType::U1, {res[k]}, {angle(factor, k, c)});
            main_cir.append(ctrls ? g.controlled(*ctrls) : g);
        }
    };

    // The constant applies to every x, so its phases take no controls.
    if (compare(constant, zero, Py_NE)) phases(constant, nullptr);

    std::vector<py::object> rows;
    if (!quadratic.is_none())
        for (Py_ssize_t i = 0; i < n; ++i) rows.push_back(vs::getitem(quadratic, i));

    // The diagonal A[i][i] is merged with b[i] because x_i**2 = x_i. A zero sum adds no gates.
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::object b = linear.is_none() ? py::object(zero) : vs::getitem(linear, i);
        py::object d = quadratic.is_none() ? py::object(zero) : vs::getitem(rows[i], i);
        py::object coef = add(vs::plain_int(b), vs::plain_int(d));
        if (compare(coef, zero, Py_NE)) {
            // The control set is the whole qubit list that key element i converts to.
            std::vector<vx::Qubit> ctrl = pv::to_qubit_list(vs::getitem(q_key, i));
            phases(coef, &ctrl);
        }
    }
    if (!quadratic.is_none()) {
        for (Py_ssize_t i = 0; i < n; ++i)
            for (Py_ssize_t j = i + 1; j < n; ++j) {
                // A[i][j] and A[j][i] multiply the same product x_i x_j, so they become one doubly
                // controlled phase per pair.
                py::object coef = add(vs::plain_int(vs::getitem(rows[i], j)), vs::plain_int(vs::getitem(rows[j], i)));
                if (compare(coef, zero, Py_NE)) {
                    std::vector<vx::Qubit> ctrl{pv::to_qubit(vs::getitem(q_key, i)), pv::to_qubit(vs::getitem(q_key, j))};
                    phases(coef, &ctrl);
                }
            }
    }
    // The inverse QFT comes last and turns the accumulated phases into the binary value in q_res.
    main_cir.append(G.g("QFT")(q_res).cast<const vx::Circuit&>().dagger());
    return result;
}

py::float_ function_value(const Globals& G, py::handle self, py::handle var_array) {
    py::object np = G.g("np");
    py::object linear = self.attr("linear"), quadratic = self.attr("quadratic"), constant = self.attr("constant");
    // b times x, elementwise by numpy. plain_ints makes numpy integers exact Python ints first,
    // and the products are then summed in index order from int 0.
    py::object prod = mul(plain_ints(linear), np.attr("array")(plain_ints(var_array)));
    py::object lin = py::int_(0);
    for (py::handle x : prod) lin = add(lin, vs::plain_int(x));

    double acc = 0.0;
    const Py_ssize_t m = length(var_array);
    std::vector<py::object> xs;
    // The quadratic part covers the first m rows and columns of A, where m = len(var_array), with
    // both orders of each pair and the diagonal. It is accumulated in a double.
    for (Py_ssize_t i = 0; i < m; ++i) xs.push_back(vs::plain_int(vs::getitem(var_array, i)));
    for (Py_ssize_t i = 0; i < m; ++i) {
        py::object row = vs::getitem(quadratic, i);
        for (Py_ssize_t j = 0; j < m; ++j)
            acc += vs::to_double(mul(mul(vs::plain_int(vs::getitem(row, j)), xs[i]), xs[j]));
    }
    // The grouping (c + linear) + quadratic is the one the fast path of qubobytraversal repeats to
    // get identical doubles.
    return py::float_(vs::to_double(add(add(vs::plain_int(constant), lin), py::float_(acc))));
}

// Plain coefficients as doubles. Floats (and numpy float64) are taken as they are;
// integers only while small enough that the exact integer sums that numpy and
// Python form equal the double sums (|v| <= 2**40 over at most 62 variables).
struct Plain {
    // Exact types of numpy.float64 and numpy.int64, compared by identity, so subclasses and other
    // numpy widths are not plain.
    PyTypeObject* f64;
    PyTypeObject* i64;
    bool operator()(PyObject* o, double& out) const {
        if (PyFloat_CheckExact(o) || Py_TYPE(o) == f64) {
            out = PyFloat_AS_DOUBLE(o);
            return true;
        }
        // Booleans fail both exact checks and go to the generic path.
        if (PyLong_CheckExact(o) || Py_TYPE(o) == i64) {
            PyObject* idx = PyNumber_Index(o);
            if (!idx) {
                PyErr_Clear();
                return false;
            }
            int overflow = 0;
            const long long v = PyLong_AsLongLongAndOverflow(idx, &overflow);
            Py_DECREF(idx);
            if (overflow || (v == -1 && PyErr_Occurred())) {
                PyErr_Clear();
                return false;
            }
            // The 2**40 bound keeps every sum exact. With n <= 62 there are at most 3844 + 62 + 1
            // = 3907 terms, fewer than 2**12, so every partial sum stays below 2**52.
            if (v > (1LL << 40) || v < -(1LL << 40)) return false;
            out = static_cast<double>(v);
            return true;
        }
        return false;
    }
};

// Reads b (n values), the leading n x n block of A and c when all of them are plain.
bool read_plain(const Globals& G, py::handle self, size_t n, std::vector<double>& b, std::vector<double>& a,
                double& c) {
    // Fills b, the leading n x n block of A and c, or returns false at the first value that is not
    // plain or cannot be read. A false result sends the caller to the generic path, and any Python
    // error is cleared first.
    py::object np = G.g("np");
    Plain plain{reinterpret_cast<PyTypeObject*>(np.attr("float64").ptr()),
                reinterpret_cast<PyTypeObject*>(np.attr("int64").ptr())};
    py::object linear = self.attr("linear"), quadratic = self.attr("quadratic"), constant = self.attr("constant");
    if (!plain(constant.ptr(), c)) return false;
    b.clear();
    for (py::handle x : linear) {
        double v;
        if (!plain(x.ptr(), v)) return false;
        b.push_back(v);
    }
    // b must hold exactly n values.
    if (b.size() != n) return false;
    a.assign(n * n, 0.0);
    for (size_t i = 0; i < n; ++i) {
        // A row or column missing from the leading block clears its error and declines the fast
        // path. Columns past n are not read.
        PyObject* row = PySequence_GetItem(quadratic.ptr(), static_cast<Py_ssize_t>(i));
        if (!row) {
            PyErr_Clear();
            return false;
        }
        py::object row_obj = py::reinterpret_steal<py::object>(row);
        for (size_t j = 0; j < n; ++j) {
            PyObject* x = PySequence_GetItem(row, static_cast<Py_ssize_t>(j));
            if (!x) {
                PyErr_Clear();
                return false;
            }
            const bool ok = plain(x, a[i * n + j]);
            Py_DECREF(x);
            if (!ok) return false;
        }
    }
    return true;
}

// Same layout as bit_to_list: x_0 is bit n-1 of t. t = 6, n = 3 gives [1, 1, 0].
py::list bits_list(uint64_t t, size_t n) {
    PyObject* l = PyList_New(static_cast<Py_ssize_t>(n));
    if (!l) throw py::error_already_set();
    for (size_t p = 0; p < n; ++p) {
        PyObject* b = PyLong_FromLong(static_cast<long>((t >> (n - 1 - p)) & 1ULL));
        PyList_SET_ITEM(l, static_cast<Py_ssize_t>(p), b);
    }
    return py::reinterpret_steal<py::list>(l);
}

// A NaN or infinite coefficient has no minimum to find (every value would be NaN or
// infinite): ValueError naming it. Coefficients without a float value are left to
// the evaluation.
void check_finite_coefficients(py::handle self) {
    // PyFloat_AsDouble also accepts objects with __float__ or __index__. Objects with neither have
    // their error cleared and are skipped.
    auto check = [](py::handle v, const std::string& where) {
        const double d = PyFloat_AsDouble(v.ptr());
        if (d == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            return;
        }
        if (!std::isfinite(d))
            vs::raise(PyExc_ValueError, vs::cat("The coefficient ", where, " = ", v,
                                                " is not a finite number; the function has no minimum"));
    };
    py::object linear = self.attr("linear"), quadratic = self.attr("quadratic"), constant = self.attr("constant");
    check(constant, "constant");
    if (!linear.is_none()) {
        const Py_ssize_t n = length(linear);
        for (Py_ssize_t i = 0; i < n; ++i) check(vs::getitem(linear, i), vs::cat("linear[", i, "]"));
    }
    if (!quadratic.is_none()) {
        const Py_ssize_t n = length(quadratic);
        for (Py_ssize_t i = 0; i < n; ++i) {
            py::object row = vs::getitem(quadratic, i);
            const Py_ssize_t k = length(row);
            for (Py_ssize_t j = 0; j < k; ++j) check(vs::getitem(row, j), vs::cat("quadratic[", i, "][", j, "]"));
        }
    }
}

py::tuple qubobytraversal(const Globals& G, py::handle self) {
    // Coefficients are checked before any evaluation, so the comparisons below never meet NaN.
    check_finite_coefficients(self);
    const Py_ssize_t n_signed = length(self.attr("linear"));
    const size_t n = static_cast<size_t>(n_signed);
    py::list minimisers;
    double best = HUGE_VAL;

    py::object fv = self.attr("function_value");
    // The double-based fast path is taken only when function_value is still the class's own
    // method. An override defines Q differently and is used through the generic loop instead.
    const bool own = vs::is_own_method(fv, self, vs::original(G.mod, "QuadraticBinary.function_value"));
    std::vector<double> b, a;
    double c = 0.0;
    // n <= 62 keeps 1 << n inside uint64_t and within the exactness bound of Plain.
    if (own && n <= 62 && read_plain(G, self, n, b, a, c)) {
        // Q(x) exactly as function_value forms it: the linear products summed in
        // index order, then (c + linear) + the quadratic products summed row by row.
        // Every coefficient is finite (checked above), so a product with a zero bit is
        // +-0.0 and leaves a sum unchanged: only the set bits are visited.
        std::vector<size_t> set;
        set.reserve(n);
        std::vector<uint64_t> ties;
        const uint64_t total = uint64_t(1) << n;
        vs::Interruptible watch;
        for (uint64_t t = 0; t < total; ++t) {
            // A cancellation point is offered once every 4096 assignments.
            if ((t & 4095) == 0) vx::cancel_point(4096 * (n + 1));
            set.clear();
            // Set bits are listed by ascending variable index, x_i being bit n-1-i. Counting t
            // upwards therefore visits assignments in lexicographic order of (x_0, ..., x_(n-1)).
            for (size_t i = 0; i < n; ++i)
                if ((t >> (n - 1 - i)) & 1ULL) set.push_back(i);
            double lin = 0.0;
            for (size_t i : set) lin += b[i];
            double quad = 0.0;
            for (size_t i : set)
                for (size_t j : set) quad += a[i * n + j];
            const double v = (c + lin) + quad;
            // A strictly smaller value restarts the tie list and an equal one extends it, so
            // minimisers come out in ascending t. With n = 0 the single assignment [] has value c.
            if (v < best) {
                ties.assign(1, t);
                best = v;
            } else if (v == best) {
                ties.push_back(t);
            }
        }
        for (uint64_t t : ties) minimisers.append(bits_list(t, n));
        return py::make_tuple(minimisers, py::float_(best));
    }

    // Generic road: the object's own function_value for every assignment.
    py::int_ n_obj(n_signed);
    py::object one = py::int_(1);
    py::object total = vs::lshift(one, n_obj);
    vs::Interruptible watch;
    // The counter is an arbitrary-precision int, so this path has no limit on n. Each assignment
    // is evaluated by a call of the object's function_value, and its result is compared as a
    // double.
    for (py::object t = py::int_(0); compare(t, total, Py_LT); t = add(t, one)) {
        vx::cancel_point(vx::kCancelQuantum);  // a call of function_value is long work
        py::list x = bit_to_list(t, n_obj);
        const double v = vs::to_double(fv(x));
        if (v < best) {
            minimisers = py::list();
            minimisers.append(x);
            best = v;
        } else if (v == best) {
            minimisers.append(x);
        }
    }
    return py::make_tuple(minimisers, py::float_(best));
}

// ---------------------------------------------------------------------------
// QUBO_GAS_fennet

// The function shifted by a threshold: Q(x) - current_min, sharing the coefficients.
py::object shifted(py::handle self, py::handle current_min) {
    py::dict d;
    d["quadratic"] = self.attr("quadratic");
    d["linear"] = self.attr("linear");
    d["constant"] = sub(vs::plain_int(self.attr("constant")), vs::plain_int(current_min));
    return py::reinterpret_borrow<py::object>(defs.quadratic_binary)(d);
}

// The first n qubits of qlist are the index register and the rest the value register.
py::object flip_oracle(const Globals& G, py::handle self, py::handle qlist, py::handle current_min) {
    const Py_ssize_t n = length(self.attr("quadratic"));
    py::object q_index = vs::steal(PySequence_GetSlice(qlist.ptr(), 0, n));
    py::object q_value = vs::steal(PySequence_GetSlice(qlist.ptr(), n, PY_SSIZE_T_MAX));
    py::object result = G.g("QCircuit")();
    vx::Circuit& circuit = result.cast<vx::Circuit&>();
    py::object form = shifted(self, current_min);
    circuit.append(form.attr("cir")(q_index, q_value).cast<const vx::Circuit&>());
    // The last value qubit is the most significant bit, the two's-complement sign. Z on it flips
    // the phase of every x with Q(x) - current_min < 0.
    py::object sign = vs::getitem(q_value, -1);
    circuit.append(vx::Gate::make(vx::GateType::Z, {pv::to_qubit(sign)}, {}));
    // The inverse value circuit returns the value register to its starting state, leaving only the
    // phase.
    circuit.append(form.attr("cir")(q_index, q_value).cast<const vx::Circuit&>().dagger());
    return result;
}

py::object value_function(const Globals& G, py::handle self, py::handle var_array) {
    py::object np = G.g("np");
    py::list x;
    // Each character of the measured string becomes an int through int().
    for (py::handle v : var_array) x.append(vs::steal(PyNumber_Long(v.ptr())));
    // Reversed so that the rightmost character becomes x_0. "011" gives x = [1, 1, 0].
    if (PyList_Reverse(x.ptr()) < 0) throw py::error_already_set();
    py::object linear = self.attr("linear"), quadratic = self.attr("quadratic"), constant = self.attr("constant");
    py::object prod = mul(np.attr("array")(plain_ints(linear)), np.attr("array")(x));
    py::object lin = py::int_(0);
    for (py::handle p : prod) lin = add(lin, p);
    py::object quad = py::int_(0);
    const Py_ssize_t m = static_cast<Py_ssize_t>(x.size());
    for (Py_ssize_t i = 0; i < m; ++i) {
        py::object row = vs::getitem(quadratic, i);
        py::object xi = x[static_cast<size_t>(i)];
        for (Py_ssize_t j = 0; j < m; ++j)
            quad = add(quad, mul(mul(vs::plain_int(vs::getitem(row, j)), xi), x[static_cast<size_t>(j)]));
    }
    // The sums stay in exact Python arithmetic, with no conversion to double.
    return add(add(vs::plain_int(constant), lin), quad);
}

py::object gas_run(const Globals& G, py::handle self, py::handle continue_times, py::handle init_value,
                   py::handle process_show) {
    py::int_ n_index(length(self.attr("quadratic")));
    // Without init_value, the search starts from the constant c, the value of Q at all zeros.
    py::object init = init_value.is_none() ? py::object(self.attr("constant")) : py::reinterpret_borrow<py::object>(init_value);
    // The bound oracle method is handed to the search, which calls it with a threshold. The size
    // and value callbacks are handed to run.
    py::object model = G.g("GroverAdaptiveSearch")("init_value"_a = init, "n_index"_a = n_index,
                                                    "oracle_circuit"_a = self.attr("_flip_oracle_function"));
    return model.attr("run")("continue_times"_a = continue_times, "process_show"_a = process_show,
                             "n_value_function"_a = self.attr("_n_value_function"),
                             "value_function"_a = self.attr("_value_function"));
}

// ---------------------------------------------------------------------------
// QUBO_QAOA

py::object qaoa_run(const Globals& G, py::handle self, py::handle layer, py::handle optimizer,
                    py::handle optimizer_option) {
    using vx::PauliOperator;
    py::object qaoa = G.g("qaoa");
    py::object linear = self.attr("linear"), quadratic = self.attr("quadratic"), constant = self.attr("constant");
    const Py_ssize_t n = length(quadratic);

    // The projector of each variable's qubit, x_i on qubit n-1-i.
    py::object p_1 = qaoa.attr("p_1");
    std::vector<PauliOperator> proj;
    // Projector for variable i on qubit n-1-i, as the header comment states; x_0 is the highest
    // qubit.
    for (Py_ssize_t i = 0; i < n; ++i) proj.push_back(p_1(py::int_(n - 1 - i)).cast<const PauliOperator&>());
    // number * operator, as the operator's reflected product forms it
    auto scaled = [](py::handle number, const PauliOperator& op) {
        // Multiplies a coefficient into an operator as an identity term with that coefficient
        // times op.
        return PauliOperator::identity(pv::to_complex(number)) * op;
    };
    // Identity term with coefficient 1, from the empty key.
    const PauliOperator unit = PauliOperator::from_key("", 1.0);

    std::vector<py::object> rows;
    for (Py_ssize_t i = 0; i < n; ++i) rows.push_back(vs::getitem(quadratic, i));

    // Starts from zero times the identity, then adds (b[i] + A[i][i]) times each projector.
    PauliOperator h_linear = PauliOperator::identity(0.0) * unit;
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::object coef = add(vs::plain_int(vs::getitem(linear, i)), vs::plain_int(vs::getitem(rows[i], i)));
        h_linear += scaled(coef, proj[i]);
    }
    PauliOperator h_quadratic = PauliOperator::identity(0.0) * unit;
    for (Py_ssize_t j = 0; j < n; ++j)
        for (Py_ssize_t k = j + 1; k < n; ++k) {
            // A[j][k] + A[k][j] multiplies the product of the two projectors, which is the
            // operator of x_j x_k.
            py::object coef = add(vs::plain_int(vs::getitem(rows[j], k)), vs::plain_int(vs::getitem(rows[k], j)));
            h_quadratic += scaled(coef, proj[j]) * proj[k];
        }
    // The constant is added as c times the identity.
    PauliOperator h_constant;
    h_constant += PauliOperator::from_key("", pv::to_complex(constant));
    PauliOperator h = h_linear;
    h += h_quadratic;
    h += h_constant;

    py::object model = qaoa.attr("QAOA")("problem"_a = py::cast(h));
    py::object result = model.attr("run")("layer"_a = layer, "loss_type"_a = "default", "optimize_type"_a = "default",
                                          "optimizer"_a = optimizer, "optimizer_option"_a = optimizer_option);
    // Only the first element of run's result is returned.
    return vs::getitem(result, 0);
}

// ---------------------------------------------------------------------------
// Docstrings

const char* kCoeffDoc =
    "Read A, b and c of a quadratic sympy expression in binary variables.\n\n"
    "Variable i is the i-th generator of ``sympy.Poly(quadratic_func)``. Returns\n"
    "(quadratic, linear, constant): an n x n float64 array holding the coefficient\n"
    "of x_j*x_k at [j][k] (j < k), a float64 array of the coefficients of x_i (plus\n"
    "those of x_i**2) and the constant as numpy.float64. A term of degree three or\n"
    "more raises ValueError.";
const char* kClassDoc =
    "Q(x) = sum_jk A[j][k] x_j x_k + sum_i b[i] x_i + c over binary variables.\n\n"
    "Built from a sympy expression or from a dict with the keys 'quadratic' (A),\n"
    "'linear' (b) and 'constant' (c); A or b may be None (zeros). The attributes\n"
    "``quadratic``, ``linear`` and ``constant`` hold the coefficients by reference.";
const char* kQnumberDoc =
    "Widths [n_key, n_res] of the key register (one qubit per variable) and of the\n"
    "value register that holds every value of Q in two's complement.";
const char* kCirDoc =
    "Circuit writing Q(x) mod 2**len(q_res) into the value register ``q_res`` (least\n"
    "significant qubit first) for every basis state x of the key register ``q_key``.";
const char* kFvDoc = "Value of Q at the assignment ``var_array`` (x_0 first), as a float.";
const char* kTravDoc =
    "Exhaustive minimum: (list of every minimising assignment, minimum), the\n"
    "assignments in lexicographic order of (x_0, ..., x_(n-1)).";
const char* kBitDoc = "The n bits of t as a list of 0/1, most significant first (0 <= t < 2**n).";
const char* kIndexDoc = "Every position p of ``lst`` with lst[p] == item, ascending.";
const char* kPreDoc = "Mean of Q when every x_i is 1 independently with probability 1/n (A read above the diagonal).";
const char* kGasDoc = "Minimises Q by Grover adaptive search with a comparison oracle on the value register.";
const char* kGasRunDoc =
    "Run Grover adaptive search from the threshold ``init_value`` (``constant`` when\n"
    "None). Returns (minimising assignments, minimum).";
const char* kOracleDoc =
    "Oracle for the threshold ``current_min``: value circuit of Q - current_min,\n"
    "Z on the sign qubit, inverse value circuit. ``q_index_value`` holds the n\n"
    "index qubits followed by the value qubits.";
const char* kNValueDoc = "Width of the value register of Q - current_min.";
const char* kValueDoc = "Q at a measured bit string (rightmost character = x_0).";
const char* kQaoaDoc = "Minimises Q with the QAOA solver on a diagonal Pauli operator (x_i on qubit n-1-i).";
const char* kQaoaRunDoc =
    "Run QAOA with ``layer`` layers and return its probability map (key read left to\n"
    "right = x_0 ... x_(n-1)).";

}  // namespace

PYBIND11_MODULE(QUBO, m) {
    // The imports bind module globals (np, sp, QCircuit, QFT and the rest) that G.g() looks up at
    // call time.
    vs::from_import(m, "typing", {"Union", "Optional", "List"});
    vs::import_as(m, "numpy", "np");
    vs::from_import(m, "pyvexalo3.core", {"QCircuit", "U1", "Z"});
    vs::from_import(m, "pyvexalo3.hamiltonian", {"PauliOperator"});
    vs::import_as(m, "sympy", "sp");
    vs::import_star(m, "plugin", 2);
    vs::from_import(m, "Grover", {"Grover", "GroverAdaptiveSearch"}, 2);
    vs::from_import(m, "QAOA", {"qaoa"}, 2);

    // G is copied into each lambda and holds the module itself.
    const Globals G{m};

    vs::def(
        m, "_quadratic_func_to_coeff", {vs::arg("quadratic_func")},
        [G](const vs::Args& a) -> py::object { return quadratic_func_to_coeff(G, a[0]); }, nullptr, kCoeffDoc);

    {
        vs::Class c(m, "QuadraticBinary", kClassDoc);
        c.def("__init__", {vs::arg("self"), vs::arg("problem")},
              [G](const vs::Args& a) -> py::object {
                  qb_init(G, a[0], a[1]);
                  return py::none();
              });
        c.def("query_qnumber", {vs::arg("self")},
              [G](const vs::Args& a) -> py::object { return query_qnumber(G, a[0]); }, "List[int]", kQnumberDoc);
        c.def("cir", {vs::arg("self"), vs::arg("q_key"), vs::arg("q_res")},
              [G](const vs::Args& a) -> py::object { return value_circuit(G, a[0], a[1], a[2]); }, nullptr, kCirDoc);
        c.def("function_value", {vs::arg("self"), vs::arg("var_array")},
              [G](const vs::Args& a) -> py::object { return function_value(G, a[0], a[1]); }, nullptr, kFvDoc);
        c.def("qubobytraversal", {vs::arg("self")},
              [G](const vs::Args& a) -> py::object { return qubobytraversal(G, a[0]); }, nullptr, kTravDoc);
        py::object cls = c.finish();
        // The class reference is kept for the life of the process; shifted() builds
        // QuadraticBinary objects through it.
        defs.quadratic_binary = cls.ptr();
        Py_INCREF(defs.quadratic_binary);  // kept for the life of the process
        // Records the class's own function_value, against which qubobytraversal compares the bound
        // method.
        vs::keep_original(m, "QuadraticBinary.function_value", cls.attr("__dict__")["function_value"]);
    }

    vs::def(
        m, "_bit_to_list", {vs::arg("t"), vs::arg("n")},
        [](const vs::Args& a) -> py::object { return bit_to_list(a[0], a[1]); }, nullptr, kBitDoc);
    vs::def(
        m, "_get_index", {vs::arg("lst"), vs::arg("item")},
        [](const vs::Args& a) -> py::object { return get_index(a[0], a[1]); }, nullptr, kIndexDoc);
    vs::def(
        m, "_pre_init_select", {vs::arg("quadratic"), vs::arg("linear"), vs::arg("constant")},
        [](const vs::Args& a) -> py::object { return pre_init_select(a[0], a[1], a[2]); }, nullptr, kPreDoc);

    // QuadraticBinary is the single base of both solver classes.
    py::object base = py::reinterpret_borrow<py::object>(defs.quadratic_binary);
    {
        vs::Class c(m, "QUBO_GAS_fennet", kGasDoc, py::make_tuple(base));
        c.def("__init__", {vs::arg("self"), vs::arg("problem")}, [](const vs::Args& a) -> py::object {
            // Calls super() with the class stored in defs, then runs the base __init__ on the
            // problem.
            py::object super = py::module_::import("builtins").attr("super");
            super(py::reinterpret_borrow<py::object>(defs.gas_class), a[0]).attr("__init__")(a[1]);
            // init_value is the constant read right after the base __init__ stored it.
            a[0].attr("init_value") = a[0].attr("constant");
            return py::none();
        });
        c.def("_flip_oracle_function", {vs::arg("self"), vs::arg("q_index_value"), vs::arg("current_min")},
              [G](const vs::Args& a) -> py::object { return flip_oracle(G, a[0], a[1], a[2]); }, nullptr, kOracleDoc);
        c.def("_n_value_function", {vs::arg("self"), vs::arg("current_min")},
              [](const vs::Args& a) -> py::object {
                  // Element 1 of query_qnumber on the shifted function is n_res, the
                  // value-register width for that threshold.
                  return vs::getitem(shifted(a[0], a[1]).attr("query_qnumber")(), 1);
              }, nullptr, kNValueDoc);
        c.def("_value_function", {vs::arg("self"), vs::arg("var_array")},
              [G](const vs::Args& a) -> py::object { return value_function(G, a[0], a[1]); }, nullptr, kValueDoc);
        // Defaults: continue_times 5, init_value None (the constant), process_show False.
        c.def("run",
              {vs::arg("self"), vs::arg("continue_times", vs::Int, "int") = 5, vs::arg("init_value") = py::none(),
               vs::arg("process_show") = false},
              [G](const vs::Args& a) -> py::object { return gas_run(G, a[0], a[1], a[2], a[3]); }, nullptr,
              kGasRunDoc);
        py::object cls = c.finish();
        defs.gas_class = cls.ptr();
        Py_INCREF(defs.gas_class);
    }
    {
        vs::Class c(m, "QUBO_QAOA", kQaoaDoc, py::make_tuple(base));
        // Only delegates to QuadraticBinary.__init__; no further attributes are set.
        c.def("__init__", {vs::arg("self"), vs::arg("problem")}, [](const vs::Args& a) -> py::object {
            py::object super = py::module_::import("builtins").attr("super");
            super(py::reinterpret_borrow<py::object>(defs.qaoa_class), a[0]).attr("__init__")(a[1]);
            return py::none();
        });
        // Defaults: layer None, optimizer "SLSQP", optimizer_option None, all passed unchanged to
        // the QAOA run.
        c.def("run",
              {vs::arg("self"), vs::arg("layer") = py::none(), vs::arg("optimizer") = py::str("SLSQP"),
               vs::arg("optimizer_option") = py::none()},
              [G](const vs::Args& a) -> py::object { return qaoa_run(G, a[0], a[1], a[2], a[3]); }, nullptr,
              kQaoaRunDoc);
        py::object cls = c.finish();
        defs.qaoa_class = cls.ptr();
        Py_INCREF(defs.qaoa_class);
    }
}

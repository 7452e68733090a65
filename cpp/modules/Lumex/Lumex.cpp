// vexalo_alg.Lumex.Lumex: quantum comparators.
//
// Each comparator builds a new QCircuit that XORs the truth of a comparison onto a
// result qubit; nothing is run. Registers list their qubits least significant bit
// first. int_comparator, interpolation_comparator and qubit_comparator walk a carry
// chain over ancilla qubits (the last ancilla is the result qubit);
// qft_comparator and qft_qubit_comparator subtract in the Fourier basis and let the
// borrow land in the result qubit, then add the compared quantity back.
//
// The chains are assembled gate by gate on the engine's own circuit type: no
// Python call per gate. The X layers of the toolkit's apply_QGate are done here
// with the same element checks and texts; the Fourier transforms come from the
// toolkit's QFT (one call per transform), looked up in the module namespace.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "pyconv.hpp"
#include "surface.hpp"

namespace py = pybind11;

namespace {

using vx::Qubit;
using T = vx::GateType;
using Block = std::vector<vx::Gate>;

constexpr double kPi = 3.141592653589793;  // numpy.pi

// ---------------------------------------------------------------------------
// Qubits and registers

py::object borrow(py::handle h) { return py::reinterpret_borrow<py::object>(h); }

// A qubit handed to a gate factory (X(q), CNOT(c, t) ...): the framework's conversion.
Qubit fq(py::handle q) { return pv::to_qubit(q); }

// A qubit handed to the toolkit's apply_QGate(..., X): an int (bool included) first,
// then the factory's conversion.
Qubit tq(py::handle q) {
    if (!PyLong_Check(q.ptr())) throw py::type_error(vs::cat("量子比特索引必须为整数，而非 ", vs::type_text(q)));
    return pv::to_qubit(q);
}

// Positional access to a register, each element fetched (obj[i]) and converted once.
class Reg {
public:
    explicit Reg(py::object o) : o_(std::move(o)) {}
    py::handle obj() const { return o_; }
    Py_ssize_t len() const { return vs::length(o_); }

    // Element i (never negative), fetched once.
    py::handle item(Py_ssize_t i) {
        if (static_cast<size_t>(i) >= items_.size()) {
            items_.resize(static_cast<size_t>(i) + 1);
            qs_.resize(static_cast<size_t>(i) + 1, -1);
        }
        py::object& slot = items_[static_cast<size_t>(i)];
        if (!slot) slot = vs::getitem(o_, i);
        return slot;
    }
    // Element i as a gate factory takes it.
    Qubit q(Py_ssize_t i) {
        py::handle h = item(i);
        int64_t& c = qs_[static_cast<size_t>(i)];
        if (c < 0) c = fq(h);
        return static_cast<Qubit>(c);
    }
private:
    py::object o_;
    std::vector<py::object> items_;
    std::vector<int64_t> qs_;
};

// ---------------------------------------------------------------------------
// Gates and blocks

vx::Gate gx(Qubit q) { return vx::Gate::make(T::X, {q}, {}); }
// CNOT and TOFFOLI take their qubits as a braced list: its elements are converted
// in the order written, first qubit first, as the framework's factories check them
// (plain function arguments would be converted in the compiler's order).
vx::Gate gcnot(std::initializer_list<Qubit> q) { return vx::Gate::make(T::CNOT, q, {}); }
vx::Gate gtoff(std::initializer_list<Qubit> q) { return vx::Gate::make(T::TOFFOLI, q, {}); }

void put(Block& b, vx::Gate g) { b.push_back(std::move(g)); }
void put(Block& b, Block&& src) {
    for (vx::Gate& g : src) b.push_back(std::move(g));
}

// A block made conditional on `ctrls` as QCircuit.control does it: a control that is
// also a qubit of the block is refused, repeated controls count once.
Block control_block(Block b, const std::vector<Qubit>& ctrls) {
    std::vector<Qubit> used;
    for (const vx::Gate& g : b) {
        used.insert(used.end(), g.qubits.begin(), g.qubits.end());
        used.insert(used.end(), g.controls.begin(), g.controls.end());
    }
    std::vector<Qubit> cs;
    for (Qubit c : ctrls) {
        if (std::find(used.begin(), used.end(), c) != used.end())
            throw vx::ValueError("control qubit " + std::to_string(c) + " is also a qubit of the controlled circuit");
        if (std::find(cs.begin(), cs.end(), c) == cs.end()) cs.push_back(c);
    }
    if (cs.empty()) return b;
    for (vx::Gate& g : b) {
        std::vector<Qubit> all = cs;
        all.insert(all.end(), g.controls.begin(), g.controls.end());
        g.controls = std::move(all);
    }
    return b;
}

// _qor(q1, q2, r): X(q1), X(q2), X(r), TOFFOLI(q1, q2, r), X(q1), X(q2).
Block qor(py::handle h1, py::handle h2, py::handle hr) {
    const Qubit a = tq(h1), b = tq(h2), r = tq(hr);
    Block out;
    out.reserve(6);
    put(out, gx(a));
    put(out, gx(b));
    put(out, gx(r));
    put(out, gtoff({a, b, r}));
    put(out, gx(a));
    put(out, gx(b));
    return out;
}

// _zero_control on a single control (a bare qubit, wrapped) or a fresh list of
// controls: X on the controls, the block controlled by them, X again.
Block zero_control(const std::vector<py::handle>& ctrl_objs, Block inner) {
    std::vector<Qubit> cs;
    for (py::handle h : ctrl_objs) cs.push_back(tq(h));
    Block out;
    for (Qubit c : cs) put(out, gx(c));
    put(out, control_block(std::move(inner), cs));
    for (Qubit c : cs) put(out, gx(c));
    return out;
}

Block one(vx::Gate g) {
    Block b;
    b.push_back(std::move(g));
    return b;
}

// The X layer of apply_QGate(qubit_list, X), with its checks.
Block x_layer_checked(py::handle list) {
    vs::check_exact(list, &PyList_Type, "qubit_list");
    Block out;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.ptr()); ++i) {
        py::object q = borrow(PyList_GET_ITEM(list.ptr(), i));
        put(out, gx(tq(q)));
    }
    return out;
}

// The circuit under construction: gates are moved in, whole circuits taken in as
// QCircuit's << takes them; result() hands it over as a QCircuit.
class Out {
public:
    Out() = default;
    explicit Out(size_t expected_ops) { reserve(expected_ops); }
    void reserve(size_t expected_ops) { c_.reserve(expected_ops); }
    void append(vx::Gate&& g) { c_.append(std::move(g)); }
    void append(const vx::Circuit& sub) { c_.append(sub); }
    py::object result() { return py::cast(std::move(c_)); }

private:
    vx::Circuit c_;
};

template <class C>
void emit(C& c, Block&& b) {
    for (vx::Gate& g : b) c.append(std::move(g));
}
template <class C>
void emit(C& c, vx::Gate&& g) {
    c.append(std::move(g));
}

py::object new_circuit(vx::Circuit&& c) { return py::cast(std::move(c)); }

// ---------------------------------------------------------------------------
// Function codes

bool is_code(py::handle function, const char* code) { return vs::compare(function, py::str(code), Py_EQ); }

enum Code { G, GEQ, S, SEQ, EQ, NEQ };

// One of the six codes of the carry-chain comparators; NameError `unknown` otherwise.
// The codes with a pre-flip ("s", "seq", "neq") are tried first.
Code chain_code(py::handle function, const char* unknown) {
    static const std::pair<const char*, Code> codes[] = {{"s", S}, {"seq", SEQ}, {"neq", NEQ},
                                                         {"g", G}, {"geq", GEQ}, {"eq", EQ}};
    for (const auto& [text, code] : codes)
        if (is_code(function, text)) return code;
    vs::raise(PyExc_NameError, unknown);
}

// Carry families of the chains.
enum Family { STRICT, INCLUSIVE, EQUALITY };

// Binary digits of a non-negative integer as format(value, "b") writes them, read
// as if padded on the left with zeros: bits[i] is bit i, least significant first.
class Bits {
public:
    explicit Bits(py::handle value) {
        py::object text = vs::steal(PyObject_Format(value.ptr(), py::str("b").ptr()));
        const std::string s = vs::str(text);
        for (size_t i = 0; i < s.size(); ++i) {
            const char ch = s[s.size() - 1 - i];
            if (ch != '0' && ch != '1') {
                const char buf[2] = {ch, 0};
                vs::steal(PyLong_FromString(buf, nullptr, 10));  // the host's error for the digit
            }
            bits_.push_back(ch == '1');
        }
    }
    bool operator[](Py_ssize_t i) const { return static_cast<size_t>(i) < bits_.size() && bits_[static_cast<size_t>(i)]; }

private:
    std::vector<char> bits_;
};

// Room for the operations of a chain over n qubits (no register can name more than
// the engine's qubits; a longer one fails at its first out-of-range index).
size_t chain_room(Py_ssize_t n, size_t per_step) {
    return per_step * static_cast<size_t>(std::min<Py_ssize_t>(n, vx::kMaxQubitIndex + 1)) + 4;
}

// ---------------------------------------------------------------------------
// _qor and _zero_control as module functions

py::object qor_fn(const vs::Args& a) {
    vx::Circuit c;
    emit(c, qor(a[0], a[1], a[2]));
    return new_circuit(std::move(c));
}

py::object zero_control_fn(const vs::Args& a) {
    py::object q_ctr = vs::as_list(a[0], vs::Listed::List);
    py::handle circuit_input = a[1];
    vx::Circuit c;
    emit(c, x_layer_checked(q_ctr));
    py::object ctl = circuit_input.attr("control")(q_ctr);
    pv::append_to(c, ctl);
    emit(c, x_layer_checked(q_ctr));
    return new_circuit(std::move(c));
}

// ---------------------------------------------------------------------------
// int_comparator

// Chain step i of int_comparator (target t, carry in p = anc[i - 1]).
void int_step(Out& c, Family fam, Py_ssize_t i, bool v, Reg& x, Reg& anc, py::handle t_obj) {
    if (i == 0) {
        // t is a_0 here
        if (fam == STRICT) {
            if (!v) emit(c, gcnot({x.q(0), anc.q(0)}));
        } else if (fam == INCLUSIVE) {
            if (!v) emit(c, gx(anc.q(0)));
            else emit(c, gcnot({x.q(0), anc.q(0)}));
        } else {
            if (!v) {
                vx::Gate inner = gx(anc.q(0));
                emit(c, zero_control({x.item(0)}, one(std::move(inner))));
            } else {
                emit(c, gcnot({x.q(0), anc.q(0)}));
            }
        }
        return;
    }
    py::handle xi = x.item(i);
    py::handle p = anc.item(i - 1);
    if (fam != EQUALITY) {
        if (!v) {
            emit(c, qor(xi, p, t_obj));
        } else {
            emit(c, gtoff({x.q(i), anc.q(i - 1), fq(t_obj)}));
        }
    } else {
        if (!v) {
            vx::Gate inner = gcnot({anc.q(i - 1), fq(t_obj)});
            emit(c, zero_control({xi}, one(std::move(inner))));
        } else {
            emit(c, gtoff({x.q(i), anc.q(i - 1), fq(t_obj)}));
        }
    }
}

py::object int_comparator(const vs::Args& a) {
    py::handle function = a[3], reuse = a[4];
    Reg x(vs::as_list(a[1], vs::Listed::HasLen));
    Reg anc(vs::as_list(a[2], vs::Listed::HasLen));
    py::object r_obj = vs::getitem(anc.obj(), -1);
    Out c;

    const Code code = chain_code(function, "method is not recognized");
    if (code == S || code == SEQ || code == NEQ) emit(c, gx(fq(r_obj)));

    const py::object value = vs::plain_int(a[0]);
    if (vs::compare(value, py::int_(0), Py_LT)) {
        if (code != EQ && code != NEQ) emit(c, gx(fq(r_obj)));
        return c.result();
    }
    const Py_ssize_t n = x.len();
    py::object remainder = vs::sub(vs::sub(vs::lshift(py::int_(1), py::int_(n)), py::int_(1)), value);
    if (vs::compare(remainder, py::int_(0), Py_LT)) return c.result();
    const Bits bits(value);
    c.reserve(chain_room(n, 12));

    const Family fam = (code == G || code == SEQ) ? STRICT : (code == GEQ || code == S) ? INCLUSIVE : EQUALITY;
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (i > 0 && i == n - 1) {
            int_step(c, fam, i, bits[i], x, anc, r_obj);
        } else {
            py::handle t = anc.item(i);
            int_step(c, fam, i, bits[i], x, anc, t);
        }
    }
    if (vs::truth(reuse) && n >= 2) {
        for (Py_ssize_t i = n - 2; i >= 0; --i) {
            py::handle t = anc.item(i);
            int_step(c, fam, i, bits[i], x, anc, t);
        }
    }
    return c.result();
}

// ---------------------------------------------------------------------------
// interpolation_comparator
//
// The fractional part of the value enters as a random first carry b, 1 with
// probability 1 - value_res: a_0 = [x_0 > v_0] OR (b AND x_0 = v_0). The chain then
// writes [x > value_int] OR (b AND x = value_int) into the result qubit, which is
// what "g" reads; "s" reads its complement (a flip of the result qubit first).

py::object interpolation_comparator(const vs::Args& a) {
    py::handle function = a[3], reuse = a[4];
    Reg x(vs::as_list(a[1], vs::Listed::HasLen));
    Reg anc(vs::as_list(a[2], vs::Listed::HasLen));
    py::object r_obj = vs::getitem(anc.obj(), -1);
    Out c;

    if (is_code(function, "s")) emit(c, gx(fq(r_obj)));
    else if (!is_code(function, "g")) vs::raise(PyExc_NameError, "method is not recognized");

    const py::object value = vs::plain_int(a[0]);
    if (vs::compare(value, py::int_(0), Py_LT)) vs::raise(PyExc_ValueError, "Negative input");

    // value_int: the nearest integer, an exact half going up; value_res in [0, 1).
    static PyObject* round_fn = [] {
        PyObject* b = PyImport_ImportModule("builtins");
        PyObject* f = b ? PyObject_GetAttrString(b, "round") : nullptr;
        Py_XDECREF(b);
        return f;
    }();
    if (!round_fn) throw py::error_already_set();
    py::object shifted = vs::add(value, py::float_(1e-10));
    py::object rounded = vs::steal(PyObject_CallOneArg(round_fn, shifted.ptr()));
    py::object value_int = vs::steal(PyNumber_Long(rounded.ptr()));
    py::object value_res = vs::add(vs::sub(value, value_int), py::float_(0.5));
    if (vs::compare(value_res, py::int_(0), Py_LT)) value_res = py::int_(0);
    const double p = vs::to_double(value_res);
    const double angle = 2.0 * std::asin(std::sqrt(p));

    const Py_ssize_t n = x.len();
    if (n >= 1024) vs::raise(PyExc_OverflowError, "(34, 'Numerical result out of range')");
    const double vi = vs::to_double(value_int);
    const double remainder = (std::ldexp(1.0, static_cast<int>(n)) - 1.0) - vi;
    if (remainder < 0) return c.result();
    const Bits bits(value_int);
    c.reserve(chain_room(n, 12));

    auto step = [&](Py_ssize_t i) {
        py::handle t = (i == n - 1) ? py::handle(r_obj) : anc.item(i);
        if (!bits[i]) emit(c, qor(x.item(i), anc.item(i - 1), t));
        else emit(c, gtoff({x.q(i), anc.q(i - 1), fq(t)}));
    };
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (i == 0) {
            const Qubit x0 = x.q(0), a0 = anc.q(0);
            vx::Gate rot = vx::Gate::make(T::RY, {a0}, {angle});
            if (!bits[0]) {
                // x_0 = 1 already decides; otherwise the carry is b.
                emit(c, gx(a0));
                emit(c, zero_control({x.item(0)}, one(std::move(rot))));
            } else {
                // x_0 = 0 is below; otherwise the carry is b.
                emit(c, gcnot({x0, a0}));
                emit(c, rot.controlled({x0}));
            }
        } else {
            step(i);
        }
    }
    if (vs::truth(reuse) && n >= 3)
        for (Py_ssize_t i = n - 2; i >= 1; --i) step(i);
    return c.result();
}

// ---------------------------------------------------------------------------
// qubit_comparator

// The first-bit step on a_0.
Block first_bit_step(Family fam, Reg& x, Reg& y, Reg& anc) {
    Block b;
    if (fam == STRICT) {
        vx::Gate inner = gcnot({x.q(0), anc.q(0)});
        put(b, zero_control({y.item(0)}, one(std::move(inner))));
    } else if (fam == INCLUSIVE) {
        put(b, gx(anc.q(0)));
        vx::Gate inner = gcnot({y.q(0), anc.q(0)});
        put(b, zero_control({x.item(0)}, one(std::move(inner))));
    } else {
        // control(y[0]) takes a qubit or a sequence of them, as QGate.control does
        vx::Gate g = gcnot({x.q(0), anc.q(0)});
        put(b, std::move(g).controlled(pv::to_qubit_list(y.item(0))));
        vx::Gate inner = gx(anc.q(0));
        put(b, zero_control({x.item(0), y.item(0)}, one(std::move(inner))));
    }
    return b;
}

py::object qubit_comparator(const vs::Args& a) {
    py::handle function = a[3];
    py::object s1 = vs::as_list(a[0], vs::Listed::HasLen);
    py::object s2 = vs::as_list(a[1], vs::Listed::HasLen);
    Reg anc(vs::as_list(a[2], vs::Listed::HasLen));
    py::object r_obj = vs::getitem(anc.obj(), -1);
    Out c;

    const Code code = chain_code(function, "Distribution is not recognized");
    if (code == S || code == SEQ || code == NEQ) emit(c, gx(fq(r_obj)));

    const Py_ssize_t len1 = vs::length(s1), len2 = vs::length(s2);
    const bool exchange = len2 < len1;
    const bool ordering = code != EQ && code != NEQ;
    if (exchange && ordering) emit(c, gx(fq(r_obj)));
    Family fam = EQUALITY;
    if (ordering) {
        const bool strict = code == G || code == SEQ;
        fam = (strict != exchange) ? STRICT : INCLUSIVE;
    }
    Reg x(exchange ? s2 : s1);
    Reg y(exchange ? s1 : s2);
    const Py_ssize_t n = exchange ? len2 : len1;
    if (n == 0) return c.result();
    c.reserve(chain_room(n, 14));

    if (n == 1) {
        const Py_ssize_t m = exchange ? len1 : len2;
        if (m <= 1) {
            emit(c, first_bit_step(fam, x, y, anc));
        } else {
            // The other register's higher qubits must all be 0 for the first bits to
            // decide: the step is controlled by them, inverted around it.
            std::vector<Qubit> tail;
            for (Py_ssize_t j = 1; j < m; ++j) tail.push_back(y.q(j));
            for (Qubit q : tail) emit(c, gx(q));
            emit(c, control_block(first_bit_step(fam, x, y, anc), tail));
            for (Qubit q : tail) emit(c, gx(q));
        }
        return c.result();
    }

    emit(c, first_bit_step(fam, x, y, anc));
    for (Py_ssize_t i = 1; i < n - 1; ++i) {
        const Qubit p = anc.q(i - 1), t = anc.q(i);
        emit(c, gcnot({p, t}).controlled({x.q(i), y.q(i)}));
        if (fam != EQUALITY) emit(c, zero_control({y.item(i)}, qor(x.item(i), anc.item(i - 1), anc.item(i))));
        else emit(c, zero_control({x.item(i), y.item(i)}, one(gcnot({p, t}))));
    }
    // Last step: the carry decides only when every qubit of y above it is 0.
    const Py_ssize_t i = n - 1;
    py::object tail_obj = vs::getslice(y.obj(), py::int_(i), py::none());
    emit(c, x_layer_checked(tail_obj));
    const std::vector<Qubit> tail = pv::to_qubit_list(tail_obj);
    if (fam != EQUALITY) {
        emit(c, control_block(qor(x.item(i), anc.item(i - 1), anc.item(i)), tail));
    } else {
        vx::Gate inner = gcnot({anc.q(i - 1), anc.q(i)});
        emit(c, control_block(zero_control({x.item(i)}, one(std::move(inner))), tail));
    }
    emit(c, gx(y.q(i)));
    emit(c, gtoff({x.q(i), anc.q(i - 1), anc.q(i)}).controlled(tail));
    emit(c, gx(y.q(i)));
    emit(c, x_layer_checked(tail_obj));
    return c.result();
}

// ---------------------------------------------------------------------------
// Fourier-basis comparators

// QFT(qubits), or QFT(qubits).dagger() when `inverse`, with QFT looked up in the
// module namespace and dagger on what it returns, taken in as `<<` takes it.
vx::Circuit toolkit_qft(py::handle mod, py::handle qubits, bool inverse = false) {
    py::object r = vs::global(mod, "QFT")(qubits);
    if (inverse) r = r.attr("dagger")();
    vx::Circuit out;
    pv::append_to(out, r);
    return out;
}

// (-factor) * 2**i * v as the host evaluates it: a float times an exact power of
// two, then times v (a plain int or float in C++; anything else by the host).
double scaled_angle(double factor_pow, py::handle v) {
    if (PyFloat_CheckExact(v.ptr())) return factor_pow * PyFloat_AS_DOUBLE(v.ptr());
    if (PyLong_CheckExact(v.ptr())) {
        const double d = PyLong_AsDouble(v.ptr());
        if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        return factor_pow * d;
    }
    py::object prod = vs::mul(py::float_(factor_pow), v);
    return pv::to_angle(prod);
}

vx::Gate gu1(Qubit q, double angle) {
    if (!std::isfinite(angle))
        throw py::value_error("angle must be a finite number, got " + std::string(py::repr(py::float_(angle))));
    return vx::Gate::make(T::U1, {q}, {angle});
}

py::object qft_comparator(py::handle mod, const vs::Args& a) {
    py::handle q_state = a[1], function = a[3];
    py::object value = vs::plain_int(a[0]);
    Out c;
    if (is_code(function, "seq") || is_code(function, "g")) value = vs::add(value, py::int_(1));
    py::object q_cmp = vs::as_list(a[2], vs::Listed::HasLen);
    py::object qlist = vs::add(q_state, q_cmp);
    const Py_ssize_t n_list = vs::length(qlist);
    const Py_ssize_t n = vs::length(q_state);
    const double factor_all = kPi * std::ldexp(1.0, static_cast<int>(1 - n_list));
    const double factor_remain = kPi * std::ldexp(1.0, static_cast<int>(1 - n));

    c.append(toolkit_qft(mod, qlist));
    const std::vector<Qubit> ql = pv::to_qubit_list(qlist);
    // Every phase below repeats when the value moves by 2**n_list. A large integer
    // value loses its low bits in the float products (from about 2**40 on, the
    // comparison came out wrong): it is taken modulo 2**n_list first, exactly. Values
    // beyond a float's range keep the host's OverflowError of the product.
    if (PyLong_CheckExact(value.ptr()) && n_list < 1024) {
        const double d = PyLong_AsDouble(value.ptr());
        if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        if (std::fabs(d) >= 0x1.0p40)
            value = vs::steal(PyNumber_Remainder(value.ptr(), vs::lshift(py::int_(1), py::int_(n_list)).ptr()));
    }
    for (Py_ssize_t i = 0; i < n_list; ++i)
        c.append(gu1(ql[i], scaled_angle(-factor_all * std::ldexp(1.0, static_cast<int>(i)), value)));
    c.append(toolkit_qft(mod, qlist, true));

    c.append(toolkit_qft(mod, q_state));
    for (Py_ssize_t i = 0; i < n; ++i)
        c.append(gu1(ql[i], scaled_angle(factor_remain * std::ldexp(1.0, static_cast<int>(i)), value)));
    c.append(toolkit_qft(mod, q_state, true));

    if (is_code(function, "s") || is_code(function, "seq")) {
    } else if (is_code(function, "g") || is_code(function, "geq")) {
        for (Py_ssize_t j = 0; j < vs::length(q_cmp); ++j) c.append(gx(fq(vs::getitem(q_cmp, j))));
    } else {
        vs::raise(PyExc_NameError, "method is not recognized");
    }
    return c.result();
}

// Subtracts a (the first register) from the second register and result qubits
// taken together; the borrow, bit n of (b - a) mod 2^n_list, is 1 exactly when
// a > b, as long as a - b <= 2^n. "geq" and "s" subtract one more, so that their
// borrow is [a >= b], as long as a - b < 2^n. One result qubit cannot serve both
// ranges; the docstring states them.
py::object qft_qubit_comparator(py::handle mod, const vs::Args& a) {
    py::handle q_state_1 = a[0], q_state_2 = a[1], function = a[3];
    py::object q_cmp = vs::as_list(a[2], vs::Listed::HasLen);
    py::object qlist = vs::add(q_state_2, q_cmp);
    const Py_ssize_t n_list = vs::length(qlist);
    const Py_ssize_t n = vs::length(q_state_2);
    const double factor_all = kPi * std::ldexp(1.0, static_cast<int>(1 - n_list));
    const double factor_remain = kPi * std::ldexp(1.0, static_cast<int>(1 - n));
    py::object r_obj = vs::getitem(q_cmp, 0);

    const vx::Circuit qft_all = toolkit_qft(mod, qlist);
    const Py_ssize_t k = vs::length(q_state_1);
    Out c(chain_room(k, 2) * chain_room(n_list, 1));
    c.append(qft_all);
    const std::vector<Qubit> ql = pv::to_qubit_list(qlist);
    // The controls as QGate.control takes them (one index, or a sequence of them).
    std::vector<std::vector<Qubit>> ctl;
    for (Py_ssize_t j = 0; j < k; ++j) {
        // the weight 2**j is an exact int; beyond a double's range the host's
        // float product fails
        if (j >= 1024) vs::raise(PyExc_OverflowError, "int too large to convert to float");
        for (Py_ssize_t i = 0; i < n_list; ++i) {
            const double ang = -factor_all * std::ldexp(1.0, static_cast<int>(i)) * std::ldexp(1.0, static_cast<int>(j));
            vx::Gate g = gu1(ql[i], ang);
            if (i == 0) ctl.push_back(pv::to_qubit_list(vs::getitem(q_state_1, j)));
            c.append(std::move(g).controlled(ctl.back()));
        }
    }
    const bool counts_equal = is_code(function, "geq") || is_code(function, "s");
    if (counts_equal)
        for (Py_ssize_t i = 0; i < n_list; ++i) c.append(gu1(ql[i], -factor_all * std::ldexp(1.0, static_cast<int>(i))));
    c.append(toolkit_qft(mod, qlist, true));

    c.append(toolkit_qft(mod, q_state_2));
    for (Py_ssize_t j = 0; j < k; ++j)
        for (Py_ssize_t i = 0; i < n; ++i) {
            const double ang = factor_remain * std::ldexp(1.0, static_cast<int>(i)) * std::ldexp(1.0, static_cast<int>(j));
            c.append(gu1(ql[i], ang).controlled(ctl[j]));
        }
    if (counts_equal)
        for (Py_ssize_t i = 0; i < n; ++i) c.append(gu1(ql[i], factor_remain * std::ldexp(1.0, static_cast<int>(i))));
    c.append(toolkit_qft(mod, q_state_2, true));

    if (is_code(function, "s") || is_code(function, "seq")) {
        c.append(gx(fq(r_obj)));
    } else if (!(is_code(function, "g") || is_code(function, "geq"))) {
        vs::raise(PyExc_NameError, "method is not recognized");
    }
    return c.result();
}

// ---------------------------------------------------------------------------
// Docstrings

const char* kIntDoc =
    "Comparator of the register ``q_state`` (least significant qubit first) with the\n"
    "integer ``value``, by a carry chain over ``q_anc_cmp``.\n\n"
    "``q_anc_cmp`` holds len(q_state) qubits at |0>: the carries, then the result qubit\n"
    "(its last element), onto which the answer is XORed. ``function`` is one of 'g',\n"
    "'geq', 's', 'seq', 'eq', 'neq' (x > value, x >= value, x < value, x <= value,\n"
    "x == value, x != value). With ``reuse`` true the carries are returned to |0>.\n"
    "A bare qubit index stands for a one-qubit register. Returns a new QCircuit.";

const char* kInterpDoc =
    "Comparator of the register ``q_state`` with a non-negative real ``value``.\n\n"
    "The value is rounded to value_int (halves up) and value_res = value - value_int\n"
    "+ 0.5. For function 'g' the result qubit (last of ``q_anc_cmp``) reads 1 for\n"
    "x > value_int, 1 - value_res at x == value_int and 0 below; 's' reads the\n"
    "complement. With ``reuse`` true the carries between the first and the result\n"
    "qubit are returned to |0>; the first carry keeps the random carry-in. Raises\n"
    "ValueError for a negative value. Returns a new QCircuit.";

const char* kQubitDoc =
    "Comparator of the values A of ``q_state_1`` and B of ``q_state_2`` (registers of\n"
    "any lengths), by a carry chain over ``q_anc_cmp``: one qubit per qubit of the\n"
    "shorter register, the last being the result qubit. ``function`` is one of 'g',\n"
    "'geq', 's', 'seq', 'eq', 'neq' (A > B, A >= B, A < B, A <= B, A == B, A != B).\n"
    "Both registers end as they began; the carries keep their partial decisions.\n"
    "Returns a new QCircuit.";

const char* kQorDoc =
    "Flips ``q_res`` when ``qbit1`` or ``qbit2`` is |1>; the inputs are left as they\n"
    "were. The block is its own inverse. Returns a new QCircuit.";

const char* kZeroDoc =
    "Applies ``circuit_input`` (a gate or a circuit) only when every qubit of\n"
    "``q_ctr`` (one qubit or a list) is |0>. Returns a new QCircuit.";

const char* kQftCmpDoc =
    "Comparator of the register ``q_state`` with the integer ``value`` in the Fourier\n"
    "basis: ``value`` is subtracted from ``q_state`` and ``q_cmp`` together, the borrow\n"
    "lands in the ``q_cmp`` qubits, and ``value`` is added back onto ``q_state``.\n"
    "``function`` is one of 'geq', 'g', 's', 'seq'. Values outside the register's range\n"
    "follow the modular arithmetic of the joined register. Returns a new QCircuit.";

const char* kQftQubitDoc =
    "Comparator of the values a of ``q_state_1`` and b of ``q_state_2`` in the Fourier\n"
    "basis; the first qubit of ``q_cmp`` receives the answer for ``function`` 'geq'\n"
    "(a >= b), 'g' (a > b), 's' (a < b) or 'seq' (a <= b).\n\n"
    "With n = len(q_state_2) the answer is exact for a - b <= 2**n under 'g' and\n"
    "'seq', and for a - b < 2**n under 'geq' and 's' (these two subtract a + 1, so\n"
    "that a = b reads as 'geq' and not as 's'). Every code is exact when ``q_state_1``\n"
    "has no more qubits than ``q_state_2``; a longer ``q_state_1`` holding a larger\n"
    "difference makes the borrow wrap around (a = 2, b = 0 on registers of 2 and 1\n"
    "qubits reads 'geq' as 0). Both registers end as they began. Returns a new\n"
    "QCircuit.";

}  // namespace

PYBIND11_MODULE(Lumex, m) {
    pv::register_engine_exceptions();
    vs::from_import(m, "pyvexalo3.core", {"QCircuit", "TOFFOLI", "CNOT", "RY", "U1", "X"});
    vs::import_as(m, "numpy", "np");
    vs::import_star(m, "plugin", 2);
    py::object mod = m;

    vs::def(m, "int_comparator",
            {vs::arg("value"), vs::arg("q_state"), vs::arg("q_anc_cmp"), vs::arg("function") = "geq",
             vs::arg("reuse") = false},
            int_comparator, "QCircuit", kIntDoc);
    vs::def(m, "interpolation_comparator",
            {vs::arg("value"), vs::arg("q_state"), vs::arg("q_anc_cmp"), vs::arg("function") = "g",
             vs::arg("reuse") = false},
            interpolation_comparator, "QCircuit", kInterpDoc);
    vs::def(m, "qubit_comparator",
            {vs::arg("q_state_1"), vs::arg("q_state_2"), vs::arg("q_anc_cmp"), vs::arg("function") = "geq"},
            qubit_comparator, "QCircuit", kQubitDoc);
    vs::def(m, "_qor", {vs::arg("qbit1"), vs::arg("qbit2"), vs::arg("q_res")}, qor_fn, "QCircuit", kQorDoc);
    vs::def(m, "_zero_control", {vs::arg("q_ctr"), vs::arg("circuit_input")}, zero_control_fn, "QCircuit", kZeroDoc);
    vs::def(
        m, "qft_comparator",
        {vs::arg("value"), vs::arg("q_state"), vs::arg("q_cmp"), vs::arg("function") = "geq"},
        [mod](const vs::Args& a) { return qft_comparator(mod, a); }, "QCircuit", kQftCmpDoc);
    vs::def(
        m, "qft_qubit_comparator",
        {vs::arg("q_state_1"), vs::arg("q_state_2"), vs::arg("q_cmp"), vs::arg("function") = "geq"},
        [mod](const vs::Args& a) { return qft_qubit_comparator(mod, a); }, "QCircuit", kQftQubitDoc);
}

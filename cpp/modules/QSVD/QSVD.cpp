// vexalo_alg.QSVD.QSVD: variational singular value decomposition.
//
// A real matrix A, zero-padded to sides 2^q0 x 2^q1 and divided by its Frobenius
// norm, is amplitude-encoded into q0 + q1 qubits: qubits 0 .. q0-1 hold the row
// index, qubits q0 .. q0+q1-1 the column index (basis index r + 2^q0 * c carries
// A[r][c] / |A|). A layered ansatz (RY on every qubit, then a linear chain of
// controlled X) acts on each register with its own slice of one angle array, so the
// final amplitudes are (U A V^T)[r][c] / |A|. The loss is one minus the probability
// that both registers hold the same value: it vanishes when U A V^T is diagonal,
// and the diagonal then carries the singular values.
//
// The loss runs natively: the encoded state is kept per matrix (a small cache keyed
// by the matrix's contents and norm), each call copies it, applies both ansatz
// circuits built on the engine's types and sums the diagonal probabilities, with
// the GIL released around the simulation. An overridden `cir` method, or a replaced
// toolkit validator `parse_quantum_result_list`, is called through Python instead.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "pyconv.hpp"
#include "surface.hpp"

namespace py = pybind11;

namespace {

constexpr double kPi = 3.141592653589793;  // numpy.pi

const char* kSvdDoc =
    "Variational singular value decomposition of a real matrix with two trained circuits.\n\n"
    "``SVD(matrix_in, depth=8)``: ``matrix_in`` becomes a two-dimensional numpy array\n"
    "``matrix`` (TypeError otherwise); ``depth``, an integer from 2 to 10, is the number\n"
    "of layers ``iter_depth`` of each register's ansatz. The matrix is zero-padded to\n"
    "``q_matrix`` of shape (2**q0, 2**q1), q0 = ceil(log2(rows)), q1 = ceil(log2(columns)),\n"
    "and ``normal_value`` is its Frobenius norm; an all-zero matrix is refused with\n"
    "ValueError. ``parameter`` holds (q0 + q1) * depth random starting angles in\n"
    "[0, pi/2).\n\n"
    "The angle array drives the row register's ansatz with its first q0 * depth entries\n"
    "and the column register's with the next q1 * depth. ``loss(ls)`` is 1 minus the\n"
    "probability that both registers read the same value; ``QSVD_min()`` minimises it\n"
    "(scipy's SLSQP) and returns the trained angles; ``return_diag(par)`` gives\n"
    "|normal_value * amplitude matrix|, whose diagonal estimates the singular values;\n"
    "``max_eig('0', par, i)`` and ``max_eig('1', par, i)`` give the left and right\n"
    "singular vectors of diagonal position i.\n\n"
    "Example::\n\n"
    "    import numpy as np\n"
    "    from vexalo_alg import QSVD\n"
    "    m = np.array([[2.0, 1.0], [1.0, 3.0]])\n"
    "    par = QSVD.SVD(matrix_in=m, depth=2).QSVD_min()\n"
    "    sv = np.sort(np.diagonal(QSVD.SVD(matrix_in=m, depth=2).return_diag(par)))\n"
    "    left = QSVD.SVD(matrix_in=m, depth=2).max_eig('0', par, 0)\n"
    "    right = QSVD.SVD(matrix_in=m, depth=2).max_eig('1', par, 0)\n";

const char* kCirDoc =
    "The ansatz on the qubits ``qlist``: ``iter_depth`` layers, each RY(qlist[j],\n"
    "para[j + len(qlist) * layer]) on every qubit, then X on qlist[j+1] controlled by\n"
    "qlist[j] along the list.";

const char* kLossDoc =
    "1 - probability that the row and column registers read the same value after the\n"
    "encoding and both ansatz circuits with the angles ``ls``. With a false\n"
    "``return_type``: (amplitude matrix, flat index of its largest absolute value); the\n"
    "matrix has shape (2**q1, 2**q0), element [c][r] being the real amplitude of column\n"
    "value c with row value r, i.e. (U A V^T)^T / normal_value.";

const char* kMinDoc = "Trains the angles from ``parameter`` with scipy's SLSQP minimiser (tol 1e-10); returns them.";

const char* kDiagDoc =
    "|normal_value * amplitude matrix| for the angles ``par``, shape (2**q1, 2**q0); after\n"
    "training its diagonal estimates the singular values.";

const char* kMaxEigDoc =
    "A singular vector for the angles ``par``: ``return_mat`` '0' gives row max_index mod\n"
    "2**q0 of the row circuit's matrix (a left singular vector), '1' the same row\n"
    "(low q1 bits) of the column circuit's matrix (a right one); None for any other\n"
    "``return_mat``.";

// One cached encoding: what it was made from, and the state.
struct EncEntry {
    int dtype = 0;  // numpy type number of q_matrix
    int64_t rows = 0, cols = 0;
    double norm = 0.0;
    int64_t q0 = 0, q1 = 0;
    std::string bytes;  // q_matrix's contents, C order
    std::shared_ptr<const vx::StateVector> state;

    bool same_source(const EncEntry& o, const char* data, size_t nbytes) const {
        return dtype == o.dtype && rows == o.rows && cols == o.cols && q0 == o.q0 && q1 == o.q1 &&
               std::memcmp(&norm, &o.norm, sizeof norm) == 0 && bytes.size() == nbytes &&
               std::memcmp(bytes.data(), data, nbytes) == 0;
    }
};

struct Globals {
    PyObject* module = nullptr;
    // Encoded states of the latest matrices, most recent first.
    std::list<EncEntry> cache;
};
constexpr size_t kCacheSize = 4;

Globals& G() {
    static Globals g;
    return g;
}

py::object mod() { return py::reinterpret_borrow<py::object>(G().module); }
py::object np() { return vs::global(mod(), "np"); }

// Register sizes and depth as the loss reads them from the object.
struct Shape {
    long long q0, q1, depth;
};

// Register sizes read back from the object (a caller may have replaced them): each
// register and both together fit a program.
void check_register(long long q, const char* name, long long max = vx::kMaxQubitIndex) {
    if (q < 0 || q > max) vs::raise(PyExc_ValueError, vs::cat(name, " must lie between 0 and ", max, ", got ", q));
}

Shape read_shape(py::handle self) {
    Shape s{vs::to_int64(self.attr("q0"), "q0"), vs::to_int64(self.attr("q1"), "q1"),
            vs::to_index(self.attr("iter_depth"))};
    check_register(s.q0, "q0");
    check_register(s.q1, "q1");
    check_register(s.q0 + s.q1, "q0 + q1", vx::kMaxQubitIndex + 1);
    if (s.depth > (int64_t(1) << 40))
        vs::raise(PyExc_ValueError, vs::cat("iter_depth ", s.depth, " is too large"));
    return s;
}

// ---------------------------------------------------------------------------
// Ansatz

// The ansatz of `cir` as engine kernels, applied one by one without compiling a
// plan: RY is a dense 2x2 kernel, the controlled X an anti-diagonal one.
void ansatz_kernels(std::vector<vx::Kernel>& out, const std::vector<vx::Qubit>& q, const double* para,
                    long long depth) {
    const size_t n = q.size();
    for (long long i = 0; i < depth; ++i) {
        for (size_t j = 0; j < n; ++j) {
            const double t = para[j + n * static_cast<size_t>(i)];
            const double co = std::cos(t / 2), si = std::sin(t / 2);
            vx::Kernel k;
            k.kind = vx::Kernel::DENSE;
            k.t = q[j];
            k.m = {co, -si, si, co};
            out.push_back(k);
        }
        for (size_t j = 0; j + 1 < n; ++j) {
            vx::Kernel k;
            k.kind = vx::Kernel::ANTIDIAG;
            k.t = q[j + 1];
            k.cmask = uint64_t(1) << q[j];
            k.m = {0.0, 1.0, 1.0, 0.0};
            out.push_back(k);
        }
    }
}

py::object svd_cir(const vs::Args& a) {
    py::handle self = a[0], qlist = a[1], para = a[2];
    const Py_ssize_t n = vs::length(qlist);
    const long long depth = vs::to_index(self.attr("iter_depth"));
    using T = vx::GateType;
    vx::Circuit c;
    // each gate reads its qubits and angle when it is made: RY(qlist[j], para[k]),
    // X(qlist[j + 1]).control(qlist[j])
    for (long long i = 0; i < depth; ++i) {
        for (Py_ssize_t j = 0; j < n; ++j) {
            py::object qj = vs::getitem(qlist, j);
            py::object t = vs::getitem(para, j + n * i);
            const vx::Qubit q = pv::to_qubit(qj);
            c.append(vx::Gate::make(T::RY, {q}, {pv::to_angle(t)}));
        }
        for (Py_ssize_t j = 0; j + 1 < n; ++j) {
            const vx::Qubit target = pv::to_qubit(vs::getitem(qlist, j + 1));
            const vx::Qubit control = pv::to_qubit(vs::getitem(qlist, j));
            c.append(vx::Gate::make(T::X, {target}, {}).controlled({control}));
        }
    }
    return py::cast(std::move(c));
}

// The first `count` angles of `ls` as doubles when they can be read without Python
// per element semantics mattering: a list of floats and ints, or a one-dimensional
// float64 array, long enough and all finite. False otherwise.
bool direct_angles(py::handle ls, size_t count, std::vector<double>& out) {
    out.clear();
    PyObject* o = ls.ptr();
    if (PyList_CheckExact(o)) {
        if (static_cast<size_t>(PyList_GET_SIZE(o)) < count) return false;
        out.reserve(count);
        for (size_t i = 0; i < count; ++i) {
            PyObject* e = PyList_GET_ITEM(o, static_cast<Py_ssize_t>(i));
            if (!PyFloat_Check(e) && !PyLong_Check(e)) return false;
            const double v = PyFloat_AsDouble(e);
            if (v == -1.0 && PyErr_Occurred()) {
                PyErr_Clear();
                return false;
            }
            out.push_back(v);
        }
    } else if (pv::is_plain_float64_vector(ls)) {
        if (static_cast<size_t>(py::len(ls)) < count) return false;
        out = pv::to_doubles(ls);
        out.resize(count);
    } else {
        return false;
    }
    for (double v : out)
        if (!std::isfinite(v)) return false;
    return true;
}

// ---------------------------------------------------------------------------
// Encoding

// The state sum_i v[i] |index i over `qubits`>, normalised as the framework's
// amplitude encoder does.
std::shared_ptr<const vx::StateVector> encoded_state(unsigned n, const std::vector<vx::Qubit>& qubits,
                                                     std::vector<vx::cplx> v) {
    vx::StateVector::check_fits(n);
    auto st = std::make_shared<vx::StateVector>(n);
    if (qubits.empty()) {
        // no qubit: the single amplitude, of unit modulus
        if (v.size() != 1)
            throw vx::ValueError("amplitude_encode: the vector has " + std::to_string(v.size()) +
                                 " entries, 1 expected for 0 qubit(s)");
        const vx::cplx x = v[0];
        if (!std::isfinite(x.real()) || !std::isfinite(x.imag()))
            throw vx::ValueError("amplitude_encode: the vector has a non-finite entry");
        if (std::abs(x) == 0.0) throw vx::ValueError("amplitude_encode: the vector is zero");
        st->data()[0] = x / std::abs(x);
        return st;
    }
    vx::Circuit c;
    c.append_encode(vx::EncodeData::make(qubits, std::move(v)));
    vx::evolve(*st, c);
    return st;
}

// The encoded state of the object's q_matrix / normal_value, from the cache when the
// matrix and the norm are unchanged.
std::shared_ptr<const vx::StateVector> matrix_state(py::handle self, const Shape& s) {
    const unsigned n = static_cast<unsigned>(s.q0 + s.q1);
    std::vector<vx::Qubit> qubits;  // column register first, then the row register
    for (long long i = s.q0; i < s.q0 + s.q1; ++i) qubits.push_back(static_cast<vx::Qubit>(i));
    for (long long i = 0; i < s.q0; ++i) qubits.push_back(static_cast<vx::Qubit>(i));

    py::object qm = self.attr("q_matrix");
    py::object nv = self.attr("normal_value");
    py::object npm = np();
    bool cacheable = false;
    if (py::isinstance<py::array>(qm) && !PyComplex_Check(nv.ptr()) &&
        (PyFloat_Check(nv.ptr()) || PyLong_Check(nv.ptr()) ||
         py::isinstance(nv, npm.attr("floating")) || py::isinstance(nv, npm.attr("integer")))) {
        py::array arr = py::reinterpret_borrow<py::array>(qm);
        const char kind = arr.dtype().kind();
        cacheable = arr.ndim() == 2 && (kind == 'b' || kind == 'i' || kind == 'u' || kind == 'f');
    }
    if (!cacheable) {
        // q_matrix.flatten() / normal_value, element by element
        py::object data = vs::div(qm.attr("flatten")(), nv);
        std::vector<vx::cplx> v;
        for (py::handle x : data) v.push_back(pv::to_complex(x));
        vs::NativeWork nogil;
        return encoded_state(n, qubits, std::move(v));
    }

    py::array arr = py::reinterpret_borrow<py::array>(qm);
    EncEntry key;
    key.dtype = arr.dtype().num();
    key.rows = arr.shape(0);
    key.cols = arr.shape(1);
    key.norm = vs::to_double(nv);
    key.q0 = s.q0;
    key.q1 = s.q1;
    py::array contiguous = npm.attr("ascontiguousarray")(arr);
    const char* raw = static_cast<const char*>(contiguous.data());
    const size_t nbytes = static_cast<size_t>(contiguous.nbytes());
    auto& cache = G().cache;
    for (auto it = cache.begin(); it != cache.end(); ++it)
        if (it->same_source(key, raw, nbytes)) {
            cache.splice(cache.begin(), cache, it);
            return cache.front().state;
        }
    key.bytes.assign(raw, nbytes);
    const pv::Float64Array f = pv::to_float64_array(arr);
    const double* d = f.data();
    std::vector<vx::cplx> v(static_cast<size_t>(f.size()));
    for (size_t i = 0; i < v.size(); ++i) v[i] = d[i] / key.norm;
    std::shared_ptr<const vx::StateVector> st;
    {
        vs::NativeWork nogil;
        st = encoded_state(n, qubits, std::move(v));
    }
    key.state = st;
    cache.push_front(std::move(key));
    if (cache.size() > kCacheSize) cache.pop_back();
    return st;
}

// ---------------------------------------------------------------------------
// Loss

// The final state of the loss program for the angles `ls`.
vx::StateVector final_state(py::handle self, const Shape& s, py::handle ls) {
    const auto init = matrix_state(self, s);
    const long long q0d = s.q0 * s.depth, alld = (s.q0 + s.q1) * s.depth;
    py::object bound = self.attr("cir");
    std::vector<double> angles;
    vx::StateVector st;
    if (vs::is_own_method(bound, self, vs::original(mod(), "SVD.cir")) && s.depth >= 0 &&
        direct_angles(ls, static_cast<size_t>(alld), angles)) {
        std::vector<vx::Qubit> row, col;
        for (long long i = 0; i < s.q0; ++i) row.push_back(static_cast<vx::Qubit>(i));
        for (long long i = s.q0; i < s.q0 + s.q1; ++i) col.push_back(static_cast<vx::Qubit>(i));
        std::vector<vx::Kernel> ks;
        ansatz_kernels(ks, row, angles.data(), s.depth);
        ansatz_kernels(ks, col, angles.data() + q0d, s.depth);
        vs::NativeWork nogil;
        st = *init;
        for (const vx::Kernel& k : ks) vx::apply_kernel(st, k);
        return st;
    }
    // cir(qlist=row register, para=ls[0:q0*d]), then the same for the column register
    vx::Circuit c;
    py::int_ zero(0), a(q0d), b(alld);
    py::dict kw_row, kw_col;
    kw_row["qlist"] = vs::range_list(0, s.q0);
    kw_row["para"] = vs::slice_of(ls, zero, a);
    pv::append_to(c, vs::call(bound, py::tuple(), kw_row));
    kw_col["qlist"] = vs::range_list(s.q0, s.q0 + s.q1);
    kw_col["para"] = vs::slice_of(ls, a, b);
    pv::append_to(c, vs::call(bound, py::tuple(), kw_col));
    vs::NativeWork nogil;
    st = *init;
    vx::evolve(st, c);
    return st;
}

py::object svd_loss(const vs::Args& a) {
    py::handle self = a[0], ls = a[1], return_type = a[2];
    const Shape s = read_shape(self);
    const unsigned n = static_cast<unsigned>(s.q0 + s.q1);
    const vx::StateVector st = final_state(self, s, ls);
    const uint64_t N = st.size();
    const vx::cplx* amp = st.data();
    py::object npm = np();

    // Probabilities over the row register, then the column register: index r + 2^q0 c.
    std::vector<double> p(N);
    for (uint64_t i = 0; i < N; ++i) p[i] = std::min(1.0, std::max(0.0, std::norm(amp[i])));
    py::object parse = vs::global(mod(), "parse_quantum_result_list");
    py::object parsed;  // the validator's list, when it is not the toolkit's own
    if (parse.is(vs::original(mod(), "parse_quantum_result_list"))) {
        // the toolkit's checks of an exact probability list over n listed qubits
        double total = 0.0;
        for (double x : p) total += x;
        if (!(std::fabs(total - 1.0) < 1e-6))
            vs::raise(PyExc_ValueError, vs::cat("测量概率总和为", total, "，不符合归一化条件（应为1.0）"));
    } else {
        py::list pl(N);
        for (uint64_t i = 0; i < N; ++i) pl[i] = py::float_(p[i]);
        py::dict kw;
        kw["select_max"] = py::int_(-1);
        parsed = npm.attr("array")(vs::call(parse, py::make_tuple(pl, vs::range_list(0, n)), kw));
    }

    const uint64_t R = uint64_t(1) << s.q0, C = uint64_t(1) << s.q1;
    if (vs::truth(return_type)) {
        if (parsed) {
            py::object m = parsed.attr("reshape")(py::int_(C), py::int_(R));
            return py::object(py::int_(1)) - npm.attr("sum")(npm.attr("diagonal")(m));
        }
        double same_p = 0.0;
        for (uint64_t k = 0; k < std::min(R, C); ++k) same_p += p[k + R * k];
        return npm.attr("float64")(1.0 - same_p);
    }
    py::array_t<double> m({static_cast<py::ssize_t>(C), static_cast<py::ssize_t>(R)});
    double* o = m.mutable_data();
    for (uint64_t i = 0; i < N; ++i) o[i] = amp[i].real();
    py::object idx = npm.attr("argmax")(npm.attr("abs")(m));
    return py::make_tuple(m, idx);
}

// ---------------------------------------------------------------------------
// Constructor, training and readout

py::object svd_init(const vs::Args& a) {
    py::handle self = a[0], matrix_in = a[1], depth = a[2];
    py::object npm = np();
    py::object matrix = npm.attr("array")(matrix_in);
    self.attr("matrix") = matrix;
    py::tuple shape = matrix.attr("shape");
    if (py::len(shape) != 2) vs::raise(PyExc_TypeError, "please input data with 2 dimension !");
    py::list allowed = vs::range_list(2, 11);
    const int ok = PySequence_Contains(allowed.ptr(), depth.ptr());
    if (ok < 0) throw py::error_already_set();
    if (!ok) vs::raise(PyExc_ValueError, "please input integer number in 2~10 !");

    auto qubits_for = [&](py::handle side) {
        py::object c = npm.attr("ceil")(npm.attr("log2")(side));
        return vs::steal(PyNumber_Long(c.ptr()));
    };
    py::object q0 = qubits_for(shape[0]);
    py::object q1 = qubits_for(shape[1]);
    const long long q0v = vs::to_index(q0), q1v = vs::to_index(q1);
    if (q0v + q1v > static_cast<long long>(vx::kMaxQubitIndex) + 1)
        vs::raise(PyExc_ValueError, vs::cat("the matrix needs ", q0v + q1v, " qubits, more than a program holds (",
                                            vx::kMaxQubitIndex + 1, ")"));
    py::int_ one(1);
    py::object pad_rows = vs::sub(vs::lshift(one, q0), shape[0]);
    py::object pad_cols = vs::sub(vs::lshift(one, q1), shape[1]);
    py::object q_matrix =
        npm.attr("pad")(matrix, py::make_tuple(py::make_tuple(0, pad_rows), py::make_tuple(0, pad_cols)));
    py::object squares = vs::pow(matrix.attr("flatten")(), py::int_(2));
    py::object normal_value = vs::pow(npm.attr("sum")(squares), py::float_(0.5));
    if (vs::compare(normal_value, py::int_(0), Py_EQ))
        vs::raise(PyExc_ValueError,
                  "the matrix is zero (its Frobenius norm is 0): it has no singular values to estimate");
    self.attr("q0") = q0;
    self.attr("q1") = q1;
    self.attr("q_matrix") = q_matrix;
    self.attr("normal_value") = normal_value;
    self.attr("iter_depth") = depth;
    py::object size = vs::mul(vs::add(q0, q1), vs::plain_int(depth));
    self.attr("parameter") = vs::mul(py::float_(0.5 * kPi), npm.attr("random").attr("random")(size));
    return py::none();
}

py::object svd_min(const vs::Args& a) {
    py::handle self = a[0];
    py::object fn = vs::global(mod(), "minimize");
    py::object loss = self.attr("loss");
    py::dict kw;
    kw["x0"] = self.attr("parameter");
    kw["method"] = py::str("SLSQP");
    kw["tol"] = py::float_(1e-10);
    py::object res = vs::call(fn, py::make_tuple(loss), kw);
    return res.attr("x");
}

py::object svd_return_diag(const vs::Args& a) {
    py::handle self = a[0];
    py::dict kw;
    kw["return_type"] = py::bool_(false);
    py::object pair = vs::call(self.attr("loss"), py::make_tuple(a[1]), kw);
    py::object m = vs::getitem(pair, 0);
    return vs::steal(PyNumber_Absolute(vs::mul(self.attr("normal_value"), m).ptr()));
}

py::object svd_max_eig(const vs::Args& a) {
    py::handle self = a[0], return_mat = a[1], par = a[2], max_index = a[3];
    const long long q0 = vs::to_int64(self.attr("q0"), "q0");
    const long long q1 = vs::to_int64(self.attr("q1"), "q1");
    check_register(q0, "q0");
    check_register(q1, "q1");
    py::object depth = vs::plain_int(self.attr("iter_depth"));
    py::object ss = vs::steal(PyNumber_Remainder(vs::plain_int(max_index).ptr(), py::int_(1LL << q0).ptr()));
    py::object digits = py::str("{:b}").attr("format")(ss);
    const std::string bi0 = py::str(digits.attr("rjust")(q0, "0"));
    const std::string bi1 = py::str(digits.attr("rjust")(q1, "0"));

    long long nq;
    std::string bits;
    py::object para;
    if (vs::compare(return_mat, py::str("0"), Py_EQ)) {
        nq = q0;
        bits = bi0;
        para = vs::slice_of(par, py::none(), vs::mul(py::int_(q0), depth));
    } else if (vs::compare(return_mat, py::str("1"), Py_EQ)) {
        nq = q1;
        bits = bi1;
        para = vs::slice_of(par, vs::mul(py::int_(q0), depth), vs::mul(py::int_(q0 + q1), depth));
    } else {
        return py::none();
    }
    py::list qvec = vs::range_list(0, nq);
    vx::Circuit c;
    for (long long j = 0; j < nq; ++j)
        if (bits[bits.size() - 1 - static_cast<size_t>(j)] == '1')
            c.append(vx::Gate::make(vx::GateType::X, {static_cast<vx::Qubit>(j)}, {}));
    py::dict kw;
    kw["qlist"] = qvec;
    kw["para"] = para;
    py::object ansatz = vs::call(self.attr("cir"), py::tuple(), kw);
    pv::append_to(c, ansatz.attr("dagger")());
    vx::StateVector::check_fits(static_cast<unsigned>(nq));
    vx::StateVector st(static_cast<unsigned>(nq));
    {
        vs::NativeWork nogil;
        vx::evolve(st, c);
    }
    py::array_t<double> out(static_cast<py::ssize_t>(st.size()));
    double* o = out.mutable_data();
    for (uint64_t i = 0; i < st.size(); ++i) o[i] = st.data()[i].real();
    return std::move(out);
}

}  // namespace

PYBIND11_MODULE(QSVD, m) {
    pv::register_engine_exceptions();
    G().module = m.ptr();
    Py_INCREF(G().module);

    vs::import_as(m, "numpy", "np");
    vs::import_as(m, "pandas", "pd");
    vs::from_import(m, "pyvexalo3.core", {"CPUQVM", "QCircuit", "QProg", "RY", "X"});
    vs::from_import(m, "scipy.optimize", {"minimize"});
    vs::from_import(m, "pyvexalo3.quantum_info", {"StateVector"});
    vs::import_star(m, "plugin", 2);
    vs::from_import(m, "pyvexalo3.core", {"Encode"});
    vs::keep_originals(m, {"parse_quantum_result_list"});

    vs::Class cls(m, "SVD", kSvdDoc);
    cls.def("__init__", {vs::arg("self"), vs::arg("matrix_in") = py::none(), vs::arg("depth") = 8}, svd_init);
    cls.def("cir", {vs::arg("self"), vs::arg("qlist"), vs::arg("para")}, svd_cir, nullptr, kCirDoc);
    cls.def("loss", {vs::arg("self"), vs::arg("ls"), vs::arg("return_type") = true}, svd_loss, nullptr, kLossDoc);
    cls.def("QSVD_min", {vs::arg("self")}, svd_min, nullptr, kMinDoc);
    cls.def("return_diag", {vs::arg("self"), vs::arg("par")}, svd_return_diag, nullptr, kDiagDoc);
    cls.def("max_eig", {vs::arg("self"), vs::arg("return_mat") = "0", vs::arg("par") = py::none(),
                        vs::arg("max_index") = 0},
            svd_max_eig, nullptr, kMaxEigDoc);
    py::object cls_obj = cls.finish();
    vs::keep_original(m, "SVD.cir", cls_obj.attr("__dict__")["cir"]);
}

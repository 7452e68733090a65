// vexalo_alg.VQE._vqe: the native variational eigensolver behind the VQE front.
//
// _HardwareEfficientCircuit(qubit_num, para_list) builds the hardware-efficient
// ansatz as a QCircuit. _vqe_solver(matrix, para) finds the minimum eigenvalue of a
// Hermitian matrix variationally: the mean of its diagonal is taken off, the rest is
// scaled and padded to 2^n rows with a diagonal above its whole spectrum, a
// state-preparation ansatz is simulated on the engine, its energy <psi|H|psi> and the
// exact gradient (adjoint differentiation, one backward sweep over the gates) drive a
// BFGS search, and each candidate minimum is confirmed by Cholesky factorisations of
// the matrix less multiples of the identity before it is returned. Python objects are
// touched only while the arguments are read and the result is made; the search itself
// runs without the GIL.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "pyconv.hpp"
#include "surface.hpp"
#include "vexalo/engine.hpp"

namespace py = pybind11;

namespace {

using vx::cplx;
constexpr double kPi = 3.141592653589793;

// Largest matrix the solver takes: 2^10 rows (ten qubits).
constexpr unsigned kMaxSolverQubits = 10;
constexpr Py_ssize_t kMaxRows = Py_ssize_t(1) << kMaxSolverQubits;
// Hermitian test: |a_ij - conj(a_ji)| <= kHermTol * max |a_ij|.
constexpr double kHermTol = 1e-10;
// A candidate minimum E of a matrix A is accepted when A - (E - t) I is positive definite
// and A - (E + t) I is not, t = kCertTol * max(max |a_ij|, r), r bounding A's spectrum.
constexpr double kCertTol = 1e-10;
// Starts: the caller's parameters first, then this many perturbed restarts.
constexpr int kRestarts = 24;

const char* kHeaDoc =
    "Hardware-efficient ansatz circuit.\n\n"
    "Parameters\n"
    "----------\n"
    "qubit_num : int\n"
    "    Number of qubits, at least 2 (at most 63).\n"
    "para_list : list or numpy.ndarray\n"
    "    4 * qubit_num finite angles. For qubit q, para_list[3q], para_list[3q+1] and\n"
    "    para_list[3q+2] are the angles of its RZ, RX and RZ; para_list[3*qubit_num + i]\n"
    "    is the angle of the RY on qubit (i+1) % qubit_num controlled by qubit i.\n\n"
    "Returns\n"
    "-------\n"
    "QCircuit\n"
    "    RZ, RX, RZ on qubits 0, 1, ..., then the ring of controlled RY rotations\n"
    "    i -> i+1 for i = 0 ... qubit_num-1 (the last one closes the ring on qubit 0).\n\n"
    "Raises ValueError for qubit_num outside [2, 63], a para_list of the wrong length\n"
    "or a non-finite angle, TypeError for a non-integer qubit_num or non-numeric angles.\n\n"
    "Example\n"
    "-------\n"
    ">>> import numpy as np\n"
    ">>> cir = _HardwareEfficientCircuit(2, np.zeros(8))\n";

const char* kSolverDoc =
    "Minimum eigenvalue of a Hermitian matrix, found variationally.\n\n"
    "Parameters\n"
    "----------\n"
    "matrix : array_like\n"
    "    A square, finite, Hermitian matrix (real symmetric or complex Hermitian), as a\n"
    "    2-D array or nested lists, with 1 to 1024 rows.\n"
    "para : list or numpy.ndarray\n"
    "    Initial parameters (finite floats, at least one).\n\n"
    "Returns\n"
    "-------\n"
    "float\n"
    "    The minimum eigenvalue.\n\n"
    "Method\n"
    "------\n"
    "The mean of the diagonal is taken off the matrix (and added back to the\n"
    "result), so a large common offset costs the search no precision; the rest is\n"
    "scaled by a power of two and padded to 2^n rows (n >= 1; a 1 x 1 matrix becomes\n"
    "2 x 2) with a diagonal placed above its whole spectrum, so the minimum is\n"
    "unchanged. The ansatz prepares any real state with 2^n - 1 RY angles:\n"
    "uniformly controlled RY rotations on qubits n-1 down to 0,\n"
    "each controlled by the qubits above it and written as RY gates between CNOTs in\n"
    "Gray-code order. A matrix with an imaginary part also gets 2^n - 1 RZ angles in\n"
    "the same pattern, which set every relative phase. The ansatz therefore has\n"
    "P = 2^n - 1 (real) or 2 * (2^n - 1) (complex) angles; parameter k starts at\n"
    "para[k % len(para)] taken modulo 4*pi (para is repeated when shorter,\n"
    "truncated when longer).\n"
    "Energies are exact expectation values of the state simulated on the engine, and\n"
    "their gradients come from one backward sweep over the gates; a BFGS search with\n"
    "a Wolfe line search minimises the energy. A minimum E is accepted once Cholesky\n"
    "factorisations confirm that the least eigenvalue lies within 1e-10 of the\n"
    "matrix scale of E, the scale being the larger of the largest entry modulus and\n"
    "a Gershgorin bound on the spectral radius of the matrix as given (its offset\n"
    "included). Otherwise the search restarts, up to 24 times, from para plus\n"
    "perturbations in [-pi, pi) drawn from a fixed seed, so results are reproducible.\n\n"
    "Raises ValueError for an empty, non-square, non-finite or non-Hermitian matrix,\n"
    "one with more than 1024 rows, or an empty or non-finite para; TypeError for\n"
    "entries that are not numbers; RuntimeError if no start reaches a confirmed\n"
    "minimum.\n\n"
    "Example\n"
    "-------\n"
    ">>> _vqe_solver([[10, -7], [-7, 8]], [0, 1.713, 1.571])  # 9 - 5*sqrt(2)\n"
    "1.9289321881345245\n";

// ---------------------------------------------------------------------------
// Hardware-efficient ansatz

vx::Gate rot(vx::GateType t, vx::Qubit q, double angle) { return vx::Gate::make(t, {q}, {angle}); }

// The items of a sequence (list, tuple, 1-D array ...) of numbers, as a list or
// tuple; TypeError for anything else.
py::object number_sequence(py::handle seq, const char* name) {
    const std::string why = vs::cat(name, " must be a sequence of numbers, not ", vs::type_text(seq));
    if (PyUnicode_Check(seq.ptr()) || PyBytes_Check(seq.ptr()) || !PySequence_Check(seq.ptr()))
        vs::raise(PyExc_TypeError, why);
    return vs::steal(PySequence_Fast(seq.ptr(), why.c_str()));
}

std::vector<double> angles_of(const py::object& fast) {
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.ptr());
    PyObject** items = PySequence_Fast_ITEMS(fast.ptr());
    std::vector<double> out;
    out.reserve(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) out.push_back(pv::to_angle(items[i]));
    return out;
}

py::object hardware_efficient_circuit(py::handle qubit_num, py::handle para_list) {
    if (PyBool_Check(qubit_num.ptr()))
        vs::raise(PyExc_TypeError, "qubit_num must be an integer, not <class 'bool'>");
    const long long n = vs::to_int64(qubit_num, "qubit_num");
    if (n < 2 || n > static_cast<long long>(vx::kMaxQubitIndex) + 1)
        vs::raise(PyExc_ValueError, vs::cat("qubit_num must be between 2 and ", vx::kMaxQubitIndex + 1, ", got ", n));
    const py::object seq = number_sequence(para_list, "para_list");
    const Py_ssize_t len = PySequence_Fast_GET_SIZE(seq.ptr());
    if (len != 4 * n)
        vs::raise(PyExc_ValueError, vs::cat("para_list must hold 4 * qubit_num = ", 4 * n, " angles, got ", len));
    const std::vector<double> p = angles_of(seq);
    vx::Circuit c;
    const auto nq = static_cast<vx::Qubit>(n);
    for (vx::Qubit q = 0; q < nq; ++q) {
        c.append(rot(vx::GateType::RZ, q, p[3 * q]));
        c.append(rot(vx::GateType::RX, q, p[3 * q + 1]));
        c.append(rot(vx::GateType::RZ, q, p[3 * q + 2]));
    }
    for (vx::Qubit i = 0; i < nq; ++i)
        c.append(rot(vx::GateType::RY, (i + 1) % nq, p[3 * nq + i]).controlled({i}));
    return py::cast(std::move(c));
}

// ---------------------------------------------------------------------------
// Reading the matrix

// The caller's matrix A is held as A = 2^e (offset I + 2^m h), offset being the mean of
// the diagonal of A / 2^e. The search and the confirmation work on h, whose entries are of
// the size of A's spread rather than of its common offset: with that offset left in, the
// energies near a minimum differ only in their last bits and the search stalls short of
// it. Both factors are powers of two, so h carries (the Hermitian part of) A exactly but
// for the rounding of the diagonal subtraction, which is relative to the shifted entries
// themselves, and for entries below the smallest normal double.
struct Problem {
    size_t d = 0;              // rows of the caller's matrix
    std::vector<cplx> h;       // d x d, row-major, Hermitian, max |h_ij| in [1/2, 1) (or h = 0)
    double offset = 0.0;       // in units of 2^e
    int e = 0, m = 0;
    double margin = 0.0;       // confirmation tolerance in units of h (see read_matrix)
    bool complex_ = false;     // some entry has an imaginary part

    // An eigenvalue of h as an eigenvalue of A.
    double to_caller(double eig_h) const { return std::ldexp(offset + std::ldexp(eig_h, m), e); }
};

// Gershgorin bound on the spectral radius of a d x d Hermitian matrix.
double spectral_bound(const std::vector<cplx>& h, size_t d) {
    double bound = 0.0;
    for (size_t i = 0; i < d; ++i) {
        double off = 0.0;
        for (size_t j = 0; j < d; ++j)
            if (j != i) off += std::abs(h[i * d + j]);
        const double diag = h[i * d + i].real();
        bound = std::max({bound, std::abs(diag + off), std::abs(diag - off)});
    }
    return bound;
}

[[noreturn]] void bad_matrix(const std::string& why) { vs::raise(PyExc_ValueError, "matrix " + why); }

Problem read_matrix(py::handle matrix) {
    py::object np = py::module_::import("numpy");
    py::object arr = np.attr("asarray")(matrix);
    const long ndim = arr.attr("ndim").cast<long>();
    if (ndim != 2) bad_matrix(vs::cat("must be two-dimensional, got ", ndim, " dimension(s)"));
    py::tuple shape = arr.attr("shape");
    const Py_ssize_t rows = shape[0].cast<Py_ssize_t>(), cols = shape[1].cast<Py_ssize_t>();
    if (rows == 0 || cols == 0) bad_matrix("must not be empty");
    if (rows != cols) bad_matrix(vs::cat("must be square, got ", rows, " x ", cols));
    if (rows > kMaxRows) bad_matrix(vs::cat("has ", rows, " rows, more than the ", kMaxRows, " the solver takes"));

    const std::string kind = py::str(arr.attr("dtype").attr("kind"));
    const size_t d = static_cast<size_t>(rows);
    std::vector<cplx> a(d * d);
    if (kind == "O") {
        for (size_t i = 0; i < d; ++i)
            for (size_t j = 0; j < d; ++j) {
                py::object e = arr[py::make_tuple(i, j)];
                if (PyUnicode_Check(e.ptr()) || PyBytes_Check(e.ptr()))
                    vs::raise(PyExc_TypeError, vs::cat("matrix entries must be numbers, not ", vs::type_text(e)));
                a[i * d + j] = pv::to_complex(e);
            }
    } else if (kind == "b" || kind == "i" || kind == "u" || kind == "f" || kind == "c") {
        a = pv::to_complexes(arr);
    } else {
        vs::raise(PyExc_TypeError, vs::cat("matrix entries must be numbers, got an array of dtype ",
                                           py::str(arr.attr("dtype"))));
    }

    double amax = 0.0;
    for (const cplx& z : a) {
        if (!std::isfinite(z.real()) || !std::isfinite(z.imag())) bad_matrix("holds a non-finite entry");
        amax = std::max(amax, std::abs(z));
    }
    for (size_t i = 0; i < d; ++i)
        for (size_t j = i; j < d; ++j) {
            const double dev = std::abs(a[i * d + j] - std::conj(a[j * d + i]));
            if (dev > kHermTol * amax)
                bad_matrix(vs::cat("is not Hermitian: entries (", i, ", ", j, ") and (", j, ", ", i,
                                   ") differ by ", dev, " from conjugate symmetry"));
        }

    Problem pr;
    pr.d = d;
    // s = A / 2^e, symmetrised, with amax in [2^(e-1), 2^e).
    int e = 0;
    if (amax > 0.0) std::frexp(amax, &e);
    pr.e = e;
    std::vector<cplx> s(d * d);
    for (size_t i = 0; i < d; ++i)
        for (size_t j = 0; j < d; ++j) {
            // Halves first: the sum of two entries near the largest double overflows.
            const cplx v = 0.5 * a[i * d + j] + 0.5 * std::conj(a[j * d + i]);
            s[i * d + j] = cplx(std::ldexp(v.real(), -e), std::ldexp(v.imag(), -e));
        }

    // The confirmation tolerance belongs to the caller's matrix: kCertTol times the larger
    // of max |a_ij| and the Gershgorin bound of A, offset included. A tolerance taken from
    // the shifted matrix would claim a precision that adding the offset back cannot keep.
    const double unit = amax > 0.0 ? std::ldexp(amax, -e) : 1.0;
    const double tol_s = kCertTol * std::max(unit, spectral_bound(s, d));

    double trace = 0.0;
    for (size_t i = 0; i < d; ++i) trace += s[i * d + i].real();
    pr.offset = trace / static_cast<double>(d);
    double hmax = 0.0;
    for (size_t i = 0; i < d; ++i) {
        s[i * d + i] -= pr.offset;
        for (size_t j = 0; j < d; ++j) hmax = std::max(hmax, std::abs(s[i * d + j]));
    }
    int m = 0;
    if (hmax > 0.0) std::frexp(hmax, &m);
    pr.m = m;
    pr.h.resize(d * d);
    for (size_t k = 0; k < d * d; ++k) {
        const cplx v(std::ldexp(s[k].real(), -m), std::ldexp(s[k].imag(), -m));
        pr.h[k] = v;
        if (v.imag() != 0.0) pr.complex_ = true;
    }
    // Once the tolerance spans the whole spectrum of h every energy passes both tests; the
    // cap only keeps it finite when the spread is many orders below the offset.
    pr.margin = std::min(std::ldexp(tol_s, -m), 4.0 * (spectral_bound(pr.h, d) + 1.0));
    return pr;
}

// ---------------------------------------------------------------------------
// The solver's ansatz: uniformly controlled RY (and RZ) rotations

struct AnsatzOp {
    bool cnot = false;
    vx::GateType type = vx::GateType::RY;  // RY or RZ when not a CNOT
    vx::Qubit target = 0;
    vx::Qubit control = 0;                 // CNOT only
    size_t param = 0;                      // rotation only
};

// Uniformly controlled rotation on `target` with controls target+1 ... n-1: RY/RZ
// angles between CNOTs whose controls follow a Gray code, so every control pattern
// gets its own (linearly independent) combination of the angles.
void append_uniform(std::vector<AnsatzOp>& ops, vx::GateType type, vx::Qubit target, unsigned n, size_t& next) {
    const unsigned k = n - 1 - target;
    const uint64_t count = uint64_t(1) << k;
    for (uint64_t j = 0; j < count; ++j) {
        AnsatzOp r;
        r.type = type;
        r.target = target;
        r.param = next++;
        ops.push_back(r);
        if (k == 0) break;
        const uint64_t g0 = j ^ (j >> 1);
        const uint64_t j1 = (j + 1) & (count - 1);
        const uint64_t g1 = j1 ^ (j1 >> 1);
        const uint64_t flip = g0 ^ g1;
        unsigned b = 0;
        while (!((flip >> b) & 1)) ++b;
        AnsatzOp cx;
        cx.cnot = true;
        cx.target = target;
        cx.control = target + 1 + b;
        ops.push_back(cx);
    }
}

std::vector<AnsatzOp> solver_ansatz(unsigned n, bool with_phases, size_t& nparams) {
    std::vector<AnsatzOp> ops;
    size_t next = 0;
    for (unsigned t = n; t-- > 0;) append_uniform(ops, vx::GateType::RY, t, n, next);
    if (with_phases)
        for (unsigned t = n; t-- > 0;) append_uniform(ops, vx::GateType::RZ, t, n, next);
    nparams = next;
    return ops;
}

// ---------------------------------------------------------------------------
// Energy and gradient on the engine

class Energy {
public:
    Energy(const Problem& pr, unsigned n, std::vector<AnsatzOp> ops)
        : pr_(pr), n_(n), dim_(size_t(1) << n), ops_(std::move(ops)), psi_(n), lam_(n), tmp_(n) {
        // Padding above the spectrum of h (the matrix searched, offset removed): its
        // Gershgorin bound plus one.
        pad_ = spectral_bound(pr_.h, pr_.d) + 1.0;
        for (const AnsatzOp& op : ops_) {
            if (!op.cnot) continue;
            vx::Kernel k;
            k.kind = vx::Kernel::DENSE;
            k.t = op.target;
            k.cmask = uint64_t(1) << op.control;
            k.m = {0.0, 1.0, 1.0, 0.0};
            cnot_.push_back(k);
        }
    }

    // The ansatz state for angles x, simulated on the engine.
    void prepare(const std::vector<double>& x, vx::StateVector& s) const {
        vx::Circuit c;
        for (const AnsatzOp& op : ops_) {
            if (op.cnot)
                c.append(vx::Gate::make(vx::GateType::CNOT, {op.control, op.target}, {}));
            else
                c.append(rot(op.type, op.target, x[op.param]));
        }
        s.reset();
        vx::evolve(s, c);
    }

    // out = H_padded * in.
    void apply_h(const vx::StateVector& in, vx::StateVector& out) const {
        const cplx* a = in.data();
        cplx* b = out.data();
        const size_t d = pr_.d;
        for (size_t i = 0; i < d; ++i) {
            const cplx* row = &pr_.h[i * d];
            cplx acc = 0.0;
            for (size_t j = 0; j < d; ++j) acc += row[j] * a[j];
            b[i] = acc;
        }
        for (size_t i = d; i < dim_; ++i) b[i] = pad_ * a[i];
    }

    static double re_dot(const vx::StateVector& u, const vx::StateVector& v) {
        const cplx* a = u.data();
        const cplx* b = v.data();
        double acc = 0.0;
        for (uint64_t i = 0; i < u.size(); ++i) acc += a[i].real() * b[i].real() + a[i].imag() * b[i].imag();
        return acc;
    }

    double value(const std::vector<double>& x) {
        prepare(x, psi_);
        apply_h(psi_, lam_);
        return re_dot(psi_, lam_);
    }

    // Energy and its gradient: psi runs backwards through the gates beside
    // lambda = H psi; d<H>/d(angle) = Re <lambda_k| R(angle + pi) |psi_{k-1}>, since
    // dR/d(angle) = R(angle + pi) / 2 for R = exp(-i angle P / 2).
    double value_grad(const std::vector<double>& x, std::vector<double>& g) {
        const double e = value(x);
        std::fill(g.begin(), g.end(), 0.0);
        size_t ci = cnot_.size();
        vx::Kernel k;
        k.kind = vx::Kernel::DENSE;
        for (size_t idx = ops_.size(); idx-- > 0;) {
            const AnsatzOp& op = ops_[idx];
            if (op.cnot) {
                const vx::Kernel& cx = cnot_[--ci];
                vx::apply_kernel(psi_, cx);
                vx::apply_kernel(lam_, cx);
                continue;
            }
            const double angle = x[op.param];
            k.t = op.target;
            k.m = rot(op.type, op.target, angle).matrix().adjoint();
            vx::apply_kernel(psi_, k);  // psi_{k-1}
            tmp_ = psi_;
            vx::Kernel kd = k;
            kd.m = rot(op.type, op.target, angle + kPi).matrix();
            vx::apply_kernel(tmp_, kd);
            g[op.param] += re_dot(lam_, tmp_);
            vx::apply_kernel(lam_, k);  // lambda_{k-1}
        }
        return e;
    }

private:
    const Problem& pr_;
    unsigned n_;
    size_t dim_;
    std::vector<AnsatzOp> ops_;
    std::vector<vx::Kernel> cnot_;
    double pad_ = 1.0;
    vx::StateVector psi_, lam_, tmp_;
};

// ---------------------------------------------------------------------------
// BFGS with a strong-Wolfe line search

double dot(const std::vector<double>& a, const std::vector<double>& b) {
    double s = 0.0;
    for (size_t i = 0; i < a.size(); ++i) s += a[i] * b[i];
    return s;
}

double norm_inf(const std::vector<double>& a) {
    double m = 0.0;
    for (double v : a) m = std::max(m, std::abs(v));
    return m;
}

struct Point {
    std::vector<double> x, g;
    double f = 0.0;
};

class Bfgs {
public:
    explicit Bfgs(Energy& e) : e_(e) {}

    // Minimises from x0; returns the best point reached.
    Point minimise(std::vector<double> x0) {
        const size_t p = x0.size();
        Point cur;
        cur.x = std::move(x0);
        cur.g.assign(p, 0.0);
        vx::cancel_point(vx::kCancelQuantum);  // Ctrl-C: an evaluation is long work
        cur.f = e_.value_grad(cur.x, cur.g);
        std::vector<double> hinv(p * p, 0.0);
        auto reset = [&](double diag) {
            std::fill(hinv.begin(), hinv.end(), 0.0);
            for (size_t i = 0; i < p; ++i) hinv[i * p + i] = diag;
        };
        reset(1.0);
        bool fresh = true;
        int failures = 0;
        const size_t maxit = std::min<size_t>(500 + 50 * p, 20000);
        std::vector<double> dir(p), s(p), y(p), hy(p);
        for (size_t it = 0; it < maxit; ++it) {
            if (norm_inf(cur.g) <= kGradTol) break;
            for (size_t i = 0; i < p; ++i) {
                double acc = 0.0;
                const double* row = &hinv[i * p];
                for (size_t j = 0; j < p; ++j) acc -= row[j] * cur.g[j];
                dir[i] = acc;
            }
            double slope = dot(dir, cur.g);
            if (!(slope < 0.0)) {
                reset(1.0);
                fresh = true;
                for (size_t i = 0; i < p; ++i) dir[i] = -cur.g[i];
                slope = dot(dir, cur.g);
            }
            const double step0 = fresh ? std::min(1.0, 1.0 / norm_inf(cur.g)) : 1.0;
            Point next;
            if (!line_search(cur, dir, slope, step0, next)) {
                if (fresh || ++failures > 2) break;  // no descent left even along -g
                reset(1.0);
                fresh = true;
                continue;
            }
            for (size_t i = 0; i < p; ++i) {
                s[i] = next.x[i] - cur.x[i];
                y[i] = next.g[i] - cur.g[i];
            }
            const double sy = dot(s, y);
            if (sy > 1e-300) {
                if (fresh) reset(sy / dot(y, y));
                fresh = false;
                // H <- (I - rho s y^T) H (I - rho y s^T) + rho s s^T
                const double rho = 1.0 / sy;
                for (size_t i = 0; i < p; ++i) {
                    double acc = 0.0;
                    const double* row = &hinv[i * p];
                    for (size_t j = 0; j < p; ++j) acc += row[j] * y[j];
                    hy[i] = acc;
                }
                const double yhy = dot(y, hy);
                const double c = (1.0 + rho * yhy) * rho;
                for (size_t i = 0; i < p; ++i) {
                    double* row = &hinv[i * p];
                    for (size_t j = 0; j < p; ++j)
                        row[j] += c * s[i] * s[j] - rho * (hy[i] * s[j] + s[i] * hy[j]);
                }
            }
            cur = std::move(next);
        }
        return cur;
    }

private:
    static constexpr double kGradTol = 1e-11;
    static constexpr double kC1 = 1e-4, kC2 = 0.9;

    void eval(const Point& from, const std::vector<double>& dir, double a, Point& out) {
        const size_t p = from.x.size();
        out.x.resize(p);
        out.g.resize(p);
        for (size_t i = 0; i < p; ++i) out.x[i] = from.x[i] + a * dir[i];
        vx::cancel_point(vx::kCancelQuantum);  // Ctrl-C: an evaluation is long work
        out.f = e_.value_grad(out.x, out.g);
    }

    // Minimiser of the cubic through (a, fa, da), (b, fb, db), kept inside the
    // middle of [a, b]; bisection when the cubic gives nothing usable.
    static double interpolate(double a, double fa, double da, double b, double fb, double db) {
        const double lo = std::min(a, b), hi = std::max(a, b), w = hi - lo;
        const double d1 = da + db - 3.0 * (fa - fb) / (a - b);
        const double disc = d1 * d1 - da * db;
        double t = 0.5 * (a + b);
        if (disc >= 0.0) {
            const double d2 = std::copysign(std::sqrt(disc), b - a);
            const double den = db - da + 2.0 * d2;
            if (den != 0.0) {
                const double c = b - (b - a) * (db + d2 - d1) / den;
                if (std::isfinite(c)) t = c;
            }
        }
        if (!(t >= lo + 0.1 * w && t <= hi - 0.1 * w)) t = 0.5 * (a + b);
        return t;
    }

    bool line_search(const Point& x0, const std::vector<double>& dir, double slope, double step, Point& out) {
        Point prev, trial;
        double a_prev = 0.0, f_prev = x0.f, d_prev = slope;
        double a = step;
        for (int i = 0; i < 40; ++i) {
            eval(x0, dir, a, trial);
            const double d = dot(trial.g, dir);
            if (trial.f > x0.f + kC1 * a * slope || (i > 0 && trial.f >= f_prev))
                return zoom(x0, dir, slope, a_prev, f_prev, d_prev, a, trial.f, d, i > 0 ? &prev : nullptr, out);
            if (std::abs(d) <= -kC2 * slope) {
                out = std::move(trial);
                return true;
            }
            if (d >= 0.0) return zoom(x0, dir, slope, a, trial.f, d, a_prev, f_prev, d_prev, &trial, out);
            a_prev = a;
            f_prev = trial.f;
            d_prev = d;
            prev = trial;
            a *= 2.0;
        }
        return false;
    }

    // lo satisfies the sufficient decrease condition (its point is *lo_pt, or x0 when
    // null); the minimiser along dir lies between lo and hi.
    bool zoom(const Point& x0, const std::vector<double>& dir, double slope, double lo, double flo, double dlo,
              double hi, double fhi, double dhi, const Point* lo_pt, Point& out) {
        Point best;
        bool have_best = lo_pt != nullptr;
        if (have_best) best = *lo_pt;
        Point trial;
        for (int j = 0; j < 60; ++j) {
            if (std::abs(hi - lo) <= 1e-15 * std::max(1.0, std::abs(lo))) break;
            const double a = interpolate(lo, flo, dlo, hi, fhi, dhi);
            eval(x0, dir, a, trial);
            const double d = dot(trial.g, dir);
            if (trial.f > x0.f + kC1 * a * slope || trial.f >= flo) {
                hi = a;
                fhi = trial.f;
                dhi = d;
            } else {
                if (std::abs(d) <= -kC2 * slope) {
                    out = std::move(trial);
                    return true;
                }
                if (d * (hi - lo) >= 0.0) {
                    hi = lo;
                    fhi = flo;
                    dhi = dlo;
                }
                lo = a;
                flo = trial.f;
                dlo = d;
                best = trial;
                have_best = true;
            }
        }
        // No point met the curvature condition; a point of sufficient decrease still
        // makes progress.
        if (have_best && best.f < x0.f) {
            out = std::move(best);
            return true;
        }
        return false;
    }

    Energy& e_;
};

// ---------------------------------------------------------------------------
// Confirmation: H - t I is positive definite (Cholesky), i.e. every eigenvalue exceeds t.

bool all_eigenvalues_above(const Problem& pr, double t) {
    const size_t d = pr.d;
    std::vector<cplx> l(pr.h);
    for (size_t i = 0; i < d; ++i) l[i * d + i] -= t;
    for (size_t j = 0; j < d; ++j) {
        double piv = l[j * d + j].real();
        for (size_t k = 0; k < j; ++k) piv -= std::norm(l[j * d + k]);
        if (!(piv > 0.0)) return false;
        vx::cancel_point(d * j);
        const double root = std::sqrt(piv);
        l[j * d + j] = root;
        for (size_t i = j + 1; i < d; ++i) {
            cplx acc = l[i * d + j];
            for (size_t k = 0; k < j; ++k) acc -= l[i * d + k] * std::conj(l[j * d + k]);
            l[i * d + j] = acc / root;
        }
    }
    return true;
}

// Uniform in [0, 1) from 53 random bits.
double unit(std::mt19937_64& rng) { return static_cast<double>(rng() >> 11) * 0x1.0p-53; }

struct Outcome {
    bool confirmed = false;
    double energy = 0.0;  // in the caller's units
};

Outcome solve(const Problem& pr, const std::vector<double>& para) {
    unsigned n = 1;
    while ((size_t(1) << n) < pr.d) ++n;
    size_t np = 0;
    std::vector<AnsatzOp> ops = solver_ansatz(n, pr.complex_, np);
    Energy energy(pr, n, std::move(ops));
    Bfgs bfgs(energy);
    const double margin = pr.margin;

    // Every rotation is 4*pi-periodic in its angle, so the starts are taken modulo
    // 4*pi: a huge start angle would otherwise swallow every step and perturbation.
    std::vector<double> start(np);
    for (size_t k = 0; k < np; ++k) start[k] = std::remainder(para[k % para.size()], 4.0 * kPi);

    std::mt19937_64 rng(0x76716521u);
    double best = std::numeric_limits<double>::infinity();
    for (int r = 0; r <= kRestarts; ++r) {
        std::vector<double> x0 = start;
        if (r > 0)
            for (double& v : x0) v += (2.0 * unit(rng) - 1.0) * kPi;
        const Point p = bfgs.minimise(std::move(x0));
        if (p.f < best) best = p.f;
        // Confirmed when the least eigenvalue lies in (best - margin, best + margin]:
        // above best - margin, and not above best + margin (the second test guards the
        // variational bound itself).
        if (all_eigenvalues_above(pr, best - margin)) {
            if (all_eigenvalues_above(pr, best + margin)) return {false, pr.to_caller(best)};
            return {true, pr.to_caller(best)};
        }
    }
    return {false, pr.to_caller(best)};
}

py::object vqe_solver(py::handle matrix, py::handle para) {
    const Problem pr = read_matrix(matrix);
    const std::vector<double> p = angles_of(number_sequence(para, "para"));
    if (p.empty()) vs::raise(PyExc_ValueError, "para must hold at least one initial parameter");
    Outcome out;
    {
        // large matrices take minutes: Ctrl-C is honoured between evaluations
        vs::NativeWork nogil;
        out = solve(pr, p);
    }
    if (!out.confirmed)
        vs::raise(PyExc_RuntimeError,
                  vs::cat("the variational search did not reach a confirmed minimum eigenvalue (best energy ",
                          out.energy, ")"));
    return py::float_(out.energy);
}

}  // namespace

PYBIND11_MODULE(_vqe, m) {
    vs::from_import(m, "pyvexalo3.core", {"QCircuit"});
    vs::def(
        m, "_vqe_solver", {vs::arg("matrix"), vs::arg("para")},
        [](const vs::Args& a) { return vqe_solver(a[0], a[1]); }, "float", kSolverDoc);
    vs::def(
        m, "_HardwareEfficientCircuit", {vs::arg("qubit_num"), vs::arg("para_list")},
        [](const vs::Args& a) { return hardware_efficient_circuit(a[0], a[1]); }, "QCircuit", kHeaDoc);
}

// Energies of solutions and the per-object energy cache.
//
// calculate_energy gives the value of one 0/1 vector: a sympy problem is compiled once
// (lambdify over its symbols sorted by name) and called with the vector's elements; a
// PauliOperator is summed term by term with (-1)^x[q] per Z factor. The losses need the
// energies of many outcomes at once: while calculate_energy is still our own method,
// the missing ones are computed in one batch (the compiled function over numpy columns,
// or the operator's diagonal natively) and checked to equal what one call per outcome
// gives; otherwise, or when the batch cannot promise the same values, they are computed
// one by one through the object.
#include <pybind11/numpy.h>

#include <cmath>
#include <list>

#include "qaoa.hpp"

namespace vq {

namespace {

// ---------------------------------------------------------------------------
// Compiled sympy problems, by identity (sympy expressions are immutable)

struct Compiled {
    // Holding an owned reference keeps the problem alive, so its address cannot be reused by
    // another object while the entry is cached. The pointer comparison below depends on that.
    py::object problem;
    // The symbols sorted by name. Their order is the positional argument order of f, so element k
    // of a solution vector binds symbols[k].
    py::list symbols;
    py::object f;
};

// Looks a problem up by object identity in a most-recently-used list and compiles it on a miss.
// The reference it returns points into that list, so it stays valid only until later calls for
// other problems push the entry past the eighth place.
const Compiled& compiled(py::handle problem) {
    // Allocated on the heap and never freed, so no destructor touches Python objects after
    // interpreter shutdown.
    static auto* cache = new std::list<Compiled>();
    for (auto it = cache->begin(); it != cache->end(); ++it)
        if (it->problem.ptr() == problem.ptr()) {
            // splice moves the hit to the front without invalidating references, which keeps the
            // most recently used entries.
            cache->splice(cache->begin(), *cache, it);
            return cache->front();
        }
    py::object sorted = py::module_::import("builtins").attr("sorted");
    py::dict kw;
    kw["key"] = py::module_::import("operator").attr("attrgetter")("name");
    Compiled c;
    c.problem = py::reinterpret_borrow<py::object>(problem);
    // For free symbols {y, x} this gives [x, y], so x takes vector element 0.
    c.symbols = vs::call(sorted, py::make_tuple(problem.attr("free_symbols")), kw);
    c.f = global("sp").attr("lambdify")(c.symbols, problem, "numpy");
    cache->push_front(std::move(c));
    // At most eight problems stay compiled; the least recently used one is dropped.
    if (cache->size() > 8) cache->pop_back();
    return cache->front();
}

bool is_sympy(py::handle problem) {
    // PyObject_IsInstance returns -1 when the check itself raises, which is why the error is
    // rethrown.
    const int r = PyObject_IsInstance(problem.ptr(), global("sp").attr("Basic").ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

bool is_pauli(py::handle problem) {
    const int r = PyObject_IsInstance(problem.ptr(), global("PauliOperator").ptr());
    if (r < 0) throw py::error_already_set();
    // Requires both the registered Python class and the bound C++ type, so the cast in energy_of
    // and pauli_batch cannot fail.
    return r == 1 && py::isinstance<vx::PauliOperator>(problem);
}

// A complex result is reduced to its real part; any other value passes through unchanged.
py::object real_part(py::object v) {
    if (PyComplex_Check(v.ptr())) return v.attr("real");
    return v;
}

// The value of one solution vector, one call at a time.
py::object energy_of(py::handle problem, py::handle x) {
    if (is_sympy(problem)) {
        const Compiled& c = compiled(problem);
        const Py_ssize_t n = PyObject_Length(x.ptr());
        if (n < 0) throw py::error_already_set();
        const Py_ssize_t nsym = static_cast<Py_ssize_t>(c.symbols.size());
        // Only a longer vector is rejected here; a shorter one reaches the compiled function,
        // whose own argument count check raises.
        if (n > nsym)
            throw py::index_error(vs::cat("solution vector of length ", static_cast<long long>(n),
                                          " is longer than the problem's ", static_cast<long long>(nsym),
                                          " variable(s)"));
        // the values as plain ints where they are integers: the compiled polynomial
        // would otherwise run in numpy's fixed-width arithmetic (x0 - 1 wraps for an
        // unsigned x0)
        py::object args = vs::steal(PySequence_Tuple(x.ptr()));
        const Py_ssize_t na = PyTuple_GET_SIZE(args.ptr());
        py::tuple plain(na);  // a new tuple: args may be the caller's own
        bool changed = false;
        for (Py_ssize_t j = 0; j < na; ++j) {
            PyObject* e = PyTuple_GET_ITEM(args.ptr(), j);
            py::object v = vs::plain_int(e);
            // Tracks whether any element was replaced; if none was, the original tuple is passed
            // and the copy is discarded.
            changed = changed || v.ptr() != e;
            plain[static_cast<size_t>(j)] = std::move(v);
        }
        if (changed) args = std::move(plain);
        return real_part(vs::steal(PyObject_Call(c.f.ptr(), args.ptr(), nullptr)));
    }
    if (is_pauli(problem)) {
        const vx::PauliOperator& P = problem.cast<const vx::PauliOperator&>();
        // Starts from int 0, so an operator without terms gives int 0 and any term turns the sum
        // into a float.
        py::object result = py::int_(0);
        py::int_ minus_one(-1);
        for (const vx::PauliTerm& t : P.terms()) {
            // Only the real part of each coefficient contributes.
            py::object real = py::float_(t.coef.real());
            bool any_z = false;
            py::object sign = py::int_(1);
            for (const vx::PauliFactor& f : t.factors) {
                if (f.pauli != 'Z') continue;
                any_z = true;
                py::object xq = vs::plain_int(vs::getitem(x, static_cast<Py_ssize_t>(f.qubit)));
                // The sign is the product of (-1)^x[q] over the Z factors. For Z0 Z2 with x = [1,
                // 0, 1] it is (-1)·(-1) = 1. Non-Z factors are skipped entirely.
                sign = vs::mul(sign, vs::pow(minus_one, xq));
            }
            if (any_z) result = vs::add(result, vs::mul(sign, real));
            else result = vs::add(result, real);
        }
        return result;
    }
    // A problem that is neither a sympy expression nor a Pauli operator has energy int 0.
    return py::int_(0);
}

// The solution vector of a key: its characters from last to first, each as an int.
py::list solution_list(py::handle key) {
    PyObject* k = key.ptr();
    // Fast path for an exact str stored one byte per character and made only of '0'/'1'. Any other
    // key takes the generic loop below.
    if (PyUnicode_CheckExact(k) && PyUnicode_KIND(k) == PyUnicode_1BYTE_KIND) {
        const Py_ssize_t n = PyUnicode_GET_LENGTH(k);
        const Py_UCS1* d = PyUnicode_1BYTE_DATA(k);
        bool binary = true;
        for (Py_ssize_t i = 0; i < n && binary; ++i) binary = d[i] == '0' || d[i] == '1';
        if (binary) {
            py::list out(n);
            // The last character is qubit 0, so key "110" becomes [0, 1, 1].
            for (Py_ssize_t q = 0; q < n; ++q) out[static_cast<size_t>(q)] = py::int_(d[n - 1 - q] == '1' ? 1 : 0);
            return out;
        }
    }
    py::list out;
    for (py::handle ch : py::module_::import("builtins").attr("reversed")(key)) {
        // int() of each character, last first; a character that is not a digit raises from
        // PyNumber_Long.
        out.append(vs::steal(PyNumber_Long(ch.ptr())));
    }
    return out;
}

py::list solution_of_index(uint64_t index, unsigned width) {
    py::list out(width);
    // Bit q of the index becomes element q, so index 6 with width 3 gives [0, 1, 1], the same
    // vector solution_list builds from "110".
    for (unsigned q = 0; q < width; ++q) out[q] = py::int_((index >> q) & 1);
    return out;
}

// The basis index of a binary key of `width` characters; false for any other key.
bool key_index(PyObject* k, unsigned& width, bool width_known, uint64_t& index) {
    if (!PyUnicode_CheckExact(k) || PyUnicode_KIND(k) != PyUnicode_1BYTE_KIND) return false;
    const Py_ssize_t n = PyUnicode_GET_LENGTH(k);
    // More than 63 characters cannot be packed into the 64-bit index, so such keys are refused.
    if (n > 63) return false;
    // When width_known is set, the key must have the width fixed by the first key, so a batch
    // never mixes widths.
    if (width_known && static_cast<unsigned>(n) != width) return false;
    width = static_cast<unsigned>(n);
    const Py_UCS1* d = PyUnicode_1BYTE_DATA(k);
    uint64_t v = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (d[i] != '0' && d[i] != '1') return false;
        // The first character is the most significant bit: "110" gives 6, consistent with the
        // reversed reading in solution_list.
        v = (v << 1) | static_cast<uint64_t>(d[i] == '1');
    }
    index = v;
    return true;
}

// ---------------------------------------------------------------------------
// Batches

// numpy error handling switched to raising for the life of the object, so that a
// batch that would divide by zero or overflow is abandoned rather than giving values
// that one call per outcome would not give.
class NumpyRaise {
public:
    NumpyRaise() {
        py::dict kw;
        kw["all"] = "raise";
        // seterr returns the previous settings, which the destructor passes back as keyword
        // arguments.
        old_ = vs::call(py::reinterpret_borrow<py::object>(G().np).attr("seterr"), py::tuple(), kw);
    }
    ~NumpyRaise() {
        PyObject *t, *v, *tb;
        // A pending exception is set aside so restoring the settings can run. Any error from the
        // restore itself is cleared, and the original exception is put back, since a destructor
        // must not throw.
        PyErr_Fetch(&t, &v, &tb);
        PyObject* seterr = PyObject_GetAttrString(G().np, "seterr");
        PyObject* empty = PyTuple_New(0);
        PyObject* r = (seterr && empty) ? PyObject_Call(seterr, empty, old_.ptr()) : nullptr;
        Py_XDECREF(r);
        Py_XDECREF(empty);
        Py_XDECREF(seterr);
        PyErr_Clear();
        PyErr_Restore(t, v, tb);
    }

private:
    py::object old_;
};

// At most 65536 outcomes go into one call of the compiled function, which bounds the size of the
// column arrays.
constexpr size_t kChunk = 1 << 16;

// Returns false whenever the batch cannot be shown to match one call per outcome; the caller then
// recomputes everything one by one. out may be partly filled on a false return. idx must not be
// empty, which batch_energies guarantees.
bool sympy_batch(py::handle problem, unsigned width, const std::vector<uint64_t>& idx, std::vector<py::object>& out) {
    const Compiled& c = compiled(problem);
    // The index bits must line up one-to-one with the sorted symbols. Width 0 is refused because
    // there would be no columns to pass.
    if (c.symbols.size() != width || width == 0) return false;
    // The first outcome one at a time: its type and value are what the batch must give.
    py::object e0 = energy_of(problem, solution_of_index(idx[0], width));
    PyTypeObject* T = Py_TYPE(e0.ptr());
    const bool want_int = T == &PyLong_Type;
    const bool want_float = T == &PyFloat_Type;
    const bool want_np = reinterpret_cast<PyObject*>(T) == G().np_float64;
    // Only int, float and numpy float64 results are reproduced by the batch; any other type falls
    // back.
    if (!want_int && !want_float && !want_np) return false;

    out.clear();
    out.reserve(idx.size());
    try {
        NumpyRaise raise_guard;
        py::object array_equal = py::reinterpret_borrow<py::object>(G().np).attr("array_equal");
        for (size_t start = 0; start < idx.size(); start += kChunk) {
            const size_t m = std::min(kChunk, idx.size() - start);
            py::tuple icols(width), fcols(want_int ? width : 0);
            for (unsigned k = 0; k < width; ++k) {
                py::array_t<int64_t> col(static_cast<py::ssize_t>(m));
                int64_t* d = col.mutable_data();
                // Column k holds bit k of each index, as in solution_of_index.
                for (size_t j = 0; j < m; ++j) d[j] = static_cast<int64_t>((idx[start + j] >> k) & 1);
                if (want_int) {
                    py::array_t<double> fc(static_cast<py::ssize_t>(m));
                    double* fd = fc.mutable_data();
                    for (size_t j = 0; j < m; ++j) fd[j] = static_cast<double>(d[j]);
                    fcols[k] = fc;
                }
                icols[k] = col;
            }
            py::object R = c.f(*icols);
            // A non-array result, such as a scalar from an expression whose symbols cancel, cannot
            // supply m values, so the batch falls back.
            if (!py::isinstance<py::array>(R)) return false;
            py::array A = R;
            if (A.ndim() != 1 || static_cast<size_t>(A.shape(0)) != m) return false;
            char kind = A.dtype().kind();
            // Complex results keep their real part, matching real_part on the per-outcome path.
            if (kind == 'c') {
                A = A.attr("real");
                kind = A.dtype().kind();
            }
            py::object vals;
            if (want_int) {
                if (kind != 'i') return false;
                // int64 arithmetic must not have wrapped: the same values in doubles.
                py::object Rf = c.f(*fcols);
                if (!py::isinstance<py::array>(Rf) || !vs::truth(array_equal(A, Rf))) return false;
                vals = A.attr("tolist")();
            } else {
                if (kind != 'f' || A.dtype().itemsize() != 8) return false;
                if (want_float) vals = A.attr("tolist")();
                else {
                    // Iterating a float64 array yields numpy float64 scalars, matching a
                    // per-outcome result of that type, whereas tolist would give plain floats.
                    vals = vs::steal(PySequence_List(A.ptr()));
                }
            }
            for (py::handle v : vals) out.push_back(py::reinterpret_borrow<py::object>(v));
        }
    } catch (py::error_already_set&) {
        // Any Python error aborts the batch. That includes numpy's FloatingPointError, raised here
        // because of NumpyRaise.
        return false;
    }
    if (out.size() != idx.size()) return false;
    PyObject* v0 = out[0].ptr();
    // The first batch value must have the type and value of the single call e0. Two NaNs count as
    // equal because NaN never compares equal to itself.
    if (Py_TYPE(v0) != T) return false;
    bool both_nan = false;
    if (!want_int) {
        const double d0 = PyFloat_AsDouble(v0), de = PyFloat_AsDouble(e0.ptr());
        if (PyErr_Occurred()) return PyErr_Clear(), false;  // the per-outcome road decides
        both_nan = std::isnan(d0) && std::isnan(de);
    }
    if (!both_nan && !vs::compare(out[0], e0, Py_EQ)) return false;
    return true;
}

// Each term becomes a mask of its Z qubits; the sign for basis index i is the parity of popcount(i
// & mask). With mask 0b101 and i = 0b100 the parity is odd, so the term adds -coef.
bool pauli_batch(py::handle problem, unsigned width, const std::vector<uint64_t>& idx, std::vector<py::object>& out) {
    const vx::PauliOperator& P = problem.cast<const vx::PauliOperator&>();
    const auto& terms = P.terms();
    std::vector<uint64_t> masks(terms.size());
    std::vector<double> coefs(terms.size());
    for (size_t t = 0; t < terms.size(); ++t) {
        uint64_t mask = 0;
        for (const vx::PauliFactor& f : terms[t].factors) {
            if (f.pauli != 'Z') continue;
            // A Z factor beyond the key width would index past the solution vector on the
            // per-outcome path, so the batch declines.
            if (f.qubit >= width) return false;  // one call per outcome raises IndexError
            mask |= uint64_t(1) << f.qubit;
        }
        masks[t] = mask;
        coefs[t] = terms[t].coef.real();
    }
    out.clear();
    out.reserve(idx.size());
    if (terms.empty()) {
        // No terms: int 0 for each outcome, as energy_of gives.
        for (size_t j = 0; j < idx.size(); ++j) out.push_back(py::int_(0));
        return true;
    }
    std::vector<double> e(idx.size());
    const int64_t m = static_cast<int64_t>(idx.size());
    const size_t nt = terms.size();
    {
        // The loop reads only C++ vectors, so the GIL is released. OpenMP is used only above 2^18
        // term evaluations.
        py::gil_scoped_release nogil;
#pragma omp parallel for schedule(static) if (m * static_cast<int64_t>(nt) > (1 << 18))
        for (int64_t j = 0; j < m; ++j) {
            const uint64_t i = idx[static_cast<size_t>(j)];
            double acc = 0.0;
            // Adding ±coef in term order from 0.0 yields the same doubles as energy_of's sum of
            // sign*coef starting from int 0.
            for (size_t t = 0; t < nt; ++t) acc += (__builtin_popcountll(i & masks[t]) & 1) ? -coefs[t] : coefs[t];
            e[static_cast<size_t>(j)] = acc;
        }
    }
    for (double v : e) out.push_back(py::float_(v));
    return true;
}

bool batch_energies(py::handle problem, unsigned width, const std::vector<uint64_t>& idx,
                    std::vector<py::object>& out) {
    // An empty request trivially succeeds and leaves out untouched.
    if (idx.empty()) return true;
    if (is_sympy(problem)) return sympy_batch(problem, width, idx, out);
    if (is_pauli(problem)) return pauli_batch(problem, width, idx, out);
    return false;
}

// ---------------------------------------------------------------------------
// Energy mirrors

struct Mirror {
    PyObject* dict;  // identity only, never dereferenced
    // The dict's version tag when the mirror was recorded. Any change to the dict changes the tag,
    // so a match means the contents are unchanged.
    uint64_t version;
    unsigned width;
    // Energies as doubles indexed by basis index, shared with callers that hold a mirror.
    std::shared_ptr<std::vector<double>> E;
};

std::list<Mirror>& mirrors() {
    // Holds at most two mirrors, trimmed by record_energy_mirror.
    static auto* l = new std::list<Mirror>();
    return *l;
}

bool dict_version(py::handle d, uint64_t& v) {
#if PY_VERSION_HEX < 0x030C0000
    // Tags are read only from exact dicts, and only before Python 3.12. From 3.12 on this returns
    // false, so mirrors are never recorded or found.
    if (!PyDict_CheckExact(d.ptr())) return false;
    v = reinterpret_cast<PyDictObject*>(d.ptr())->ma_version_tag;
    return true;
#else
    (void)d;
    (void)v;
    return false;
#endif
}

}  // namespace

// Accepts exact floats, and exact ints with magnitude below 2^53, which a double holds exactly.
// 2^53 itself is refused, as are bools, since they are not exact ints.
bool plain_number(PyObject* v, double& out) {
    if (PyFloat_CheckExact(v)) {
        out = PyFloat_AS_DOUBLE(v);
        return true;
    }
    if (PyLong_CheckExact(v)) {
        int overflow = 0;
        const long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
        if (overflow || x <= -(1LL << 53) || x >= (1LL << 53)) return false;
        out = static_cast<double>(x);
        return true;
    }
    return false;
}

py::object method_calculate_energy(const vs::Args& a) { return energy_of(a[0].attr("problem"), a[1]); }

// Returns the energy of each key in keys order, computing and storing missing ones in energy_dict
// first. index, when given, holds each key's basis index for the given width.
EnergyTable lookup_energies(py::handle self, const std::vector<PyObject*>& keys, const uint64_t* index,
                            unsigned width) {
    EnergyTable out;
    out.values.resize(keys.size());
    py::object edict = self.attr("energy_dict");
    py::object calc = self.attr("calculate_energy");
    // Batching is allowed only while calculate_energy is this module's own method, because the
    // batch reproduces energy_of and nothing else.
    const bool own = vs::is_own_method(calc, self, original("QAOA.calculate_energy"));
    PyObject* d = edict.ptr();

    if (own && PyDict_CheckExact(d)) {
        // Missing keys, in order of first appearance.
        std::vector<size_t> missing;
        py::dict pending;
        for (size_t j = 0; j < keys.size(); ++j) {
            PyObject* v = PyDict_GetItemWithError(d, keys[j]);
            if (v) continue;
            if (PyErr_Occurred()) throw py::error_already_set();
            // Without an index, a key missing more than once is computed once; with an index,
            // every missing position is taken as it comes.
            if (!index) {
                const int seen = PyDict_Contains(pending.ptr(), keys[j]);
                if (seen < 0) throw py::error_already_set();
                if (seen) continue;
                if (PyDict_SetItem(pending.ptr(), keys[j], Py_None) < 0) throw py::error_already_set();
            }
            missing.push_back(j);
        }
        bool done = missing.empty();
        if (!done) {
            std::vector<uint64_t> idx(missing.size());
            unsigned w = width;
            bool ok = true;
            for (size_t t = 0; t < missing.size() && ok; ++t) {
                if (index) idx[t] = index[missing[t]];
                else ok = key_index(keys[missing[t]], w, t > 0, idx[t]);
            }
            std::vector<py::object> vals;
            // On failure nothing has been written to the dict, and the one-by-one loop below
            // computes every missing value.
            if (ok && batch_energies(self.attr("problem"), w, idx, vals)) {
                for (size_t t = 0; t < missing.size(); ++t)
                    if (PyDict_SetItem(d, keys[missing[t]], vals[t].ptr()) < 0) throw py::error_already_set();
                done = true;
            }
        }
        if (done) {
            for (size_t j = 0; j < keys.size(); ++j) {
                // Every value is read back from the dict, so a key that is still absent raises
                // KeyError.
                PyObject* v = PyDict_GetItemWithError(d, keys[j]);
                if (!v) {
                    if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, keys[j]);
                    throw py::error_already_set();
                }
                out.values[j] = py::reinterpret_borrow<py::object>(v);
            }
            return out;
        }
    }

    // One outcome at a time, through the object.
    for (size_t j = 0; j < keys.size(); ++j) {
        // PySequence_Contains also serves mapping types other than an exact dict.
        const int has = PySequence_Contains(d, keys[j]);
        if (has < 0) throw py::error_already_set();
        if (!has) {
            py::object sol = index ? solution_of_index(index[j], width)
                                   : solution_list(py::handle(keys[j]));
            // calc may be an override; its result is stored and then read back, so the mapping's
            // own item access decides the returned value.
            py::object e = calc(sol);
            if (PyObject_SetItem(d, keys[j], e.ptr()) < 0) throw py::error_already_set();
        }
        out.values[j] = vs::steal(PyObject_GetItem(d, keys[j]));
    }
    return out;
}

void clear_energy_mirrors() { mirrors().clear(); }

// Returns the cached doubles only for the same dict object, width and unchanged version, and null
// otherwise.
std::shared_ptr<const std::vector<double>> energy_mirror(py::handle energy_dict, unsigned width) {
    uint64_t v = 0;
    if (!dict_version(energy_dict, v)) return nullptr;
    for (const Mirror& m : mirrors())
        if (m.dict == energy_dict.ptr() && m.width == width && m.version == v) return m.E;
    return nullptr;
}

void record_energy_mirror(py::handle energy_dict, unsigned width, const EnergyTable& t, const uint64_t* index) {
    uint64_t v = 0;
    if (!dict_version(energy_dict, v)) return;
    // Records only tables covering all 2^width outcomes of at most 40 qubits, so width 3 needs 8
    // values. index maps each position to its basis index.
    if (width > 40 || t.values.size() != (size_t(1) << width)) return;
    Mirror m{energy_dict.ptr(), v, width, std::make_shared<std::vector<double>>(t.values.size())};
    std::vector<double>& E = *m.E;
    for (size_t j = 0; j < t.values.size(); ++j)
        if (!plain_number(t.values[j].ptr(), E[index ? index[j] : j])) return;
    auto& l = mirrors();
    for (auto it = l.begin(); it != l.end();)
        it = (it->dict == m.dict && it->width == width) ? l.erase(it) : std::next(it);
    l.push_front(std::move(m));
    while (l.size() > 2) l.pop_back();
}

}  // namespace vq

// pyvexalo3.core: circuits, programs, gates, measurement, amplitude encoding and
// the CPU state-vector simulator.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <climits>
#include <cstring>
#include <mutex>
#include <random>
#include <string>

#include "pyconv.hpp"
#include "surface.hpp"

namespace py = pybind11;
using namespace pv;

namespace {

vx::Gate make_gate(vx::GateType t, std::initializer_list<py::handle> qs, std::initializer_list<py::handle> ps) {
    std::vector<vx::Qubit> q;
    for (py::handle h : qs) q.push_back(to_qubit(h));
    std::vector<double> p;
    for (py::handle h : ps) p.push_back(to_angle(h));
    return vx::Gate::make(t, std::move(q), p);
}

std::vector<vx::Qubit> controls_arg(py::handle x) { return to_qubit_list(x); }

// Returns either the Program itself or `tmp` filled with a copy of the circuit's operations, so
// the caller must keep `tmp` alive while the reference is used. For a circuit, `tmp` keeps its
// other fields at their defaults.
const vx::Program& as_program(py::handle x, vx::Program& tmp) {
    if (py::isinstance<vx::Program>(x)) return x.cast<const vx::Program&>();
    if (py::isinstance<vx::Circuit>(x)) {
        tmp.circuit = vx::Circuit();
        tmp.circuit.append(x.cast<const vx::Circuit&>());
        return tmp;
    }
    throw py::type_error(std::string("expected a QProg or a QCircuit, not ") + Py_TYPE(x.ptr())->tp_name);
}

// Identity selection of qubits 0..n-1; for example n=3 gives [0,1,2]. Used when a caller passes
// qubits=None.
std::vector<vx::Qubit> all_qubits(unsigned n) {
    std::vector<vx::Qubit> q(n);
    for (unsigned i = 0; i < n; ++i) q[i] = i;
    return q;
}

// Result-map keys: '0'/'1' strings, rightmost character = bit 0. Consecutive keys
// share most characters, so the text is kept and only the changed bits rewritten.
class KeyMaker {
public:
    // The text starts all '0' with cur_ 0, so the two agree and the first key only writes its set
    // bits.
    explicit KeyMaker(unsigned width) : text_(width, '0'), width_(width) {}
    PyObject* make(uint64_t v) {
        // Walks only the bits that differ from the previous key; `diff &= diff - 1` clears the
        // lowest set bit each round. Example with width 3: cur_=5 ("101") and v=6 give diff=3. Bit
        // 0 writes text[2]='0' and bit 1 writes text[1]='1', giving "110".
        for (uint64_t diff = v ^ cur_; diff; diff &= diff - 1) {
            const unsigned j = static_cast<unsigned>(__builtin_ctzll(diff));
            // Bit j lands at index width_-1-j, so bit 0 is the rightmost character. This assumes
            // every key fits in width_ bits.
            text_[width_ - 1 - j] = ((v >> j) & 1) ? '1' : '0';
        }
        cur_ = v;
        // Maxchar 127 makes a compact ASCII string whose one-byte buffer is filled directly. A
        // null result carries a pending Python error, which the caller reports.
        PyObject* s = PyUnicode_New(static_cast<Py_ssize_t>(width_), 127);
        if (s) std::memcpy(PyUnicode_1BYTE_DATA(s), text_.data(), width_);
        return s;
    }

private:
    std::string text_;
    unsigned width_;
    uint64_t cur_ = 0;
};

// A dict of `count` entries key(i) -> value(i), sized once, keys in the order given.
template <class Key, class Value>
py::dict build_map(size_t count, unsigned width, Key key, Value value) {
    // Presizing for `count` entries avoids rehashing while the dict is filled.
    PyObject* d = _PyDict_NewPresized(static_cast<Py_ssize_t>(count));
    if (!d) throw py::error_already_set();
    // The guard owns the dict, so any throw in the loop releases it. The final borrow adds the
    // reference the caller keeps, and the guard drops its own on exit.
    py::object guard = py::reinterpret_steal<py::object>(d);
    KeyMaker km(width);
    for (size_t i = 0; i < count; ++i) {
        PyObject* k = km.make(key(i));
        // The value is only created once the key exists. Both are released after PyDict_SetItem,
        // which does not take over either reference.
        PyObject* v = k ? value(i) : nullptr;
        const bool ok = v && PyDict_SetItem(d, k, v) == 0;
        Py_XDECREF(k);
        Py_XDECREF(v);
        // error_already_set picks up whichever Python error the failing call left pending.
        if (!ok) throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::dict>(d);
}

// Each pair is (key, count). With as_freq the count is divided by `shots`, so 250 of 1000 shots
// becomes 0.25; otherwise the raw count is an int. Passing 1.0 for shots is harmless when as_freq
// is false.
py::dict counts_dict(const std::vector<std::pair<uint64_t, uint64_t>>& kc, unsigned width, bool as_freq, double shots) {
    auto key = [&kc](size_t i) { return kc[i].first; };
    if (as_freq)
        return build_map(kc.size(), width, key,
                         [&](size_t i) { return PyFloat_FromDouble(static_cast<double>(kc[i].second) / shots); });
    return build_map(kc.size(), width, key,
                     [&](size_t i) { return PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(kc[i].second)); });
}

// Exact results compute probabilities over the chosen qubits, defaulting to all. Entry i is keyed
// by i written in qs.size() bits, so with two qubits p[2] appears under "10". Sampled results give
// count/shots frequencies instead. Those are keyed by the measured classical bits when qubits is
// None, or by the given qubits otherwise.
py::dict prob_dict(const ResultHandle& h, py::object qubits) {
    const vx::Result& r = *h.result;
    if (r.exact) {
        std::vector<vx::Qubit> qs = qubits.is_none() ? all_qubits(r.nqubits) : to_qubit_list(qubits);
        std::vector<double> p;
        {
            // The probability computation runs without the GIL so other Python threads proceed; p
            // is only read after the GIL is back.
            py::gil_scoped_release nogil;
            p = r.probabilities(qs);
        }
        return build_map(p.size(), static_cast<unsigned>(qs.size()), [](size_t i) { return static_cast<uint64_t>(i); },
                         [&p](size_t i) { return PyFloat_FromDouble(p[i]); });
    }
    const double shots = static_cast<double>(r.shots);
    if (qubits.is_none())
        return counts_dict(r.cbit_counts(), static_cast<unsigned>(r.measured_cbits.size()), true, shots);
    std::vector<vx::Qubit> qs = to_qubit_list(qubits);
    return counts_dict(r.qubit_counts(qs), static_cast<unsigned>(qs.size()), true, shots);
}

// Unlike prob_dict, this always asks r.probabilities and does not branch on r.exact. Index i of
// the list is the basis value over qs.
py::list prob_list(const ResultHandle& h, py::object qubits) {
    const vx::Result& r = *h.result;
    std::vector<vx::Qubit> qs = qubits.is_none() ? all_qubits(r.nqubits) : to_qubit_list(qubits);
    std::vector<double> p;
    {
        py::gil_scoped_release nogil;
        p = r.probabilities(qs);
    }
    PyObject* l = PyList_New(static_cast<Py_ssize_t>(p.size()));
    if (!l) throw py::error_already_set();
    for (size_t i = 0; i < p.size(); ++i) {
        PyObject* v = PyFloat_FromDouble(p[i]);
        // Freeing the list also frees the items already stored; slots not yet filled are still
        // null.
        if (!v) {
            Py_DECREF(l);
            throw py::error_already_set();
        }
        // PyList_SET_ITEM takes over the reference to v, so v is not released here.
        PyList_SET_ITEM(l, static_cast<Py_ssize_t>(i), v);
    }
    return py::reinterpret_steal<py::list>(l);
}

py::dict get_counts(const ResultHandle& h) {
    const vx::Result& r = *h.result;
    // For a measured run, integer counts are keyed by the measured classical bits.
    if (!r.exact) return counts_dict(r.cbit_counts(), static_cast<unsigned>(r.measured_cbits.size()), false, 1.0);
    // A program without measurements: sample every qubit as a device would.
    std::mt19937_64 rng(vx::draw_seed());
    // A shot count of zero still draws one sample.
    auto drawn = vx::sample_state(*r.state, r.shots > 0 ? r.shots : 1, rng);
    return counts_dict(drawn, r.nqubits, false, 1.0);
}

// The shot count of a run: TypeError for a non-integer (or an object whose
// __index__ fails), OverflowError beyond the engine's 64-bit count.
long long shot_count(py::handle shots) {
    // Floats are refused before __index__ is consulted. bool is an int subclass, so True passes as
    // 1.
    if (PyFloat_Check(shots.ptr()) || !PyIndex_Check(shots.ptr()))
        throw py::type_error(std::string("shots must be an integer, not ") + Py_TYPE(shots.ptr())->tp_name);
    py::object idx = py::reinterpret_steal<py::object>(PyNumber_Index(shots.ptr()));
    if (!idx) throw py::error_already_set();
    int overflow = 0;
    const long long n = PyLong_AsLongLongAndOverflow(idx.ptr(), &overflow);
    // A return of -1 is only an error when a Python exception is pending, since -1 is also a valid
    // count.
    if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
    // Values beyond the long long range raise ValueError with the allowed range. Negative values
    // are passed through to the caller.
    if (overflow)
        throw py::value_error("shots must be between " + std::to_string(LLONG_MIN) + " and " +
                              std::to_string(LLONG_MAX) + ", got " + std::string(py::str(idx)));
    return n;
}

// qubits() / cbits() of a declared count: a list of ints, refused with MemoryError
// before it is built when it could not fit in memory (QProg(n) itself is only a
// description and takes any count).
py::list index_list(uint64_t n) {
    // About 40 bytes per element is assumed, so n=1,000,000,000 asks vx::fits_in_memory about 4e10
    // bytes. The first test keeps n·8 bytes of list slots within Py_ssize_t.
    const double need = static_cast<double>(n) * 40.0;  // list slot + int object
    if (n > static_cast<uint64_t>(PY_SSIZE_T_MAX / 8) || !vx::fits_in_memory(need, 0.5)) {
        PyErr_Format(PyExc_MemoryError, "a list of %llu qubit indices does not fit in memory",
                     static_cast<unsigned long long>(n));
        throw py::error_already_set();
    }
    PyObject* l = PyList_New(static_cast<Py_ssize_t>(n));
    if (!l) throw py::error_already_set();
    // From here `out` owns the list, so a failure while filling releases it.
    py::list out = py::reinterpret_steal<py::list>(l);
    for (uint64_t i = 0; i < n; ++i) {
        PyObject* v = PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(i));
        if (!v) throw py::error_already_set();
        PyList_SET_ITEM(l, static_cast<Py_ssize_t>(i), v);
    }
    return out;
}

// mu serialises runs on one machine, whose simulator is not shared between threads. last is the
// most recent result; it is shared with any ResultHandle, so a handle stays valid after later
// runs.
struct Machine {
    std::mutex mu;  // one run at a time per machine (its generator is not shared)
    vx::Simulator sim;
    std::shared_ptr<const vx::Result> last;
};

// A header with the declared width, then the circuit's own text.
std::string draw(const vx::Circuit& c, uint64_t width) {
    std::string head = "QProg on " + std::to_string(width) + " qubit(s)\n";
    return head + c.to_string();
}

}  // namespace

PYBIND11_MODULE(core, m) {
    m.doc() = "Quantum circuits, programs and the CPU state-vector simulator";
    // Engine exception types are registered before any class, so every binding below can raise
    // them.
    register_engine_exceptions();

    py::class_<vx::Gate, std::shared_ptr<vx::Gate>>(m, "QGate")
        .def("control", [](const vx::Gate& g, py::handle q) { return g.controlled(controls_arg(q)); }, py::arg("qubits"))
        .def("dagger", &vx::Gate::daggered)
        .def("name", [](const vx::Gate& g) { return std::string(g.name()); })
        .def("__str__", [](const vx::Gate& g) {
            vx::Circuit c;
            c.append(g);
            std::string s = c.to_string();
            // Rendering a one-gate circuit ends in a newline, which is dropped for a single-line
            // string.
            if (!s.empty() && s.back() == '\n') s.pop_back();
            return s;
        })
        .def("__repr__", [](const vx::Gate& g) {
            vx::Circuit c;
            c.append(g);
            std::string s = c.to_string();
            if (!s.empty() && s.back() == '\n') s.pop_back();
            return "<QGate " + s + ">";
        });

    py::class_<Measure, std::shared_ptr<Measure>>(m, "QMeasure")
        .def("__repr__", [](const Measure& ms) {
            std::string s = "<QMeasure";
            for (const auto& p : ms.pairs)
                s += " q[" + std::to_string(p.first) + "]->c[" + std::to_string(p.second) + "]";
            return s + ">";
        });

    py::class_<vx::Circuit, std::shared_ptr<vx::Circuit>>(m, "QCircuit")
        .def(py::init<>())
        .def("__lshift__", [](py::object self, py::handle x) {
            append_to(self.cast<vx::Circuit&>(), x);
            return self;
        })
        .def("dagger", &vx::Circuit::dagger)
        .def("control", [](const vx::Circuit& c, py::handle q) { return c.control(controls_arg(q)); }, py::arg("qubits"))
        .def("__str__", &vx::Circuit::to_string)
        .def("__repr__", [](const vx::Circuit& c) { return "<QCircuit of " + std::to_string(c.size()) + " operation(s)>"; });

    py::class_<vx::Program, std::shared_ptr<vx::Program>>(m, "QProg")
        .def(py::init<>())
        .def(py::init([](py::handle n) { return std::make_shared<vx::Program>(to_count(n, vx::kMaxCircuitQubit + 1)); }),
             py::arg("n"))
        .def("__lshift__", [](py::object self, py::handle x) {
            append_to(self.cast<vx::Program&>().circuit, x);
            return self;
        })
        .def("qubits", [](const vx::Program& p) { return index_list(p.declared); })
        .def("cbits", [](const vx::Program& p) { return index_list(p.declared); })
        .def("__str__", [](const vx::Program& p) { return p.circuit.to_string(); })
        .def("__repr__", [](const vx::Program& p) {
            return "<QProg of " + std::to_string(p.width()) + " qubit(s), " + std::to_string(p.circuit.size()) +
                   " operation(s)>";
        });

    // Gate factories: qubits first, then angles.
    using T = vx::GateType;
    m.def("I", [](py::handle q) { return make_gate(T::I, {q}, {}); }, py::arg("qubit"));
    m.def("H", [](py::handle q) { return make_gate(T::H, {q}, {}); }, py::arg("qubit"));
    m.def("X", [](py::handle q) { return make_gate(T::X, {q}, {}); }, py::arg("qubit"));
    m.def("Y", [](py::handle q) { return make_gate(T::Y, {q}, {}); }, py::arg("qubit"));
    m.def("Z", [](py::handle q) { return make_gate(T::Z, {q}, {}); }, py::arg("qubit"));
    m.def("RX", [](py::handle q, py::handle a) { return make_gate(T::RX, {q}, {a}); }, py::arg("qubit"), py::arg("angle"));
    m.def("RY", [](py::handle q, py::handle a) { return make_gate(T::RY, {q}, {a}); }, py::arg("qubit"), py::arg("angle"));
    m.def("RZ", [](py::handle q, py::handle a) { return make_gate(T::RZ, {q}, {a}); }, py::arg("qubit"), py::arg("angle"));
    m.def("U1", [](py::handle q, py::handle a) { return make_gate(T::U1, {q}, {a}); }, py::arg("qubit"), py::arg("lam"));
    m.def("U2", [](py::handle q, py::handle a, py::handle b) { return make_gate(T::U2, {q}, {a, b}); },
          py::arg("qubit"), py::arg("phi"), py::arg("lam"));
    m.def("U3", [](py::handle q, py::handle a, py::handle b, py::handle c) { return make_gate(T::U3, {q}, {a, b, c}); },
          py::arg("qubit"), py::arg("theta"), py::arg("phi"), py::arg("lam"));
    m.def("CR", [](py::handle c, py::handle t, py::handle a) { return make_gate(T::CR, {c, t}, {a}); },
          py::arg("control"), py::arg("target"), py::arg("angle"));
    m.def("CNOT", [](py::handle c, py::handle t) { return make_gate(T::CNOT, {c, t}, {}); }, py::arg("control"), py::arg("target"));
    m.def("CZ", [](py::handle c, py::handle t) { return make_gate(T::CZ, {c, t}, {}); }, py::arg("control"), py::arg("target"));
    m.def("SWAP", [](py::handle a, py::handle b) { return make_gate(T::SWAP, {a, b}, {}); }, py::arg("qubit1"), py::arg("qubit2"));
    m.def("TOFFOLI", [](py::handle a, py::handle b, py::handle t) { return make_gate(T::TOFFOLI, {a, b, t}, {}); },
          py::arg("control1"), py::arg("control2"), py::arg("target"));
    m.def("BARRIER", [](py::handle qs) { return vx::Gate::make(T::BARRIER, to_qubit_list(qs), {}); }, py::arg("qubits"));

    // Both sides must be single integers, or both sequences of the same length.
    // measure([0,1],[1,0]) records (0,1) and (1,0), while measure(0,[0]) is refused even though
    // the lengths match.
    m.def("measure", [](py::handle q, py::handle c) {
        auto m_ = std::make_shared<Measure>();
        // An object with __index__ counts as one integer; anything else is treated as a sequence.
        const bool qseq = !PyIndex_Check(q.ptr()), cseq = !PyIndex_Check(c.ptr());
        std::vector<vx::Qubit> qs = to_qubit_list(q);
        std::vector<vx::Qubit> cs = to_qubit_list(c);
        if (qseq != cseq || qs.size() != cs.size())
            throw py::value_error("measure: the qubits and classical bits must correspond one to one");
        for (size_t i = 0; i < qs.size(); ++i) m_->pairs.emplace_back(qs[i], cs[i]);
        return m_;
    }, py::arg("qubit"), py::arg("cbit"));

    py::class_<Encode, std::shared_ptr<Encode>>(m, "Encode")
        .def(py::init<>())
        .def("amplitude_encode", [](Encode& e, py::handle qubits, py::handle data) {
            std::vector<vx::Qubit> qs = to_qubit_list(qubits);
            if (!PySequence_Check(data.ptr()) && !py::hasattr(data, "__array__"))
                throw py::type_error("amplitude_encode expects a sequence of numbers");
            // Array-likes are flattened with numpy.ravel, so a 2×2 array becomes four entries.
            py::object seq = py::hasattr(data, "__array__") ? py::module_::import("numpy").attr("ravel")(data)
                                                            : py::reinterpret_borrow<py::object>(data);
            // sizes checked before the entries are read (a huge sequence is not walked)
            if (qs.size() > 40) throw py::value_error("amplitude_encode: too many qubits");
            // A length below zero means the object reports none. The error is cleared, the size
            // check is skipped and the entries are read anyway. Otherwise two qubits require
            // exactly 4 entries.
            const Py_ssize_t len = PyObject_Length(seq.ptr());
            if (len < 0) PyErr_Clear();
            else if (!qs.empty() && static_cast<uint64_t>(len) != (uint64_t(1) << qs.size()))
                throw py::value_error("amplitude_encode: the vector has " + std::to_string(len) + " entries, " +
                                      std::to_string(uint64_t(1) << qs.size()) + " expected for " +
                                      std::to_string(qs.size()) + " qubit(s)");
            std::vector<vx::cplx> v;
            for (py::handle h : seq) v.push_back(to_complex(h));
            // Each call adds one encode operation, so repeated calls accumulate in this Encode's
            // circuit.
            e.circuit.append_encode(vx::EncodeData::make(std::move(qs), std::move(v)));
        }, py::arg("qubits"), py::arg("data"))
        .def("get_circuit", [](const Encode& e) {
            vx::Circuit c;
            // Returns a new circuit holding the encoder's operations rather than the encoder's own
            // circuit.
            c.append(e.circuit);
            return c;
        });

    py::class_<ResultHandle>(m, "QResult")
        .def("get_prob_dict", &prob_dict, py::arg("qubits") = py::none())
        .def("get_prob_list", &prob_list, py::arg("qubits") = py::none())
        .def("get_counts", &get_counts);

    py::class_<Machine, std::shared_ptr<Machine>>(m, "CPUQVM")
        .def(py::init<>())
        .def("run", [](Machine& mc, py::handle prog, py::handle shots) {
            // Shots are validated before the program, so a bad shot count fails before any copy is
            // made.
            const long long n = shot_count(shots);
            vx::Program tmp;
            // A snapshot (copy on write) keeps the run safe from other threads that
            // append to the program while the GIL is released.
            const vx::Program snap = as_program(prog, tmp);
            // If the run throws, last stays empty and result() then raises ValueError.
            mc.last.reset();  // the previous result's state is not kept alive during the run
            std::shared_ptr<const vx::Result> r;
            {
                vs::NativeWork nogil;
                std::lock_guard<std::mutex> lock(mc.mu);
                r = mc.sim.run(snap, n);
            }
            // last is replaced only after the lock scope ends.
            mc.last = std::move(r);
        }, py::arg("prog"), py::arg("shots") = 1)
        .def("result", [](const Machine& mc) {
            // Raised both before the first run and after a run that failed.
            if (!mc.last) throw py::value_error("no program has been run on this machine yet");
            return ResultHandle{mc.last};
        });

    m.def("draw_qprog", [](py::handle prog) {
        if (py::isinstance<vx::Program>(prog)) {
            const vx::Program& p = prog.cast<const vx::Program&>();
            // A program is drawn with its declared width.
            return draw(p.circuit, p.width());
        }
        if (py::isinstance<vx::Circuit>(prog)) {
            const vx::Circuit& c = prog.cast<const vx::Circuit&>();
            // A bare circuit's width is its highest qubit plus one; for example, highest qubit 4
            // gives "5 qubit(s)".
            return draw(c, static_cast<uint64_t>(c.max_qubit() + 1));
        }
        throw py::type_error(std::string("draw_qprog expects a QProg or a QCircuit, not ") + Py_TYPE(prog.ptr())->tp_name);
    }, py::arg("prog"));
}

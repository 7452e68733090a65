// vexalo_alg.plugin: the circuit and result toolkit shared by the algorithm modules.
//
// Circuit builders (Hadamard layer, one gate per qubit, measurement program,
// binding of a non-negative integer, QFT with and without swaps) and the validators
// of result maps and probability lists. The builders assemble vx::Circuit /
// vx::Program natively and hand the finished object to Python; a refused call
// raises before anything is returned.
//
// The module defines no __all__: a star import of it hands on its own imports
// (math, the typing names and the framework names) together with its functions.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "pyconv.hpp"
#include "surface.hpp"

namespace py = pybind11;

namespace {

// Full turn in radians; fourier divides it by powers of two to get each controlled-rotation angle.
const double kTwoPi = 6.283185307179586;

// ---------------------------------------------------------------------------
// Element checks

bool is_int(py::handle o) { return PyLong_Check(o.ptr()); }

// Compares through the host's < against an int 0 that is created once and held for the process. An
// int subclass therefore works, and an object that cannot be compared raises its own error.
bool is_negative(py::handle o) {
    static PyObject* zero = PyLong_FromLong(0);
    int r = PyObject_RichCompareBool(o.ptr(), zero, Py_LT);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// Item i of a list, or IndexError when the list has shrunk meanwhile.
py::object item(py::handle list, Py_ssize_t i) {
    // The bound check matters because Python code run between reads, such as func_obj in
    // apply_QGate, can shrink the list. The borrowed item becomes an owned reference, so it stays
    // alive if the list later drops it.
    if (i >= PyList_GET_SIZE(list.ptr())) throw py::index_error("list index out of range");
    return py::reinterpret_borrow<py::object>(PyList_GET_ITEM(list.ptr(), i));
}

// size and list_size read the same field, and both take the handle to be a list, as every vs::List
// argument below declares.
Py_ssize_t size(py::handle list) { return PyList_GET_SIZE(list.ptr()); }
Py_ssize_t list_size(py::handle list) { return PyList_GET_SIZE(list.ptr()); }

// The "量子比特列表第i个元素必须为整数，而非<type>" / "量子比特索引不能为负数，第i个元素为q" checks
// of the Fourier builders and bind_nonnegative_data, element by element. The
// elements are handed to the engine only when a gate uses them.
class CheckedQubits {
public:
    // Every element is type- and sign-checked before any gate is built. A bad element anywhere
    // rejects the call with nothing appended, and the first bad index is the one reported.
    explicit CheckedQubits(py::handle list) {
        for (Py_ssize_t i = 0; i < list_size(list); ++i) {
            py::object q = item(list, i);
            if (!is_int(q)) throw py::type_error(vs::cat("量子比特列表第", i, "个元素必须为整数，而非", vs::type_text(q)));
            if (is_negative(q)) throw py::value_error(vs::cat("量子比特索引不能为负数，第", i, "个元素为", q));
            items_.push_back(std::move(q));
        }
        // -1 marks an element not yet converted; elements passed the sign check, so -1 never
        // clashes with a converted index.
        conv_.assign(items_.size(), -1);
    }
    size_t size() const { return items_.size(); }
    // Converts element i with pv::to_qubit on first use and reuses the result. Any error from that
    // conversion appears only when a gate first needs the qubit; in bind_nonnegative_data only
    // qubits whose bit is 1 are ever converted.
    vx::Qubit operator[](size_t i) {
        if (conv_[i] < 0) conv_[i] = pv::to_qubit(items_[i]);
        return static_cast<vx::Qubit>(conv_[i]);
    }

private:
    std::vector<py::object> items_;
    std::vector<int64_t> conv_;
};

py::object new_circuit(vx::Circuit&& c) { return py::cast(std::move(c)); }

// No parameters by default, which is what H, X and SWAP take.
vx::Gate gate(vx::GateType t, std::vector<vx::Qubit> qs, std::vector<double> ps = {}) {
    return vx::Gate::make(t, std::move(qs), ps);
}

// ---------------------------------------------------------------------------
// Circuit builders

py::object hadamard_init(py::handle base, const vs::Args& a) {
    py::handle self = a[0], qubit_list = a[1];
    // The base QCircuit __init__ runs first, so self holds a usable circuit before gates are
    // appended through the cast reference.
    base.attr("__init__")(self);
    vx::Circuit& c = self.cast<vx::Circuit&>();
    // Checks and appends interleave: an invalid element raises after the gates for earlier
    // elements are already in self, and the constructor call fails as a whole.
    for (Py_ssize_t i = 0; i < size(qubit_list); ++i) {
        py::object q = item(qubit_list, i);
        if (!is_int(q)) throw py::type_error(vs::cat("量子比特索引必须是整数，而非 ", vs::type_text(q)));
        if (is_negative(q)) throw py::value_error(vs::cat("size_t类型不允许负数，输入索引为 ", q));
        c.append(gate(vx::GateType::H, {pv::to_qubit(q)}));
    }
    // __init__ must return None.
    return py::none();
}

py::object apply_qgate(const vs::Args& a) {
    // Only the type is checked here; sign and range are left to func_obj. It is called once per
    // element in list order and must return a Gate instance. An empty list gives an empty circuit
    // without calling func_obj.
    py::handle qubit_list = a[0], func_obj = a[1];
    vx::Circuit c;
    for (Py_ssize_t i = 0; i < size(qubit_list); ++i) {
        py::object q = item(qubit_list, i);
        if (!is_int(q)) throw py::type_error(vs::cat("量子比特索引必须为整数，而非 ", vs::type_text(q)));
        py::object g = func_obj(q);
        if (!py::isinstance<vx::Gate>(g))
            throw py::type_error(vs::cat("func_obj必须返回QGate类型，而非 ", vs::type_text(g)));
        c.append(g.cast<const vx::Gate&>());
    }
    return new_circuit(std::move(c));
}

py::object measure_all(const vs::Args& a) {
    py::handle qubit_list = a[0], cbit_list = a[1];
    struct Side {
        py::handle list;
        const char* label;
    };
    // All type checks run before the length check, qubits first. With qubit_list [0, 'a'] and
    // cbit_list [0], the TypeError for the string wins over the length mismatch.
    for (const Side& s : {Side{qubit_list, "量子比特列表第"}, Side{cbit_list, "经典比特列表第"}}) {
        for (Py_ssize_t i = 0; i < size(s.list); ++i) {
            py::object e = item(s.list, i);
            if (!is_int(e)) throw py::type_error(vs::cat(s.label, i, "个元素必须为整数，而非 ", vs::type_text(e)));
        }
    }
    const Py_ssize_t nq = size(qubit_list), nc = size(cbit_list);
    if (nq != nc) throw py::value_error(vs::cat("量子比特列表长度（", nq, "）与经典比特列表长度（", nc, "）不相等"));
    vx::Program prog;
    // Signs are checked pair by pair while measures are appended, so a negative cbit at position i
    // reports before a negative qubit at position i+1. The cbit goes through the same conversion
    // as a qubit and is narrowed to uint32.
    for (Py_ssize_t i = 0; i < nq; ++i) {
        py::object q = item(qubit_list, i), c = item(cbit_list, i);
        if (is_negative(q)) throw py::value_error(vs::cat("量子比特索引不能为负数，传入", q));
        if (is_negative(c)) throw py::value_error(vs::cat("经典比特索引不能为负数，传入", c));
        prog.circuit.append_measure(pv::to_qubit(q), static_cast<uint32_t>(pv::to_qubit(c)));
    }
    return py::cast(std::move(prog));
}

py::object bind_nonnegative_data(py::handle math, const vs::Args& a) {
    py::handle value = a[0], qubit_list = a[1];
    // Refusals come in this order: negative value, then the qubit list checks, then zero. Value 0
    // thus returns an empty circuit even for an empty qubit list, but only after the list passed
    // its checks.
    if (is_negative(value)) throw py::value_error(vs::cat("仅支持非负整数，传入value=", value));
    CheckedQubits qs(qubit_list);
    if (PyObject_Not(value.ptr()) == 1) return new_circuit(vx::Circuit());

    // Qubits needed: floor(log2(value) + 1), computed in double precision as the
    // host's math.log2 does it (close below a power of two this asks one qubit more).
    py::object lg = math.attr("log2")(value);
    // Example: value 5 gives log2 ≈ 2.32 and floor(3.32) = 3 qubits; value 8 gives exactly 3 + 1 =
    // 4.
    const double needed_d = std::floor(vs::to_double(lg) + 1.0);
    const long long needed = static_cast<long long>(needed_d);
    const Py_ssize_t have = static_cast<Py_ssize_t>(qs.size());
    if (static_cast<long long>(have) < needed)
        throw py::value_error(vs::cat("量子比特数量不足（需要至少", needed, "个，实际传入", have, "个）"));

    // Bit i of value sets qubit_list[i], in ascending bit order.
    const size_t nbits = value.attr("bit_length")().cast<size_t>();
    // Little-endian to_bytes puts bit i of value in byte i/8 at bit i%8. Example: value 5 has
    // bit_length 3 and one byte 0b101, so X goes on qubit_list[0] and qubit_list[2], and
    // qubit_list[1] is never converted.
    py::bytes raw = value.attr("to_bytes")((nbits + 7) / 8, "little");
    const std::string bytes = raw;
    vx::Circuit c;
    for (size_t i = 0; i < nbits; ++i) {
        if (static_cast<unsigned char>(bytes[i / 8]) >> (i % 8) & 1) {
            // The needed-qubit check above rests on a double log2, so this guard still catches a
            // set bit beyond the list.
            if (i >= qs.size()) throw py::index_error("list index out of range");
            c.append(gate(vx::GateType::X, {qs[i]}));
        }
    }
    return new_circuit(std::move(c));
}

vx::Circuit fourier(const vs::Args& a, bool swaps) {
    py::handle qubit_list = a[0];
    // Emptiness is checked before the element checks, so an empty list reports only this.
    if (size(qubit_list) == 0) throw py::value_error("量子比特列表不能为空");
    CheckedQubits q(qubit_list);
    const long n = static_cast<long>(q.size());
    vx::Circuit c;
    // Qubits are processed from the last to the first. Each gets an H, then one controlled
    // rotation from every lower qubit k, with q[k] first and target q[t] second. Example with
    // three qubits: H q2, CR(q1,q2,pi/2), CR(q0,q2,pi/4), H q1, CR(q0,q1,pi/2), H q0.
    for (long t = n - 1; t >= 0; --t) {
        c.append(gate(vx::GateType::H, {q[t]}));
        for (long k = t - 1; k >= 0; --k) {
            // 2*pi divided by the exact integer 2^(t-k+1); a power that no double
            // holds fails the way the host's float division does.
            const long e = t - k + 1;
            // 2^1023 is still a finite double while ldexp(1.0, 1024) would be infinite, so the
            // error starts at e = 1024, which needs at least 1024 qubits.
            if (e >= 1024) vs::raise(PyExc_OverflowError, "int too large to convert to float");
            const double angle = kTwoPi / std::ldexp(1.0, static_cast<int>(e));
            c.append(gate(vx::GateType::CR, {q[k], q[t]}, {angle}));
        }
    }
    // Swaps mirror the pairs (0,n-1), (1,n-2) and so on; with an odd count the middle qubit stays
    // put, so five qubits give two swaps.
    if (swaps)
        for (long i = 0; i < n / 2; ++i) c.append(gate(vx::GateType::SWAP, {q[i], q[n - 1 - i]}));
    return c;
}

// ---------------------------------------------------------------------------
// Result validators

py::object builtin_sum(py::handle iterable) {
    // builtins.sum is looked up on the first call and kept for the process. Delegating to it keeps
    // the host's addition rules and start value 0, so mixed ints, floats and other numeric types
    // add as they would in Python.
    static PyObject* sum = [] {
        PyObject* b = PyImport_ImportModule("builtins");
        PyObject* f = b ? PyObject_GetAttrString(b, "sum") : nullptr;
        Py_XDECREF(b);
        return f;
    }();
    if (!sum) throw py::error_already_set();
    PyObject* r = PyObject_CallOneArg(sum, iterable.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

void check_normalised(py::handle total) {
    bool ok;
    // Exact floats are tested natively; any other total goes through the host's subtraction, abs
    // and < with the same 1e-6 tolerance. A NaN total fails either way because the comparison is
    // false. Example: 0.9999995 passes, 0.99 raises.
    if (PyFloat_CheckExact(total.ptr())) {
        ok = std::fabs(PyFloat_AS_DOUBLE(total.ptr()) - 1.0) < 1e-6;
    } else {
        py::object one = py::float_(1.0), eps = py::float_(1e-6);
        py::object d = vs::sub(total, one);
        py::object ad = vs::steal(PyNumber_Absolute(d.ptr()));
        ok = vs::compare(ad, eps, Py_LT);
    }
    if (!ok) throw py::value_error(vs::cat("测量概率总和为", total, "，不符合归一化条件（应为1.0）"));
}

// Checks select_max (when it is not -1) against [-1, bound]; returns it as a count,
// or -1 for "keep everything".
long long check_select_max(py::handle select_max, Py_ssize_t n_qubits) {
    int overflow = 0;
    long long s = PyLong_AsLongLongAndOverflow(select_max.ptr(), &overflow);
    if (s == -1 && PyErr_Occurred()) throw py::error_already_set();
    // -1 returns at once, before 2**n_qubits is built. A value that overflows long long sets
    // overflow, skips this return and is still range-checked below through the host's comparisons,
    // so a huge select_max raises ValueError.
    if (overflow == 0 && s == -1) return -1;
    // Example: three qubits give bound 8; 9 and -2 are refused, while 0 and 8 are accepted.
    py::object bound = vs::lshift(py::int_(1), py::int_(n_qubits));
    if (vs::compare(select_max, py::int_(-1), Py_LT) || vs::compare(select_max, bound, Py_GT))
        throw py::value_error(vs::cat("select_max必须在[-1, ", bound, "]范围内，实际传入", select_max));
    return s;  // 0 <= s <= 2**n, which fits once it got here
}

bool is_binary_key(py::handle key) {
    // Accepts str and its subclasses whose every character is '0' or '1', read code point by code
    // point whatever the string's internal width.
    if (!PyUnicode_Check(key.ptr())) return false;
    const Py_ssize_t n = PyUnicode_GET_LENGTH(key.ptr());
    const int kind = PyUnicode_KIND(key.ptr());
    const void* data = PyUnicode_DATA(key.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 ch = PyUnicode_READ(kind, data, i);
        if (ch != '0' && ch != '1') return false;
    }
    return true;
}

py::object parse_dict(const vs::Args& a) {
    py::handle result = a[0], qubit_list = a[1], select_max = a[2];
    // keys and values are snapshots taken together, so index i in one matches index i in the other
    // through every later step.
    py::list keys = py::reinterpret_steal<py::list>(PyDict_Keys(result.ptr()));
    py::list values = py::reinterpret_steal<py::list>(PyDict_Values(result.ptr()));
    if (!keys || !values) throw py::error_already_set();
    // Every key's form is checked before any key's length, so a non-binary key raises TypeError
    // even when another key has the wrong length.
    for (py::handle k : keys)
        if (!is_binary_key(k)) throw py::type_error(vs::cat("result的键必须是二进制字符串（如'0110'），而非", k));
    const Py_ssize_t n_qubits = size(qubit_list);
    for (py::handle k : keys) {
        const Py_ssize_t len = PyUnicode_GET_LENGTH(k.ptr());
        if (len != n_qubits)
            throw py::value_error(vs::cat("二进制字符串'", k, "'长度为", len, "，与量子比特数量", n_qubits, "不匹配"));
    }
    check_normalised(builtin_sum(values));
    const long long keep = check_select_max(select_max, n_qubits);
    // With -1 the result is a shallow copy: a new dict holding the same key and value objects.
    if (keep == -1) return py::reinterpret_steal<py::object>(PyDict_Copy(result.ptr()));

    // Sort by (-value, key): descending value, ties by ascending key.
    const Py_ssize_t n = PyList_GET_SIZE(keys.ptr());
    std::vector<Py_ssize_t> order(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) order[static_cast<size_t>(i)] = i;
    bool all_float = true;
    for (py::handle v : values) all_float = all_float && PyFloat_CheckExact(v.ptr());
    if (all_float) {
        // The sum passed, so every value is finite.
        std::vector<double> v(static_cast<size_t>(n));
        for (Py_ssize_t i = 0; i < n; ++i) v[static_cast<size_t>(i)] = PyFloat_AS_DOUBLE(PyList_GET_ITEM(values.ptr(), i));
        // Dict keys are unique, so the key tie-break makes the order total and the unstable
        // std::sort deterministic. Example: {'10': 0.25, '00': 0.5, '01': 0.25} sorts as '00',
        // '01', '10'.
        std::sort(order.begin(), order.end(), [&](Py_ssize_t x, Py_ssize_t y) {
            const double vx_ = -v[static_cast<size_t>(x)], vy = -v[static_cast<size_t>(y)];
            if (vx_ != vy) return vx_ < vy;
            return PyUnicode_Compare(PyList_GET_ITEM(keys.ptr(), x), PyList_GET_ITEM(keys.ptr(), y)) < 0;
        });
    } else {
        // Any other numbers: the host's own comparisons on (-value, key, position).
        py::list deco;
        // Each tuple is (-value, key, position); the host sort orders on the first two as the fast
        // path does, and the trailing position lets the order be read back.
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* neg = PyNumber_Negative(PyList_GET_ITEM(values.ptr(), i));
            if (!neg) throw py::error_already_set();
            deco.append(py::make_tuple(py::reinterpret_steal<py::object>(neg), keys[static_cast<size_t>(i)], i));
        }
        if (PyList_Sort(deco.ptr()) < 0) throw py::error_already_set();
        for (Py_ssize_t i = 0; i < n; ++i)
            order[static_cast<size_t>(i)] = py::cast<Py_ssize_t>(deco[static_cast<size_t>(i)].cast<py::tuple>()[2]);
    }
    py::dict out;
    // keep is at least 0 here. select_max 0 gives an empty dict, and one above the entry count
    // gives all entries.
    const Py_ssize_t take = std::min<Py_ssize_t>(n, static_cast<Py_ssize_t>(keep));
    for (Py_ssize_t i = 0; i < take; ++i) {
        const Py_ssize_t j = order[static_cast<size_t>(i)];
        if (PyDict_SetItem(out.ptr(), PyList_GET_ITEM(keys.ptr(), j), PyList_GET_ITEM(values.ptr(), j)) < 0)
            throw py::error_already_set();
    }
    return out;
}

bool entry_ok(py::handle p) {
    PyObject* o = p.ptr();
    // For an exact float a NaN passes both tests here, and the sum check later rejects it. Other
    // ints and float subclasses, bool included, are compared with the host's < and > against ints
    // 0 and 1.
    if (PyFloat_CheckExact(o)) {
        const double d = PyFloat_AS_DOUBLE(o);
        return !(d < 0.0) && !(d > 1.0);
    }
    // Anything that is neither an int nor a float is refused, which the caller reports as a
    // TypeError.
    if (!PyLong_Check(o) && !PyFloat_Check(o)) return false;
    static PyObject* zero = PyLong_FromLong(0);
    static PyObject* one = PyLong_FromLong(1);
    int lt = PyObject_RichCompareBool(o, zero, Py_LT);
    if (lt < 0) throw py::error_already_set();
    if (lt) return false;
    int gt = PyObject_RichCompareBool(o, one, Py_GT);
    if (gt < 0) throw py::error_already_set();
    return !gt;
}

py::object parse_list(const vs::Args& a) {
    py::handle result = a[0], qubit_list = a[1], select_max = a[2];
    // The full slice copies the list first, so checks, sum and output all read one snapshot. In
    // the -1 case this copy is returned, not the caller's list.
    py::list entries = py::reinterpret_steal<py::list>(PyList_GetSlice(result.ptr(), 0, PY_SSIZE_T_MAX));
    if (!entries) throw py::error_already_set();
    const Py_ssize_t n = PyList_GET_SIZE(entries.ptr());
    // Elements are checked in order, so the first out-of-range or non-number index is the one
    // reported.
    for (Py_ssize_t idx = 0; idx < n; ++idx) {
        py::handle p = PyList_GET_ITEM(entries.ptr(), idx);
        if (!entry_ok(p)) throw py::type_error(vs::cat("result的元素必须是[0,1]范围内的数字，索引", idx, "对应值为", p));
    }
    const Py_ssize_t n_qubits = size(qubit_list);
    py::object expected = vs::lshift(py::int_(1), py::int_(n_qubits));
    // Example: two qubits need exactly 4 entries. Both sides are Python ints, so a large qubit
    // count cannot overflow.
    if (!py::int_(n).equal(expected))
        throw py::value_error(vs::cat("结果列表长度为", n, "，与量子比特数量", n_qubits, "不匹配（应为", expected, "）"));
    check_normalised(builtin_sum(entries));
    const long long keep = check_select_max(select_max, n_qubits);
    if (keep == -1) return std::move(entries);

    // Sort by (-prob, index): descending probability, ties by ascending index.
    std::vector<std::pair<double, Py_ssize_t>> v(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* o = PyList_GET_ITEM(entries.ptr(), i);
        // Each probability becomes a double only for ordering; the output keeps the original
        // objects.
        const double d = PyFloat_Check(o) ? PyFloat_AsDouble(o) : PyLong_AsDouble(o);
        if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        v[static_cast<size_t>(i)] = {d, i};
    }
    // stable_sort on descending probability keeps equal probabilities in index order. Example:
    // [0.1, 0.4, 0.4, 0.1] with select_max 2 yields the entries at indices 1 and 2.
    std::stable_sort(v.begin(), v.end(), [](const auto& x, const auto& y) { return -x.first < -y.first; });
    const Py_ssize_t take = std::min<Py_ssize_t>(n, static_cast<Py_ssize_t>(keep));
    py::list out(take);
    for (Py_ssize_t i = 0; i < take; ++i) {
        // An int entry stays an int in the output; the INCREF supplies the reference that
        // PyList_SET_ITEM takes over.
        PyObject* o = PyList_GET_ITEM(entries.ptr(), v[static_cast<size_t>(i)].second);
        Py_INCREF(o);
        PyList_SET_ITEM(out.ptr(), i, o);
    }
    return out;
}

// ---------------------------------------------------------------------------
// Docstrings

const char* kHadamardDoc = "Hadamard 门线路：对列表中的每个量子比特各作用一个 H 门。";
const char* kHadamardInitDoc =
    "构造 Hadamard 线路。\n\n"
    "qubit_list: 量子比特索引列表（非负整数）。按列表顺序对每个量子比特追加 H 门。";
const char* kApplyDoc =
    "对列表中的每个量子比特调用 func_obj 生成一个量子门，并按顺序组成线路。\n\n"
    "qubit_list: 量子比特索引列表；func_obj: 接受一个量子比特索引并返回 QGate 的可调用对象。";
const char* kMeasureDoc =
    "生成测量程序：将 qubit_list 中第 i 个量子比特测量到 cbit_list 中第 i 个经典比特。\n\n"
    "两个列表的元素必须为非负整数，且长度相等。";
// qft and QFT share fourier and differ only in the trailing swaps.
const char* kQftDoc = "量子傅里叶变换线路（不含交换门，输出比特顺序相反）。\n\nqubit_list: 非空的量子比特索引列表，第一个为最低位。";
const char* kQFTDoc = "量子傅里叶变换线路（含末尾的交换门）。\n\nqubit_list: 非空的量子比特索引列表，第一个为最低位。";
const char* kBindDoc =
    "用 X 门把非负整数 value 写入量子比特列表：value 的第 i 位为 1 时翻转 qubit_list[i]。\n\n"
    "value 为 0 时返回空线路。";
const char* kParseDictDoc =
    "校验测量结果字典并按概率从大到小选取前 select_max 个结果。\n\n"
    "键必须是长度等于量子比特数的二进制字符串，概率总和必须为 1；select_max 为 -1 时返回完整副本。";
const char* kParseListDoc =
    "校验概率列表并按概率从大到小选取前 select_max 个概率。\n\n"
    "列表长度必须为 2 的量子比特数次方，元素在 [0, 1] 内且总和为 1；select_max 为 -1 时返回完整副本。";

}  // namespace

// The imports become module attributes first because the registrations below read QCircuit and
// math from the module. hadamard_circuit is made a subclass of QCircuit whose __init__ captures
// that base.
PYBIND11_MODULE(plugin, m) {
    vs::import_as(m, "math");
    vs::from_import(m, "typing", {"Dict", "List", "Optional", "Tuple"});
    vs::from_import(m, "pyvexalo3.core", {"QCircuit", "QProg", "QGate", "H", "X", "CR", "SWAP", "measure"});

    py::object qcircuit = m.attr("QCircuit");
    vs::Class(m, "hadamard_circuit", kHadamardDoc, py::make_tuple(qcircuit))
        .def("__init__", {vs::arg("self"), vs::arg("qubit_list", vs::List, "list[int]")},
             [qcircuit](const vs::Args& a) { return hadamard_init(qcircuit, a); }, "None", kHadamardInitDoc)
        .finish();

    vs::def(m, "apply_QGate", {vs::arg("qubit_list", vs::List, "list[int]"), vs::arg("func_obj")}, apply_qgate,
            "QCircuit", kApplyDoc);
    vs::def(m, "measure_all",
            {vs::arg("qubit_list", vs::List, "list[int]"), vs::arg("cbit_list", vs::List, "list[int]")}, measure_all,
            "QProg", kMeasureDoc);
    vs::def(
        m, "qft", {vs::arg("qubit_list", vs::List, "list[int]")},
        [](const vs::Args& a) { return new_circuit(fourier(a, false)); }, "QCircuit", kQftDoc);
    vs::def(
        m, "QFT", {vs::arg("qubit_list", vs::List, "list[int]")},
        [](const vs::Args& a) { return new_circuit(fourier(a, true)); }, "QCircuit", kQFTDoc);
    py::object math = m.attr("math");
    vs::def(
        m, "bind_nonnegative_data", {vs::arg("value", vs::Int, "int"), vs::arg("qubit_list", vs::List, "list[int]")},
        [math](const vs::Args& a) { return bind_nonnegative_data(math, a); }, "QCircuit", kBindDoc);
    // select_max defaults to -1, which keeps every entry and returns a copy.
    vs::def(m, "parse_quantum_result_dict",
            {vs::arg("result", vs::Dict, "dict"), vs::arg("qubit_list", vs::List, "list[int]"),
             vs::arg("select_max", vs::Int, "int") = -1},
            parse_dict, "dict", kParseDictDoc);
    vs::def(m, "parse_quantum_result_list",
            {vs::arg("result", vs::List, "list"), vs::arg("qubit_list", vs::List, "list[int]"),
             vs::arg("select_max", vs::Int, "int") = -1},
            parse_list, "list", kParseListDoc);
}

// The Python surface shared by every algorithm module of vexalo_alg.
//
// Users see our modules as they see any Python module: functions with real
// signatures, defaults and docstrings, plain classes with plain attributes, module
// bodies that import in a fixed order and star imports that hand on an exact set of
// names. pybind11's own `def` does not give that, so every algorithm module builds
// its public surface with this layer instead; nothing here is copied per module.
//
// Functions
//   vs::def(m, "name", {params...}, impl, "return annotation", "docstring")
//   makes a `vs.function` object and binds it in the module. It carries __name__,
//   __qualname__, __module__, __doc__, __defaults__ / __kwdefaults__ (evaluated
//   once, when the module body runs), __annotations__ (strings) and
//   __signature__ (so inspect.signature works), binds like a Python function
//   (positional, keyword, *args, **kwargs) with the interpreter's messages:
//     "%.200s() takes %.8s %zd positional argument%.1s (%zd given)"
//     "%s() got an unexpected keyword argument '%U'"
//     "%s() got multiple values for keyword argument '%U'"
//     "%s() needs keyword-only argument %U"
//   A missing required argument reports, as "given", the position of the first
//   missing parameter. On an instance it binds as a method (descriptor protocol).
//
// Parameters
//   vs::arg("x")                    positional-or-keyword, no check
//   vs::arg("x", vs::List, "list[int]")      exact type test + annotation
//   vs::arg("n", vs::Int, "int") = -1        with a default (any value / py::object)
//   vs::arg("t", vs::Float, "float")         float conversion (PyFloat_AsDouble)
//   vs::star("args"), vs::kwonly("k") = 1, vs::starstar("options")
//   Exact type tests (List, Dict, Int, Str) demand type(x) is T and raise
//     "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)";
//   None passes only when the parameter's default is None. Float parameters are
//   converted first (all of them, in parameter order), then the exact type tests
//   run in parameter order, then the implementation is called.
//
// Implementations
//   py::object impl(const vs::Args& a): a[i] is parameter i (positional ones, then
//   keyword-only ones, in declaration order; borrowed for the call), a.num(i) the
//   converted value of a Float parameter, a.varargs() / a.varkw() the collected
//   *args tuple and **kwargs dict. Throw py::value_error / py::type_error /
//   py::index_error (or vs::raise for other types) with texts built by vs::cat.
//   Engine exceptions (vx::ValueError ...) are translated by the registered
//   pybind11 translators.
//
// Classes
//   vs::Class c(m, "Name", "doc");                  // base: object
//   vs::Class c(m, "Name", "doc", py::make_tuple(QCircuit));
//   c.def("__init__", {vs::arg("self"), ...}, impl, "None", "doc");
//   c.def_static("helper", {...}, impl);
//   c.attr("CONST", value);
//   py::object cls = c.finish();   // type(name, bases, ns); bound in the module
//   The result is a real Python class: instance attributes live in the instance
//   __dict__, it can be subclassed, and methods are ordinary vs.functions taking
//   `self` first.
//   RULE: a method that calls another method of the object goes through
//   self.attr("other")(...), never through the C++ impl directly, so that a
//   subclass or an assignment on the instance can override it. Likewise read and
//   write state through self.attr("field").
//
// Module bodies (run them in the order the module's imports stand)
//   vs::import_as(m, "numpy", "np");                       // import numpy as np
//   vs::import_as(m, "math");                              // import math
//   vs::from_import(m, "typing", {"Dict", "List"});        // from typing import ...
//   vs::from_import(m, "", {"spsa"}, 1);                   // from . import spsa
//   vs::from_import_as(m, "scipy.interpolate", "barycentric_interpolate", "b_interp");
//   vs::import_star(m, "plugin", 2);                       // from ..plugin import *
//   The star import copies `__all__` when the source has one, otherwise every
//   name that does not begin with "_". Never set __all__ unless the module has one.
//
// Example
//   PYBIND11_MODULE(example, m) {
//       vs::import_as(m, "math");
//       vs::def(m, "scale", {vs::arg("xs", vs::List, "list[int]"),
//                            vs::arg("k", vs::Float, "float") = 2.0},
//               [](const vs::Args& a) -> py::object {
//                   py::list out;
//                   for (auto x : a[0]) out.append(vs::to_double(x) * a.num(1));
//                   return out;
//               }, "list", "Scales every element.");
//   }
#pragma once

#include <pybind11/pybind11.h>
#include "vexalo/engine.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#if defined(__GNUG__)
#define VS_HIDDEN __attribute__((visibility("hidden")))
#else
#define VS_HIDDEN
#endif

// Each extension module links its own copy of this layer; keep it private to it.
namespace VS_HIDDEN vs {
namespace py = pybind11;

// Declared parameter types.
enum Kind : uint8_t { Any, List, Dict, Int, Str, Float };

class Param {
public:
    enum Role : uint8_t { Positional, KeywordOnly, VarArgs, VarKw };

    Param(const char* name, Role role, Kind kind, const char* annotation)
        : name_(name), annotation_(annotation ? annotation : ""), role_(role), kind_(kind),
          has_annotation_(annotation != nullptr) {}

    // Sets the default value (evaluated now, i.e. while the module body runs).
    Param& operator=(py::object value) {
        default_ = std::move(value);
        return *this;
    }
    Param(const Param&) = default;
    Param(Param&&) = default;
    Param& operator=(const Param&) = default;
    Param& operator=(Param&&) = default;
    template <typename T, typename = std::enable_if_t<!std::is_base_of_v<py::handle, std::decay_t<T>> &&
                                                      !std::is_same_v<std::decay_t<T>, Param>>>
    Param& operator=(T&& value) {
        default_ = py::cast(std::forward<T>(value));
        if (!default_) throw py::error_already_set();
        return *this;
    }

    const std::string& name() const { return name_; }
    const std::string& annotation() const { return annotation_; }
    bool has_annotation() const { return has_annotation_; }
    bool has_default() const { return static_cast<bool>(default_); }
    const py::object& default_value() const { return default_; }
    Role role() const { return role_; }
    Kind kind() const { return kind_; }

private:
    std::string name_;
    std::string annotation_;
    py::object default_;
    Role role_;
    Kind kind_;
    bool has_annotation_;
};

inline Param arg(const char* name, Kind kind = Any, const char* annotation = nullptr) {
    return Param(name, Param::Positional, kind, annotation);
}
inline Param kwonly(const char* name, Kind kind = Any, const char* annotation = nullptr) {
    return Param(name, Param::KeywordOnly, kind, annotation);
}
inline Param star(const char* name, const char* annotation = nullptr) {
    return Param(name, Param::VarArgs, Any, annotation);
}
inline Param starstar(const char* name, const char* annotation = nullptr) {
    return Param(name, Param::VarKw, Any, annotation);
}

// The bound arguments of one call.
class Args {
public:
    Args(PyObject* const* values, const double* nums, size_t count, PyObject* varargs, PyObject* varkw)
        : values_(values), nums_(nums), count_(count), varargs_(varargs), varkw_(varkw) {}

    // Parameter i (positional parameters, then keyword-only ones); borrowed.
    py::handle operator[](size_t i) const { return values_[i]; }
    bool is_none(size_t i) const { return values_[i] == Py_None; }
    // The converted value of a Float parameter.
    double num(size_t i) const { return nums_[i]; }
    // *args as a tuple (empty when the function has none).
    py::tuple varargs() const;
    // **kwargs as a dict (empty when the function has none).
    py::dict varkw() const;
    size_t size() const { return count_; }

private:
    PyObject* const* values_;
    const double* nums_;
    size_t count_;
    PyObject* varargs_;
    PyObject* varkw_;
};

using Impl = std::function<py::object(const Args&)>;

// Makes a function object. `module` is the __module__ text, `qualname` the
// __qualname__ (its last dotted part is __name__).
py::object make_function(const std::string& module, const std::string& qualname, std::vector<Param> params,
                         Impl impl, const char* returns = nullptr, const char* doc = nullptr);

// Makes a function named `name` in module m and binds it there.
py::object def(py::module_& m, const char* name, std::vector<Param> params, Impl impl,
               const char* returns = nullptr, const char* doc = nullptr);

// True for objects made by make_function.
bool is_function(py::handle obj);

// Builder of a plain Python class.
class Class {
public:
    Class(py::module_& m, const char* name, const char* doc = nullptr, py::tuple bases = py::tuple());
    // A method: params include `self` first.
    Class& def(const char* name, std::vector<Param> params, Impl impl, const char* returns = nullptr,
               const char* doc = nullptr);
    // A static method (wrapped in staticmethod).
    Class& def_static(const char* name, std::vector<Param> params, Impl impl, const char* returns = nullptr,
                      const char* doc = nullptr);
    // A class attribute.
    Class& attr(const char* name, py::object value);
    // Creates the class with type(name, bases, namespace) (or the bases' metaclass),
    // binds it in the module and returns it.
    py::object finish();

private:
    py::module_ module_;
    std::string name_;
    std::string modname_;
    py::tuple bases_;
    py::dict ns_;
};

// ---------------------------------------------------------------------------
// Module-body imports

// `import name` (binds the top package) or `import name as alias`. Returns the
// bound object.
py::object import_as(py::module_& m, const char* name, const char* alias = nullptr);
// `from name import a, b, ...` with `level` leading dots (0: absolute), binding each
// name in order. `name` may be "" with level > 0 (`from . import x`).
void from_import(py::module_& m, const char* name, std::initializer_list<const char*> names, int level = 0);
// `from name import attr as alias` with `level` leading dots.
void from_import_as(py::module_& m, const char* name, const char* attr, const char* alias, int level = 0);
// `from name import *` with `level` leading dots.
void import_star(py::module_& m, const char* name, int level = 0);
// Imports a module relative to m's package (`level` dots) and returns it, binding nothing.
py::object import_relative(py::module_& m, const char* name, int level);

// ---------------------------------------------------------------------------
// Argument helpers

// The host's float conversion (float(x) semantics of PyFloat_AsDouble): the
// interpreter's TypeError when the object has none.
double to_double(py::handle obj);
// Exact type test with the standard message; none_ok lets None through.
void check_exact(py::handle obj, PyTypeObject* type, const char* argname, bool none_ok = false);
// str(type(obj)), e.g. "<class 'float'>".
std::string type_text(py::handle obj);
// str(obj) as UTF-8.
std::string str(py::handle obj);

// ---------------------------------------------------------------------------
// Python operations with the interpreter's semantics (errors become C++ throws)

// Takes a new reference returned by the C API; throws the pending error on NULL.
py::object steal(PyObject* result);
// `a <op> b` as the operator writes it (Py_LT, Py_EQ ...), then its truth value.
bool compare(py::handle a, py::handle b, int op);
// bool(a).
bool truth(py::handle a);
// obj[i] and obj[start:stop] (None for an open end), with Python's indexing rules.
py::object getitem(py::handle obj, Py_ssize_t i);
py::object getslice(py::handle obj, py::handle start, py::handle stop);
// obj[start:stop] as compiled modules slice: TypeError "'X' object is unsliceable"
// for an object without subscription (getslice says "is not subscriptable").
py::object slice_of(py::handle obj, py::handle start, py::handle stop);
// list(range(start, stop)).
py::list range_list(long long start, long long stop);
// len(obj).
Py_ssize_t length(py::handle obj);
// a + b, a - b, a * b, a / b, a ** b, a << b.
py::object add(py::handle a, py::handle b);
py::object sub(py::handle a, py::handle b);
py::object mul(py::handle a, py::handle b);
py::object div(py::handle a, py::handle b);
py::object pow(py::handle a, py::handle b);
py::object lshift(py::handle a, py::handle b);
// A register argument that may be one bare qubit: x itself when it passes `test`,
// otherwise the new list [x]. The tests are those module code writes:
//   HasLen     hasattr(x, "__len__")
//   Sequence   a sequence (list, tuple, str, ndarray ...; not a dict)
//   List       isinstance(x, list)
//   ExactList  type(x) is list
enum class Listed : uint8_t { HasLen, Sequence, List, ExactList };
py::object as_list(py::handle x, Listed test);
// `t0, t1, ... = obj` with n targets and the interpreter's errors: "cannot unpack
// non-iterable X object", "not enough values to unpack (expected n, got k)", "too
// many values to unpack (expected n)". At most n + 1 items are read, as the
// interpreter does. With Unpack::Compiled a short sequence reads "need more than k
// value(s) to unpack" (the text of compiled Python modules) instead.
enum class Unpack : uint8_t { Interpreter, Compiled };
std::vector<py::object> unpack(py::handle obj, size_t n, Unpack texts = Unpack::Interpreter);
// `a, b = obj`.
std::pair<py::object, py::object> unpack2(py::handle obj, Unpack texts = Unpack::Interpreter);
// fn(*args, **kwargs).
py::object call(py::handle fn, py::handle args, py::handle kwargs);
// Adds the entries of `mapping` to `kw` as `fn(..., **mapping)` does, with the
// interpreter's "must be a mapping" and "multiple values" errors.
void merge_kwargs(py::handle fn, py::dict& kw, py::handle mapping);
// A module-global name as module code sees it: the module's namespace, then the
// builtins; NameError when neither has it.
py::object global(py::handle module, const char* name);
// ---------------------------------------------------------------------------
// Native fast roads
//
// A module may take a native road in place of the calls its Python-level code
// makes only while the objects those calls would reach are still the module's
// own. The module body records them once (after binding them); the road checks
// them on each call:
//   vs::keep_originals(m, {"CPUQVM", "QProg", "_run_circuit"});
//   vs::keep_original(m, "SVD.cir", cls.attr("__dict__")["cir"]);   // any object, any key
//   if (vs::are_original_globals(m, {"CPUQVM", "QProg"}) &&
//       vs::is_own_method(self.attr("cir"), self, vs::original(m, "SVD.cir"))) ...
// The lookups raise nothing: a name that was deleted is simply not the original,
// and the Python-level road then meets the NameError where module code would.

// Records module global `name` as it is bound now (NameError when it is not).
void keep_originals(py::handle module, std::initializer_list<const char*> names);
// Records `obj` under `key` for the module.
void keep_original(py::handle module, const char* key, py::handle obj);
// The object recorded under `key` (a null handle when none is).
py::handle original(py::handle module, const char* key);
// Whether module global `name`, as module code sees it (the module's namespace,
// then the builtins), is the object recorded for it.
bool is_original_global(py::handle module, const char* name);
bool are_original_globals(py::handle module, std::initializer_list<const char*> names);
// Whether `bound` (what self.<method> gave) is `fn` bound to `self`: no override on
// a subclass or on the instance.
bool is_own_method(py::handle bound, py::handle self, py::handle fn);

// An integer-like object (int, bool, numpy integer) as a C++ integer: TypeError
// naming `what` for anything else, OverflowError beyond 64 bits.
long long to_int64(py::handle obj, const char* what);

// An integer as range() or a shape takes it (int, bool, numpy integer, anything
// with __index__): the interpreter's TypeError otherwise, OverflowError "Python int
// too large to convert to C long: N" beyond 64 bits.
long long to_index(py::handle obj);

// An integer argument used in arithmetic: a numpy integer (any width or sign) as the
// Python int of the same value, so that sums, products and powers are Python's
// (numpy's fixed-width arithmetic wraps: np.uint8(4) - 5 is 255, 2 ** np.int8(10) is
// 0); every other object, ints and floats included, as given.
py::object plain_int(py::handle obj);
// The same, but a count beyond 64 bits gives LLONG_MIN / LLONG_MAX: a range() that
// long is as good as endless (whatever it feeds runs out long before).
long long to_index_saturated(py::handle obj);

// Ctrl-C during long native work. With the GIL held, check_signals() runs the
// signal handlers and throws what they raise (KeyboardInterrupt ...).
void check_signals();

// Native work that Ctrl-C can stop. Interruptible installs an engine cancellation
// scope on this thread whose watcher runs check_signals() at most every 100 ms of
// work (taking the GIL back for it when it was released): the engine polls it
// between gates, shots, runner jobs and enumeration blocks, and what a signal
// handler raises (KeyboardInterrupt ...) ends the work and reaches the caller.
// Signal handlers run only on the main thread: elsewhere nothing is installed, so
// work on other Python threads never waits for the GIL to poll. Make it with the
// GIL held.
// NativeWork does the same and releases the GIL for its lifetime: use it in place of
// py::gil_scoped_release around engine work.
class Interruptible {
public:
    Interruptible();
    Interruptible(const Interruptible&) = delete;
    Interruptible& operator=(const Interruptible&) = delete;

private:
    std::optional<vx::CancelScope> scope_;
};
class NativeWork {
public:
    NativeWork() = default;
    NativeWork(const NativeWork&) = delete;
    NativeWork& operator=(const NativeWork&) = delete;

private:
    Interruptible watch_;            // made first, removed last (after the GIL is back)
    py::gil_scoped_release nogil_;
};


// Raises a Python exception of the given type (throws py::error_already_set).
[[noreturn]] void raise(PyObject* exc_type, const std::string& message);

// Message building: concatenates texts, integers, doubles (as str(float) writes
// them) and Python objects (as str(obj) writes them).
namespace detail {
inline void put(std::string& s, const char* x) { s += x; }
inline void put(std::string& s, const std::string& x) { s += x; }
inline void put(std::string& s, char x) { s += x; }
inline void put(std::string& s, bool x) { s += x ? "True" : "False"; }
void put(std::string& s, py::handle x);
void put(std::string& s, double x);
template <typename T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, char> && !std::is_same_v<T, bool>, int> = 0>
inline void put(std::string& s, T x) {
    s += std::to_string(x);
}
}  // namespace detail

template <typename... T>
std::string cat(const T&... xs) {
    std::string s;
    (detail::put(s, xs), ...);
    return s;
}

}  // namespace vs

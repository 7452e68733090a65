// Function objects, classes, module-body imports and argument helpers of the
// Python surface (see surface.hpp).
#include "surface.hpp"

#include <structmember.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>

namespace vs {

namespace {

// ---------------------------------------------------------------------------
// Compiled parameter list of one function

struct Spec {
    // The short name, the last part of the qualified name, as it appears in binding error
    // messages.
    std::string name;                 // used in binding messages
    // *args and **kwargs are kept apart in star and starstar, so params and names index only the
    // named parameters.
    std::vector<Param> params;        // positional parameters, then keyword-only ones
    // Interned at construction so that keyword lookups usually match by pointer; the destructor
    // releases them.
    std::vector<PyObject*> names;     // interned names, same order (owned)
    Py_ssize_t npos = 0;              // positional parameters
    // make_function rejects a default-less positional parameter after a defaulted one, so the
    // required parameters are exactly the first nreq.
    Py_ssize_t nreq = 0;              // positional parameters without default
    bool has_star = false;
    bool has_starstar = false;
    // Set when some parameter has kind Float; when it is unset, each call skips the number pass.
    bool any_float = false;
    // Set when some parameter's kind maps to a type in exact_type; when it is unset, each call
    // skips the type pass.
    bool any_exact = false;
    // Placeholders, used only when has_star or has_starstar is set, for the signature and
    // annotations.
    Param star{"", Param::VarArgs, Any, nullptr};
    Param starstar{"", Param::VarKw, Any, nullptr};
    Impl impl;

    ~Spec() {
        for (PyObject* n : names) Py_XDECREF(n);
    }
};

// These kinds demand one exact builtin type, so a bool passed for an Int parameter fails, and so
// does a dict subclass for a Dict parameter. Null means no type check.
PyTypeObject* exact_type(Kind k) {
    switch (k) {
        case List: return &PyList_Type;
        case Dict: return &PyDict_Type;
        case Int: return &PyLong_Type;
        case Str: return &PyUnicode_Type;
        default: return nullptr;
    }
}

struct FnObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject* dict;
    PyObject* weaklist;
    PyObject* name;
    PyObject* qualname;
    PyObject* module;
    PyObject* doc;
    PyObject* defaults;     // tuple or nullptr
    PyObject* kwdefaults;   // dict or nullptr
    PyObject* annotations;  // dict
    // Null until __signature__ is first read; after that it holds the cached inspect.Signature.
    PyObject* signature;    // built on first request
    // Owned by the object: fn_clear deletes it, and fn_traverse reports every Param default it
    // holds.
    Spec* spec;
};

// ---------------------------------------------------------------------------
// Binding errors, with the interpreter's texts

PyObject* argtuple_error(const Spec& sp, Py_ssize_t found) {
    // Reproduces the interpreter's wording and always returns null, so callers can return it
    // directly. With nreq 1 and npos 3, zero arguments give "takes at least 1 positional argument
    // (0 given)". With nreq and npos both 2 and no *args, three arguments give "takes exactly 2
    // positional arguments (3 given)".
    Py_ssize_t expected;
    const char* more_or_less;
    if (found < sp.nreq) {
        expected = sp.nreq;
        more_or_less = "at least";
    } else {
        expected = sp.npos;
        more_or_less = "at most";
    }
    if (sp.nreq == sp.npos && !sp.has_star) more_or_less = "exactly";
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", sp.name.c_str(),
                 more_or_less, expected, expected == 1 ? "" : "s", found);
    return nullptr;
}

Py_ssize_t find_keyword(PyObject* kwnames, Py_ssize_t nkw, PyObject* name) {
    // Identity is tried over all keywords before text comparison, because interned names from call
    // sites are usually the very objects in names. Returns -1 when the name is absent.
    for (Py_ssize_t j = 0; j < nkw; ++j)
        if (PyTuple_GET_ITEM(kwnames, j) == name) return j;
    for (Py_ssize_t j = 0; j < nkw; ++j)
        if (PyUnicode_Compare(PyTuple_GET_ITEM(kwnames, j), name) == 0) return j;
    return -1;
}

Py_ssize_t find_param(const Spec& sp, Py_ssize_t begin, Py_ssize_t end, PyObject* key) {
    // The same two-pass search, over the parameter names in [begin, end); it returns the parameter
    // index or -1.
    for (Py_ssize_t i = begin; i < end; ++i)
        if (sp.names[i] == key) return i;
    for (Py_ssize_t i = begin; i < end; ++i)
        if (PyUnicode_Compare(sp.names[i], key) == 0) return i;
    return -1;
}

template <typename T, size_t N>
struct SmallBuf {
    // Up to N elements live in this array, and larger requests get a heap array freed with the
    // buffer. Neither storage is initialised.
    T local[N];
    std::unique_ptr<T[]> heap;
    T* get(size_t n) {
        if (n <= N) return local;
        heap.reset(new T[n]);
        return heap.get();
    }
};

PyObject* fn_vectorcall(PyObject* self_, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    // Binds arguments the way the interpreter binds a Python function's. It fills vals with one
    // borrowed reference per named parameter, converts Float parameters into nums, checks exact
    // types, and only then runs the implementation. Each error return sets a Python exception and
    // returns null.
    auto* self = reinterpret_cast<FnObject*>(self_);
    const Spec& sp = *self->spec;
    // Strips the PY_VECTORCALL_ARGUMENTS_OFFSET flag bit from the count.
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    // Keyword values follow the positional ones in args, in kwnames order.
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    const size_t count = sp.params.size();
    const Py_ssize_t total = static_cast<Py_ssize_t>(count);

    SmallBuf<PyObject*, 12> vbuf;
    // Every entry is borrowed, either from the caller's arguments or from a Param default; null
    // marks a slot not yet bound.
    PyObject** vals = vbuf.get(count);
    std::fill(vals, vals + count, nullptr);

    PyObject* varargs = nullptr;  // owned
    PyObject* varkw = nullptr;    // owned
    // Releases the owned *args tuple and **kwargs dict on every return, error returns included.
    struct Guard {
        PyObject*& a;
        PyObject*& b;
        ~Guard() {
            Py_XDECREF(a);
            Py_XDECREF(b);
        }
    } guard{varargs, varkw};

    // Surplus positionals go into the *args tuple: with npos 2 and five arguments, it holds the
    // last three. Without *args, surplus positionals are an error.
    if (nargs > sp.npos) {
        if (!sp.has_star) return argtuple_error(sp, nargs);
        varargs = PyTuple_New(nargs - sp.npos);
        if (!varargs) return nullptr;
        for (Py_ssize_t i = sp.npos; i < nargs; ++i) {
            // PyTuple_SET_ITEM steals a reference, so each item is increfed first.
            Py_INCREF(args[i]);
            PyTuple_SET_ITEM(varargs, i - sp.npos, args[i]);
        }
    }
    const Py_ssize_t ncopy = std::min(nargs, sp.npos);
    for (Py_ssize_t i = 0; i < ncopy; ++i) vals[i] = args[i];

    if (sp.has_starstar) {
        // Created even when no keywords are passed, so a function with **kwargs always hands its
        // implementation a dict.
        varkw = PyDict_New();
        if (!varkw) return nullptr;
    }

    if (nkw > 0) {
        PyObject* const* kwvals = args + nargs;
        SmallBuf<char, 16> ubuf;
        char* used = ubuf.get(static_cast<size_t>(nkw));
        std::fill(used, used + nkw, 0);
        Py_ssize_t nused = 0;
        // Positional slots not filled by position may be named as keywords. The first required
        // slot still missing reports its index as the number given: for f(a, b, c) called as f(1,
        // c=3), b is missing and the message says 1 given.
        for (Py_ssize_t i = ncopy; i < sp.npos; ++i) {
            Py_ssize_t j = find_keyword(kwnames, nkw, sp.names[i]);
            if (j >= 0) {
                vals[i] = kwvals[j];
                used[j] = 1;
                ++nused;
            } else if (i < sp.nreq) {
                return argtuple_error(sp, i);
            }
        }
        // Keyword-only slots are filled from keywords; missing ones are checked against their
        // defaults below.
        for (Py_ssize_t i = sp.npos; i < total; ++i) {
            Py_ssize_t j = find_keyword(kwnames, nkw, sp.names[i]);
            if (j >= 0) {
                vals[i] = kwvals[j];
                used[j] = 1;
                ++nused;
            }
        }
        // Each keyword not consumed above ends one of three ways. If it names a slot already
        // filled by position, it is a multiple-values error. Otherwise it goes into **kwargs, or
        // it is unexpected. The scan runs only when some keyword is left over.
        if (nused < nkw) {
            for (Py_ssize_t j = 0; j < nkw; ++j) {
                if (used[j]) continue;
                PyObject* key = PyTuple_GET_ITEM(kwnames, j);
                if (find_param(sp, 0, ncopy, key) >= 0) {
                    PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                                 sp.name.c_str(), key);
                    return nullptr;
                }
                if (!varkw) {
                    PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", sp.name.c_str(),
                                 key);
                    return nullptr;
                }
                if (PyDict_SetItem(varkw, key, kwvals[j]) < 0) return nullptr;
            }
        }
    } else if (nargs < sp.nreq) {
        // Without keywords, too few positionals is decided by the count alone.
        return argtuple_error(sp, nargs);
    }

    // Any slot still empty takes its default. Missing required positionals have already raised on
    // both branches, so a slot without a default here can only be keyword-only.
    for (Py_ssize_t i = ncopy; i < total; ++i) {
        if (vals[i]) continue;
        const Param& p = sp.params[i];
        if (p.has_default()) {
            // Borrowed from the Param, which lives as long as the spec.
            vals[i] = p.default_value().ptr();
        } else {
            PyErr_Format(PyExc_TypeError, "%s() needs keyword-only argument %U", sp.name.c_str(), sp.names[i]);
            return nullptr;
        }
    }

    SmallBuf<double, 12> nbuf;
    // Parallel to vals, but only Float entries are written; the rest stay uninitialised.
    double* nums = nbuf.get(count);
    if (sp.any_float) {
        for (size_t i = 0; i < count; ++i) {
            const Param& p = sp.params[i];
            if (p.kind() != Float) continue;
            PyObject* v = vals[i];
            // None passes for a Float parameter whose default is None. nums gets 0.0, and the None
            // itself stays in vals.
            if (v == Py_None && p.has_default() && p.default_value().is_none()) {
                nums[i] = 0.0;
                continue;
            }
            // An exact float is read directly. Anything else goes through its float conversion,
            // whose failure returns with the interpreter's error.
            double d = PyFloat_CheckExact(v) ? PyFloat_AS_DOUBLE(v) : PyFloat_AsDouble(v);
            if (d == -1.0 && PyErr_Occurred()) return nullptr;
            nums[i] = d;
        }
    }
    if (sp.any_exact) {
        for (size_t i = 0; i < count; ++i) {
            const Param& p = sp.params[i];
            PyTypeObject* t = exact_type(p.kind());
            if (!t) continue;
            PyObject* v = vals[i];
            if (Py_TYPE(v) == t) continue;
            // None is let through only where the default itself is None.
            if (v == Py_None && p.has_default() && p.default_value().is_none()) continue;
            PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                         p.name().c_str(), t->tp_name, Py_TYPE(v)->tp_name);
            return nullptr;
        }
    }

    try {
        // The implementation sees the bound arrays, and an empty returned object becomes None. A
        // C++ exception is turned into a Python one: pybind11 errors are restored or set, and
        // anything else goes through pybind11's registered translators.
        Args a(vals, nums, count, varargs, varkw);
        py::object r = sp.impl(a);
        if (!r) Py_RETURN_NONE;
        return r.release().ptr();
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (py::builtin_exception& e) {
        e.set_error();
    } catch (...) {
        py::detail::try_translate_exceptions();
    }
    return nullptr;
}

// ---------------------------------------------------------------------------
// The function type

int fn_traverse(PyObject* o, visitproc visit, void* arg) {
    // Reports every owned reference to the garbage collector, plus each parameter default held by
    // the spec, so cycles that pass through a default can be collected.
    auto* f = reinterpret_cast<FnObject*>(o);
    Py_VISIT(f->dict);
    Py_VISIT(f->name);
    Py_VISIT(f->qualname);
    Py_VISIT(f->module);
    Py_VISIT(f->doc);
    Py_VISIT(f->defaults);
    Py_VISIT(f->kwdefaults);
    Py_VISIT(f->annotations);
    Py_VISIT(f->signature);
    if (f->spec)
        for (const Param& p : f->spec->params) Py_VISIT(p.default_value().ptr());
    return 0;
}

int fn_clear(PyObject* o) {
    auto* f = reinterpret_cast<FnObject*>(o);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->module);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->defaults);
    Py_CLEAR(f->kwdefaults);
    Py_CLEAR(f->annotations);
    Py_CLEAR(f->signature);
    if (f->spec) {
        // spec is detached before deletion, so a traversal reached while the Spec is destroyed
        // sees null. Deleting it releases the interned names along with the Params.
        Spec* s = f->spec;
        f->spec = nullptr;
        delete s;
    }
    return 0;
}

void fn_dealloc(PyObject* o) {
    // Untracked first, so the collector cannot visit a half-torn object. Weak references are
    // cleared while the fields are still valid.
    PyObject_GC_UnTrack(o);
    auto* f = reinterpret_cast<FnObject*>(o);
    if (f->weaklist) PyObject_ClearWeakRefs(o);
    fn_clear(o);
    Py_TYPE(o)->tp_free(o);
}

PyObject* fn_repr(PyObject* o) {
    auto* f = reinterpret_cast<FnObject*>(o);
    // qualname is never null here, because make_function sets it and set_qualname refuses
    // deletion.
    return PyUnicode_FromFormat("<function %U at %p>", f->qualname, o);
}

PyObject* fn_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    // Looked up on the class (obj null or None), the function returns itself. Looked up on an
    // instance, it becomes a bound method, as a Python function does.
    if (obj == nullptr || obj == Py_None) {
        Py_INCREF(self);
        return self;
    }
    return PyMethod_New(self, obj);
}

PyObject* none_if_null(PyObject* o) {
    // Returns a new reference and reports an unset field as None, as with __defaults__ when no
    // positional parameter has a default.
    if (!o) Py_RETURN_NONE;
    Py_INCREF(o);
    return o;
}

PyObject* get_name(PyObject* o, void*) { return none_if_null(reinterpret_cast<FnObject*>(o)->name); }
PyObject* get_qualname(PyObject* o, void*) { return none_if_null(reinterpret_cast<FnObject*>(o)->qualname); }
PyObject* get_module(PyObject* o, void*) { return none_if_null(reinterpret_cast<FnObject*>(o)->module); }
PyObject* get_doc(PyObject* o, void*) { return none_if_null(reinterpret_cast<FnObject*>(o)->doc); }
PyObject* get_defaults(PyObject* o, void*) { return none_if_null(reinterpret_cast<FnObject*>(o)->defaults); }
PyObject* get_kwdefaults(PyObject* o, void*) { return none_if_null(reinterpret_cast<FnObject*>(o)->kwdefaults); }
PyObject* get_annotations(PyObject* o, void*) { return none_if_null(reinterpret_cast<FnObject*>(o)->annotations); }

int set_str_field(PyObject*& field, PyObject* value, const char* what) {
    // Deleting the attribute (value null) or assigning a non-str raises TypeError. Otherwise the
    // new value is stored and the old one released.
    if (value == nullptr || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
        return -1;
    }
    Py_INCREF(value);
    Py_XSETREF(field, value);
    return 0;
}
int set_name(PyObject* o, PyObject* v, void*) {
    return set_str_field(reinterpret_cast<FnObject*>(o)->name, v, "__name__");
}
int set_qualname(PyObject* o, PyObject* v, void*) {
    return set_str_field(reinterpret_cast<FnObject*>(o)->qualname, v, "__qualname__");
}
int set_any_field(PyObject*& field, PyObject* value) {
    // Deletion is allowed and leaves the field null, which the getter reports as None.
    Py_XINCREF(value);
    Py_XSETREF(field, value);
    return 0;
}
int set_module(PyObject* o, PyObject* v, void*) { return set_any_field(reinterpret_cast<FnObject*>(o)->module, v); }
int set_doc(PyObject* o, PyObject* v, void*) { return set_any_field(reinterpret_cast<FnObject*>(o)->doc, v); }

PyObject* build_signature(FnObject* f) {
    // Builds an inspect.Signature from the spec in Python's parameter order, with annotations as
    // strings and the return annotation read from __annotations__ at that moment. On failure it
    // leaves a Python error set and returns null.
    try {
        const Spec& sp = *f->spec;
        py::module_ inspect = py::module_::import("inspect");
        py::object P = inspect.attr("Parameter");
        py::list params;
        auto add = [&](const Param& p, const char* kind) {
            py::dict kw;
            kw["kind"] = P.attr(kind);
            if (p.has_default()) kw["default"] = p.default_value();
            if (p.has_annotation()) kw["annotation"] = py::str(p.annotation());
            params.append(P(p.name(), **kw));
        };
        for (Py_ssize_t i = 0; i < sp.npos; ++i) add(sp.params[i], "POSITIONAL_OR_KEYWORD");
        if (sp.has_star) add(sp.star, "VAR_POSITIONAL");
        for (size_t i = static_cast<size_t>(sp.npos); i < sp.params.size(); ++i) add(sp.params[i], "KEYWORD_ONLY");
        if (sp.has_starstar) add(sp.starstar, "VAR_KEYWORD");
        py::dict kw;
        // A borrowed lookup that raises nothing; a missing key leaves the signature without a
        // return annotation.
        PyObject* ret = f->annotations ? PyDict_GetItemString(f->annotations, "return") : nullptr;
        if (ret) kw["return_annotation"] = py::reinterpret_borrow<py::object>(ret);
        return inspect.attr("Signature")(params, **kw).release().ptr();
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (...) {
        py::detail::try_translate_exceptions();
    }
    return nullptr;
}

PyObject* get_signature(PyObject* o, void*) {
    auto* f = reinterpret_cast<FnObject*>(o);
    // A failed build leaves the field null, so the next read tries again.
    if (!f->signature) {
        f->signature = build_signature(f);
        if (!f->signature) return nullptr;
    }
    Py_INCREF(f->signature);
    return f->signature;
}

// __defaults__, __kwdefaults__, __annotations__ and __signature__ are read-only; __dict__ works
// through tp_dictoffset.
PyGetSetDef fn_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__module__", get_module, set_module, nullptr, nullptr},
    {"__doc__", get_doc, set_doc, nullptr, nullptr},
    {"__defaults__", get_defaults, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, nullptr, nullptr, nullptr},
    {"__annotations__", get_annotations, nullptr, nullptr, nullptr},
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Only the header is set here; function_type fills in the slots once.
PyTypeObject fn_type = {PyVarObject_HEAD_INIT(nullptr, 0)};

PyTypeObject* function_type() {
    // The slots are filled and PyType_Ready is called exactly once, even with concurrent callers.
    // If that call failed, every call afterwards throws.
    static std::once_flag once;
    static bool ok = false;
    std::call_once(once, [] {
        fn_type.tp_name = "vexalo_alg.function";
        fn_type.tp_basicsize = sizeof(FnObject);
        // HAVE_VECTORCALL routes calls through the per-object vectorcall pointer.
        // METHOD_DESCRIPTOR lets the interpreter call the function as a method without first
        // creating a bound method.
        fn_type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                           Py_TPFLAGS_METHOD_DESCRIPTOR;
        fn_type.tp_vectorcall_offset = offsetof(FnObject, vectorcall);
        // Calls made with a tuple and a dict are forwarded to the same vectorcall.
        fn_type.tp_call = PyVectorcall_Call;
        fn_type.tp_descr_get = fn_descr_get;
        fn_type.tp_dealloc = fn_dealloc;
        fn_type.tp_traverse = fn_traverse;
        fn_type.tp_clear = fn_clear;
        fn_type.tp_repr = fn_repr;
        fn_type.tp_getset = fn_getset;
        fn_type.tp_dictoffset = offsetof(FnObject, dict);
        fn_type.tp_weaklistoffset = offsetof(FnObject, weaklist);
        fn_type.tp_doc = "A function of a vexalo_alg module.";
        ok = PyType_Ready(&fn_type) == 0;
    });
    if (!ok) throw std::runtime_error("vexalo_alg.function type could not be initialised");
    return &fn_type;
}

std::string module_name(py::handle m) { return py::str(m.attr("__name__")).cast<std::string>(); }

}  // namespace

// ---------------------------------------------------------------------------
// Args

py::tuple Args::varargs() const {
    // Returns an empty tuple when no *args were bound; otherwise a new reference to the tuple
    // fn_vectorcall built.
    if (!varargs_) return py::tuple();
    return py::reinterpret_borrow<py::tuple>(varargs_);
}

py::dict Args::varkw() const {
    if (!varkw_) return py::dict();
    return py::reinterpret_borrow<py::dict>(varkw_);
}

// ---------------------------------------------------------------------------
// Function construction

py::object make_function(const std::string& module, const std::string& qualname, std::vector<Param> params,
                         Impl impl, const char* returns, const char* doc) {
    // The qualified name is split at its last dot for messages, so "Sampler.run" yields "run".
    // Parameters are checked and reordered before any Python object is made, and a misplaced one
    // throws std::logic_error while the function is being defined.
    PyTypeObject* tp = function_type();
    auto spec = std::make_unique<Spec>();
    const size_t dot = qualname.rfind('.');
    spec->name = dot == std::string::npos ? qualname : qualname.substr(dot + 1);
    spec->impl = std::move(impl);

    // Parameters must stand in Python's order: positional, *args, keyword-only, **kwargs.
    std::vector<Param> kwonly;
    int stage = 0;  // 0 positional, 1 after *args, 2 after **kwargs
    bool seen_default = false;
    // Keyword-only parameters may come without a preceding *args, like a bare * in Python, and
    // they advance the stage, so a later positional is rejected. For example, a, b=1, *args, c,
    // **kw passes through stages 0, 0, 1, 1, 2.
    for (Param& p : params) {
        switch (p.role()) {
            case Param::Positional:
                if (stage != 0) throw std::logic_error(qualname + ": positional parameter after *args");
                // Once a default has appeared, a positional without one throws, so nreq counts a
                // prefix of the positionals.
                if (p.has_default()) {
                    seen_default = true;
                } else if (seen_default) {
                    throw std::logic_error(qualname + ": parameter without default follows a default");
                } else {
                    ++spec->nreq;
                }
                spec->params.push_back(p);
                ++spec->npos;
                break;
            case Param::VarArgs:
                if (stage != 0) throw std::logic_error(qualname + ": misplaced *args");
                spec->has_star = true;
                spec->star = p;
                stage = 1;
                break;
            case Param::KeywordOnly:
                if (stage == 2) throw std::logic_error(qualname + ": keyword-only parameter after **kwargs");
                stage = std::max(stage, 1);
                kwonly.push_back(p);
                break;
            case Param::VarKw:
                if (stage == 2) throw std::logic_error(qualname + ": two **kwargs");
                spec->has_starstar = true;
                spec->starstar = p;
                stage = 2;
                break;
        }
    }
    // Keyword-only parameters are appended after all positionals, matching the layout that
    // fn_vectorcall indexes.
    for (Param& p : kwonly) spec->params.push_back(p);
    for (const Param& p : spec->params) {
        PyObject* n = PyUnicode_InternFromString(p.name().c_str());
        if (!n) throw py::error_already_set();
        spec->names.push_back(n);
        if (p.kind() == Float) spec->any_float = true;
        if (exact_type(p.kind())) spec->any_exact = true;
    }

    // __defaults__, __kwdefaults__, __annotations__
    py::list defaults;
    // __defaults__ holds the positional defaults in order, and __kwdefaults__ maps keyword-only
    // names to theirs. Either stays null when empty and then reads as None.
    for (Py_ssize_t i = 0; i < spec->npos; ++i)
        if (spec->params[i].has_default()) defaults.append(spec->params[i].default_value());
    py::dict kwdefaults;
    for (size_t i = static_cast<size_t>(spec->npos); i < spec->params.size(); ++i)
        if (spec->params[i].has_default()) kwdefaults[spec->params[i].name().c_str()] = spec->params[i].default_value();
    py::dict annotations;
    // Annotations are entered in Python's order, with *args and **kwargs under their own names and
    // the return annotation last.
    auto annotate = [&](const Param& p) {
        if (p.has_annotation()) annotations[p.name().c_str()] = py::str(p.annotation());
    };
    for (Py_ssize_t i = 0; i < spec->npos; ++i) annotate(spec->params[i]);
    if (spec->has_star) annotate(spec->star);
    for (size_t i = static_cast<size_t>(spec->npos); i < spec->params.size(); ++i) annotate(spec->params[i]);
    if (spec->has_starstar) annotate(spec->starstar);
    if (returns) annotations["return"] = py::str(returns);

    // Every field is set before PyObject_GC_Track, so the collector never sees an uninitialised
    // pointer.
    auto* f = PyObject_GC_New(FnObject, tp);
    if (!f) throw py::error_already_set();
    f->vectorcall = fn_vectorcall;
    f->dict = nullptr;
    f->weaklist = nullptr;
    f->name = py::str(spec->name).release().ptr();
    f->qualname = py::str(qualname).release().ptr();
    f->module = py::str(module).release().ptr();
    // Without doc text, __doc__ holds a new reference to None.
    f->doc = doc ? py::str(doc).release().ptr() : (Py_INCREF(Py_None), Py_None);
    f->defaults = defaults.empty() ? nullptr : py::tuple(defaults).release().ptr();
    f->kwdefaults = kwdefaults.empty() ? nullptr : kwdefaults.release().ptr();
    f->annotations = annotations.release().ptr();
    f->signature = nullptr;
    // The Spec passes from the unique_ptr to the object last; from then on fn_clear deletes it.
    f->spec = spec.release();
    PyObject_GC_Track(reinterpret_cast<PyObject*>(f));
    // Takes over the reference from PyObject_GC_New, so the returned object is its only owner.
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(f));
}

py::object def(py::module_& m, const char* name, std::vector<Param> params, Impl impl, const char* returns,
               const char* doc) {
    // The module-level name also serves as the qualified name.
    py::object f = make_function(module_name(m), name, std::move(params), std::move(impl), returns, doc);
    m.attr(name) = f;
    return f;
}

// An exact type check; the function type is readied on first use.
bool is_function(py::handle obj) { return Py_TYPE(obj.ptr()) == function_type(); }

// ---------------------------------------------------------------------------
// Classes

Class::Class(py::module_& m, const char* name, const char* doc, py::tuple bases)
    : module_(m), name_(name), modname_(module_name(m)), bases_(std::move(bases)) {
    // The namespace starts with the entries a class statement puts there before its body.
    ns_["__module__"] = py::str(modname_);
    ns_["__qualname__"] = py::str(name_);
    if (doc) ns_["__doc__"] = py::str(doc);
}

Class& Class::def(const char* name, std::vector<Param> params, Impl impl, const char* returns, const char* doc) {
    // Stored as a plain function, so looking it up on an instance binds self through fn_descr_get.
    ns_[name] = make_function(modname_, name_ + "." + name, std::move(params), std::move(impl), returns, doc);
    return *this;
}

Class& Class::def_static(const char* name, std::vector<Param> params, Impl impl, const char* returns,
                         const char* doc) {
    py::object f = make_function(modname_, name_ + "." + name, std::move(params), std::move(impl), returns, doc);
    // Wrapped in staticmethod, so neither class nor instance access binds the first argument.
    PyObject* sm = PyStaticMethod_New(f.ptr());
    if (!sm) throw py::error_already_set();
    ns_[name] = py::reinterpret_steal<py::object>(sm);
    return *this;
}

Class& Class::attr(const char* name, py::object value) {
    ns_[name] = std::move(value);
    return *this;
}

py::object Class::finish() {
    // Without bases, the class derives from object alone.
    py::tuple bases = bases_.empty() ? py::make_tuple(py::reinterpret_borrow<py::object>((PyObject*)&PyBaseObject_Type))
                                     : bases_;
    // The most derived metaclass of the bases, as class statements choose it.
    PyTypeObject* meta = &PyType_Type;
    // For example, with bases (object, B) where type(B) is a metaclass M derived from type, meta
    // ends as M. A base whose metaclass does not derive from the current one leaves meta
    // unchanged.
    for (py::handle b : bases) {
        PyTypeObject* t = Py_TYPE(b.ptr());
        if (PyType_IsSubtype(t, meta)) meta = t;
    }
    // The class is made by calling the metaclass with the name, the bases and the prepared
    // namespace, and is then bound on the module under its name.
    py::object cls = py::reinterpret_borrow<py::object>((PyObject*)meta)(py::str(name_), bases, ns_);
    module_.attr(name_.c_str()) = cls;
    return cls;
}

// ---------------------------------------------------------------------------
// Module-body imports

namespace {

py::object import_level(py::module_& m, const char* name, py::handle fromlist, int level) {
    // The module's globals give the import machinery __package__ and __name__, which it needs to
    // resolve a relative import when level is above 0.
    PyObject* globals = PyModule_GetDict(m.ptr());  // borrowed
    // With an empty fromlist and a dotted name, the top-level package comes back, as with a plain
    // import statement.
    PyObject* r = PyImport_ImportModuleLevel(name, globals, nullptr, fromlist.ptr(), level);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// IMPORT_FROM: an attribute of the module, or its submodule of that name.
py::object import_from_module(py::handle mod, const char* name) {
    // An AttributeError falls back to the submodule of that name already in sys.modules; any other
    // error propagates.
    PyObject* v = PyObject_GetAttrString(mod.ptr(), name);
    if (v) return py::reinterpret_steal<py::object>(v);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    PyObject* pkgname = PyObject_GetAttrString(mod.ptr(), "__name__");
    if (pkgname && PyUnicode_Check(pkgname)) {
        PyObject* full = PyUnicode_FromFormat("%U.%s", pkgname, name);
        if (full) {
            PyObject* sub = PyImport_GetModule(full);
            Py_DECREF(full);
            if (sub) {
                Py_DECREF(pkgname);
                return py::reinterpret_steal<py::object>(sub);
            }
        }
    }
    // Clears any error from reading __name__ or building the full name before the ImportError is
    // set.
    PyErr_Clear();
    PyObject* file = PyModule_Check(mod.ptr()) ? PyModule_GetFilenameObject(mod.ptr()) : nullptr;
    if (!file) PyErr_Clear();
    // The message names the package and its file when both are known, only the package when the
    // file is missing, and neither otherwise.
    if (pkgname && file)
        PyErr_Format(PyExc_ImportError, "cannot import name '%s' from %R (%S)", name, pkgname, file);
    else if (pkgname)
        PyErr_Format(PyExc_ImportError, "cannot import name '%s' from %R (unknown location)", name, pkgname);
    else
        PyErr_Format(PyExc_ImportError, "cannot import name '%s'", name);
    Py_XDECREF(file);
    Py_XDECREF(pkgname);
    throw py::error_already_set();
}

}  // namespace

py::object import_as(py::module_& m, const char* name, const char* alias) {
    if (alias) {
        py::object mod = import_level(m, name, py::none(), 0);
        // `import a.b as c` binds the submodule a.b itself.
        std::string path(name);
        // Walks each dotted part in turn. For "a.b.c", the top package a gives a.b, then a.b.c,
        // which is bound to the alias. When next is npos, the substr runs to the end of the name.
        size_t start = path.find('.');
        while (start != std::string::npos) {
            size_t next = path.find('.', start + 1);
            mod = import_from_module(mod, path.substr(start + 1, next - start - 1).c_str());
            start = next;
        }
        m.attr(alias) = mod;
        return mod;
    }
    // Without an alias, the top-level package is bound under the first part of the name, as
    // `import a.b` binds a.
    py::object top = import_level(m, name, py::none(), 0);
    std::string path(name);
    m.attr(path.substr(0, path.find('.')).c_str()) = top;
    return top;
}

void from_import(py::module_& m, const char* name, std::initializer_list<const char*> names, int level) {
    // The fromlist makes the import system load any listed submodules; each name is then read from
    // the module or from its submodule.
    py::list fl;
    for (const char* n : names) fl.append(py::str(n));
    py::object mod = import_level(m, name, py::tuple(fl), level);
    for (const char* n : names) m.attr(n) = import_from_module(mod, n);
}

void from_import_as(py::module_& m, const char* name, const char* attr, const char* alias, int level) {
    py::object mod = import_level(m, name, py::make_tuple(py::str(attr)), level);
    m.attr(alias) = import_from_module(mod, attr);
}

void import_star(py::module_& m, const char* name, int level) {
    // When __all__ exists it alone decides, and a listed name missing from the module raises
    // AttributeError. Otherwise every str key that does not start with an underscore is copied.
    py::object mod = import_level(m, name, py::make_tuple(py::str("*")), level);
    if (py::hasattr(mod, "__all__")) {
        for (py::handle n : mod.attr("__all__")) m.attr(n) = mod.attr(n);
        return;
    }
    py::dict d = mod.attr("__dict__");
    for (auto item : d) {
        if (!PyUnicode_Check(item.first.ptr())) continue;
        if (PyUnicode_GET_LENGTH(item.first.ptr()) > 0 && PyUnicode_READ_CHAR(item.first.ptr(), 0) == '_') continue;
        m.attr(item.first) = item.second;
    }
}

py::object import_relative(py::module_& m, const char* name, int level) {
    py::object importlib = py::module_::import("importlib");
    // The name gets one leading dot per level and is resolved against __package__. When
    // __package__ is missing or None, the package is the module's own name minus its last part:
    // "pkg.sub.mod" gives "pkg.sub", and a top-level module gives an empty string.
    std::string rel(static_cast<size_t>(level), '.');
    rel += name;
    py::object package = py::getattr(m, "__package__", py::none());
    if (package.is_none()) {
        std::string mn = module_name(m);
        package = py::str(mn.substr(0, mn.rfind('.') == std::string::npos ? 0 : mn.rfind('.')));
    }
    return importlib.attr("import_module")(rel, package);
}

// ---------------------------------------------------------------------------
// Argument helpers

py::object steal(PyObject* result) {
    // Turns a C API result into an owned object, or throws the Python error already set when the
    // result is null.
    if (!result) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

// op is one of the Py_LT to Py_GE constants. The comparison's result is then judged by its truth
// value, which may itself raise.
bool compare(py::handle a, py::handle b, int op) { return truth(steal(PyObject_RichCompare(a.ptr(), b.ptr(), op))); }

bool truth(py::handle a) {
    // -1 means __bool__ or __len__ raised; 0 and 1 are the answer.
    const int r = PyObject_IsTrue(a.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

py::object getitem(py::handle obj, Py_ssize_t i) {
    // The index goes in as a Python int, so negative positions follow the object's own __getitem__
    // rules.
    py::int_ key(i);
    return steal(PyObject_GetItem(obj.ptr(), key.ptr()));
}

py::object getslice(py::handle obj, py::handle start, py::handle stop) {
    // A slice with no step, like obj[start:stop]; passing None gives an open end.
    py::object sl = steal(PySlice_New(start.ptr(), stop.ptr(), nullptr));
    return steal(PyObject_GetItem(obj.ptr(), sl.ptr()));
}

py::object slice_of(py::handle obj, py::handle start, py::handle stop) {
    // Types without a mapping subscript slot get the interpreter's "unsliceable" TypeError instead
    // of whatever PyObject_GetItem would report.
    PyMappingMethods* mp = Py_TYPE(obj.ptr())->tp_as_mapping;
    if (!mp || !mp->mp_subscript)
        raise(PyExc_TypeError, cat("'", Py_TYPE(obj.ptr())->tp_name, "' object is unsliceable"));
    return getslice(obj, start, stop);
}

py::list range_list(long long start, long long stop) {
    // The list is preallocated to its final length, which is 0 when stop is not above start;
    // range_list(2, 5) gives [2, 3, 4]. PyList_SET_ITEM takes over each new int.
    py::list l(static_cast<size_t>(std::max(0LL, stop - start)));
    for (long long i = start; i < stop; ++i) {
        PyObject* v = PyLong_FromLongLong(i);
        if (!v) throw py::error_already_set();
        PyList_SET_ITEM(l.ptr(), static_cast<Py_ssize_t>(i - start), v);
    }
    return l;
}

Py_ssize_t length(py::handle obj) {
    // -1 signals that __len__ raised or that the object has no length.
    const Py_ssize_t n = PyObject_Length(obj.ptr());
    if (n < 0) throw py::error_already_set();
    return n;
}

py::object add(py::handle a, py::handle b) { return steal(PyNumber_Add(a.ptr(), b.ptr())); }
py::object sub(py::handle a, py::handle b) { return steal(PyNumber_Subtract(a.ptr(), b.ptr())); }
py::object mul(py::handle a, py::handle b) { return steal(PyNumber_Multiply(a.ptr(), b.ptr())); }
py::object div(py::handle a, py::handle b) { return steal(PyNumber_TrueDivide(a.ptr(), b.ptr())); }
// Py_None as the modulus makes this plain a ** b.
py::object pow(py::handle a, py::handle b) { return steal(PyNumber_Power(a.ptr(), b.ptr(), Py_None)); }
py::object lshift(py::handle a, py::handle b) { return steal(PyNumber_Lshift(a.ptr(), b.ptr())); }

py::object as_list(py::handle x, Listed test) {
    PyObject* o = x.ptr();
    bool listed = false;
    // test selects what counts as already a list. Such an object is returned itself, uncopied;
    // anything else is wrapped as a one-element list, so 5 gives [5].
    switch (test) {
        case Listed::HasLen: listed = PyObject_HasAttrString(o, "__len__"); break;
        case Listed::Sequence: listed = PySequence_Check(o); break;
        case Listed::List: listed = PyList_Check(o); break;
        case Listed::ExactList: listed = PyList_CheckExact(o); break;
    }
    if (listed) return py::reinterpret_borrow<py::object>(x);
    py::list l;
    l.append(x);
    return std::move(l);
}

std::vector<py::object> unpack(py::handle obj, size_t n, Unpack texts) {
    PyObject* it_raw = PyObject_GetIter(obj.ptr());
    if (!it_raw) {
        // The non-iterable message replaces the TypeError only when the type defines neither
        // __iter__ nor the sequence protocol, so an error raised inside a __iter__ method keeps
        // its own text.
        if (PyErr_ExceptionMatches(PyExc_TypeError) && !Py_TYPE(obj.ptr())->tp_iter && !PySequence_Check(obj.ptr())) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(obj.ptr())->tp_name);
        }
        throw py::error_already_set();
    }
    py::object it = py::reinterpret_steal<py::object>(it_raw);
    std::vector<py::object> items;
    items.reserve(n);
    // Reads exactly n items, then one more to detect extras; that extra item is consumed and
    // dropped. For (1, 2, 3) with n 2, the message is "too many values to unpack (expected 2)".
    // For (1,) with n 2, Unpack::Compiled gives "need more than 1 value to unpack" and the other
    // mode gives "not enough values to unpack (expected 2, got 1)".
    while (items.size() < n) {
        PyObject* x = PyIter_Next(it.ptr());
        if (!x) {
            if (PyErr_Occurred()) throw py::error_already_set();
            const size_t k = items.size();
            if (texts == Unpack::Compiled)
                raise(PyExc_ValueError, cat("need more than ", k, " value", k == 1 ? "" : "s", " to unpack"));
            raise(PyExc_ValueError, cat("not enough values to unpack (expected ", n, ", got ", k, ")"));
        }
        items.push_back(py::reinterpret_steal<py::object>(x));
    }
    if (PyObject* extra = PyIter_Next(it.ptr())) {
        Py_DECREF(extra);
        raise(PyExc_ValueError, cat("too many values to unpack (expected ", n, ")"));
    }
    // PyIter_Next returns null both at the end and on error, so a set error is checked here.
    if (PyErr_Occurred()) throw py::error_already_set();
    return items;
}

std::pair<py::object, py::object> unpack2(py::handle obj, Unpack texts) {
    auto v = unpack(obj, 2, texts);
    return {std::move(v[0]), std::move(v[1])};
}

py::object call(py::handle fn, py::handle args, py::handle kwargs) {
    // An empty kwargs handle passes no keyword dict.
    return steal(PyObject_Call(fn.ptr(), args.ptr(), kwargs ? kwargs.ptr() : nullptr));
}

namespace {
[[noreturn]] void kwargs_error(py::handle fn, const char* fmt, PyObject* what) {
    // The callable is described by the interpreter's own helper for call error messages, and the
    // formatted TypeError is always thrown.
    PyObject* fs = _PyObject_FunctionStr(fn.ptr());
    if (!fs) throw py::error_already_set();
    PyErr_Format(PyExc_TypeError, fmt, fs, what);
    Py_DECREF(fs);
    throw py::error_already_set();
}
}  // namespace

void merge_kwargs(py::handle fn, py::dict& kw, py::handle mapping) {
    // Mirrors f(**mapping): anything that is not a dict and has no keys method is rejected. A dict
    // is iterated directly, anything else through keys(), and each value is read with __getitem__.
    if (!PyDict_Check(mapping.ptr()) && !PyObject_HasAttrString(mapping.ptr(), "keys"))
        kwargs_error(fn, "%U argument after ** must be a mapping, not %.200s",
                     reinterpret_cast<PyObject*>(Py_TYPE(mapping.ptr())));
    py::object keys = PyDict_Check(mapping.ptr()) ? py::reinterpret_borrow<py::object>(mapping)
                                                  : mapping.attr("keys")();
    for (py::handle k : keys) {
        // A key already in kw raises the interpreter's duplicate-keyword TypeError; keys merged
        // before the failure stay in kw.
        const int has = PyDict_Contains(kw.ptr(), k.ptr());
        if (has < 0) throw py::error_already_set();
        if (has) kwargs_error(fn, "%U got multiple values for keyword argument '%S'", k.ptr());
        py::object v = steal(PyObject_GetItem(mapping.ptr(), k.ptr()));
        if (PyDict_SetItem(kw.ptr(), k.ptr(), v.ptr()) < 0) throw py::error_already_set();
    }
}

py::object global(py::handle module, const char* name) {
    // The module's globals are searched before builtins, the order a module-level name lookup
    // uses. The result is a new reference, and NameError is raised if neither holds the name.
    PyObject* v = PyDict_GetItemString(PyModule_GetDict(module.ptr()), name);
    if (!v) {
        PyObject* builtins = PyEval_GetBuiltins();
        v = builtins ? PyDict_GetItemString(builtins, name) : nullptr;
    }
    if (!v) {
        PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
        throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::object>(v);
}

namespace {
// Recorded originals per module. Never freed: modules stay until the interpreter ends.
std::unordered_map<PyObject*, std::unordered_map<std::string, PyObject*>>& originals() {
    // Keys are module pointers, and each inner value is an owned reference recorded by
    // keep_original.
    static auto* table = new std::unordered_map<PyObject*, std::unordered_map<std::string, PyObject*>>();
    return *table;
}

// Module global `name` as module code sees it, borrowed; null when unbound. Raises nothing.
PyObject* find_global(py::handle module, const char* name) {
    PyObject* v = PyDict_GetItemString(PyModule_GetDict(module.ptr()), name);
    if (!v) {
        PyObject* builtins = PyEval_GetBuiltins();
        v = builtins ? PyDict_GetItemString(builtins, name) : nullptr;
    }
    return v;
}
}  // namespace

void keep_original(py::handle module, const char* key, py::handle obj) {
    // The new object is increfed before the old one is released, so recording the same object
    // again keeps it alive. A null handle resets the slot to null.
    PyObject*& slot = originals()[module.ptr()][key];
    Py_XINCREF(obj.ptr());
    Py_XDECREF(slot);
    slot = obj.ptr();
}

void keep_originals(py::handle module, std::initializer_list<const char*> names) {
    // Records each name's current value. A name bound nowhere raises NameError, and the names
    // recorded before it stay recorded.
    for (const char* name : names) keep_original(module, name, global(module, name));
}

py::handle original(py::handle module, const char* key) {
    // Returns a borrowed handle, which is null when nothing was recorded for the module or the
    // key.
    auto& table = originals();
    auto m = table.find(module.ptr());
    if (m == table.end()) return py::handle();
    auto o = m->second.find(key);
    return o == m->second.end() ? py::handle() : py::handle(o->second);
}

bool is_original_global(py::handle module, const char* name) {
    // True only when a value was recorded and the name now resolves to that same object. Rebinding
    // the module global, or shadowing a recorded builtin with a module global, makes it false.
    PyObject* want = original(module, name).ptr();
    return want && find_global(module, name) == want;
}

bool are_original_globals(py::handle module, std::initializer_list<const char*> names) {
    // An empty list of names gives true.
    for (const char* name : names)
        if (!is_original_global(module, name)) return false;
    return true;
}

bool is_own_method(py::handle bound, py::handle self, py::handle fn) {
    // True only for a bound method object whose function is exactly fn and whose self is exactly
    // self; a null fn gives false.
    return fn && PyMethod_Check(bound.ptr()) && PyMethod_GET_FUNCTION(bound.ptr()) == fn.ptr() &&
           PyMethod_GET_SELF(bound.ptr()) == self.ptr();
}

long long to_int64(py::handle obj, const char* what) {
    // Follows the same integer rules as to_qubit: float subclasses and objects without __index__
    // raise TypeError, and a value beyond the long long range raises an OverflowError that names
    // it.
    if (PyFloat_Check(obj.ptr()) || !PyIndex_Check(obj.ptr()))
        raise(PyExc_TypeError, cat(what, " must be an integer, not ", type_text(obj)));
    py::object idx = steal(PyNumber_Index(obj.ptr()));
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(idx.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow) raise(PyExc_OverflowError, cat(what, " ", idx, " is too large"));
    return v;
}

void check_signals() {
    // Runs pending Python signal handlers. An exception a handler raises, such as
    // KeyboardInterrupt from the default SIGINT handler, is thrown as a C++ exception.
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

namespace {
bool on_main_thread() {
    // The main thread's identifier is fetched from threading once and stored through the GIL-aware
    // call-once helper, so later calls compare plain integers.
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<unsigned long> main_ident;
    const unsigned long ident =
        main_ident
            .call_once_and_store_result([] {
                return py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
            })
            .get_stored();
    return PyThread_get_thread_ident() == ident;
}
}  // namespace

Interruptible::Interruptible() {
    // Python runs signal handlers only on the main thread, so on any other thread scope_ stays
    // empty. On the main thread it gets a check that reacquires the GIL and runs check_signals,
    // along with 100 milliseconds.
    if (!on_main_thread()) return;
    scope_.emplace(
        [] {
            py::gil_scoped_acquire gil;  // no-op when the GIL is held
            check_signals();
        },
        std::chrono::milliseconds(100));
}


py::object plain_int(py::handle obj) {
    PyObject* o = obj.ptr();
    // Exact ints, exact floats and objects without __index__ come back unchanged. Of the rest,
    // only numpy integer scalars are converted to Python int, so bool and int subclasses also come
    // back as they are.
    if (PyLong_CheckExact(o) || PyFloat_CheckExact(o) || !PyIndex_Check(o)) return py::reinterpret_borrow<py::object>(obj);
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> store;
    PyObject* const np_integer =
        store.call_once_and_store_result([] { return py::module_::import("numpy").attr("integer"); }).get_stored().ptr();
    const int is_np = PyObject_IsInstance(o, np_integer);
    if (is_np < 0) throw py::error_already_set();
    if (!is_np) return py::reinterpret_borrow<py::object>(obj);
    return steal(PyNumber_Index(o));
}

long long to_index(py::handle obj) {
    py::object idx = steal(PyNumber_Index(obj.ptr()));
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(idx.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    // Beyond the long long range, the OverflowError names the value.
    if (overflow) raise(PyExc_OverflowError, cat("Python int too large to convert to C long: ", idx));
    return v;
}

long long to_index_saturated(py::handle obj) {
    py::object idx = steal(PyNumber_Index(obj.ptr()));
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(idx.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    // Values outside the range are clamped instead of raising: 2**100 gives LLONG_MAX and -2**100
    // gives LLONG_MIN.
    return overflow > 0 ? LLONG_MAX : overflow < 0 ? LLONG_MIN : v;
}

double to_double(py::handle obj) {
    PyObject* o = obj.ptr();
    // Exact floats are read directly; anything else goes through its float conversion.
    if (PyFloat_CheckExact(o)) return PyFloat_AS_DOUBLE(o);
    double d = PyFloat_AsDouble(o);
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return d;
}

void check_exact(py::handle obj, PyTypeObject* type, const char* argname, bool none_ok) {
    // The type must match exactly, so a subclass instance fails; None passes only when none_ok is
    // set.
    if (Py_TYPE(obj.ptr()) == type || (none_ok && obj.is_none())) return;
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", argname,
                 type->tp_name, Py_TYPE(obj.ptr())->tp_name);
    throw py::error_already_set();
}

std::string str(py::handle obj) {
    PyObject* s = PyObject_Str(obj.ptr());
    if (!s) throw py::error_already_set();
    Py_ssize_t n = 0;
    // Uses the size out-parameter, so embedded NUL characters are kept. A str that cannot be
    // encoded as UTF-8 throws after s is released.
    const char* u = PyUnicode_AsUTF8AndSize(s, &n);
    if (!u) {
        Py_DECREF(s);
        throw py::error_already_set();
    }
    std::string r(u, static_cast<size_t>(n));
    Py_DECREF(s);
    return r;
}

// The str of the type object, such as "<class 'int'>".
std::string type_text(py::handle obj) { return str(reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr()))); }

void raise(PyObject* exc_type, const std::string& message) {
    // Sets the Python error and throws it, so it never returns normally.
    PyErr_SetString(exc_type, message.c_str());
    throw py::error_already_set();
}

namespace detail {
void put(std::string& s, py::handle x) { s += str(x); }
void put(std::string& s, double x) {
    // 'r' gives repr's shortest round-trip text, and Py_DTSF_ADD_DOT_0 keeps a decimal point on
    // whole values: 2.0 gives "2.0" and 0.1 gives "0.1". The buffer is freed with PyMem_Free.
    char* t = PyOS_double_to_string(x, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
    if (!t) throw py::error_already_set();
    s += t;
    PyMem_Free(t);
}
}  // namespace detail

}  // namespace vs

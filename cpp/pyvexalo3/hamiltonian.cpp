// pyvexalo3.hamiltonian: Pauli operators and Hamiltonians.
#include <pybind11/complex.h>
#include <pybind11/pybind11.h>

#include <string>

#include "pyconv.hpp"

namespace py = pybind11;
using namespace pv;
using vx::PauliOperator;

namespace {

// Python bindings for Pauli operators and Hamiltonians built from {key: coefficient} dicts.
// from_dict turns each dict entry into a term via PauliOperator::from_key and sums them. Every
// arithmetic operator accepts another operator or a number, which `operand` promotes to the
// identity times that value. Any other operand returns NotImplemented so Python can try the other
// side. Term and Factor hold copies of engine terms and factors taken from an operator for
// read-only inspection. A Hamiltonian holds one operator.
struct Term {
    vx::PauliTerm t;
};
struct Factor {
    vx::PauliFactor f;
};

// Only a dict with str keys is accepted. Each entry is parsed by from_key and added to the running
// sum, and an empty dict gives an empty operator.
PauliOperator from_dict(py::handle d) {
    if (!PyDict_Check(d.ptr()))
        throw py::type_error(std::string("PauliOperator expects a dict {key: coefficient}, not ") + Py_TYPE(d.ptr())->tp_name);
    PauliOperator op;
    for (auto kv : py::reinterpret_borrow<py::dict>(d)) {
        if (!PyUnicode_Check(kv.first.ptr()))
            throw py::type_error("PauliOperator keys must be strings such as 'Z0' or 'I'");
        op += PauliOperator::from_key(kv.first.cast<std::string>(), to_complex(kv.second));
    }
    return op;
}

// The right operand of an arithmetic operator: another operator or a number.
bool operand(py::handle x, PauliOperator& out) {
    if (py::isinstance<PauliOperator>(x)) {
        out = x.cast<const PauliOperator&>();
        return true;
    }
    if (PyComplex_Check(x.ptr()) || PyFloat_Check(x.ptr()) || PyLong_Check(x.ptr()) || PyIndex_Check(x.ptr()) ||
        py::hasattr(x, "__complex__") || py::hasattr(x, "__float__")) {
        out = PauliOperator::identity(to_complex(x));
        return true;
    }
    return false;
}

std::string coef_text(vx::cplx c) {
    // Uses Python's repr of a complex, so a coefficient of 1 prints as (1+0j).
    return std::string(py::repr(py::cast(std::complex<double>(c))));
}

}  // namespace

PYBIND11_MODULE(hamiltonian, m) {
    m.doc() = "Pauli operators and Hamiltonians";
    register_engine_exceptions();

    py::class_<Factor>(m, "PauliFactor")
        .def("qbit", [](const Factor& f) { return f.f.qubit; })
        .def("is_Z", [](const Factor& f) { return f.f.pauli == 'Z'; })
        .def("pauli_char", [](const Factor& f) { return std::string(1, f.f.pauli); })
        .def("__repr__", [](const Factor& f) { return std::string(1, f.f.pauli) + std::to_string(f.f.qubit); });

    py::class_<Term>(m, "PauliTerm")
        .def("coef", [](const Term& t) { return std::complex<double>(t.t.coef); })
        .def("paulis", [](const Term& t) {
            py::list l;
            for (const auto& f : t.t.factors) l.append(py::cast(Factor{f}));
            return l;
        })
        .def("__repr__", [](const Term& t) {
            const std::string k = t.t.key();
            // A term without factors shows as "I", e.g. "(0.5+0j) I".
            return coef_text(t.t.coef) + " " + (k.empty() ? std::string("I") : k);
        });

    py::class_<PauliOperator, std::shared_ptr<PauliOperator>> cls(m, "PauliOperator");
    cls.def(py::init<>())
        .def(py::init([](py::handle d) { return from_dict(d); }), py::arg("terms"))
        .def("terms", [](const PauliOperator& op) {
            py::list l;
            for (const auto& t : op.terms()) l.append(py::cast(Term{t}));
            return l;
        })
        .def("__add__", [](const PauliOperator& a, py::handle b) -> py::object {
            PauliOperator o;
            if (!operand(b, o)) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
            PauliOperator r = a;
            r += o;
            return py::cast(r);
        })
        .def("__radd__", [](const PauliOperator& a, py::handle b) -> py::object {
            PauliOperator o;
            if (!operand(b, o)) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
            // The number or left operand stays on the left: b + a.
            o += a;
            return py::cast(o);
        })
        .def("__sub__", [](const PauliOperator& a, py::handle b) -> py::object {
            PauliOperator o;
            if (!operand(b, o)) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
            PauliOperator r = a;
            r -= o;
            return py::cast(r);
        })
        .def("__rsub__", [](const PauliOperator& a, py::handle b) -> py::object {
            PauliOperator o;
            if (!operand(b, o)) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
            o -= a;
            return py::cast(o);
        })
        .def("__mul__", [](const PauliOperator& a, py::handle b) -> py::object {
            PauliOperator o;
            if (!operand(b, o)) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
            return py::cast(a * o);
        })
        .def("__rmul__", [](const PauliOperator& a, py::handle b) -> py::object {
            PauliOperator o;
            if (!operand(b, o)) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
            // The order is kept as b * a, since Pauli products depend on operand order.
            return py::cast(o * a);
        })
        .def("__iadd__", [](py::object self, py::handle b) -> py::object {
            PauliOperator o;
            if (!operand(b, o)) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
            // Changes the object in place, so every Python name bound to it sees the new value.
            self.cast<PauliOperator&>() += o;
            return self;
        })
        .def("__isub__", [](py::object self, py::handle b) -> py::object {
            PauliOperator o;
            if (!operand(b, o)) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
            self.cast<PauliOperator&>() -= o;
            return self;
        })
        .def("__imul__", [](py::object self, py::handle b) -> py::object {
            PauliOperator o;
            if (!operand(b, o)) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
            PauliOperator& a = self.cast<PauliOperator&>();
            // The product is formed into a temporary before being assigned back to a.
            a = a * o;
            return self;
        })
        .def("__neg__", [](const PauliOperator& a) {
            PauliOperator r = a;
            // Negation scales every term by -1.
            r *= -1.0;
            return r;
        })
        .def("__eq__", [](const PauliOperator& a, py::handle b) -> py::object {
            // Returning NotImplemented for other types lets Python fall back to its default
            // comparison, so `op == 0` is False.
            if (!py::isinstance<PauliOperator>(b)) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
            return py::bool_(a == b.cast<const PauliOperator&>());
        })
        .def("__str__", &PauliOperator::to_string)
        .def("__repr__", [](const PauliOperator& op) { return "PauliOperator(" + op.to_string() + ")"; });
    // numpy scalars on the left hand over to our reflected operators
    cls.attr("__array_ufunc__") = py::none();
    // Setting __hash__ to None makes operators unhashable; they define __eq__ and can change in
    // place.
    cls.attr("__hash__") = py::none();

    py::class_<Hamiltonian, std::shared_ptr<Hamiltonian>>(m, "Hamiltonian")
        .def(py::init([](py::handle x) {
                 auto h = std::make_shared<Hamiltonian>();
                 if (py::isinstance<PauliOperator>(x)) h->op = x.cast<const PauliOperator&>();
                 else h->op = from_dict(x);
                 return h;
             }),
             py::arg("op"))
        .def("pauli_operator", [](const Hamiltonian& h) { return h.op; })
        .def("terms", [](const Hamiltonian& h) {
            py::list l;
            for (const auto& t : h.op.terms()) l.append(py::cast(Term{t}));
            return l;
        })
        .def("__str__", [](const Hamiltonian& h) { return h.op.to_string(); })
        .def("__repr__", [](const Hamiltonian& h) { return "Hamiltonian(" + h.op.to_string() + ")"; });
}

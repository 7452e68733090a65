// Binary polynomials as diagonal Pauli-Z operators.
//
// x_k = 1 is the eigenvalue -1 of Z_k, so x_k becomes (I - Z_k)/2. The free symbols of
// a problem, sorted by name in plain string order, are the qubits 0, 1, ...; the
// operator's eigenvalue on the basis state whose bit k is x_k equals f(x).
#include <pybind11/numpy.h>

#include "qaoa.hpp"

namespace vq {

namespace {

using vx::PauliOperator;

// PauliOperator({key: coef}) as the framework builds it from a one-entry dict.
PauliOperator one_entry(const std::string& key, vx::cplx coef) {
    PauliOperator op;
    op += PauliOperator::from_key(key, coef);
    return op;
}

// The projector (I -+ Z_n)/2 on the qubit named by str(n).
py::object projector(py::handle n, bool one) {
    PauliOperator r = one_entry("I", 0.5);
    const PauliOperator z = one_entry("Z" + vs::str(n), 0.5);
    if (one) r -= z;
    else r += z;
    return py::cast(r);
}

// The symbols of an expression sorted by their name (stable, plain string order).
py::list sorted_symbols(py::handle expr) {
    py::object sorted = py::module_::import("builtins").attr("sorted");
    py::object by_name = py::module_::import("operator").attr("attrgetter")("name");
    py::dict kw;
    kw["key"] = by_name;
    return vs::call(sorted, py::make_tuple(expr.attr("free_symbols")), kw);
}

}  // namespace

py::object p_1(const vs::Args& a) { return projector(a[0], true); }

py::object p_0(const vs::Args& a) { return projector(a[0], false); }

py::object problem_to_z_operator(const vs::Args& a) {
    py::handle problem = a[0];
    const bool norm = vs::truth(a[1]);
    py::object sp = global("sp");

    py::list symbols = sorted_symbols(problem);
    const size_t n = symbols.size();

    // x_k -> (1 - z_k)/2, all variables replaced at once.
    py::object Symbol = sp.attr("Symbol");
    py::list zs;
    py::dict repl;
    py::int_ one(1), two(2);
    for (size_t k = 0; k < n; ++k) {
        py::object z = Symbol(py::str("z" + std::to_string(k)));
        zs.append(z);
        repl[symbols[k]] = vs::div(vs::sub(one, z), two);
    }
    py::object substituted = problem.attr("xreplace")(repl);

    // Expansion over z_0 .. z_{n-1} named explicitly, so that exponent position k is
    // always qubit k, also when a variable drops out of the expansion. A problem
    // without variables is its own constant term.
    py::list monomials, coefficients;
    if (n == 0) {
        monomials.append(py::tuple());
        coefficients.append(substituted);
    } else {
        py::tuple gens(zs);
        py::object poly = sp.attr("Poly")(substituted, *gens);
        py::dict terms = poly.attr("as_dict")();
        for (auto kv : terms) {
            monomials.append(kv.first);
            coefficients.append(kv.second);
        }
    }

    PauliOperator hamiltonian = one_entry("I", 0.0);
    const PauliOperator unit = PauliOperator::identity(1.0);
    for (size_t t = 0; t < monomials.size(); ++t) {
        PauliOperator term = one_entry("I", 1.0);
        py::tuple mono = monomials[t];
        for (size_t index = 0; index < mono.size(); ++index) {
            const long long e = mono[index].cast<long long>();
            if (e % 2 == 0) term = term * unit;  // Z*Z = I
            else term = term * one_entry("Z" + std::to_string(index), 1.0);
        }
        hamiltonian += PauliOperator::identity(pv::to_complex(coefficients[t])) * term;
    }

    if (norm) {
        const auto& terms = hamiltonian.terms();
        py::array_t<double> coef_list(static_cast<py::ssize_t>(terms.size()));
        double* c = coef_list.mutable_data();
        for (size_t i = 0; i < terms.size(); ++i) c[i] = std::fabs(terms[i].coef.real());
        py::object mean = py::reinterpret_borrow<py::object>(G().np).attr("mean")(coef_list);
        const double mv = vs::to_double(mean);
        if (mv == 0.0)
            throw py::value_error(
                "cannot normalise the Hamiltonian: the mean absolute real part of its coefficients is 0");
        hamiltonian = PauliOperator::identity(1.0 / mv) * hamiltonian;
    }
    return py::cast(hamiltonian);
}

}  // namespace vq

// Pauli algebra: operators as ordered sums of Pauli strings with complex coefficients.
#pragma once

#include <complex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vexalo/engine.hpp"

namespace vx {

struct PauliFactor {
    Qubit qubit;
    char pauli;  // 'X', 'Y' or 'Z'
    bool operator==(const PauliFactor& o) const { return qubit == o.qubit && pauli == o.pauli; }
};

struct PauliTerm {
    std::vector<PauliFactor> factors;  // ascending qubit, one factor per qubit; empty = identity
    cplx coef{0.0, 0.0};
    std::string key() const;  // canonical text, e.g. "X0 Z3"; "" for identity
};

class PauliOperator {
public:
    PauliOperator() = default;
    // Parses a key: "" or "I" (identity), or whitespace-separated factors "X0", "Z12".
    static PauliOperator from_key(const std::string& key, cplx coef);
    static PauliOperator identity(cplx coef);

    const std::vector<PauliTerm>& terms() const { return terms_; }
    void add_term(const PauliTerm& t);  // merges like terms, keeps first-appearance order

    PauliOperator& operator+=(const PauliOperator& o);
    PauliOperator& operator-=(const PauliOperator& o);
    PauliOperator& operator*=(cplx s);
    PauliOperator operator*(const PauliOperator& o) const;
    bool operator==(const PauliOperator& o) const;

    // Highest qubit index named by any term, -1 if none.
    int64_t max_qubit() const;
    // True when every factor is Z (the operator is diagonal in the computational basis).
    bool is_diagonal() const;
    // Diagonal of a Z-only operator over `n` qubits: entry i is <i|H|i>.
    std::vector<cplx> diagonal(unsigned n) const;

    std::string to_string() const;

private:
    std::vector<PauliTerm> terms_;
    std::unordered_map<std::string, size_t> index_;
};

}  // namespace vx

/*
 * Implements Pauli-string terms and sums of them. multiply merges two terms whose factors are
 * sorted by qubit, combines the factors on shared qubits with pauli_mul and accumulates the
 * phases, so its output stays sorted. PauliOperator keeps terms_ in insertion order, and index_
 * maps each term's key string to its position, so add_term sums the coefficients of equal strings.
 * from_key parses text into one term by repeated multiply, and operator* multiplies every pair of
 * terms. == and diagonal read the terms regardless of their order.
 */
#include "vexalo/pauli.hpp"

#include <algorithm>
#include <cctype>
#include <map>
#include <string>

namespace vx {

namespace {

// Product of two single-qubit Paulis: (phase, result) with result 0 for identity.
std::pair<cplx, char> pauli_mul(char a, char b) {
    const cplx i1(0.0, 1.0);
    // Only X, Y and Z ever reach this function. Equal letters cancel to the identity with phase 1,
    // and each ordered pair gives +-i times the third letter, e.g. X*Y = iZ.
    if (a == b) return {1.0, 0};
    if (a == 'X' && b == 'Y') return {i1, 'Z'};
    if (a == 'Y' && b == 'X') return {-i1, 'Z'};
    if (a == 'Y' && b == 'Z') return {i1, 'X'};
    if (a == 'Z' && b == 'Y') return {-i1, 'X'};
    if (a == 'Z' && b == 'X') return {i1, 'Y'};
    return {-i1, 'Y'};  // X * Z
}

// phase * c for a phase of 1, -1, i or -i, exactly: no 0 * inf = NaN in the part
// that the phase leaves at zero (an infinite coefficient stays inf + 0j).
cplx times_unit_phase(cplx phase, cplx c) {
    // For example, phase i with c = (inf, 0) gives (-0, inf) here, whereas the general product
    // could produce a NaN part.
    if (phase == cplx(1.0, 0.0)) return c;
    if (phase == cplx(-1.0, 0.0)) return -c;
    if (phase == cplx(0.0, 1.0)) return {-c.imag(), c.real()};
    if (phase == cplx(0.0, -1.0)) return {c.imag(), -c.real()};
    return phase * c;
}

PauliTerm multiply(const PauliTerm& x, const PauliTerm& y) {
    PauliTerm out;
    cplx phase = x.coef * y.coef;
    size_t i = 0, j = 0;
    // Factors on a qubit present in only one term are copied. Factors on a shared qubit combine;
    // for example, X0 * X0 leaves no factor on qubit 0 and a phase of 1.
    while (i < x.factors.size() || j < y.factors.size()) {
        if (j == y.factors.size() || (i < x.factors.size() && x.factors[i].qubit < y.factors[j].qubit)) {
            out.factors.push_back(x.factors[i++]);
        } else if (i == x.factors.size() || y.factors[j].qubit < x.factors[i].qubit) {
            out.factors.push_back(y.factors[j++]);
        } else {
            auto pr = pauli_mul(x.factors[i].pauli, y.factors[j].pauli);
            phase *= pr.first;
            if (pr.second) out.factors.push_back({x.factors[i].qubit, pr.second});
            ++i;
            ++j;
        }
    }
    out.coef = phase;
    return out;
}

}  // namespace

// The key is built as letter-plus-qubit pairs separated by spaces, e.g. "X0 Z3". A term with no
// factors gets a key with no pairs.
std::string PauliTerm::key() const {
    std::string s;
    for (const PauliFactor& f : factors) {
        if (!s.empty()) s += ' ';
        s += f.pauli;
        s += std::to_string(f.qubit);
    }
    return s;
}

PauliOperator PauliOperator::identity(cplx coef) {
    PauliOperator op;
    PauliTerm t;
    t.coef = coef;
    op.add_term(t);
    return op;
}

PauliOperator PauliOperator::from_key(const std::string& key, cplx coef) {
    PauliTerm t;
    t.coef = 1.0;
    size_t i = 0;
    const size_t n = key.size();
    auto bad = [&key]() { return ValueError("invalid Pauli key '" + key + "': expected \"I\" or factors like \"X0 Z3\""); };
    bool seen_identity = false;
    while (i < n) {
        if (std::isspace(static_cast<unsigned char>(key[i]))) {
            ++i;
            continue;
        }
        const char c = key[i];
        if (c == 'I' && (i + 1 == n || std::isspace(static_cast<unsigned char>(key[i + 1])))) {
            seen_identity = true;
            ++i;
            continue;
        }
        if (c != 'X' && c != 'Y' && c != 'Z') throw bad();
        ++i;
        if (i == n || !std::isdigit(static_cast<unsigned char>(key[i]))) throw bad();
        uint64_t q = 0;
        while (i < n && std::isdigit(static_cast<unsigned char>(key[i]))) {
            q = q * 10 + static_cast<uint64_t>(key[i] - '0');
            if (q > kMaxQubitIndex) throw ValueError("invalid Pauli key '" + key + "': qubit index out of range");
            ++i;
        }
        if (i < n && !std::isspace(static_cast<unsigned char>(key[i]))) throw bad();
        PauliTerm f;
        f.coef = 1.0;
        f.factors.push_back({static_cast<Qubit>(q), c});
        t = multiply(t, f);
    }
    (void)seen_identity;
    // The unit phase collected from multiply is applied to coef exactly.
    t.coef = times_unit_phase(t.coef, coef);
    PauliOperator op;
    op.add_term(t);
    return op;
}

void PauliOperator::add_term(const PauliTerm& t) {
    std::string k = t.key();
    auto it = index_.find(k);
    if (it == index_.end()) {
        index_.emplace(std::move(k), terms_.size());
        terms_.push_back(t);
    } else {
        // Coefficients are summed into the existing term, and a sum of zero keeps the term in
        // place.
        terms_[it->second].coef += t.coef;
    }
}

PauliOperator& PauliOperator::operator+=(const PauliOperator& o) {
    // Adding an operator to itself goes through a copy, because add_term appends to terms_ while
    // the loop reads o.terms_.
    if (&o == this) {
        PauliOperator copy = o;
        return *this += copy;
    }
    for (const PauliTerm& t : o.terms_) add_term(t);
    return *this;
}

PauliOperator& PauliOperator::operator-=(const PauliOperator& o) {
    PauliOperator neg = o;
    neg *= -1.0;
    return *this += neg;
}

PauliOperator& PauliOperator::operator*=(cplx s) {
    for (PauliTerm& t : terms_) t.coef *= s;
    return *this;
}

PauliOperator PauliOperator::operator*(const PauliOperator& o) const {
    PauliOperator out;
    for (const PauliTerm& a : terms_)
        for (const PauliTerm& b : o.terms_) out.add_term(multiply(a, b));
    return out;
}

// Missing keys count as 0, so a term whose coefficient is zero compares equal to its absence.
bool PauliOperator::operator==(const PauliOperator& o) const {
    // Equal as operators: same coefficient on every Pauli string (missing = 0).
    std::map<std::string, cplx> a, b;
    for (const PauliTerm& t : terms_) a[t.key()] += t.coef;
    for (const PauliTerm& t : o.terms_) b[t.key()] += t.coef;
    for (auto& kv : a)
        if (kv.second != (b.count(kv.first) ? b[kv.first] : cplx(0.0, 0.0))) return false;
    for (auto& kv : b)
        if (kv.second != (a.count(kv.first) ? a[kv.first] : cplx(0.0, 0.0))) return false;
    return true;
}

// Returns -1 when no term has a factor.
int64_t PauliOperator::max_qubit() const {
    int64_t m = -1;
    for (const PauliTerm& t : terms_)
        for (const PauliFactor& f : t.factors) m = std::max<int64_t>(m, f.qubit);
    return m;
}

bool PauliOperator::is_diagonal() const {
    for (const PauliTerm& t : terms_)
        for (const PauliFactor& f : t.factors)
            if (f.pauli != 'Z') return false;
    return true;
}

// Entry i is the sum over terms of coef * (-1)^popcount(i & mask). For example, the term Z0 Z1
// gives -1 at i = 0b01 and +1 at i = 0b11. check_fits runs before the 2^n vector is allocated.
std::vector<cplx> PauliOperator::diagonal(unsigned n) const {
    if (!is_diagonal()) throw ValueError("the operator is not diagonal (it has X or Y factors)");
    if (max_qubit() >= static_cast<int64_t>(n)) throw ValueError("the operator acts on more qubits than given");
    StateVector::check_fits(n);
    const uint64_t N = uint64_t(1) << n;
    std::vector<cplx> d(N, cplx(0.0, 0.0));
    for (const PauliTerm& t : terms_) {
        uint64_t mask = 0;
        for (const PauliFactor& f : t.factors) mask |= uint64_t(1) << f.qubit;
        for (uint64_t i = 0; i < N; ++i) d[i] += (__builtin_popcountll(i & mask) & 1) ? -t.coef : t.coef;
    }
    return d;
}

std::string PauliOperator::to_string() const {
    std::string s = "{";
    for (size_t i = 0; i < terms_.size(); ++i) {
        if (i) s += ", ";
        const PauliTerm& t = terms_[i];
        s += "\"" + t.key() + "\": ";
        // Real coefficients print as one number. Others print as (re+imj) or (re-imj), with the
        // sign taken from im and its magnitude printed.
        if (t.coef.imag() == 0.0) {
            s += format_double(t.coef.real());
        } else {
            s += "(" + format_double(t.coef.real()) + (t.coef.imag() < 0 ? "-" : "+") +
                 format_double(std::fabs(t.coef.imag())) + "j)";
        }
    }
    return s + "}";
}

}  // namespace vx

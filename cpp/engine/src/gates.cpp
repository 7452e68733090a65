/*
 * Builds and checks gate values and amplitude-encoding data. gate_info looks up a row of a table
 * by the numeric value of a GateType. Gate::make checks a request against that row: the qubit
 * count, the angle count, the qubit range, repeated qubits and non-finite angles. controlled adds
 * extra control qubits, and daggered flips a flag that matrix applies last. matrix gives the 2x2
 * that acts on target(). EncodeData::make normalises an amplitude vector and stores a phase and a
 * unit vector w, so that the encoding unitary phase * (I - 2 w w^H) can be applied without
 * building it.
 */
#include <algorithm>
#include <cmath>
#include <string>

#include "vexalo/engine.hpp"

namespace vx {

namespace {
// Rows are indexed by static_cast<int>(GateType), so their order must follow the enumerator
// values. Each row holds the name, the qubit count (-1 means any count), the angle count and how
// many leading qubits are controls. For example, TOFFOLI takes 3 qubits, and the first 2 of them
// are controls.
const GateInfo kInfo[] = {
    {"I", 1, 0, 0},      {"H", 1, 0, 0},     {"X", 1, 0, 0},    {"Y", 1, 0, 0},
    {"Z", 1, 0, 0},      {"RX", 1, 1, 0},    {"RY", 1, 1, 0},   {"RZ", 1, 1, 0},
    {"U1", 1, 1, 0},     {"U2", 1, 2, 0},    {"U3", 1, 3, 0},   {"CR", 2, 1, 1},
    {"CNOT", 2, 0, 1},   {"CZ", 2, 0, 1},    {"SWAP", 2, 0, 0}, {"TOFFOLI", 3, 0, 2},
    {"BARRIER", -1, 0, 0},
};

// kMaxCircuitQubit itself is accepted; only larger indices throw.
void check_index(Qubit q) {
    if (q > kMaxCircuitQubit)
        throw ValueError("qubit index " + std::to_string(q) + " is out of range (at most " +
                         std::to_string(kMaxCircuitQubit) + ")");
}
}  // namespace

const GateInfo& gate_info(GateType t) { return kInfo[static_cast<int>(t)]; }

// Every failure throws ValueError before a Gate is built. The qubit count is checked only when the
// row fixes one, so BARRIER accepts any list, including an empty one, and may repeat a qubit. The
// angle count must match exactly for every type.
Gate Gate::make(GateType type, std::vector<Qubit> qubits, const std::vector<double>& params) {
    const GateInfo& info = gate_info(type);
    if (info.nqubits >= 0 && static_cast<int>(qubits.size()) != info.nqubits)
        throw ValueError(std::string(info.name) + " takes " + std::to_string(info.nqubits) + " qubit(s)");
    if (static_cast<int>(params.size()) != info.nparams)
        throw ValueError(std::string(info.name) + " takes " + std::to_string(info.nparams) + " angle(s)");
    for (Qubit q : qubits) check_index(q);
    if (type != GateType::BARRIER) {
        for (size_t i = 0; i < qubits.size(); ++i)
            for (size_t j = i + 1; j < qubits.size(); ++j)
                if (qubits[i] == qubits[j])
                    throw ValueError(std::string(info.name) + " names qubit " + std::to_string(qubits[i]) + " twice");
    }
    Gate g;
    g.type = type;
    g.qubits = std::move(qubits);
    // Each angle is checked for finiteness as it is copied. Slots past params.size() keep their
    // default value in Gate.
    for (size_t i = 0; i < params.size(); ++i) {
        if (!std::isfinite(params[i]))
            throw ValueError(std::string(info.name) + ": angle must be a finite number");
        g.params[i] = params[i];
    }
    return g;
}

// The lvalue overload copies the gate and hands the copy to the rvalue overload, so both overloads
// share one set of checks.
Gate Gate::controlled(const std::vector<Qubit>& ctrls) const& { return Gate(*this).controlled(ctrls); }

// Each control must be in range and, except on BARRIER, must not be one of the gate's own qubits.
// For CNOT these qubits include its leading control. A control that is already in the list is
// skipped, so duplicates collapse.
Gate Gate::controlled(const std::vector<Qubit>& ctrls) && {
    for (Qubit c : ctrls) {
        check_index(c);
        if (type != GateType::BARRIER && std::find(qubits.begin(), qubits.end(), c) != qubits.end())
            throw ValueError("control qubit " + std::to_string(c) + " is also a qubit of the " + name() + " gate");
        // a repeated control is the same condition twice
        if (std::find(controls.begin(), controls.end(), c) == controls.end()) controls.push_back(c);
    }
    return std::move(*this);
}

// Toggles the flag rather than setting it, so calling daggered twice gives back the original
// orientation.
Gate Gate::daggered() const {
    Gate g = *this;
    g.dagger = !g.dagger;
    return g;
}

// The target is the last qubit, e.g. t for CNOT(c, t). A gate with no qubits, such as an empty
// BARRIER, reports 0.
Qubit Gate::target() const { return qubits.empty() ? 0 : qubits.back(); }

// Appends to out without clearing it: first the row's leading controls, then the extra ones. For
// example, TOFFOLI(0,1,2).controlled({5}) yields 0, 1, 5.
void Gate::all_controls(std::vector<Qubit>& out) const {
    const GateInfo& info = gate_info(type);
    for (int i = 0; i < info.ncontrols; ++i) out.push_back(qubits[i]);
    out.insert(out.end(), controls.begin(), controls.end());
}

// Controls never enter this matrix; they become a mask when the gate is compiled. I, BARRIER and
// SWAP give the identity, and compile_gate gives SWAP its own kernel. The entries are listed as
// m00, m01, m10, m11.
Mat2 Gate::matrix() const {
    static const double r = 1.0 / std::sqrt(2.0);
    const cplx i1(0.0, 1.0);
    Mat2 m{1.0, 0.0, 0.0, 1.0};
    const double a = params[0], b = params[1], c = params[2];
    switch (type) {
        case GateType::I:
        case GateType::BARRIER:
        case GateType::SWAP:
            break;
        case GateType::H: m = {r, r, r, -r}; break;
        case GateType::X:
        case GateType::CNOT:
        case GateType::TOFFOLI: m = {0.0, 1.0, 1.0, 0.0}; break;
        case GateType::Y: m = {0.0, -i1, i1, 0.0}; break;
        case GateType::Z:
        case GateType::CZ: m = {1.0, 0.0, 0.0, -1.0}; break;
        case GateType::RX: m = {std::cos(a / 2), -i1 * std::sin(a / 2), -i1 * std::sin(a / 2), std::cos(a / 2)}; break;
        case GateType::RY: m = {std::cos(a / 2), -std::sin(a / 2), std::sin(a / 2), std::cos(a / 2)}; break;
        // This is diag(e^{-ia/2}, e^{ia/2}); for example, a = pi gives diag(-i, i).
        case GateType::RZ: m = {std::polar(1.0, -a / 2), 0.0, 0.0, std::polar(1.0, a / 2)}; break;
        case GateType::U1:
        // CR shares U1's phase matrix. Its control is qubits[0], because its row lists one leading
        // control.
        case GateType::CR: m = {1.0, 0.0, 0.0, std::polar(1.0, a)}; break;
        case GateType::U2:
            m = {r, -r * std::polar(1.0, b), r * std::polar(1.0, a), r * std::polar(1.0, a + b)};
            break;
        case GateType::U3:
            m = {std::cos(a / 2), -std::polar(1.0, c) * std::sin(a / 2), std::polar(1.0, b) * std::sin(a / 2),
                 std::polar(1.0, b + c) * std::cos(a / 2)};
            break;
    }
    return dagger ? m.adjoint() : m;
}

std::shared_ptr<const EncodeData> EncodeData::make(std::vector<Qubit> qubits, std::vector<cplx> v) {
    if (qubits.empty()) throw ValueError("amplitude_encode needs at least one qubit");
    // The cap keeps dim = 2^size within uint64_t; for example, 3 qubits need 8 entries.
    if (qubits.size() > 40) throw ValueError("amplitude_encode: too many qubits");
    for (Qubit q : qubits) check_index(q);
    for (size_t i = 0; i < qubits.size(); ++i)
        for (size_t j = i + 1; j < qubits.size(); ++j)
            if (qubits[i] == qubits[j])
                throw ValueError("amplitude_encode names qubit " + std::to_string(qubits[i]) + " twice");
    const uint64_t dim = uint64_t(1) << qubits.size();
    if (v.size() != dim)
        throw ValueError("amplitude_encode: the vector has " + std::to_string(v.size()) + " entries, " +
                         std::to_string(dim) + " expected for " + std::to_string(qubits.size()) + " qubit(s)");
    // Scaled by the largest component first, so that neither the squares of huge
    // entries overflow nor those of tiny ones underflow: every finite non-zero
    // vector is normalised.
    double big = 0.0;
    for (const cplx& x : v) {
        if (!std::isfinite(x.real()) || !std::isfinite(x.imag()))
            throw ValueError("amplitude_encode: the vector has a non-finite entry");
        big = std::max(big, std::max(std::fabs(x.real()), std::fabs(x.imag())));
    }
    // This is reached only when every entry is exactly zero, because such a vector has no
    // direction to normalise.
    if (big == 0.0) throw ValueError("amplitude_encode: the vector is zero");
    double norm2 = 0.0;
    for (cplx& x : v) {
        x = cplx(x.real() / big, x.imag() / big);
        norm2 += std::norm(x);
    }
    const double inv = 1.0 / std::sqrt(norm2);
    for (cplx& x : v) x *= inv;
    // U = phase * (I - 2 w w^H) with w proportional to e0 - conj(phase) v maps e0 to v.
    auto e = std::make_shared<EncodeData>();
    e->qubits = std::move(qubits);
    const double a0 = std::abs(v[0]);
    // The phase is v[0]/|v[0]|. When v[0] is 0, it falls back to 1, and then w[0] = 1.
    e->phase = a0 > 0.0 ? v[0] / a0 : cplx(1.0, 0.0);
    std::vector<cplx> w(dim);
    const cplx cp = std::conj(e->phase);
    double wn = 0.0;
    // w = e0 - conj(phase) v. With |w|^2 = 2 - 2|v0|, the reflection sends e0 to conj(phase) v,
    // and multiplying by the phase gives v.
    for (uint64_t i = 0; i < dim; ++i) {
        w[i] = (i == 0 ? cplx(1.0, 0.0) : cplx(0.0, 0.0)) - cp * v[i];
        wn += std::norm(w[i]);
    }
    // When v already equals phase * e0, w is zero and stays empty, and apply_encode then only
    // multiplies by the phase. For example, v = (i, 0) gives phase i and w[0] = 1 - (-i)(i) = 0.
    if (wn > 1e-30) {
        const double s = 1.0 / std::sqrt(wn);
        for (cplx& x : w) x *= s;
        e->w = std::move(w);
    }
    return e;
}

}  // namespace vx

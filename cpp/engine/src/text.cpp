// Text forms of circuits: one primitive operation per line, nested circuits
// flattened with their inversion and controls applied.
#include <algorithm>
#include <string>

#include "vexalo/engine.hpp"

namespace vx {

namespace {

// Joins indices as "q[0],q[2]"; an empty list gives an empty string.
std::string qubit_list(const std::vector<Qubit>& qs) {
    std::string s;
    for (size_t i = 0; i < qs.size(); ++i) {
        if (i) s += ",";
        s += "q[" + std::to_string(qs[i]) + "]";
    }
    return s;
}

// Appends one text line per primitive operation, recursing into nested bodies; `dagger` and
// `ctrls` are what the enclosing bodies impose on everything here.
void write_body(std::string& out, const Body& b, bool dagger, const std::vector<Qubit>& ctrls) {
    const size_t n = b.ops.size();
    for (size_t idx = 0; idx < n; ++idx) {
        // Under inversion the body is walked backwards, since the inverse of a sequence is its
        // reversed sequence of inverses.
        const Op& op = b.ops[dagger ? n - 1 - idx : idx];
        switch (op.kind) {
            case Op::GATE: {
                const Gate& g = op.gate;
                out += g.name();
                const int np = gate_info(g.type).nparams;
                if (np) {
                    out += "(";
                    for (int i = 0; i < np; ++i) {
                        if (i) out += ",";
                        out += format_double(g.params[i]);
                    }
                    out += ")";
                }
                out += " " + qubit_list(g.qubits);
                // The effective inversion is the XOR of the gate's flag and the inherited one: a
                // daggered gate inside a daggered body prints plain. Barriers never get the
                // suffix.
                if (g.dagger != dagger && g.type != GateType::BARRIER) out += ".dagger";
                // Inherited controls come first, then the gate's own.
                std::vector<Qubit> cs = ctrls;
                cs.insert(cs.end(), g.controls.begin(), g.controls.end());
                if (!cs.empty()) out += ".control(" + qubit_list(cs) + ")";
                out += "\n";
                break;
            }
            case Op::SUB: {
                std::vector<Qubit> cs = ctrls;
                cs.insert(cs.end(), op.controls.begin(), op.controls.end());
                // A nested body inherits the combined inversion and the extended control list, so
                // its lines come out flat.
                write_body(out, *op.body, dagger != op.dagger, cs);
                break;
            }
            // Measurements print without inversion or controls.
            case Op::MEASURE:
                out += "MEASURE q[" + std::to_string(op.qubit) + "] -> c[" + std::to_string(op.cbit) + "]\n";
                break;
            case Op::ENCODE: {
                out += "ENCODE " + qubit_list(op.enc->qubits);
                if (op.dagger != dagger) out += ".dagger";
                std::vector<Qubit> cs = ctrls;
                cs.insert(cs.end(), op.controls.begin(), op.controls.end());
                if (!cs.empty()) out += ".control(" + qubit_list(cs) + ")";
                out += "\n";
                break;
            }
        }
    }
}

}  // namespace

std::string Circuit::to_string() const {
    std::string out;
    // The top level starts uninverted and uncontrolled.
    write_body(out, *body_, false, {});
    return out;
}

}  // namespace vx

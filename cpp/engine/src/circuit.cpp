/*
 * Builds circuits out of operation records. Body::push keeps each body's summary (highest qubit,
 * highest classical bit, whether it measures) current as records arrive, so later checks read the
 * summary instead of rescanning nested bodies. A Circuit shares its Body through a shared_ptr, and
 * every mutating call goes through mut(), which copies a shared body or drops the plans cached on
 * one it holds alone. Appending a circuit either copies its records or adds one SUB record
 * pointing at its body. dagger() and control() either change a lone record or wrap the whole body
 * in one SUB record.
 */
#include <algorithm>
#include <string>
#include <unordered_set>

#include "vexalo/engine.hpp"

namespace vx {

namespace {
// Circuits up to this many operations are copied into the circuit they are appended
// to; larger ones are referenced (their body is shared, copy on write).
constexpr size_t kInlineLimit = 16;

// Returns the larger of m and every index in qs; an empty list gives back m unchanged.
int64_t max_of(const std::vector<Qubit>& qs, int64_t m) {
    for (Qubit q : qs) m = std::max<int64_t>(m, q);
    return m;
}
}  // namespace

// For SUB the nested body's own summary is merged, so pushing costs the same however deep the
// nesting. A BARRIER's qubits do count toward max_qubit here, although used_qubits skips them.
void Body::push(Op op) {
    switch (op.kind) {
        case Op::GATE:
            max_qubit = max_of(op.gate.qubits, max_qubit);
            max_qubit = max_of(op.gate.controls, max_qubit);
            break;
        case Op::SUB:
            max_qubit = std::max(max_qubit, op.body->max_qubit);
            max_qubit = max_of(op.controls, max_qubit);
            max_cbit = std::max(max_cbit, op.body->max_cbit);
            has_measure = has_measure || op.body->has_measure;
            break;
        case Op::MEASURE:
            max_qubit = std::max<int64_t>(max_qubit, op.qubit);
            max_cbit = std::max<int64_t>(max_cbit, op.cbit);
            has_measure = true;
            break;
        case Op::ENCODE:
            max_qubit = max_of(op.enc->qubits, max_qubit);
            max_qubit = max_of(op.controls, max_qubit);
            break;
    }
    ops.push_back(std::move(op));
}

// mark grows to the highest index met, so its size follows the largest index rather than the
// number of qubits used. BARRIER is skipped, so a control may sit on a qubit that only a barrier
// names.
void Body::used_qubits(std::vector<char>& mark) const {
    auto set = [&mark](Qubit q) {
        if (mark.size() <= q) mark.resize(q + 1, 0);
        mark[q] = 1;
    };
    for (const Op& op : ops) {
        switch (op.kind) {
            case Op::GATE:
                if (op.gate.type == GateType::BARRIER) break;
                for (Qubit q : op.gate.qubits) set(q);
                for (Qubit q : op.gate.controls) set(q);
                break;
            case Op::SUB:
                op.body->used_qubits(mark);
                for (Qubit q : op.controls) set(q);
                break;
            case Op::MEASURE: set(op.qubit); break;
            case Op::ENCODE:
                for (Qubit q : op.enc->qubits) set(q);
                for (Qubit q : op.controls) set(q);
                break;
        }
    }
}

namespace {
// The qubits a body uses, for bodies naming large indices (a dense mark per index
// would take memory in proportion to the largest index).
void collect_used(const Body& b, std::unordered_set<Qubit>& out) {
    for (const Op& op : b.ops) {
        switch (op.kind) {
            case Op::GATE:
                if (op.gate.type == GateType::BARRIER) break;
                out.insert(op.gate.qubits.begin(), op.gate.qubits.end());
                out.insert(op.gate.controls.begin(), op.gate.controls.end());
                break;
            case Op::SUB:
                collect_used(*op.body, out);
                out.insert(op.controls.begin(), op.controls.end());
                break;
            case Op::MEASURE: out.insert(op.qubit); break;
            case Op::ENCODE:
                out.insert(op.enc->qubits.begin(), op.enc->qubits.end());
                out.insert(op.controls.begin(), op.controls.end());
                break;
        }
    }
}
// control() uses the dense mark only below this index (2^20); at or above it, it uses the hash
// set.
constexpr int64_t kDenseMarkMax = int64_t(1) << 20;
}  // namespace

Circuit::Circuit() : body_(std::make_shared<Body>()) {}

// The copy constructor copies the records and summary but neither the mutex nor the plans. A
// shared body is therefore copied, and other holders keep the old snapshot. A body held alone
// keeps its records, but its cached plans would be stale after this change, so they are cleared.
Body& Circuit::mut() {
    if (body_.use_count() > 1) {
        body_ = std::make_shared<Body>(*body_);  // a fresh body: no plans yet
    } else if (!body_->plans.empty()) {
        // held by this circuit alone, so no run can be reading its plans; the lock
        // only keeps the rule that plans change under it
        std::lock_guard<std::mutex> lk(body_->plan_mu);
        body_->plans.clear();
    }
    return *body_;
}

void Circuit::append(const Gate& g) { append(Gate(g)); }

void Circuit::append(Gate&& g) {
    Op op;
    op.kind = Op::GATE;
    op.gate = std::move(g);
    mut().push(std::move(op));
}

void Circuit::reserve(size_t ops) { mut().ops.reserve(ops); }

void Circuit::append(const Circuit& c) {
    std::shared_ptr<const Body> snap = c.body_;  // keeps the body alive if c is *this
    // The records are copied before mut() is called. While snap is held the use count is at least
    // two, so mut() yields a fresh body even when c is *this.
    if (snap->ops.size() <= kInlineLimit) {
        std::vector<Op> copy = snap->ops;
        Body& b = mut();
        for (Op& op : copy) b.push(std::move(op));
        return;
    }
    Op op;
    op.kind = Op::SUB;
    op.body = snap;
    mut().push(std::move(op));
}

void Circuit::append_repeated(const Circuit& c, uint64_t times) {
    if (times == 0) return;
    std::shared_ptr<const Body> snap = c.body_;  // keeps the body alive if c is *this
    const bool inline_copy = snap->ops.size() <= kInlineLimit;
    // Five repetitions of a 3-operation circuit add 15 copied records. Five repetitions of a
    // 20-operation circuit add 5 SUB records. The check weighs them against half of memory before
    // anything is changed.
    const double records = static_cast<double>(times) * static_cast<double>(inline_copy ? snap->ops.size() : 1);
    if (!fits_in_memory(records * sizeof(Op), 0.5))
        throw MemoryError("cannot append " + std::to_string(times) + " repetitions of a circuit of " +
                          std::to_string(snap->ops.size()) + " operation(s): their records do not fit in memory");
    // snap holds a reference, so this body is never *snap, and the loop at the push below never
    // reads the vector it grows.
    Body& b = mut();
    b.ops.reserve(b.ops.size() + static_cast<size_t>(records));
    for (uint64_t k = 0; k < times; ++k) {
        if (inline_copy) {
            for (const Op& op : snap->ops) b.push(op);
        } else {
            Op op;
            op.kind = Op::SUB;
            op.body = snap;
            b.push(std::move(op));
        }
    }
}

void Circuit::append_measure(Qubit q, uint32_t c) {
    if (q > kMaxCircuitQubit) throw ValueError("qubit index " + std::to_string(q) + " is out of range");
    Op op;
    op.kind = Op::MEASURE;
    op.qubit = q;
    op.cbit = c;
    mut().push(std::move(op));
}

void Circuit::append_encode(std::shared_ptr<const EncodeData> e) {
    Op op;
    op.kind = Op::ENCODE;
    op.enc = std::move(e);
    mut().push(std::move(op));
}

Circuit Circuit::dagger() const {
    if (body_->has_measure) throw ValueError("a circuit holding measurements has no inverse");
    Circuit out;
    // A lone GATE is replaced by its daggered gate; a lone SUB or ENCODE has its dagger flag
    // toggled. MEASURE cannot reach this point, since a measuring body was refused above. An empty
    // body falls through to the wrapping SUB.
    if (body_->ops.size() == 1) {
        // invert the single operation in place of wrapping it
        Op op = body_->ops[0];
        if (op.kind == Op::GATE) op.gate = op.gate.daggered();
        else op.dagger = !op.dagger;
        out.mut().push(std::move(op));
        return out;
    }
    Op op;
    op.kind = Op::SUB;
    op.body = body_;
    op.dagger = true;
    out.mut().push(std::move(op));
    return out;
}

Circuit Circuit::control(const std::vector<Qubit>& ctrls) const {
    if (body_->has_measure) throw ValueError("a circuit holding measurements cannot be controlled");
    std::vector<char> used;
    std::unordered_set<Qubit> used_sparse;
    // Duplicated controls keep their first position. A control on any qubit the body uses, at any
    // nesting depth, is refused.
    const bool dense = body_->max_qubit < kDenseMarkMax;
    if (dense) body_->used_qubits(used);
    else collect_used(*body_, used_sparse);
    std::vector<Qubit> cs;
    for (Qubit c : ctrls) {
        if (c > kMaxCircuitQubit) throw ValueError("qubit index " + std::to_string(c) + " is out of range");
        if (dense ? (c < used.size() && used[c]) : used_sparse.count(c) > 0)
            throw ValueError("control qubit " + std::to_string(c) + " is also a qubit of the controlled circuit");
        if (std::find(cs.begin(), cs.end(), c) == cs.end()) cs.push_back(c);
    }
    Circuit out;
    // With no controls left, the result is simply this circuit appended, copied or referenced by
    // the usual size rule.
    if (cs.empty()) {
        out.append(*this);
        return out;
    }
    // A lone gate goes through Gate::controlled, which handles its own duplicate and overlap
    // checks. A lone SUB or ENCODE gets the controls added to those it already has.
    if (body_->ops.size() == 1) {
        Op op = body_->ops[0];
        if (op.kind == Op::GATE) op.gate = op.gate.controlled(cs);
        else op.controls.insert(op.controls.end(), cs.begin(), cs.end());
        out.mut().push(std::move(op));
        return out;
    }
    Op op;
    op.kind = Op::SUB;
    op.body = body_;
    op.controls = cs;
    out.mut().push(std::move(op));
    return out;
}

Program::Program(uint64_t n) : declared(n) {
    if (n > kMaxCircuitQubit + 1) throw ValueError("a program holds at most " + std::to_string(kMaxCircuitQubit + 1) + " qubits");
}

uint64_t Program::width() const {
    // max_qubit is -1 for an empty circuit, giving 0. For example, declared 3 with highest index 5
    // gives a width of 6.
    return std::max<uint64_t>(declared, static_cast<uint64_t>(circuit.max_qubit() + 1));
}

}  // namespace vx

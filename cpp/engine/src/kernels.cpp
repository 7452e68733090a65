// Plan compilation and the gate kernels.
//
// Every kernel walks the "index space" of the basis indices whose fixed bits (the
// targets and the controls) have given values: controls 1, targets 0. The walk is
// blocked so that the indices below the lowest fixed bit form contiguous runs.
#include <omp.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vexalo/engine.hpp"

namespace vx {

namespace {

constexpr uint64_t kParallelMin = uint64_t(1) << 14;  // indices per kernel before threads pay

inline uint64_t bit(Qubit q) { return uint64_t(1) << q; }

// Complex product without the C99 NaN/inf special-casing of operator*.
inline cplx mul(const cplx& a, const cplx& b) {
    return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}

struct IndexSpace {
    unsigned nfree = 0;
    uint64_t set = 0;       // values of the fixed bits
    unsigned npos = 0;
    Qubit pos[64];          // fixed bit positions, ascending

    IndexSpace(unsigned n, uint64_t fixed_mask, uint64_t set_mask) : set(set_mask) {
        for (Qubit q = 0; q < 64; ++q)
            if (fixed_mask & bit(q)) pos[npos++] = q;
        nfree = n - npos;
    }
    uint64_t index(uint64_t k) const {
        for (unsigned j = 0; j < npos; ++j) {
            const Qubit p = pos[j];
            k = ((k >> p) << (p + 1)) | (k & (bit(p) - 1));
        }
        return k | set;
    }
};

// Calls f(i) for every index i of the space.
template <class F>
void for_each_index(const IndexSpace& sp, F&& f) {
    const uint64_t total = uint64_t(1) << sp.nfree;
    const unsigned low = sp.npos ? std::min<unsigned>(sp.pos[0], sp.nfree) : sp.nfree;
    const uint64_t run = uint64_t(1) << low;  // contiguous indices per block
    const uint64_t nblocks = total >> low;
    const bool par = total >= kParallelMin && omp_get_max_threads() > 1;
    if (!par) {
        for (uint64_t b = 0; b < nblocks; ++b) {
            const uint64_t base = sp.index(b << low);
            for (uint64_t j = 0; j < run; ++j) f(base + j);
        }
        return;
    }
    if (nblocks >= static_cast<uint64_t>(4 * omp_get_max_threads())) {
#pragma omp parallel for schedule(static)
        for (int64_t b = 0; b < static_cast<int64_t>(nblocks); ++b) {
            const uint64_t base = sp.index(static_cast<uint64_t>(b) << low);
            for (uint64_t j = 0; j < run; ++j) f(base + j);
        }
    } else {
        for (uint64_t b = 0; b < nblocks; ++b) {
            const uint64_t base = sp.index(b << low);
#pragma omp parallel for schedule(static)
            for (int64_t j = 0; j < static_cast<int64_t>(run); ++j) f(base + static_cast<uint64_t>(j));
        }
    }
}

void apply_encode(StateVector& s, const Kernel& k) {
    const EncodeData& e = *k.enc;
    const unsigned m = static_cast<unsigned>(e.qubits.size());
    const uint64_t dim = uint64_t(1) << m;
    const cplx ph = k.dagger ? std::conj(e.phase) : e.phase;
    uint64_t qmask = 0;
    for (Qubit q : e.qubits) qmask |= bit(q);
    // offsets[j]: basis offset of sub-index j (bit b of j -> qubit e.qubits[b])
    std::vector<uint64_t> off(dim, 0);
    for (uint64_t j = 1; j < dim; ++j) {
        const unsigned b = static_cast<unsigned>(__builtin_ctzll(j));
        off[j] = off[j & (j - 1)] | bit(e.qubits[b]);
    }
    IndexSpace sp(s.nqubits(), qmask | k.cmask, k.cmask);
    cplx* a = s.data();
    const uint64_t nbase = uint64_t(1) << sp.nfree;
    auto one = [&](uint64_t base, std::vector<cplx>& buf) {
        if (e.w.empty()) {
            for (uint64_t j = 0; j < dim; ++j) a[base | off[j]] = mul(a[base | off[j]], ph);
            return;
        }
        cplx dot(0.0, 0.0);
        for (uint64_t j = 0; j < dim; ++j) {
            buf[j] = a[base | off[j]];
            dot += mul(std::conj(e.w[j]), buf[j]);
        }
        for (uint64_t j = 0; j < dim; ++j) a[base | off[j]] = mul(ph, buf[j] - 2.0 * mul(e.w[j], dot));
    };
    if (nbase * dim >= kParallelMin && nbase > 1) {
#pragma omp parallel
        {
            std::vector<cplx> buf(dim);
#pragma omp for schedule(static)
            for (int64_t b = 0; b < static_cast<int64_t>(nbase); ++b) one(sp.index(static_cast<uint64_t>(b)), buf);
        }
    } else {
        std::vector<cplx> buf(dim);
        for (uint64_t b = 0; b < nbase; ++b) one(sp.index(b), buf);
    }
}

uint64_t mask_of(const std::vector<Qubit>& qs) {
    uint64_t m = 0;
    for (Qubit q : qs) m |= bit(q);
    return m;
}

void add_step(Plan& plan, Step st) {
    if (st.sub && !plan.steps.empty()) {
        Step& last = plan.steps.back();
        if (last.sub == st.sub) {
            last.repeat += st.repeat;
            return;
        }
    }
    plan.steps.push_back(std::move(st));
}

void compile_gate(Plan& plan, const Gate& g, bool dagger, uint64_t cmask) {
    if (g.type == GateType::BARRIER || g.type == GateType::I) return;
    std::vector<Qubit> cs;
    g.all_controls(cs);
    const uint64_t cm = cmask | mask_of(cs);
    Kernel k;
    k.cmask = cm;
    if (g.type == GateType::SWAP) {
        k.kind = Kernel::SWAP;
        k.t = g.qubits[0];
        k.t2 = g.qubits[1];
        if (cm & (bit(k.t) | bit(k.t2))) throw ValueError("a control qubit of SWAP is also one of its targets");
    } else {
        k.t = g.target();
        if (cm & bit(k.t))
            throw ValueError(std::string("a control qubit of ") + g.name() + " is also its target");
        k.m = g.matrix();
        if (dagger) k.m = k.m.adjoint();
        if (k.m.is_diagonal()) {
            if (k.m.m00 == 1.0 && k.m.m11 == 1.0) return;
            k.kind = k.m.m00 == 1.0 ? Kernel::PHASE1 : Kernel::DIAG;
        } else if (k.m.is_antidiagonal()) {
            k.kind = Kernel::ANTIDIAG;
        } else {
            k.kind = Kernel::DENSE;
        }
    }
    Step st;
    st.k = k;
    plan.steps.push_back(std::move(st));
}

}  // namespace

std::shared_ptr<const Plan> compile(const Body& body, bool dagger, uint64_t cmask) {
    const auto key = std::make_pair(dagger, cmask);
    {
        std::lock_guard<std::mutex> lk(body.plan_mu);
        auto it = body.plans.find(key);
        if (it != body.plans.end()) return it->second;
    }
    auto plan = std::make_shared<Plan>();
    const size_t n = body.ops.size();
    for (size_t idx = 0; idx < n; ++idx) {
        const Op& op = body.ops[dagger ? n - 1 - idx : idx];
        switch (op.kind) {
            case Op::GATE: compile_gate(*plan, op.gate, dagger, cmask); break;
            case Op::SUB: {
                const uint64_t cm = cmask | mask_of(op.controls);
                auto sub = compile(*op.body, dagger != op.dagger, cm);
                if (sub->has_measure || sub->steps.size() <= 4) {
                    for (const Step& st : sub->steps)
                        for (uint64_t r = 0; r < st.repeat; ++r) {
                            Step one = st;
                            one.repeat = 1;
                            add_step(*plan, one);
                        }
                    plan->has_measure = plan->has_measure || sub->has_measure;
                } else {
                    Step st;
                    st.sub = sub;
                    add_step(*plan, st);
                }
                break;
            }
            case Op::MEASURE: {
                if (dagger || cmask) throw ValueError("a measurement cannot be inverted or controlled");
                Step st;
                st.k.kind = Kernel::MEASURE;
                st.k.t = op.qubit;
                st.k.cbit = op.cbit;
                plan->steps.push_back(st);
                plan->has_measure = true;
                break;
            }
            case Op::ENCODE: {
                Step st;
                st.k.kind = Kernel::ENCODE;
                st.k.enc = op.enc;
                st.k.dagger = dagger != op.dagger;
                st.k.cmask = cmask | mask_of(op.controls);
                if (st.k.cmask & mask_of(op.enc->qubits))
                    throw ValueError("a control qubit of an amplitude encoding is also one of its qubits");
                plan->steps.push_back(st);
                break;
            }
        }
    }
    std::lock_guard<std::mutex> lk(body.plan_mu);
    auto res = body.plans.emplace(key, plan);
    return res.first->second;
}

void apply_kernel(StateVector& s, const Kernel& k) {
    cplx* a = s.data();
    const unsigned n = s.nqubits();
    switch (k.kind) {
        case Kernel::DENSE: {
            const uint64_t tb = bit(k.t);
            const Mat2 m = k.m;
            for_each_index(IndexSpace(n, k.cmask | tb, k.cmask), [a, tb, m](uint64_t i) {
                const cplx x = a[i], y = a[i | tb];
                a[i] = mul(m.m00, x) + mul(m.m01, y);
                a[i | tb] = mul(m.m10, x) + mul(m.m11, y);
            });
            break;
        }
        case Kernel::DIAG: {
            const uint64_t tb = bit(k.t);
            const cplx d0 = k.m.m00, d1 = k.m.m11;
            for_each_index(IndexSpace(n, k.cmask | tb, k.cmask), [a, tb, d0, d1](uint64_t i) {
                a[i] = mul(a[i], d0);
                a[i | tb] = mul(a[i | tb], d1);
            });
            break;
        }
        case Kernel::PHASE1: {
            const uint64_t tb = bit(k.t);
            const cplx d1 = k.m.m11;
            if (d1 == -1.0) {
                for_each_index(IndexSpace(n, k.cmask | tb, k.cmask | tb), [a](uint64_t i) { a[i] = -a[i]; });
            } else {
                for_each_index(IndexSpace(n, k.cmask | tb, k.cmask | tb), [a, d1](uint64_t i) { a[i] = mul(a[i], d1); });
            }
            break;
        }
        case Kernel::ANTIDIAG: {
            const uint64_t tb = bit(k.t);
            const cplx u = k.m.m01, l = k.m.m10;
            if (u == 1.0 && l == 1.0) {
                for_each_index(IndexSpace(n, k.cmask | tb, k.cmask), [a, tb](uint64_t i) { std::swap(a[i], a[i | tb]); });
            } else {
                for_each_index(IndexSpace(n, k.cmask | tb, k.cmask), [a, tb, u, l](uint64_t i) {
                    const cplx x = a[i];
                    a[i] = mul(u, a[i | tb]);
                    a[i | tb] = mul(l, x);
                });
            }
            break;
        }
        case Kernel::SWAP: {
            const uint64_t b1 = bit(k.t), b2 = bit(k.t2);
            for_each_index(IndexSpace(n, k.cmask | b1 | b2, k.cmask | b2),
                           [a, b1, b2](uint64_t i) { std::swap(a[i], a[(i | b1) & ~b2]); });
            break;
        }
        case Kernel::ENCODE: apply_encode(s, k); break;
        case Kernel::GPHASE: {
            const cplx ph = k.m.m00;
            for_each_index(IndexSpace(n, k.cmask, k.cmask), [a, ph](uint64_t i) { a[i] = mul(a[i], ph); });
            break;
        }
        case Kernel::MEASURE: throw ValueError("a measurement needs a simulator run");
    }
}

void apply_plan(StateVector& s, const Plan& p) {
    for (const Step& st : p.steps) {
        if (st.sub) {
            for (uint64_t r = 0; r < st.repeat; ++r) apply_plan(s, *st.sub);
        } else {
            apply_kernel(s, st.k);
        }
    }
}

void evolve(StateVector& s, const Circuit& c) {
    if (c.has_measure()) throw ValueError("a circuit holding measurements cannot evolve a state vector");
    if (c.max_qubit() >= static_cast<int64_t>(s.nqubits()))
        throw ValueError("the circuit uses qubit " + std::to_string(c.max_qubit()) + " but the state has " +
                         std::to_string(s.nqubits()) + " qubit(s)");
    apply_plan(s, *compile(c.body(), false, 0));
}

}  // namespace vx

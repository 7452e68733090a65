// Plan compilation and the gate kernels.
//
// A gate kernel visits the basis indices whose fixed bits (targets and controls)
// have given values: controls 1, targets 0 (or 1 for a one-sided phase). There is
// one generic kernel per gate shape (dense 2x2, diagonal, anti-diagonal,
// permutation), parameterised by the control mask; the shape's arithmetic is a
// small functor the walk is specialised on.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "internal.hpp"

namespace vx {

using namespace detail;

namespace {

// ---------------------------------------------------------------------------
// Shapes. Pair shapes act on (p, q) = (target 0, target 1) amplitudes; single
// shapes on one amplitude.

struct DenseShape {
    // Both amplitudes are loaded before either store, so the new p is never fed into q's update:
    // p' = m00 x + m01 y and q' = m10 x + m11 y.
    Factor m00, m01, m10, m11;
    explicit DenseShape(const Mat2& m) : m00(m.m00), m01(m.m01), m10(m.m10), m11(m.m11) {}
    void operator()(cplx* p, cplx* q) const {
        const v2 x = load(p), y = load(q);
        store(p, m00 * x + m01 * y);
        store(q, m10 * x + m11 * y);
    }
};

struct DiagShape {
    Factor d0, d1;
    DiagShape(cplx a, cplx b) : d0(a), d1(b) {}
    void operator()(cplx* p, cplx* q) const {
        store(p, d0 * load(p));
        store(q, d1 * load(q));
    }
};

// p receives u times the old q, and q receives l times the old p. apply_kernel passes u = m01 and
// l = m10.
struct AntiDiagShape {
    Factor u, l;
    AntiDiagShape(cplx a, cplx b) : u(a), l(b) {}
    void operator()(cplx* p, cplx* q) const {
        const v2 x = load(p), y = load(q);
        store(p, u * y);
        store(q, l * x);
    }
};

struct PermShape {  // exchange: X, CNOT, TOFFOLI, SWAP
    void operator()(cplx* p, cplx* q) const {
        const v2 x = load(p), y = load(q);
        store(p, y);
        store(q, x);
    }
};

struct PhaseShape {
    Factor d;
    explicit PhaseShape(cplx c) : d(c) {}
    void operator()(cplx* p) const { store(p, d * load(p)); }
};

// Negates the amplitude without a complex multiply; it is chosen when the single changed phase
// equals -1.
struct NegateShape {  // the phase -1: Z, CZ, controlled Z
    void operator()(cplx* p) const { store(p, -load(p)); }
};

// Pair kernel: every index i with (i & fixed) == set is paired with i + off.
template <class Shape>
void pair_kernel(const View& s, uint64_t fixed, uint64_t set, uint64_t off, const Shape& op) {
    // fixed must contain the bit of off, with that bit clear in set. Each visited i is then a
    // lower partner, and i + off is the upper one.
    cplx* a = s.data();
    for_each_run(s.nqubits(), fixed, set, [a, off, &op](uint64_t i0, uint64_t len) {
        cplx* p = a + i0;
        for (uint64_t j = 0; j < len; ++j) op(p + j, p + j + off);
    });
}

// Single kernel: every index i with (i & fixed) == set.
template <class Shape>
void single_kernel(const View& s, uint64_t fixed, uint64_t set, const Shape& op) {
    cplx* a = s.data();
    for_each_run(s.nqubits(), fixed, set, [a, &op](uint64_t i0, uint64_t len) {
        cplx* p = a + i0;
        for (uint64_t j = 0; j < len; ++j) op(p + j);
    });
}


// Dense 2x2 on the pairs (p[j], q[j]), j < len, two pairs at a time; also compiled
// for AVX2 and picked at load time.
VX_ISA_CLONES void dense_pairs(cplx* __restrict p, cplx* __restrict q, uint64_t len, const Mat2& m) {
#if defined(__clang__)
#define VX_SWAP4(x) __builtin_shufflevector(x, x, 1, 0, 3, 2)
#else
    typedef long long i4 __attribute__((vector_size(32)));
#define VX_SWAP4(x) __builtin_shuffle(x, i4{1, 0, 3, 2})
#endif
    // These lambdas broadcast each entry in Factor's layout, c*x = re*x + im*swap(x), repeated for
    // two packed complex numbers.
    auto re = [](cplx c) { return v4{c.real(), c.real(), c.real(), c.real()}; };
    auto im = [](cplx c) { return v4{-c.imag(), c.imag(), -c.imag(), c.imag()}; };
    const v4 r00 = re(m.m00), i00 = im(m.m00), r01 = re(m.m01), i01 = im(m.m01);
    const v4 r10 = re(m.m10), i10 = im(m.m10), r11 = re(m.m11), i11 = im(m.m11);
    uint64_t j = 0;
    // Each step processes two consecutive pairs. The scalar tail takes the one leftover pair when
    // len is odd, e.g. a run that for_each_run split into single-index pieces.
    for (; j + 2 <= len; j += 2) {
        v4 x, y;
        std::memcpy(&x, p + j, sizeof x);
        std::memcpy(&y, q + j, sizeof y);
        const v4 xs = VX_SWAP4(x), ys = VX_SWAP4(y);
        const v4 u = r00 * x + i00 * xs + r01 * y + i01 * ys;
        const v4 w = r10 * x + i10 * xs + r11 * y + i11 * ys;
        std::memcpy(p + j, &u, sizeof u);
        std::memcpy(q + j, &w, sizeof w);
    }
#undef VX_SWAP4
    if (j < len) {
        const DenseShape tail(m);
        tail(p + j, q + j);
    }
}

// A 2x2 shape on target t under the controls cmask. When t lies below every
// control and is low, the pairs are walked inside runs that hold both halves, so
// short strides still give long runs.
template <class Shape>
void one_qubit_kernel(const View& s, Qubit t, uint64_t cmask, const Shape& op) {
    // When some control lies below t, or when t >= 4, the generic pair walk is used. Otherwise
    // only the controls are fixed, so each run spans whole 2h blocks, and the lower half of each
    // block is paired with the upper half. For example, t = 1 (h = 2) gives the pairs (0,2),
    // (1,3), (4,6), (5,7) and so on. A grain of 2h keeps thread splits from cutting a block.
    const uint64_t h = bit(t);
    if (t >= 4 || (cmask && ctz(cmask) < t)) {
        pair_kernel(s, cmask | h, cmask, h, op);
        return;
    }
    cplx* a = s.data();
    for_each_run(s.nqubits(), cmask, cmask, [a, h, &op](uint64_t i0, uint64_t len) {
        cplx* p = a + i0;
        for (uint64_t j0 = 0; j0 < len; j0 += 2 * h)
            for (uint64_t j = j0; j < j0 + h; ++j) op(p + j, p + j + h);
    }, 2 * h);
}

// The four shapes of a 2x2 operation on target t under the controls cmask.
void dense_kernel(const View& s, Qubit t, uint64_t cmask, const Mat2& m) {
    // This path needs t >= 4 with no control below t. The lowest fixed bit is then t, so every run
    // holds at least 16 lower-half indices, contiguous with their partners h higher. Other cases
    // go through one_qubit_kernel.
    const uint64_t h = bit(t);
    if (t >= 4 && !(cmask & (h - 1))) {  // long runs: the two-pairs-at-a-time loop
        cplx* a = s.data();
        for_each_run(s.nqubits(), cmask | h, cmask, [a, h, &m](uint64_t i0, uint64_t len) {
            dense_pairs(a + i0, a + i0 + h, len, m);
        });
        return;
    }
    one_qubit_kernel(s, t, cmask, DenseShape(m));
}

void diagonal_kernel(const View& s, Qubit t, uint64_t cmask, cplx d0, cplx d1) {
    const uint64_t tb = bit(t);
    // With d0 = 1, only indices with the target bit and every control set are touched. For
    // example, Z and CZ land in the negate shape, and U1 in the phase shape.
    if (d0 == 1.0) {  // only the target-1 half changes
        if (d1 == -1.0) single_kernel(s, cmask | tb, cmask | tb, NegateShape());
        else single_kernel(s, cmask | tb, cmask | tb, PhaseShape(d1));
    } else {
        one_qubit_kernel(s, t, cmask, DiagShape(d0, d1));
    }
}

void antidiagonal_kernel(const View& s, Qubit t, uint64_t cmask, cplx u, cplx l) {
    // When both anti-diagonal entries are 1 (X, CNOT, TOFFOLI), the amplitudes are only exchanged,
    // with no multiply.
    if (u == 1.0 && l == 1.0) one_qubit_kernel(s, t, cmask, PermShape());
    else one_qubit_kernel(s, t, cmask, AntiDiagShape(u, l));
}

// Exchange of the amplitudes with (t1, t2) = (1, 0) and (0, 1).
void permutation_kernel(const View& s, Qubit t1, Qubit t2, uint64_t cmask) {
    // The walk fixes both target bits and visits indices with the lower target 1 and the higher
    // target 0. The partner is i + hi - lo. For example, targets 0 and 2 pair 0b001 with 0b100.
    const uint64_t lo = bit(std::min(t1, t2)), hi = bit(std::max(t1, t2));
    pair_kernel(s, cmask | lo | hi, cmask | lo, hi - lo, PermShape());
}

// Dense 2^K x 2^K on the targets tq[0..K-1] under the controls cmask: the 2^K
// amplitudes of every group are gathered, multiplied and written back.
template <unsigned K>
void densek_kernel(const View& s, const cplx* m, const Qubit* tq, uint64_t cmask) {
    // off[j] has bit b of j mapped to target tq[b], built from the entry with j's lowest bit
    // cleared. For example, K = 2 and tq = {3,0} give off = {0, 8, 1, 9}. m is read row-major as
    // f[r*D + c].
    constexpr unsigned D = 1u << K;
    uint64_t off[D];
    off[0] = 0;
    for (unsigned j = 1; j < D; ++j) off[j] = off[j & (j - 1)] | bit(tq[ctz(j)]);
    Factor f[D * D];
    for (unsigned j = 0; j < D * D; ++j) f[j] = Factor(m[j]);
    // targets below every control are walked inside the runs (masked increment), so
    // low targets still give long runs
    const uint64_t tmask = off[D - 1];
    // Targets below the lowest control (all targets when there is no control) are left free in the
    // walk. The masked increment then steps over them inside each run. For example, tlow = 0b10
    // visits x = 0, 1, 4, 5, and so on.
    const uint64_t below = cmask ? bit(ctz(cmask)) - 1 : ~uint64_t(0);
    const uint64_t tlow = tmask & below;
    // The grain is twice the highest low target, e.g. tlow = 0b101 gives 8. Split pieces are
    // therefore never shorter than this, and a group never straddles two threads.
    const uint64_t grain = tlow ? bit(63 - static_cast<unsigned>(__builtin_clzll(tlow))) << 1 : 1;
    cplx* a = s.data();
    for_each_run(s.nqubits(), cmask | (tmask & ~tlow), cmask, [a, tlow, &off, &f](uint64_t i0, uint64_t len) {
        for (uint64_t x = 0; x < len; x = ((x | tlow) + 1) & ~tlow) {
            cplx* p = a + i0 + x;
            v2 v[D];
            for (unsigned c = 0; c < D; ++c) v[c] = load(p + off[c]);
            for (unsigned r = 0; r < D; ++r) {
                v2 acc = f[r * D] * v[0];
                for (unsigned c = 1; c < D; ++c) acc += f[r * D + c] * v[c];
                store(p + off[r], acc);
            }
        }
    }, grain);
}

void apply_encode(const View& s, const Kernel& k) {
    const EncodeData& e = *k.enc;
    const unsigned m = static_cast<unsigned>(e.qubits.size());
    const uint64_t dim = uint64_t(1) << m;
    // Inverting conjugates only the phase: the reflection I - 2ww^H is its own inverse and
    // commutes with a scalar.
    const cplx ph = k.dagger ? std::conj(e.phase) : e.phase;
    uint64_t qmask = 0;
    for (Qubit q : e.qubits) qmask |= bit(q);
    // offsets[j]: basis offset of sub-index j (bit b of j -> qubit e.qubits[b])
    std::vector<uint64_t> off(dim, 0);
    for (uint64_t j = 1; j < dim; ++j) {
        const unsigned b = ctz(j);
        off[j] = off[j & (j - 1)] | bit(e.qubits[b]);
    }
    // Each group base has the controls set and the encoding qubits clear. deposit numbers these
    // bases by spreading b over the remaining state bits.
    const uint64_t fixed = qmask | k.cmask;
    const uint64_t freebits = (s.nqubits() >= 64 ? ~uint64_t(0) : (uint64_t(1) << s.nqubits()) - 1) & ~fixed;
    cplx* a = s.data();
    const uint64_t nbase = uint64_t(1) << popcount(freebits);
    auto one = [&](uint64_t base, std::vector<cplx>& buf) {
        if (e.w.empty()) {
            for (uint64_t j = 0; j < dim; ++j) a[base | off[j]] = cplx_mul(a[base | off[j]], ph);
            return;
        }
        cplx dot(0.0, 0.0);
        for (uint64_t j = 0; j < dim; ++j) {
            buf[j] = a[base | off[j]];
            dot += cplx_mul(std::conj(e.w[j]), buf[j]);
        }
        // This computes x <- phase * (x - 2 w (w^H x)) on the group gathered in buf, using dot =
        // w^H x from the loop above.
        for (uint64_t j = 0; j < dim; ++j) a[base | off[j]] = cplx_mul(ph, buf[j] - 2.0 * cplx_mul(e.w[j], dot));
    };
    // The groups run in parallel only when the total work reaches kParallelMin and there is more
    // than one group. Each thread owns a buffer, because one() writes into it.
    if (nbase * dim >= kParallelMin && nbase > 1) {
#pragma omp parallel
        {
            std::vector<cplx> buf(dim);
#pragma omp for schedule(static)
            for (int64_t b = 0; b < static_cast<int64_t>(nbase); ++b)
                one(deposit(static_cast<uint64_t>(b), freebits) | k.cmask, buf);
        }
    } else {
        std::vector<cplx> buf(dim);
        for (uint64_t b = 0; b < nbase; ++b) one(deposit(b, freebits) | k.cmask, buf);
    }
}

uint64_t mask_of(const std::vector<Qubit>& qs) {
    uint64_t m = 0;
    for (Qubit q : qs) m |= bit(q);
    return m;
}

// A sub-plan step that directly follows a step with the same sub pointer is folded into that
// step's repeat count. Kernel steps, which have a null sub, are always appended.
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

void compile_gate(Plan& plan, std::vector<size_t>& fences, const Gate& g, bool dagger, uint64_t cmask) {
    if (g.type == GateType::BARRIER) {
        fences.push_back(plan.steps.size());
        return;
    }
    if (g.type == GateType::I) return;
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
            // PHASE1 marks diagonals whose first entry is 1, so that only the target-1 half
            // changes.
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

namespace detail {
void apply_densek(const View& s, const cplx* m, const Qubit* targets, unsigned k, uint64_t cmask) {
    switch (k) {
        case 1: densek_kernel<1>(s, m, targets, cmask); break;
        case 2: densek_kernel<2>(s, m, targets, cmask); break;
        case 3: densek_kernel<3>(s, m, targets, cmask); break;
        case 4: densek_kernel<4>(s, m, targets, cmask); break;
        // Only K = 1 to 4 have an instantiated kernel, and any other count throws.
        default: throw ValueError("a dense kernel acts on one to four qubits");
    }
}
}  // namespace detail

// Plans are cached per body by (dagger, cmask). The lock is released while a plan is built, so two
// threads may build the same plan; emplace keeps the first one inserted, and both callers receive
// it. Inverting walks the ops backwards and adjoints each one.
std::shared_ptr<const Plan> compile(const Body& body, bool dagger, uint64_t cmask) {
    const auto key = std::make_pair(dagger, cmask);
    {
        std::lock_guard<std::mutex> lk(body.plan_mu);
        auto it = body.plans.find(key);
        if (it != body.plans.end()) return it->second;
    }
    auto plan = std::make_shared<Plan>();
    std::vector<size_t> fences;  // diagonal runs do not cross these step positions
    const size_t n = body.ops.size();
    for (size_t idx = 0; idx < n; ++idx) {
        const Op& op = body.ops[dagger ? n - 1 - idx : idx];
        switch (op.kind) {
            case Op::GATE: compile_gate(*plan, fences, op.gate, dagger, cmask); break;
            case Op::SUB: {
                const uint64_t cm = cmask | mask_of(op.controls);
                auto sub = compile(*op.body, dagger != op.dagger, cm);
                // Sub-plans that measure, or that have at most 4 steps, are copied in step by step
                // with their repeats unrolled. Larger ones are referenced as a single step.
                if (sub->has_measure || sub->steps.size() <= 4) {
                    size_t fi = 0;
                    for (size_t si = 0; si < sub->steps.size(); ++si) {
                        // the sub-plan's barriers stay fences here
                        for (; fi < sub->fences.size() && sub->fences[fi] <= si; ++fi) fences.push_back(plan->steps.size());
                        const Step& st = sub->steps[si];
                        for (uint64_t r = 0; r < st.repeat; ++r) {
                            Step one = st;
                            one.repeat = 1;
                            add_step(*plan, one);
                        }
                    }
                    for (; fi < sub->fences.size(); ++fi) fences.push_back(plan->steps.size());
                    plan->has_measure = plan->has_measure || sub->has_measure;
                } else {
                    Step st;
                    st.sub = sub;
                    add_step(*plan, st);
                }
                break;
            }
            case Op::MEASURE: {
                // Rejected whenever the plan is being inverted or any control mask applies,
                // including one inherited from an enclosing sub-body.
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
    // each stretch between fences is fused on its own
    std::vector<Step> all = std::move(plan->steps);
    plan->steps.clear();
    size_t from = 0;
    fences.push_back(all.size());
    for (size_t f : fences) {
        // An empty stretch comes from a fence at the start or a repeated fence. It records a fence
        // once per position and skips the end sentinel. For example, fences {2, 2} store one fence
        // after the fused first stretch.
        if (f <= from) {
            if (f < all.size() && f == from && (plan->fences.empty() || plan->fences.back() != plan->steps.size()))
                plan->fences.push_back(plan->steps.size());
            continue;
        }
        std::vector<Step> seg(std::make_move_iterator(all.begin() + static_cast<std::ptrdiff_t>(from)),
                              std::make_move_iterator(all.begin() + static_cast<std::ptrdiff_t>(f)));
        fuse_dense_runs(seg);
        fuse_diagonal_runs(seg, {});
        fuse_block_runs(seg);
        for (Step& st : seg) plan->steps.push_back(std::move(st));
        // A fence equal to the total step count, such as a trailing barrier, is not kept.
        if (f < all.size()) plan->fences.push_back(plan->steps.size());
        from = f;
    }
    std::lock_guard<std::mutex> lk(body.plan_mu);
    auto res = body.plans.emplace(key, plan);
    return res.first->second;
}

namespace detail {
void apply_kernel(const View& s, const Kernel& k) {
    switch (k.kind) {
        case Kernel::DENSE: dense_kernel(s, k.t, k.cmask, k.m); break;
        case Kernel::DIAG:
        // PHASE1 always takes diagonal_kernel's d0 == 1 branch, because compile_gate only marks it
        // when m00 is 1.
        case Kernel::PHASE1: diagonal_kernel(s, k.t, k.cmask, k.m.m00, k.m.m11); break;
        case Kernel::ANTIDIAG: antidiagonal_kernel(s, k.t, k.cmask, k.m.m01, k.m.m10); break;
        case Kernel::SWAP: permutation_kernel(s, k.t, k.t2, k.cmask); break;
        case Kernel::ENCODE: apply_encode(s, k); break;
        // Multiplies every index that has all controls set by m00.
        case Kernel::GPHASE: single_kernel(s, k.cmask, k.cmask, PhaseShape(k.m.m00)); break;
        case Kernel::DIAGRUN: apply_diag_run(s, *k.diag); break;
        case Kernel::DENSEK: apply_densek(s, k.dense->m.data(), k.dense->targets.data(),
                                          static_cast<unsigned>(k.dense->targets.size()), k.cmask); break;
        case Kernel::BLOCK: apply_block_run(s, *k.block); break;
        case Kernel::MEASURE: throw ValueError("a measurement needs a simulator run");
    }
}
}  // namespace detail

void apply_kernel(StateVector& s, const Kernel& k) { detail::apply_kernel(view(s), k); }

// Each kernel step adds the state size to a work counter. Once the counter reaches kCancelQuantum,
// cancel_point is polled and the counter resets. A sub-plan step recurses repeat times and does
// its own counting. The remainder is always handed on at the end.
void apply_plan(StateVector& s, const Plan& p) {
    // Cancellation polls between steps, counted here and handed on in quanta so that
    // small states do not pay a thread-local look-up per gate.
    const uint64_t size = s.size();
    uint64_t work = 0;
    for (const Step& st : p.steps) {
        if (st.sub) {
            for (uint64_t r = 0; r < st.repeat; ++r) apply_plan(s, *st.sub);
        } else {
            apply_kernel(s, st.k);
            work += size;
            if (work >= kCancelQuantum) {
                cancel_point(work);
                work = 0;
            }
        }
    }
    cancel_point(work);
}

void evolve(StateVector& s, const Circuit& c) {
    if (c.has_measure()) throw ValueError("a circuit holding measurements cannot evolve a state vector");
    if (c.max_qubit() >= static_cast<int64_t>(s.nqubits()))
        throw ValueError("the circuit uses qubit " + std::to_string(c.max_qubit()) + " but the state has " +
                         std::to_string(s.nqubits()) + " qubit(s)");
    // The compile cache means the plan for (no dagger, no controls) is built once per body.
    apply_plan(s, *compile(c.body(), false, 0));
}

}  // namespace vx

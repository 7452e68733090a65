// Dense and blocked stretches of gate kernels.
//
// Dense fusion (before the diagonal fusion, which would absorb controls). A stretch
// of gate kernels whose qubits, beside the controls they all share, number at most
// four is one controlled 2^k x 2^k operation. Its matrix is built by running the
// stretch's own kernels on the 2^k basis vectors of a k-qubit state; the stretch
// becomes one DENSEK kernel when that is cheaper than the separate kernels (a
// controlled Grover iterate on a few qubits, or many iterates in a row under the
// same control; not a layer of one-qubit gates, whose dense product costs more).
//
// Blocking. A stretch of gate kernels whose targets fit in a block of 2^kBlockBits
// amplitudes (every target plus the lowest other qubits) is applied block by block:
// for each value of the qubits outside the block, the block is gathered (in place
// when it is contiguous), every kernel runs on it while it sits in cache, and it is
// written back. A control outside the block is a constant per block: the kernel
// runs on the block or skips it. So the stretch costs one pass over the state.
#include <algorithm>
#include <cmath>
#include <memory>

#include "internal.hpp"

namespace vx {
namespace detail {

namespace {

constexpr unsigned kMaxDense = 4;       // qubits of a fused dense kernel
constexpr unsigned kBlockBits = 13;     // amplitudes of a block: 2^13 (128 KiB)
constexpr unsigned kMinChunkBits = 8;   // gathered blocks are made of runs of >= 256 amplitudes
// Smaller states run the kernels of a block stretch one after the other: while the
// state sits in a large cache, blocking gains nothing (bench_engine.py, "Stretches of gates").
constexpr unsigned kBlockMinQubits = 20;

// Kernels the diagonal fusion takes (diagonal gates, X and CNOT): a stretch of only
// these is left to it, so a long diagonal run is not cut into pieces.
bool diagonal_fusable(const Kernel& k) {
    switch (k.kind) {
        case Kernel::DIAG:
        case Kernel::PHASE1:
        case Kernel::GPHASE:
        case Kernel::DIAGRUN: return true;
        case Kernel::ANTIDIAG: return k.m.m01 == 1.0 && k.m.m10 == 1.0 && popcount(k.cmask) <= 1;
        default: return false;
    }
}

double dense_cost(unsigned k) { return 1.25 * static_cast<double>(size_t(1) << k); }

bool gate_kernel(const Kernel& k) {
    switch (k.kind) {
        case Kernel::DENSE:
        case Kernel::DIAG:
        case Kernel::PHASE1:
        case Kernel::ANTIDIAG:
        case Kernel::SWAP:
        case Kernel::GPHASE:
        case Kernel::DENSEK:
        case Kernel::DIAGRUN: return true;
        default: return false;
    }
}

uint64_t targets_of(const Kernel& k) {
    switch (k.kind) {
        case Kernel::SWAP: return bit(k.t) | bit(k.t2);
        case Kernel::GPHASE: return 0;
        case Kernel::DENSEK: {
            uint64_t m = 0;
            for (Qubit q : k.dense->targets) m |= bit(q);
            return m;
        }
        case Kernel::BLOCK: return k.block->targets;
        case Kernel::DIAGRUN: {
            uint64_t m = 0;
            for (const DiagTerm& t : k.diag->terms) m |= t.support;
            return m;
        }
        default: return bit(k.t);
    }
}

// Cost of a kernel per amplitude of the state, in passes of a one-qubit gate over
// the amplitudes it touches (measured: a dense 2^k kernel costs about 1.25 * 2^k).
double cost_of(const Kernel& k) {
    double w;
    switch (k.kind) {
        case Kernel::PHASE1: w = 0.5; break;
        case Kernel::DIAGRUN: w = 1.5; break;
        case Kernel::DENSEK: w = dense_cost(static_cast<unsigned>(k.dense->targets.size())); break;
        default: w = 1.0; break;
    }
    return std::ldexp(w, -static_cast<int>(popcount(k.cmask)));
}

// Rank of qubit q among the set bits of mask.
inline Qubit rank_in(uint64_t mask, Qubit q) { return popcount(mask & (bit(q) - 1)); }

// The kernel with its qubits renumbered by their rank in `mask` (which holds every
// target and every control in `keep`); other controls are dropped.
Kernel renumbered(const Kernel& k, uint64_t mask, uint64_t keep) {
    Kernel r = k;
    r.t = rank_in(mask, k.t);
    r.t2 = rank_in(mask, k.t2);
    r.cmask = extract(k.cmask & keep, mask);
    if (k.kind == Kernel::DENSEK) {
        auto d = std::make_shared<DenseK>(*k.dense);
        for (Qubit& q : d->targets) q = rank_in(mask, q);
        r.dense = std::move(d);
    }
    if (k.kind == Kernel::DIAGRUN) {
        auto d = std::make_shared<DiagRun>(*k.diag);
        for (DiagTerm& t : d->terms) t.support = extract(t.support, mask);
        r.diag = std::move(d);
    }
    return r;
}

// The fused kernel of kernels [first, last), all under the controls `common`,
// acting on the qubits `support`.
Kernel dense_of(const std::vector<Step>& steps, size_t first, size_t last, uint64_t common, uint64_t support) {
    unsigned k = popcount(support);
    const size_t dim = size_t(1) << k;
    std::vector<Kernel> local;
    for (size_t i = first; i < last; ++i) local.push_back(renumbered(steps[i].k, support, ~common));
    std::vector<cplx> m(dim * dim), col(dim);
    for (size_t c = 0; c < dim; ++c) {
        std::fill(col.begin(), col.end(), cplx(0.0));
        col[c] = 1.0;
        for (const Kernel& lk : local) apply_kernel(View{col.data(), k}, lk);
        for (size_t r = 0; r < dim; ++r) m[r * dim + c] = col[r];
    }
    // a qubit of the support on which the stretch acts only when it is 1 (a control
    // absorbed by a fused diagonal run, say) becomes a control again
    std::vector<Qubit> qs;
    for (uint64_t s = support; s; s &= s - 1) qs.push_back(ctz(s));
    for (unsigned b = 0; b < qs.size() && qs.size() > 1;) {
        const size_t d = size_t(1) << qs.size(), hb = size_t(1) << b;
        bool control = true;
        for (size_t r = 0; r < d && control; ++r)
            for (size_t c = 0; c < d && control; ++c)
                if (!(r & hb) || !(c & hb)) control = m[r * d + c] == (r == c ? cplx(1.0) : cplx(0.0));
        if (!control) {
            ++b;
            continue;
        }
        // keep the block with qubit b = 1
        const size_t nd = d / 2;
        auto widen = [hb](size_t x) { return ((x & ~(hb - 1)) << 1) | hb | (x & (hb - 1)); };
        std::vector<cplx> sub(nd * nd);
        for (size_t r = 0; r < nd; ++r)
            for (size_t c = 0; c < nd; ++c) sub[r * nd + c] = m[widen(r) * d + widen(c)];
        m = std::move(sub);
        common |= bit(qs[b]);
        support &= ~bit(qs[b]);
        qs.erase(qs.begin() + b);
    }
    k = popcount(support);
    Kernel out;
    out.cmask = common;
    if (k == 1) {
        out.t = ctz(support);
        out.m = Mat2{m[0], m[1], m[2], m[3]};
        if (out.m.is_diagonal()) out.kind = out.m.m00 == 1.0 ? Kernel::PHASE1 : Kernel::DIAG;
        else if (out.m.is_antidiagonal()) out.kind = Kernel::ANTIDIAG;
        else out.kind = Kernel::DENSE;
        return out;
    }
    auto d = std::make_shared<DenseK>();
    for (uint64_t s = support; s; s &= s - 1) d->targets.push_back(ctz(s));
    d->m = std::move(m);
    out.kind = Kernel::DENSEK;
    out.dense = std::move(d);
    return out;
}

// The qubits of a block holding the targets: the targets and the lowest other qubits.
uint64_t block_qubits(uint64_t targets) {
    uint64_t w = targets;
    for (Qubit q = 0; popcount(w) < kBlockBits; ++q) w |= bit(q);
    return w;
}

bool block_fits(uint64_t targets) {
    if (popcount(targets) > kBlockBits) return false;
    const uint64_t w = block_qubits(targets);
    return ctz(~w) >= kMinChunkBits;
}

}  // namespace

void fuse_dense_runs(std::vector<Step>& steps) {
    // blocks of inlined sub-plans are taken apart: their kernels may fuse further
    std::vector<Step> flat;
    flat.reserve(steps.size());
    for (Step& st : steps) {
        if (!st.sub && st.k.kind == Kernel::BLOCK) {
            for (const Kernel& k : st.k.block->kernels) {
                Step one;
                one.k = k;
                flat.push_back(std::move(one));
            }
        } else {
            flat.push_back(std::move(st));
        }
    }
    steps = std::move(flat);
    std::vector<Step> out;
    out.reserve(steps.size());
    size_t i = 0;
    while (i < steps.size()) {
        if (steps[i].sub || !gate_kernel(steps[i].k)) {
            out.push_back(std::move(steps[i++]));
            continue;
        }
        // the longest stretch from i worth fusing
        uint64_t common = steps[i].k.cmask, support = 0, best_common = 0, best_support = 0;
        double work = 0.0;
        bool mixing = false;  // holds a kernel the diagonal fusion cannot take
        size_t best = i;
        for (size_t j = i; j < steps.size() && !steps[j].sub && gate_kernel(steps[j].k); ++j) {
            const Kernel& k = steps[j].k;
            const uint64_t nc = common & k.cmask;
            // controls that stop being common join the support of the earlier kernels
            uint64_t ns = support | targets_of(k) | (k.cmask & ~nc) | (common & ~nc);
            if (popcount(ns) > kMaxDense) break;
            common = nc;
            support = ns;
            work += cost_of(k);
            mixing = mixing || !diagonal_fusable(k);
            const double fused = std::ldexp(dense_cost(popcount(support)), -static_cast<int>(popcount(common)));
            if (j > i && mixing && fused < work) {
                best = j + 1;
                best_common = common;
                best_support = support;
            }
        }
        if (best == i) {
            out.push_back(std::move(steps[i++]));
            continue;
        }
        Step st;
        st.k = dense_of(steps, i, best, best_common, best_support);
        out.push_back(std::move(st));
        i = best;
    }
    steps = std::move(out);
}

void fuse_block_runs(std::vector<Step>& steps) {
    std::vector<Step> out;
    out.reserve(steps.size());
    size_t i = 0;
    auto blockable = [](const Step& st) { return !st.sub && (gate_kernel(st.k) || st.k.kind == Kernel::BLOCK); };
    while (i < steps.size()) {
        if (!blockable(steps[i]) || !block_fits(targets_of(steps[i].k))) {
            out.push_back(std::move(steps[i++]));
            continue;
        }
        uint64_t targets = targets_of(steps[i].k);
        size_t j = i + 1;
        while (j < steps.size() && blockable(steps[j]) && block_fits(targets | targets_of(steps[j].k)))
            targets |= targets_of(steps[j++].k);
        if (j - i < 2) {
            out.push_back(std::move(steps[i++]));
            continue;
        }
        auto run = std::make_shared<BlockRun>();
        run->targets = targets;
        for (size_t s = i; s < j; ++s) {
            const Kernel& k = steps[s].k;
            if (k.kind == Kernel::BLOCK) run->kernels.insert(run->kernels.end(), k.block->kernels.begin(), k.block->kernels.end());
            else run->kernels.push_back(k);
        }
        Step st;
        st.k.kind = Kernel::BLOCK;
        st.k.block = std::move(run);
        out.push_back(std::move(st));
        i = j;
    }
    steps = std::move(out);
}

void apply_block_run(const View& s, const BlockRun& run) {
    const unsigned n = s.nqubits();
    if (n < kBlockMinQubits) {
        for (const Kernel& k : run.kernels) apply_kernel(s, k);
        return;
    }
    const uint64_t all = n >= 64 ? ~uint64_t(0) : (uint64_t(1) << n) - 1;
    const uint64_t w = block_qubits(run.targets);
    const uint64_t outside = all & ~w;
    const unsigned c = ctz(~w);  // the block is made of runs of 2^c amplitudes
    const bool contiguous = c >= kBlockBits;
    const uint64_t chunk = uint64_t(1) << c, nchunks = uint64_t(1) << (kBlockBits - c);
    std::vector<uint64_t> chunk_at(nchunks);
    for (uint64_t j = 0; j < nchunks; ++j) chunk_at[j] = deposit(j << c, w);
    // kernels renumbered within the block; `need`: their controls outside it
    std::vector<Kernel> local;
    std::vector<uint64_t> need;
    for (const Kernel& k : run.kernels) {
        local.push_back(renumbered(k, w, w));
        need.push_back(k.cmask & outside);
    }
    const uint64_t nblocks = uint64_t(1) << (n - kBlockBits);
    cplx* a = s.data();
    const bool par = (uint64_t(1) << n) >= kParallelMin && max_threads() > 1;
#pragma omp parallel if (par)
    {
        std::vector<cplx> buf(contiguous ? 0 : uint64_t(1) << kBlockBits);
#pragma omp for schedule(static)
        for (int64_t bi = 0; bi < static_cast<int64_t>(nblocks); ++bi) {
            const uint64_t base = deposit(static_cast<uint64_t>(bi), outside);
            bool any = false;
            for (uint64_t nd : need) any = any || (base & nd) == nd;
            if (!any) continue;
            cplx* blk = contiguous ? a + base : buf.data();
            if (!contiguous)
                for (uint64_t j = 0; j < nchunks; ++j)
                    std::memcpy(blk + (j << c), a + (base | chunk_at[j]), chunk * sizeof(cplx));
            const View v{blk, kBlockBits};
            for (size_t x = 0; x < local.size(); ++x)
                if ((base & need[x]) == need[x]) apply_kernel(v, local[x]);
            if (!contiguous)
                for (uint64_t j = 0; j < nchunks; ++j)
                    std::memcpy(a + (base | chunk_at[j]), blk + (j << c), chunk * sizeof(cplx));
        }
    }
}

}  // namespace detail
}  // namespace vx

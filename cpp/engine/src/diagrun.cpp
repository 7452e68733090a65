// Fused diagonal runs.
//
// Fusion. A stretch of kernels made of diagonal gates, DIAGRUN kernels, X gates and
// CNOTs is diagonal as a whole when its X/CNOT part composes to the identity: while
// scanning, every wire holds an affine parity of the input bits (the "frame"), and
// a diagonal gate met on the way multiplies the state by a factor of those
// parities. So CNOT(a,b) RZ(b) CNOT(a,b) becomes one factor of x_a xor x_b. The
// stretch is cut at the last point where the frame is the identity again; factors
// over the same qubits are merged.
//
// Application. The qubits are split into a low part L (the 2^B amplitudes of one
// contiguous block) and a high part H (the block number). Factors over L only are
// multiplied into one static table over L, factors over H only into one table over
// the block numbers. A factor over one L qubit and some H qubits gives, inside a
// block, a factor of that one L qubit; all of them together form a product table
// built by doubling in 2^B products. Wider cross factors over one H qubit k are
// gathered into two tables over L per k (bit k of the block 0 or 1), so each costs
// one product per amplitude and k, not one per factor; any other cross factor is
// multiplied into the block table directly. Each amplitude then costs two or three complex
// products, with the tables in cache: one pass over the state.
#include <array>
#include <unordered_map>

#include "internal.hpp"

namespace vx {
namespace detail {

namespace {

constexpr unsigned kMaxSupport = 12;  // qubits one fused factor may depend on
constexpr size_t kMaxOpenSteps = 256;  // steps a run may stay open (CNOTs not yet undone)

// Wire w holds parity(x & mask[w]) ^ flip[w] of the input basis index x.
struct Frame {
    uint64_t mask[64];
    uint8_t flip[64];
    unsigned moved = 0;  // wires not holding their own input bit

    Frame() {
        for (Qubit q = 0; q < 64; ++q) {
            mask[q] = bit(q);
            flip[q] = 0;
        }
    }
    bool home(Qubit w) const { return mask[w] == bit(w) && !flip[w]; }
    void track(Qubit w, bool was_home) {
        const bool now = home(w);
        if (was_home && !now) ++moved;
        if (!was_home && now) --moved;
    }
    void cnot(Qubit c, Qubit t) {
        const bool was = home(t);
        mask[t] ^= mask[c];
        flip[t] ^= flip[c];
        track(t, was);
    }
    void x(Qubit t) {
        const bool was = home(t);
        flip[t] ^= 1;
        track(t, was);
    }
};

// X, or X with one control (CNOT): a permutation the frame can follow.
bool is_cnot_like(const Kernel& k) {
    return k.kind == Kernel::ANTIDIAG && k.m.m01 == 1.0 && k.m.m10 == 1.0 && popcount(k.cmask) <= 1;
}

bool is_diagonal(const Kernel& k) {
    return k.kind == Kernel::DIAG || k.kind == Kernel::PHASE1 || k.kind == Kernel::GPHASE || k.kind == Kernel::DIAGRUN;
}

bool fusable(const Step& st) { return !st.sub && (is_diagonal(st.k) || is_cnot_like(st.k)); }

// Appends the factor fn(wire values) of an operation on `wires` (bit b of the
// argument = value of wires[b]), rewritten over the input bits through the frame.
// False when it would depend on too many qubits.
template <class Fn>
bool add_factor(const Frame& fr, const std::vector<Qubit>& wires, Fn fn, std::vector<DiagTerm>& out) {
    uint64_t support = 0;
    for (Qubit w : wires) support |= fr.mask[w];
    const unsigned k = popcount(support);
    if (k > kMaxSupport) return false;
    DiagTerm t;
    t.support = support;
    t.table.resize(size_t(1) << k);
    for (uint64_t j = 0; j < t.table.size(); ++j) {
        const uint64_t x = deposit(j, support);
        uint64_t v = 0;
        for (size_t b = 0; b < wires.size(); ++b)
            v |= static_cast<uint64_t>((popcount(x & fr.mask[wires[b]]) & 1) ^ fr.flip[wires[b]]) << b;
        t.table[j] = fn(v);
    }
    out.push_back(std::move(t));
    return true;
}

bool add_kernel_factors(const Frame& fr, const Kernel& k, std::vector<DiagTerm>& out) {
    std::vector<Qubit> wires;
    for (uint64_t m = k.cmask; m; m &= m - 1) wires.push_back(ctz(m));
    const uint64_t all = (uint64_t(1) << wires.size()) - 1;
    switch (k.kind) {
        case Kernel::GPHASE: {
            const cplx ph = k.m.m00;
            return add_factor(fr, wires, [&](uint64_t v) { return v == all ? ph : cplx(1.0); }, out);
        }
        case Kernel::DIAG:
        case Kernel::PHASE1: {
            wires.push_back(k.t);
            const cplx d0 = k.m.m00, d1 = k.m.m11;
            return add_factor(fr, wires, [&](uint64_t v) {
                if ((v & all) != all) return cplx(1.0);
                return (v >> (wires.size() - 1)) & 1 ? d1 : d0;
            }, out);
        }
        case Kernel::DIAGRUN:
            for (const DiagTerm& t : k.diag->terms) {
                std::vector<Qubit> ws;
                for (uint64_t m = t.support; m; m &= m - 1) ws.push_back(ctz(m));
                if (!add_factor(fr, ws, [&](uint64_t v) { return t.table[v]; }, out)) return false;
            }
            return true;
        default: return false;
    }
}

std::shared_ptr<const DiagRun> merge_terms(std::vector<DiagTerm>& raw) {
    auto run = std::make_shared<DiagRun>();
    std::unordered_map<uint64_t, size_t> at;
    for (DiagTerm& t : raw) {
        auto it = at.find(t.support);
        if (it == at.end()) {
            at.emplace(t.support, run->terms.size());
            run->terms.push_back(std::move(t));
        } else {
            std::vector<cplx>& dst = run->terms[it->second].table;
            for (size_t j = 0; j < dst.size(); ++j) dst[j] = cplx_mul(dst[j], t.table[j]);
        }
    }
    return run;
}

// Multiplies table[y] (y = 0 .. size-1, standing for the basis bits from `shift`
// upward) by the factor of term t.
void multiply_into(std::vector<cplx>& table, unsigned shift, const DiagTerm& t) {
    const uint64_t sup = t.support >> shift;
    for (uint64_t y = 0; y < table.size(); ++y) table[y] = cplx_mul(table[y], t.table[extract(y, sup)]);
}

// A cross factor prepared for the per-block evaluation.
struct Cross {
    const DiagTerm* term;
    uint64_t low;                                     // its L qubits (bits < B)
    std::vector<std::pair<unsigned, unsigned>> high;  // (H qubit - B, position in the table index)
    std::vector<std::pair<unsigned, unsigned>> lows;  // (L qubit, position in the table index)
};

Cross prepare_cross(const DiagTerm& t, unsigned B) {
    Cross c;
    c.term = &t;
    c.low = t.support & ((uint64_t(1) << B) - 1);
    unsigned pos = 0;
    for (uint64_t m = t.support; m; m &= m - 1, ++pos) {
        const unsigned q = ctz(m);
        if (q < B) c.lows.emplace_back(q, pos);
        else c.high.emplace_back(q - B, pos);
    }
    return c;
}

inline uint64_t high_index(const Cross& c, uint64_t block) {
    uint64_t idx = 0;
    for (const auto& hp : c.high) idx |= ((block >> hp.first) & 1) << hp.second;
    return idx;
}

// The per-amplitude loops of the pass work on two complex numbers at a time; on
// x86-64 Linux they are also compiled for AVX2 and picked at load time.
inline v4 load4(const cplx* p) {
    v4 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline void store4(cplx* p, v4 v) { std::memcpy(p, &v, sizeof v); }
inline v4 cmul4(v4 a, v4 b) {  // two complex products
#if defined(__clang__)
    const v4 ar = __builtin_shufflevector(a, a, 0, 0, 2, 2), ai = __builtin_shufflevector(a, a, 1, 1, 3, 3);
    const v4 bs = __builtin_shufflevector(b, b, 1, 0, 3, 2);
#else
    typedef long long i4 __attribute__((vector_size(32)));
    const v4 ar = __builtin_shuffle(a, i4{0, 0, 2, 2}), ai = __builtin_shuffle(a, i4{1, 1, 3, 3});
    const v4 bs = __builtin_shuffle(b, i4{1, 0, 3, 2});
#endif
    return ar * b + ai * (bs * v4{-1.0, 1.0, -1.0, 1.0});
}

// blk[x] *= t[x] * u[x]
VX_ISA_CLONES void multiply_block(cplx* __restrict blk, const cplx* __restrict t, const cplx* __restrict u,
                                  uint64_t len) {
    uint64_t x = 0;
    for (; x + 2 <= len; x += 2) store4(blk + x, cmul4(cmul4(load4(t + x), load4(u + x)), load4(blk + x)));
    for (; x < len; ++x) store(blk + x, cmul(cmul(load(t + x), load(u + x)), load(blk + x)));
}

// blk[x] *= t[x] * c
VX_ISA_CLONES void scale_block(cplx* __restrict blk, const cplx* __restrict t, cplx c, uint64_t len) {
    const v4 c4{c.real(), c.imag(), c.real(), c.imag()};
    uint64_t x = 0;
    for (; x + 2 <= len; x += 2) store4(blk + x, cmul4(c4, cmul4(load4(t + x), load4(blk + x))));
    for (; x < len; ++x) store(blk + x, Factor(c) * cmul(load(t + x), load(blk + x)));
}

// t[half + x] = r * t[x] for x < half
VX_ISA_CLONES void extend_table(cplx* __restrict t, uint64_t half, cplx r) {
    const v4 r4{r.real(), r.imag(), r.real(), r.imag()};
    uint64_t x = 0;
    for (; x + 2 <= half; x += 2) store4(t + half + x, cmul4(r4, load4(t + x)));
    for (; x < half; ++x) store(t + half + x, Factor(r) * load(t + x));
}

}  // namespace

void fuse_diagonal_runs(std::vector<Step>& steps, const std::vector<size_t>& fences) {
    std::vector<Step> out;
    out.reserve(steps.size());
    size_t fi = 0;
    size_t i = 0;
    while (i < steps.size()) {
        while (fi < fences.size() && fences[fi] <= i) ++fi;
        const size_t limit = fi < fences.size() ? fences[fi] : steps.size();
        if (!fusable(steps[i])) {
            out.push_back(std::move(steps[i++]));
            continue;
        }
        Frame fr;
        std::vector<DiagTerm> raw;
        size_t end = i, nterms = 0, closed_at = i;
        for (size_t j = i; j < limit && fusable(steps[j]); ++j) {
            const Kernel& k = steps[j].k;
            if (is_cnot_like(k)) {
                if (k.cmask) fr.cnot(ctz(k.cmask), k.t);
                else fr.x(k.t);
            } else if (!add_kernel_factors(fr, k, raw)) {
                break;
            }
            if (fr.moved == 0) {
                end = j + 1;
                nterms = raw.size();
                closed_at = j + 1;
            } else if (j + 1 - closed_at > kMaxOpenSteps) {
                break;
            }
        }
        if (end - i < 2) {  // nothing to gain
            out.push_back(std::move(steps[i++]));
            continue;
        }
        raw.resize(nterms);
        if (!raw.empty()) {  // an empty run is the identity (CNOTs that cancel)
            Step st;
            st.k.kind = Kernel::DIAGRUN;
            st.k.diag = merge_terms(raw);
            out.push_back(std::move(st));
        }
        i = end;
    }
    steps = std::move(out);
}

void apply_diag_run(const View& s, const DiagRun& run) {
    const unsigned n = s.nqubits();
    const unsigned B = std::min(n, std::min(13u, std::max(10u, (n + 1) / 2)));
    const uint64_t lowmask = (uint64_t(1) << B) - 1;
    const uint64_t bsize = uint64_t(1) << B;
    const uint64_t nblocks = uint64_t(1) << (n - B);

    std::vector<cplx> lowtab(bsize, cplx(1.0)), hightab(nblocks, cplx(1.0));
    std::vector<Cross> cross;
    for (const DiagTerm& t : run.terms) {
        if (!(t.support & ~lowmask)) multiply_into(lowtab, 0, t);
        else if (!(t.support & lowmask)) multiply_into(hightab, B, t);
        else cross.push_back(prepare_cross(t, B));
    }
    // Cross factors over one L qubit q and one H qubit k (two-qubit couplings) are
    // gathered per q into 2x2 tables g[q][k] and turned, for every block at once,
    // into the block's factor of q by doubling over the H qubits: ratio[b][q] =
    // F1/F0 and the rest into hightab[b].
    const unsigned nh = n - B;
    std::vector<std::array<cplx, 4>> g(size_t(B) * nh, std::array<cplx, 4>{cplx(1.0), cplx(1.0), cplx(1.0), cplx(1.0)});
    std::vector<char> coupled(B, 0);
    {
        std::vector<Cross> rest;
        for (Cross& c : cross) {
            if (c.lows.size() == 1 && c.high.size() == 1) {
                const unsigned q = c.lows[0].first, k = c.high[0].first;
                const bool qfirst = c.lows[0].second == 0;  // table index bit 0 belongs to q
                auto& gg = g[size_t(q) * nh + k];
                for (unsigned xq = 0; xq < 2; ++xq)
                    for (unsigned xk = 0; xk < 2; ++xk) {
                        const unsigned j = qfirst ? (xq | xk << 1) : (xk | xq << 1);
                        gg[xq * 2 + xk] = cplx_mul(gg[xq * 2 + xk], c.term->table[j]);
                    }
                coupled[q] = 1;
            } else {
                rest.push_back(std::move(c));
            }
        }
        cross = std::move(rest);
    }
    // single-L-qubit cross factors first: they join the product table
    std::stable_partition(cross.begin(), cross.end(), [](const Cross& c) { return popcount(c.low) == 1; });
    std::vector<cplx> ratio(nblocks * B, cplx(1.0));
    {
        std::vector<cplx> F0(nblocks), F1(nblocks);
        for (unsigned q = 0; q < B; ++q) {
            if (!coupled[q]) continue;
            F0[0] = F1[0] = cplx(1.0);
            for (unsigned k = 0; k < nh; ++k) {
                const auto& gg = g[size_t(q) * nh + k];
                const uint64_t half = uint64_t(1) << k;
                for (uint64_t y = 0; y < half; ++y) {
                    F0[y | half] = cplx_mul(F0[y], gg[1]);
                    F1[y | half] = cplx_mul(F1[y], gg[3]);
                    F0[y] = cplx_mul(F0[y], gg[0]);
                    F1[y] = cplx_mul(F1[y], gg[2]);
                }
            }
            for (uint64_t y = 0; y < nblocks; ++y) {
                hightab[y] = cplx_mul(hightab[y], F0[y]);
                ratio[y * B + q] = cplx_mul(F1[y], std::conj(F0[y])) / std::norm(F0[y]);
            }
        }
    }
    bool any_coupled = false;
    for (char c : coupled) any_coupled = any_coupled || c;
    // Wider cross factors over one H qubit k (a coupling of several L qubits under one
    // high qubit, as in controlled phase gates with low keys and a high value qubit)
    // are multiplied, per k, into two tables over L: the factor of the block is then
    // the table of its bit k, one product per amplitude and H qubit.
    std::vector<std::vector<cplx>> by_high0(nh), by_high1(nh);
    {
        std::vector<Cross> rest;
        for (Cross& c : cross) {
            if (popcount(c.low) < 2 || c.high.size() != 1) {
                rest.push_back(std::move(c));
                continue;
            }
            const unsigned k = c.high[0].first;
            const uint64_t hb = uint64_t(1) << c.high[0].second;
            if (by_high0[k].empty()) {
                by_high0[k].assign(bsize, cplx(1.0));
                by_high1[k].assign(bsize, cplx(1.0));
            }
            for (uint64_t x = 0; x < bsize; ++x) {
                uint64_t j = 0;
                for (const auto& lp : c.lows) j |= ((x >> lp.first) & 1) << lp.second;
                by_high0[k][x] = cplx_mul(by_high0[k][x], c.term->table[j]);
                by_high1[k][x] = cplx_mul(by_high1[k][x], c.term->table[j | hb]);
            }
        }
        cross = std::move(rest);
    }
    std::vector<unsigned> highs;  // H qubits with such tables
    for (unsigned k = 0; k < nh; ++k)
        if (!by_high0[k].empty()) highs.push_back(k);

    cplx* a = s.data();
    const bool par = (uint64_t(1) << n) >= kParallelMin && nblocks > 1 && max_threads() > 1;
#pragma omp parallel if (par)
    {
        std::vector<cplx> lin(bsize);
        std::vector<cplx> f0(B), f1(B);
#pragma omp for schedule(static)
        for (int64_t bi = 0; bi < static_cast<int64_t>(nblocks); ++bi) {
            const uint64_t b = static_cast<uint64_t>(bi);
            cplx* blk = a + (b << B);
            cplx* ln = lin.data();
            const cplx h = hightab[b];
            if (cross.empty() && !any_coupled && highs.empty()) {
                scale_block(blk, lowtab.data(), h, bsize);
                continue;
            }
            // per-qubit factors of this block
            std::fill(f0.begin(), f0.end(), cplx(1.0));
            std::copy(&ratio[b * B], &ratio[b * B] + B, f1.begin());
            size_t ci = 0;
            for (; ci < cross.size() && popcount(cross[ci].low) == 1; ++ci) {
                const Cross& c = cross[ci];
                const uint64_t idx = high_index(c, b);
                const unsigned q = c.lows[0].first, pos = c.lows[0].second;
                f0[q] = cplx_mul(f0[q], c.term->table[idx]);
                f1[q] = cplx_mul(f1[q], c.term->table[idx | (uint64_t(1) << pos)]);
            }
            cplx base = h;
            for (unsigned q = 0; q < B; ++q) base = cplx_mul(base, f0[q]);
            ln[0] = base;
            for (unsigned q = 0; q < B; ++q) {
                const uint64_t half = uint64_t(1) << q;
                if (f0[q] == f1[q]) {
                    std::memcpy(ln + half, ln, half * sizeof(cplx));
                } else {
                    extend_table(ln, half, f0[q] == 1.0 ? f1[q] : f1[q] / f0[q]);
                }
            }
            for (unsigned k : highs) {
                const cplx* t = ((b >> k) & 1) ? by_high1[k].data() : by_high0[k].data();
                for (uint64_t x = 0; x < bsize; ++x) ln[x] = cplx_mul(ln[x], t[x]);
            }
            // other wider cross factors
            for (; ci < cross.size(); ++ci) {
                const Cross& c = cross[ci];
                const uint64_t idx = high_index(c, b);
                for (uint64_t x = 0; x < bsize; ++x) {
                    uint64_t j = idx;
                    for (const auto& lp : c.lows) j |= ((x >> lp.first) & 1) << lp.second;
                    lin[x] = cplx_mul(lin[x], c.term->table[j]);
                }
            }
            multiply_block(blk, lowtab.data(), ln, bsize);
        }
    }
}

}  // namespace detail
}  // namespace vx

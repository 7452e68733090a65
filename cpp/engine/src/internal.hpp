// Engine internals shared by the kernel, fusion and simulator sources.
#pragma once

#include <omp.h>

#include <algorithm>
#include <cstring>

#include "vexalo/engine.hpp"

namespace vx {
namespace detail {

// Amplitudes a kernel must touch before a parallel region pays for itself
// (measured by benchmarks/bench_engine.py: below this, threads only add overhead).
constexpr uint64_t kParallelMin = uint64_t(1) << 16;

inline uint64_t bit(Qubit q) { return uint64_t(1) << q; }
inline unsigned popcount(uint64_t x) { return static_cast<unsigned>(__builtin_popcountll(x)); }
inline unsigned ctz(uint64_t x) { return static_cast<unsigned>(__builtin_ctzll(x)); }

// Spreads the low bits of v over the set bits of mask (bit b of v goes to the b-th
// lowest set bit of mask).
inline uint64_t deposit(uint64_t v, uint64_t mask) {
    uint64_t out = 0;
    for (uint64_t m = mask; m && v; m &= m - 1, v >>= 1)
        if (v & 1) out |= m & (~m + 1);
    return out;
}
// The inverse: gathers the bits of x at the set bits of mask into the low bits.
inline uint64_t extract(uint64_t x, uint64_t mask) {
    uint64_t out = 0;
    unsigned b = 0;
    for (uint64_t m = mask; m; m &= m - 1, ++b) out |= ((x >> ctz(m)) & 1) << b;
    return out;
}

inline int max_threads() { return omp_get_max_threads(); }

// Complex product without the C99 NaN/inf special-casing of operator*.
inline cplx cplx_mul(const cplx& a, const cplx& b) {
    return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}

// ---------------------------------------------------------------------------
// Packed complex arithmetic: one complex number per 128-bit vector.

typedef double v2 __attribute__((vector_size(16)));

inline v2 load(const cplx* p) {
    v2 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline void store(cplx* p, v2 v) { std::memcpy(p, &v, sizeof v); }
#if defined(__clang__)
inline v2 swap_parts(v2 x) { return __builtin_shufflevector(x, x, 1, 0); }
inline v2 dup_re(v2 x) { return __builtin_shufflevector(x, x, 0, 0); }
inline v2 dup_im(v2 x) { return __builtin_shufflevector(x, x, 1, 1); }
#else
typedef long long i2 __attribute__((vector_size(16)));
inline v2 swap_parts(v2 x) { return __builtin_shuffle(x, i2{1, 0}); }
inline v2 dup_re(v2 x) { return __builtin_shuffle(x, i2{0, 0}); }
inline v2 dup_im(v2 x) { return __builtin_shuffle(x, i2{1, 1}); }
#endif

// A complex factor prepared for packed products: c * x = re * x + im * swap(x).
struct Factor {
    v2 re, im;
    Factor() = default;
    explicit Factor(cplx c) : re{c.real(), c.real()}, im{-c.imag(), c.imag()} {}
    explicit Factor(v2 c) : re(dup_re(c)), im(dup_im(c) * v2{-1.0, 1.0}) {}
    v2 operator*(v2 x) const { return re * x + im * swap_parts(x); }
};
inline v2 cmul(v2 a, v2 b) { return Factor(a) * b; }

// ---------------------------------------------------------------------------
// Index walks.
//
// for_each_run(n, fixed, set, f) visits every basis index i < 2^n with
// (i & fixed) == set by calling f(i0, len) for runs [i0, i0 + len) of consecutive
// indices (the free bits below the lowest fixed bit). Large walks are split among
// the OpenMP threads.
// Runs are split among threads only into pieces of at least `grain` indices (a power of two).
template <class F>
void for_each_run(unsigned n, uint64_t fixed, uint64_t set, F&& f, uint64_t grain = 1) {
    const uint64_t all = n >= 64 ? ~uint64_t(0) : (uint64_t(1) << n) - 1;
    fixed &= all;
    const unsigned low = fixed ? ctz(fixed) : n;  // run length 2^low
    const unsigned nfree = n - popcount(fixed);
    const uint64_t nruns = uint64_t(1) << (nfree - low);
    const uint64_t len = uint64_t(1) << low;
    const uint64_t free_hi = all & ~fixed & ~(len - 1);  // bits that number the runs
    const uint64_t skip = ~free_hi;
    // runs [r0, r1): the first index from its number, the next ones by a masked increment
    auto walk = [&](uint64_t r0, uint64_t r1, uint64_t sublen, uint64_t off) {
        uint64_t i = deposit(r0, free_hi);
        for (uint64_t r = r0; r < r1; ++r) {
            f(i | set | off, sublen);
            i = ((i | skip) + 1) & free_hi;
        }
    };
    const uint64_t total = nruns * len;
    const int threads = total >= kParallelMin ? max_threads() : 1;
    if (threads <= 1) {
        walk(0, nruns, len, 0);
        return;
    }
    const uint64_t want = uint64_t(4) * static_cast<uint64_t>(threads);
    if (nruns >= want) {
        const int64_t chunks = static_cast<int64_t>(want);
#pragma omp parallel for schedule(static)
        for (int64_t c = 0; c < chunks; ++c)
            walk(nruns * static_cast<uint64_t>(c) / want, nruns * static_cast<uint64_t>(c + 1) / want, len, 0);
        return;
    }
    // few long runs: split each run into equal pieces
    uint64_t pieces = 1;
    while (nruns * pieces < want && pieces * grain < len) pieces <<= 1;
    const uint64_t sublen = len / pieces;
    const int64_t items = static_cast<int64_t>(nruns * pieces);
#pragma omp parallel for schedule(static)
    for (int64_t it = 0; it < items; ++it) {
        const uint64_t r = static_cast<uint64_t>(it) / pieces, p = static_cast<uint64_t>(it) % pieces;
        walk(r, r + 1, sublen, p * sublen);
    }
}

// The amplitudes a kernel works on: a whole state, or a block of one gathered
// into a buffer (its qubits renumbered).
struct View {
    cplx* a;
    unsigned n;
    cplx* data() const { return a; }
    unsigned nqubits() const { return n; }
};
inline View view(StateVector& s) { return View{s.data(), s.nqubits()}; }

// Applies one kernel to a view (kernels.cpp); MEASURE throws.
void apply_kernel(const View& s, const Kernel& k);
// Applies a dense 2^k x 2^k kernel (kernels.cpp); targets as in DenseK.
void apply_densek(const View& s, const cplx* m, const Qubit* targets, unsigned k, uint64_t cmask);

// Applies a fused diagonal run (diagrun.cpp).
void apply_diag_run(const View& s, const DiagRun& run);
// Replaces fusable runs of kernels between fences by DIAGRUN kernels (diagrun.cpp).
// fences: sorted step positions no run may cross.
void fuse_diagonal_runs(std::vector<Step>& steps, const std::vector<size_t>& fences);

// Fuses stretches of gate kernels on few qubits into DENSEK kernels, then stretches
// on a few target qubits into BLOCK kernels (fusion.cpp). No fences inside `steps`.
void fuse_dense_runs(std::vector<Step>& steps);
void fuse_block_runs(std::vector<Step>& steps);
// Applies a BLOCK kernel (fusion.cpp).
void apply_block_run(const View& s, const BlockRun& run);

// ---------------------------------------------------------------------------
// Two complex numbers per 256-bit vector, for per-amplitude loops that are also
// compiled for AVX2 and picked at load time (x86-64 Linux with GCC).

#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && defined(__linux__)
#define VX_ISA_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define VX_ISA_CLONES
#endif

// (the 32-byte helpers are always inlined, so their calling convention never matters)
#pragma GCC diagnostic ignored "-Wpsabi"
typedef double v4 __attribute__((vector_size(32)));

}  // namespace detail
}  // namespace vx

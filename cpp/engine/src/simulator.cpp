#include <omp.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <map>
#include <string>

#include "internal.hpp"

namespace vx {

using detail::kParallelMin;

namespace {

std::string gib(double bytes) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f GiB", bytes / (1024.0 * 1024.0 * 1024.0));
    return buf;
}

inline double uniform01(std::mt19937_64& rng) { return static_cast<double>(rng() >> 11) * 0x1.0p-53; }
}  // namespace

// ---------------------------------------------------------------------------
// StateVector

void StateVector::Free::operator()(cplx* p) const { std::free(p); }

namespace {
constexpr double kAvailableFrom = 1024.0 * 1024.0 * 1024.0;  // 2^26 amplitudes

// Read once: sysconf asks the kernel each time, and the figure does not change.
double physical_memory() {
    static const double bytes = [] {
        const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
        return pages > 0 && page > 0 ? static_cast<double>(pages) * static_cast<double>(page) : 0.0;
    }();
    return bytes;
}

// MemAvailable in bytes, 0 when /proc/meminfo cannot be read or lacks it.
double available_memory() {
    std::FILE* f = std::fopen("/proc/meminfo", "r");
    if (!f) return 0.0;
    char line[256];
    double kib = 0.0;
    while (std::fgets(line, sizeof line, f)) {
        unsigned long long v = 0;
        if (std::sscanf(line, "MemAvailable: %llu kB", &v) == 1) {
            kib = static_cast<double>(v);
            break;
        }
    }
    std::fclose(f);
    return kib * 1024.0;
}
}  // namespace

double memory_for(double bytes) {
    if (bytes >= kAvailableFrom) {
        const double avail = available_memory();
        if (avail > 0) return avail;
    }
    return physical_memory();
}

bool fits_in_memory(double bytes, double share) {
    const double have = memory_for(bytes);
    return !(have > 0 && bytes > have * share);
}

void StateVector::check_fits(unsigned nqubits) {
    if (nqubits > 40)
        throw MemoryError("cannot simulate " + std::to_string(nqubits) +
                          " qubits: the state vector would need " + gib(16.0 * std::ldexp(1.0, nqubits)));
    const double need = 16.0 * std::ldexp(1.0, nqubits);
    const double have = memory_for(need);
    if (have > 0 && need > have)
        throw MemoryError("cannot simulate " + std::to_string(nqubits) + " qubits: the state vector needs " +
                          gib(need) + (need >= kAvailableFrom ? " but only " + gib(have) + " of memory is available"
                                                              : " but the machine has " + gib(have) + " of memory"));
}

namespace {
// Large states sit on 2 MiB boundaries and ask for transparent huge pages: fewer
// page faults when first touched and fewer TLB misses at large strides.
cplx* allocate_state(unsigned nqubits) {
    constexpr size_t kHuge = size_t(1) << 21;
    const size_t bytes = std::max<size_t>(64, (size_t(1) << nqubits) * sizeof(cplx));
    const size_t align = bytes >= kHuge ? kHuge : 64;
    void* p = std::aligned_alloc(align, (bytes + align - 1) / align * align);
    if (!p) throw MemoryError("cannot allocate the state vector of " + std::to_string(nqubits) + " qubits");
#ifdef MADV_HUGEPAGE
    if (bytes >= kHuge) madvise(p, bytes, MADV_HUGEPAGE);
#endif
    return static_cast<cplx*>(p);
}
}  // namespace

StateVector::StateVector(unsigned nqubits) : n_(nqubits) {
    check_fits(nqubits);
    data_.reset(allocate_state(nqubits));
    reset();
}

StateVector::StateVector(const StateVector& o) : n_(o.n_) {
    check_fits(n_);
    const uint64_t sz = size();
    data_.reset(allocate_state(n_));
    const cplx* src = o.data_.get();
    cplx* dst = data_.get();
    // copied in parallel slices: the first touch of each page happens on the thread that uses it
#pragma omp parallel for schedule(static) if (sz >= kParallelMin)
    for (int64_t c = 0; c < 64; ++c)
        std::memcpy(dst + sz * c / 64, src + sz * c / 64, (sz * (c + 1) / 64 - sz * c / 64) * sizeof(cplx));
}

StateVector& StateVector::operator=(const StateVector& o) {
    if (this != &o) {
        StateVector tmp(o);
        *this = std::move(tmp);
    }
    return *this;
}

void StateVector::reset() {
    cplx* a = data_.get();
    const int64_t sz = static_cast<int64_t>(size());
#pragma omp parallel for schedule(static) if (sz >= static_cast<int64_t>(kParallelMin))
    for (int64_t i = 0; i < sz; ++i) a[i] = cplx(0.0, 0.0);
    a[0] = cplx(1.0, 0.0);
}

// ---------------------------------------------------------------------------
// Sampling

// Few shots: sorted uniforms from normalised partial sums of exponential variates
// (drawn in order from the simulator's generator), then a merge walk over the
// cumulative distribution; the logarithms, the partial sums and the walk run in
// parallel on chunks. Many shots: counts per outcome (sample_counted). Neither
// result depends on the number of threads.
namespace {

using Counts = std::vector<std::pair<uint64_t, uint64_t>>;

// Shot counts at or above this are drawn as counts per outcome (binomial splits),
// so that memory does not grow with the number of shots.
constexpr uint64_t kCountedShots = uint64_t(1) << 16;

// Splits `shots` over the entries of `mass` (their sum is `total`) as a multinomial
// draw, by one conditional binomial per entry; the last entry of non-zero mass takes
// what rounding leaves over.
void split_counts(const double* mass, uint64_t len, double total, uint64_t shots, std::mt19937_64& g,
                  std::vector<uint64_t>& out) {
    out.assign(len, 0);
    uint64_t last = len;
    for (uint64_t i = len; i-- > 0;)
        if (mass[i] > 0.0) {
            last = i;
            break;
        }
    if (last == len) return;
    uint64_t left = shots;
    double rest = total;
    for (uint64_t i = 0; i < last && left > 0; ++i) {
        if (!(mass[i] > 0.0)) continue;
        const uint64_t k = binomial(left, rest > 0.0 ? mass[i] / rest : 1.0, g);
        out[i] = k;
        left -= k;
        rest -= mass[i];
    }
    out[last] += left;
}

// The probability of each chunk of 2^cbits consecutive amplitudes.
std::vector<double> chunk_masses(const cplx* a, uint64_t nchunks, unsigned cbits, bool par) {
    const uint64_t csize = uint64_t(1) << cbits;
    std::vector<double> csum(nchunks);
#pragma omp parallel for schedule(static) if (par)
    for (int64_t c = 0; c < static_cast<int64_t>(nchunks); ++c) {
        double t = 0.0;
        const cplx* p = a + (static_cast<uint64_t>(c) << cbits);
        for (uint64_t i = 0; i < csize; ++i) t += std::norm(p[i]);
        csum[c] = t;
    }
    return csum;
}

// Many shots: counts per chunk of the state, then per basis index inside each chunk
// (chunks in parallel, each with its own generator seeded in chunk order from the
// simulator's one: the result does not depend on the number of threads). Memory is
// proportional to the state, not to the number of shots.
Counts sample_counted(const StateVector& s, uint64_t shots, std::mt19937_64& rng) {
    const cplx* a = s.data();
    const uint64_t N = s.size();
    const unsigned cbits = std::min<unsigned>(s.nqubits(), 12);
    const uint64_t csize = uint64_t(1) << cbits, nchunks = N >> cbits;
    const bool par = N >= kParallelMin;
    const std::vector<double> csum = chunk_masses(a, nchunks, cbits, par);
    double total = 0.0;
    for (double c : csum) total += c;
    std::vector<uint64_t> per_chunk;
    split_counts(csum.data(), nchunks, total, shots, rng, per_chunk);
    std::vector<uint64_t> seeds(nchunks, 0);
    for (uint64_t c = 0; c < nchunks; ++c)
        if (per_chunk[c]) seeds[c] = rng();
    std::vector<Counts> parts(nchunks);
#pragma omp parallel for schedule(dynamic, 4) if (nchunks > 1)
    for (int64_t ci = 0; ci < static_cast<int64_t>(nchunks); ++ci) {
        const uint64_t c = static_cast<uint64_t>(ci);
        if (!per_chunk[c]) continue;
        std::mt19937_64 g(seeds[c]);
        std::vector<double> mass(csize);
        for (uint64_t i = 0; i < csize; ++i) mass[i] = std::norm(a[(c << cbits) + i]);
        std::vector<uint64_t> cnt;
        split_counts(mass.data(), csize, csum[c], per_chunk[c], g, cnt);
        for (uint64_t i = 0; i < csize; ++i)
            if (cnt[i]) parts[c].emplace_back((c << cbits) + i, cnt[i]);
    }
    Counts out;
    for (const Counts& o : parts) out.insert(out.end(), o.begin(), o.end());
    return out;
}

}  // namespace

std::vector<std::pair<uint64_t, uint64_t>> sample_state(const StateVector& s, uint64_t shots, std::mt19937_64& rng) {
    using Out = std::vector<std::pair<uint64_t, uint64_t>>;
    Out out;
    if (shots == 0) return out;
    if (shots >= kCountedShots) return sample_counted(s, shots, rng);
    const cplx* a = s.data();
    const uint64_t N = s.size();
    const unsigned cbits = std::min<unsigned>(s.nqubits(), 14);
    const uint64_t csize = uint64_t(1) << cbits, nchunks = N >> cbits;
    const bool par = N >= kParallelMin;

    // probability of each chunk and of the whole state
    const std::vector<double> csum = chunk_masses(a, nchunks, cbits, par);
    std::vector<double> cstart(nchunks + 1, 0.0);
    for (uint64_t c = 0; c < nchunks; ++c) cstart[c + 1] = cstart[c] + csum[c];
    const double total = cstart[nchunks];

    // shots + 1 exponential spacings, summed (fewer than kCountedShots of them)
    std::vector<double> u(shots + 1);
    const int64_t m = static_cast<int64_t>(shots + 1);
    for (uint64_t k = 0; k <= shots; ++k) u[k] = uniform01(rng);
    const int64_t nparts = par ? std::max<int64_t>(1, std::min<int64_t>(m / 4096, 8 * omp_get_max_threads())) : 1;
    std::vector<double> part(nparts + 1, 0.0);
#pragma omp parallel for schedule(static) if (par)
    for (int64_t q = 0; q < nparts; ++q) {
        double acc = 0.0;
        for (int64_t k = m * q / nparts; k < m * (q + 1) / nparts; ++k) {
            acc += -std::log(1.0 - u[k]);  // 1 - u is exact: u is a multiple of 2^-53
            u[k] = acc;
        }
        part[q + 1] = acc;
    }
    for (int64_t q = 0; q < nparts; ++q) part[q + 1] += part[q];
#pragma omp parallel for schedule(static) if (par)
    for (int64_t q = 1; q < nparts; ++q)
        for (int64_t k = m * q / nparts; k < m * (q + 1) / nparts; ++k) u[k] += part[q];
    const double scale = total / u[shots];

    // walk: chunk c takes the shots with u * scale in [cstart[c], cstart[c + 1])
    std::vector<uint64_t> kend(nchunks + 1, 0);
    for (uint64_t c = 0; c < nchunks; ++c) {
        const double hi = cstart[c + 1];
        kend[c + 1] = static_cast<uint64_t>(
            std::partition_point(u.begin() + static_cast<int64_t>(kend[c]), u.begin() + static_cast<int64_t>(shots),
                                 [&](double v) { return v * scale < hi; }) - u.begin());
    }
    std::vector<Out> parts(nchunks);
#pragma omp parallel for schedule(dynamic, 4) if (par)
    for (int64_t ci = 0; ci < static_cast<int64_t>(nchunks); ++ci) {
        const uint64_t c = static_cast<uint64_t>(ci);
        uint64_t k = kend[c];
        const uint64_t k1 = kend[c + 1];
        if (k == k1) continue;
        Out& o = parts[c];
        double cum = cstart[c];
        const uint64_t base = c << cbits;
        uint64_t last = base;
        for (uint64_t i = 0; i < csize && k < k1; ++i) {
            const double p = std::norm(a[base + i]);
            if (p <= 0.0) continue;
            last = base + i;
            cum += p;
            uint64_t cnt = 0;
            while (k < k1 && u[k] * scale < cum) {
                ++cnt;
                ++k;
            }
            if (cnt) o.emplace_back(base + i, cnt);
        }
        if (k < k1) {  // rounding at the chunk's end
            if (!o.empty() && o.back().first == last) o.back().second += k1 - k;
            else o.emplace_back(last, k1 - k);
        }
    }
    size_t total_pairs = 0;
    for (const Out& o : parts) total_pairs += o.size();
    out.reserve(total_pairs + 1);
    for (const Out& o : parts) out.insert(out.end(), o.begin(), o.end());
    const uint64_t k = kend[nchunks];
    if (k < shots) {  // rounding at the very end of the distribution
        uint64_t last_nonzero = 0;
        for (uint64_t i = N; i-- > 0;)
            if (std::norm(a[i]) > 0.0) {
                last_nonzero = i;
                break;
            }
        if (!out.empty() && out.back().first == last_nonzero) out.back().second += shots - k;
        else out.emplace_back(last_nonzero, shots - k);
    }
    return out;
}

namespace {

// Projective measurement of qubit q: collapses the state and returns the outcome.
int measure_qubit(StateVector& s, Qubit q, std::mt19937_64& rng) {
    cplx* a = s.data();
    const int64_t N = static_cast<int64_t>(s.size());
    const uint64_t qb = uint64_t(1) << q;
    double p1 = 0.0, tot = 0.0;
#pragma omp parallel for reduction(+ : p1, tot) schedule(static) if (N >= static_cast<int64_t>(kParallelMin))
    for (int64_t i = 0; i < N; ++i) {
        const double p = std::norm(a[i]);
        tot += p;
        if (static_cast<uint64_t>(i) & qb) p1 += p;
    }
    const int outcome = uniform01(rng) * tot < p1 ? 1 : 0;
    const double keep = outcome ? p1 : tot - p1;
    const double f = keep > 0.0 ? 1.0 / std::sqrt(keep) : 0.0;
#pragma omp parallel for schedule(static) if (N >= static_cast<int64_t>(kParallelMin))
    for (int64_t i = 0; i < N; ++i) {
        const bool one = (static_cast<uint64_t>(i) & qb) != 0;
        a[i] = (one == (outcome == 1)) ? a[i] * f : cplx(0.0, 0.0);
    }
    return outcome;
}

struct MeasureSpec {
    std::vector<std::pair<Qubit, uint32_t>> list;  // in program order
};

void run_shot(StateVector& s, const Plan& p, uint64_t& creg, std::mt19937_64& rng) {
    for (const Step& st : p.steps) {
        if (st.sub) {
            for (uint64_t r = 0; r < st.repeat; ++r) run_shot(s, *st.sub, creg, rng);
        } else if (st.k.kind == Kernel::MEASURE) {
            const int v = measure_qubit(s, st.k.t, rng);
            const uint64_t cb = uint64_t(1) << st.k.cbit;
            creg = v ? (creg | cb) : (creg & ~cb);
        } else {
            apply_kernel(s, st.k);
        }
        cancel_point(s.size());
    }
}

void collect_measures(const Plan& p, std::vector<std::pair<Qubit, uint32_t>>& out) {
    for (const Step& st : p.steps) {
        if (st.sub) {
            if (st.sub->has_measure)
                for (uint64_t r = 0; r < st.repeat; ++r) collect_measures(*st.sub, out);
        } else if (st.k.kind == Kernel::MEASURE) {
            out.emplace_back(st.k.t, st.k.cbit);
        }
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Simulator

// Each simulator gets its own stream from the process-wide generator: reading the
// system's entropy source per simulator would cost far more than the seed is worth.
Simulator::Simulator() : rng_(draw_seed()) {}

Simulator::Simulator(uint64_t seed) : rng_(seed) {}

std::shared_ptr<const Result> Simulator::run(const Program& prog, int64_t shots) {
    const uint64_t width64 = prog.width();
    if (width64 > 64) throw ValueError("a program of " + std::to_string(width64) + " qubits cannot be simulated");
    const unsigned width = static_cast<unsigned>(width64);
    StateVector::check_fits(width);
    if (prog.circuit.max_cbit() > 63) throw ValueError("classical bit indices must be below 64");
    auto plan = compile(prog.circuit.body(), false, 0);
    auto res = std::make_shared<Result>();
    res->nqubits = width;
    if (!plan->has_measure) {
        auto st = std::make_shared<StateVector>(width);
        apply_plan(*st, *plan);
        res->exact = true;
        res->shots = shots > 0 ? static_cast<uint64_t>(shots) : 0;
        res->state = std::move(st);
        return res;
    }
    if (shots <= 0) throw ValueError("a program with measurements needs a positive number of shots");
    res->exact = false;
    res->shots = static_cast<uint64_t>(shots);
    std::vector<std::pair<Qubit, uint32_t>> meas;
    collect_measures(*plan, meas);
    res->qubit_cbit.assign(width, -1);
    for (const auto& m : meas) {
        res->qubit_cbit[m.first] = m.second;
        res->measured_cbits.push_back(m.second);
    }
    std::sort(res->measured_cbits.begin(), res->measured_cbits.end());
    res->measured_cbits.erase(std::unique(res->measured_cbits.begin(), res->measured_cbits.end()),
                              res->measured_cbits.end());

    // Terminal measurements: nothing but measurements after the first one.
    size_t first = plan->steps.size();
    for (size_t i = 0; i < plan->steps.size(); ++i)
        if (!plan->steps[i].sub && plan->steps[i].k.kind == Kernel::MEASURE) {
            first = i;
            break;
        }
    bool terminal = true;
    for (size_t i = first; i < plan->steps.size(); ++i)
        if (plan->steps[i].sub || plan->steps[i].k.kind != Kernel::MEASURE) terminal = false;

    // Measurements followed by more gates: every shot is a run of its own, so the
    // work grows with the number of shots; a count that could not finish in any
    // reasonable time is refused before the first shot.
    constexpr double kMaxShotWork = 0x1.0p40;  // shots x amplitudes (at least 4096 a shot)
    if (!terminal && static_cast<double>(shots) * std::max<double>(4096.0, std::ldexp(1.0, static_cast<int>(width))) > kMaxShotWork)
        throw ValueError("too many shots for a program that measures before its last gate: " + std::to_string(shots) +
                         " runs of " + std::to_string(width) + " qubit(s), each simulated on its own");
    StateVector st(width);
    if (terminal) {
        for (size_t i = 0; i < first; ++i) {
            const Step& s = plan->steps[i];
            if (s.sub)
                for (uint64_t r = 0; r < s.repeat; ++r) apply_plan(st, *s.sub);
            else {
                apply_kernel(st, s.k);
                cancel_point(st.size());
            }
        }
        auto drawn = sample_state(st, res->shots, rng_);
        // drawn is ascending in the basis index and the register is a function of
        // it, so the (index, register) pairs are already distinct and in order
        res->outcomes.resize(drawn.size());
        res->counts.resize(drawn.size());
#pragma omp parallel for schedule(static) if (drawn.size() >= kParallelMin)
        for (int64_t j = 0; j < static_cast<int64_t>(drawn.size()); ++j) {
            const auto& d = drawn[static_cast<size_t>(j)];
            uint64_t creg = 0;
            for (const auto& m : meas) {
                const uint64_t cb = uint64_t(1) << m.second;
                creg = ((d.first >> m.first) & 1) ? (creg | cb) : (creg & ~cb);
            }
            res->outcomes[static_cast<size_t>(j)] = {d.first, creg};
            res->counts[static_cast<size_t>(j)] = d.second;
        }
        return res;
    }
    std::map<std::pair<uint64_t, uint64_t>, uint64_t> hist;
    for (int64_t shot = 0; shot < shots; ++shot) {
        cancel_point(st.size());
        st.reset();
        uint64_t creg = 0;
        run_shot(st, *plan, creg, rng_);
        auto fin = sample_state(st, 1, rng_);
        hist[{fin.empty() ? 0 : fin[0].first, creg}] += 1;
    }
    for (const auto& h : hist) {
        res->outcomes.push_back(h.first);
        res->counts.push_back(h.second);
    }
    return res;
}

// ---------------------------------------------------------------------------
// Result

namespace {
inline uint64_t extract(uint64_t i, const std::vector<Qubit>& qs) {
    uint64_t k = 0;
    for (size_t j = 0; j < qs.size(); ++j) k |= ((i >> qs[j]) & 1) << j;
    return k;
}
}  // namespace

std::vector<double> Result::probabilities(const std::vector<Qubit>& qubits) const {
    for (Qubit q : qubits)
        if (q >= nqubits)
            throw ValueError("qubit " + std::to_string(q) + " is not in the program (it has " +
                             std::to_string(nqubits) + " qubit(s))");
    if (qubits.size() > 40) throw MemoryError("too many qubits for a probability list");
    StateVector::check_fits(static_cast<unsigned>(qubits.size()) > 0 ? static_cast<unsigned>(qubits.size()) - 1 : 0);
    const uint64_t K = uint64_t(1) << qubits.size();
    std::vector<double> out(K, 0.0);
    if (!exact) {
        for (const auto& kc : qubit_counts(qubits))
            out[kc.first] = static_cast<double>(kc.second) / static_cast<double>(shots);
        return out;
    }
    const cplx* a = state->data();
    const int64_t N = static_cast<int64_t>(state->size());
    const bool par = N >= static_cast<int64_t>(kParallelMin);
    bool identity = qubits.size() == nqubits;
    for (size_t j = 0; identity && j < qubits.size(); ++j) identity = qubits[j] == j;
    if (identity) {
#pragma omp parallel for schedule(static) if (par)
        for (int64_t i = 0; i < N; ++i) out[i] = std::norm(a[i]);
    } else {
        // key of a basis index from per-byte tables
        const unsigned nbytes = (nqubits + 7) / 8;
        std::vector<uint64_t> tab(size_t(nbytes) * 256, 0);
        for (size_t j = 0; j < qubits.size(); ++j) {
            const unsigned q = qubits[j], byte = q / 8;
            for (unsigned v = 0; v < 256; ++v)
                if ((v >> (q % 8)) & 1) tab[byte * 256 + v] |= uint64_t(1) << j;
        }
        auto key = [&](uint64_t i) {
            uint64_t k = 0;
            for (unsigned b = 0; b < nbytes; ++b) k |= tab[b * 256 + ((i >> (8 * b)) & 255)];
            return k;
        };
        const int threads = par ? omp_get_max_threads() : 1;
        // a reordering of every qubit (each listed once) hits each key once; a list
        // that repeats a qubit repeats its bit and needs the summing walk below
        bool permutation = qubits.size() == nqubits;
        if (permutation) {
            std::vector<char> seen(nqubits, 0);
            for (Qubit q : qubits) {
                if (seen[q]) permutation = false;
                seen[q] = 1;
            }
        }
        if (permutation) {
#pragma omp parallel for schedule(static) if (par)
            for (int64_t i = 0; i < N; ++i) out[key(static_cast<uint64_t>(i))] = std::norm(a[i]);
        } else if (threads > 1 && K <= (uint64_t(1) << 16)) {  // partial sums per thread
            std::vector<double> partial(K * static_cast<uint64_t>(threads), 0.0);
#pragma omp parallel num_threads(threads)
            {
                double* mine = &partial[K * static_cast<uint64_t>(omp_get_thread_num())];
#pragma omp for schedule(static)
                for (int64_t i = 0; i < N; ++i) mine[key(static_cast<uint64_t>(i))] += std::norm(a[i]);
            }
            for (int t = 0; t < threads; ++t)
                for (uint64_t k = 0; k < K; ++k) out[k] += partial[K * static_cast<uint64_t>(t) + k];
        } else {
            for (int64_t i = 0; i < N; ++i) out[key(static_cast<uint64_t>(i))] += std::norm(a[i]);
        }
    }
    for (double& p : out) p = std::min(1.0, std::max(0.0, p));
    return out;
}

std::vector<std::pair<uint64_t, uint64_t>> Result::qubit_counts(const std::vector<Qubit>& qubits) const {
    for (Qubit q : qubits)
        if (q >= nqubits)
            throw ValueError("qubit " + std::to_string(q) + " is not in the program (it has " +
                             std::to_string(nqubits) + " qubit(s))");
    if (exact) throw ValueError("an exact run has no counts");
    if (qubits.size() > 64) throw ValueError("too many qubits for a result key");
    std::map<uint64_t, uint64_t> agg;
    for (size_t o = 0; o < outcomes.size(); ++o) {
        const uint64_t idx = outcomes[o].first, creg = outcomes[o].second;
        uint64_t key = 0;
        for (size_t j = 0; j < qubits.size(); ++j) {
            const int64_t cb = qubit_cbit[qubits[j]];
            const uint64_t b = cb >= 0 ? (creg >> cb) & 1 : (idx >> qubits[j]) & 1;
            key |= b << j;
        }
        agg[key] += counts[o];
    }
    return {agg.begin(), agg.end()};
}

std::vector<std::pair<uint64_t, uint64_t>> Result::cbit_counts() const {
    if (exact) throw ValueError("an exact run has no counts");
    std::map<uint64_t, uint64_t> agg;
    for (size_t o = 0; o < outcomes.size(); ++o) {
        const uint64_t creg = outcomes[o].second;
        uint64_t key = 0;
        for (size_t j = 0; j < measured_cbits.size(); ++j) key |= ((creg >> measured_cbits[j]) & 1) << j;
        agg[key] += counts[o];
    }
    return {agg.begin(), agg.end()};
}

// ---------------------------------------------------------------------------
// Process-wide seeds and batches of independent runs

uint64_t draw_seed() {
    static std::mutex mu;
    static std::mt19937_64 gen = [] {
        std::random_device rd;
        std::seed_seq seq{rd(), rd(), rd(), rd()};
        return std::mt19937_64(seq);
    }();
    std::lock_guard<std::mutex> lock(mu);
    return gen();
}

void for_each_run(size_t count, const std::function<void(size_t, Simulator&)>& job, size_t min_parallel) {
    std::vector<uint64_t> seeds(count);
    for (auto& sd : seeds) sd = draw_seed();
    std::vector<std::exception_ptr> fail(count);
    const int64_t n = static_cast<int64_t>(count);
    // The caller's cancellation scope goes with the jobs to every thread; once it is
    // cancelled the remaining jobs are skipped and the caller gets what stopped it.
    CancelScope* const scope = current_cancel_scope();
#pragma omp parallel if (count >= min_parallel && count > 1)
    {
        ScopeOnThread on_thread(scope);
#pragma omp for schedule(dynamic, 2)
        for (int64_t i = 0; i < n; ++i) {
            const size_t k = static_cast<size_t>(i);
            if (scope && scope->cancelled()) continue;
            try {
                Simulator sim(seeds[k]);
                job(k, sim);
                cancel_point(kCancelQuantum / 8);  // a job is worth a look now and then
            } catch (...) {
                fail[k] = std::current_exception();
            }
        }
    }
    if (scope && scope->cancelled()) scope->rethrow();
    for (const auto& f : fail)
        if (f) std::rethrow_exception(f);
}

std::string format_double(double v) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

}  // namespace vx

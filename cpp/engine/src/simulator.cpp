#include <omp.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "vexalo/engine.hpp"

namespace vx {

namespace {
constexpr uint64_t kParallelMin = uint64_t(1) << 14;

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

void StateVector::check_fits(unsigned nqubits) {
    if (nqubits > 40)
        throw MemoryError("cannot simulate " + std::to_string(nqubits) +
                          " qubits: the state vector would need " + gib(16.0 * std::ldexp(1.0, nqubits)));
    const double need = 16.0 * std::ldexp(1.0, nqubits);
    const double have = static_cast<double>(sysconf(_SC_PHYS_PAGES)) * static_cast<double>(sysconf(_SC_PAGESIZE));
    if (have > 0 && need > have)
        throw MemoryError("cannot simulate " + std::to_string(nqubits) + " qubits: the state vector needs " +
                          gib(need) + " but the machine has " + gib(have) + " of memory");
}

StateVector::StateVector(unsigned nqubits) : n_(nqubits) {
    check_fits(nqubits);
    const uint64_t sz = size();
    void* p = std::aligned_alloc(64, std::max<uint64_t>(64, sz * sizeof(cplx)));
    if (!p) throw MemoryError("cannot allocate the state vector of " + std::to_string(nqubits) + " qubits");
    data_.reset(static_cast<cplx*>(p));
    reset();
}

StateVector::StateVector(const StateVector& o) : n_(o.n_) {
    const uint64_t sz = size();
    void* p = std::aligned_alloc(64, std::max<uint64_t>(64, sz * sizeof(cplx)));
    if (!p) throw MemoryError("cannot allocate the state vector of " + std::to_string(n_) + " qubits");
    data_.reset(static_cast<cplx*>(p));
    std::memcpy(data_.get(), o.data_.get(), sz * sizeof(cplx));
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

std::vector<std::pair<uint64_t, uint64_t>> sample_state(const StateVector& s, uint64_t shots, std::mt19937_64& rng) {
    std::vector<std::pair<uint64_t, uint64_t>> out;
    if (shots == 0) return out;
    const cplx* a = s.data();
    const int64_t N = static_cast<int64_t>(s.size());
    double total = 0.0;
#pragma omp parallel for reduction(+ : total) schedule(static) if (N >= static_cast<int64_t>(kParallelMin))
    for (int64_t i = 0; i < N; ++i) total += std::norm(a[i]);
    // Sorted uniforms from normalised partial sums of exponential variates, then one
    // merge walk over the cumulative distribution.
    std::vector<double> u(shots);
    double acc = 0.0;
    for (uint64_t k = 0; k < shots; ++k) {
        acc += -std::log1p(-uniform01(rng));
        u[k] = acc;
    }
    const double last = acc - std::log1p(-uniform01(rng));
    const double scale = total / last;
    uint64_t k = 0;
    double cum = 0.0;
    int64_t last_nonzero = 0;
    for (int64_t i = 0; i < N && k < shots; ++i) {
        const double p = std::norm(a[i]);
        if (p <= 0.0) continue;
        last_nonzero = i;
        cum += p;
        uint64_t c = 0;
        while (k < shots && u[k] * scale < cum) {
            ++c;
            ++k;
        }
        if (c) out.emplace_back(static_cast<uint64_t>(i), c);
    }
    if (k < shots) {  // rounding at the very end of the distribution
        for (int64_t i = N - 1; i >= 0; --i)
            if (std::norm(a[i]) > 0.0) {
                last_nonzero = i;
                break;
            }
        if (!out.empty() && out.back().first == static_cast<uint64_t>(last_nonzero)) out.back().second += shots - k;
        else out.emplace_back(static_cast<uint64_t>(last_nonzero), shots - k);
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

Simulator::Simulator() : rng_(std::random_device{}()) {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd()};
    rng_.seed(seq);
}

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

    StateVector st(width);
    if (terminal) {
        for (size_t i = 0; i < first; ++i) {
            const Step& s = plan->steps[i];
            if (s.sub)
                for (uint64_t r = 0; r < s.repeat; ++r) apply_plan(st, *s.sub);
            else
                apply_kernel(st, s.k);
        }
        auto drawn = sample_state(st, res->shots, rng_);
        std::map<std::pair<uint64_t, uint64_t>, uint64_t> hist;
        for (const auto& d : drawn) {
            uint64_t creg = 0;
            for (const auto& m : meas) {
                const uint64_t cb = uint64_t(1) << m.second;
                creg = ((d.first >> m.first) & 1) ? (creg | cb) : (creg & ~cb);
            }
            hist[{d.first, creg}] += d.second;
        }
        for (const auto& h : hist) {
            res->outcomes.push_back(h.first);
            res->counts.push_back(h.second);
        }
        return res;
    }
    std::map<std::pair<uint64_t, uint64_t>, uint64_t> hist;
    for (int64_t shot = 0; shot < shots; ++shot) {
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
    bool identity = qubits.size() == nqubits;
    for (size_t j = 0; identity && j < qubits.size(); ++j) identity = qubits[j] == j;
    if (identity) {
#pragma omp parallel for schedule(static) if (N >= static_cast<int64_t>(kParallelMin))
        for (int64_t i = 0; i < N; ++i) out[i] = std::norm(a[i]);
    } else {
        for (int64_t i = 0; i < N; ++i) out[extract(static_cast<uint64_t>(i), qubits)] += std::norm(a[i]);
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

std::string format_double(double v) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

}  // namespace vx

// Binomial draws for counted sampling and per-entry shot counts.
//
// Inversion with one uniform, walking outward from the mode (alternately above and
// below), each probability from its neighbour's: about 2 sqrt(n p (1 - p)) steps. The
// mode's probability comes from the saddle-point form of the binomial density
// (Stirling-series remainders and a deviance term), accurate to a few units in the
// last place for any n, where differences of log-gamma values lose digits as n grows.
// (The standard library's distribution is not used: its rejection method is
// measurably biased, by about +0.015 in the mean for means between about 8 and 60.)
#include <cmath>

#include "vexalo/engine.hpp"

namespace vx {

namespace {

constexpr double kLn2Pi = 1.8378770664093454835606594728112;

// ln(x!) - ln(sqrt(2 pi x) (x / e)^x), for x >= 1.
double stirling_remainder(double x) {
    if (x <= 15.0) return std::lgamma(x + 1.0) - (x + 0.5) * std::log(x) + x - 0.5 * kLn2Pi;
    constexpr double s0 = 1.0 / 12, s1 = 1.0 / 360, s2 = 1.0 / 1260, s3 = 1.0 / 1680, s4 = 1.0 / 1188;
    const double xx = x * x;
    if (x > 500.0) return (s0 - s1 / xx) / x;
    if (x > 80.0) return (s0 - (s1 - s2 / xx) / xx) / x;
    if (x > 35.0) return (s0 - (s1 - (s2 - s3 / xx) / xx) / xx) / x;
    return (s0 - (s1 - (s2 - (s3 - s4 / xx) / xx) / xx) / xx) / x;
}

// x ln(x / m) + m - x, without cancellation when x is close to m.
double deviance(double x, double m) {
    if (std::fabs(x - m) < 0.1 * (x + m)) {
        double v = (x - m) / (x + m);
        double s = (x - m) * v;
        double ej = 2.0 * x * v;
        v *= v;
        for (int j = 1; j < 1000; ++j) {
            ej *= v;
            const double s1 = s + ej / (2 * j + 1);
            if (s1 == s) return s1;
            s = s1;
        }
        return s;
    }
    return x * std::log(x / m) + m - x;
}

// P(X = k) for X ~ Binomial(n, p), 0 < p < 1.
double binomial_pmf(double n, double k, double p) {
    const double q = 1.0 - p;
    if (k == 0.0) return std::exp(n * std::log1p(-p));
    if (k == n) return std::exp(n * std::log(p));
    const double lc = stirling_remainder(n) - stirling_remainder(k) - stirling_remainder(n - k) - deviance(k, n * p) -
                      deviance(n - k, n * q);
    const double lf = kLn2Pi + std::log(k) + std::log1p(-k / n);
    return std::exp(lc - 0.5 * lf);
}

}  // namespace

uint64_t binomial(uint64_t n, double p, std::mt19937_64& g) {
    if (n == 0 || !(p > 0.0)) return 0;
    if (!(p < 1.0)) return n;
    if (p > 0.5) return n - binomial(n, 1.0 - p, g);  // the rarer outcome: no underflow
    const double nd = static_cast<double>(n);
    const double var = nd * p * (1.0 - p);
    if (var > 0x1.0p30) {
        // beyond ~10^9 the walk would be long; the normal limit's error (a skewness
        // below 3e-5) is far below what any number of shots of that size could show
        const double k = std::nearbyint(nd * p + std::sqrt(var) * std::normal_distribution<double>(0.0, 1.0)(g));
        if (!(k > 0.0)) return 0;
        if (k >= nd) return n;
        return static_cast<uint64_t>(k);
    }
    const double r = p / (1.0 - p);
    const uint64_t m = std::min<uint64_t>(n, static_cast<uint64_t>(std::floor((nd + 1.0) * p)));
    const double pm = binomial_pmf(nd, static_cast<double>(m), p);
    double u = static_cast<double>(g() >> 11) * 0x1.0p-53;  // uniform in [0, 1)
    u -= pm;
    if (u <= 0.0) return m;
    // beyond 40 standard deviations from the mode the masses are below 1e-300: a u
    // left over by rounding of the masses (below 1e-12) keeps the mode
    const uint64_t reach = static_cast<uint64_t>(40.0 * std::sqrt(var) + 40.0);
    uint64_t hi = m + 1;
    uint64_t lo = m;  // the next one below is lo - 1
    double phi = pm, plo = pm;
    for (uint64_t step = 0; step < reach; ++step) {
        const bool up = hi <= n, down = lo > 0;
        if (!up && !down) break;
        if (up) {
            phi *= r * static_cast<double>(n - hi + 1) / static_cast<double>(hi);
            u -= phi;
            if (u <= 0.0) return hi;
            ++hi;
        }
        if (down) {
            plo *= static_cast<double>(lo) / (r * static_cast<double>(n - lo + 1));
            u -= plo;
            if (u <= 0.0) return lo - 1;
            --lo;
        }
    }
    return m;
}

}  // namespace vx

// vexalo state-vector engine: gates, circuits, programs, simulation and sampling.
//
// Conventions
//   * qubit j is bit j of the basis index (qubit 0 is the least significant bit);
//   * a circuit is a flat list of operations; a circuit appended to another one is
//     stored by reference to an immutable snapshot of its body (copy on write), so
//     appending the same circuit k times costs k small records, not k copies (a
//     circuit of at most 16 operations is cheaper to copy in than to reference, and
//     is copied, which keeps its gates open to fusion with their neighbours);
//   * control() and dagger() never change their receiver; they wrap it;
//   * simulation compiles a body once per (dagger, control mask) into a plan of
//     kernels, cached on the body, so repeated applications are not re-derived;
//   * compiling fuses runs of diagonal gates, including diagonal gates between
//     CNOTs / X gates that cancel out (CNOT-RZ-CNOT parity rotations), into one
//     DIAGRUN kernel applied in a single pass; a BARRIER ends such a run;
//   * it also fuses stretches of gates acting on at most four qubits (beside the
//     controls they share) into one dense controlled kernel (DENSEK) when that is
//     cheaper, and applies stretches of gates on a few qubits block by block with
//     each block resident in cache (BLOCK): one pass over the state for the
//     stretch. A BARRIER ends these stretches too.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <exception>
#include <complex>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vx {

using cplx = std::complex<double>;
using Qubit = uint32_t;

// Errors the engine raises; the bindings map them onto Python exceptions.
struct ValueError : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};
struct IndexError : std::out_of_range {
    using std::out_of_range::out_of_range;
};
struct MemoryError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The memory a request of `bytes` is weighed against: from 1 GiB up, the memory
// available now (MemAvailable of /proc/meminfo, so that memory other processes hold
// counts), below that or when it cannot be read, the machine's physical memory.
// 0 when neither is known.
double memory_for(double bytes);
// Whether `bytes` fit in `share` of that memory (true when it is unknown).
bool fits_in_memory(double bytes, double share = 1.0);

// ---------------------------------------------------------------------------
// Cancellation of long work
//
// Long work polls cancel_point() between gates and fused blocks, between shots, between
// the jobs of for_each_run and between blocks of an enumeration, telling it roughly how
// much work (amplitude updates, evaluations) was done since. With no scope installed on
// the thread a poll is a thread-local read. A CancelScope installed by the caller (the
// bindings do it where native work starts) has its watcher consulted on the installing
// thread at most once per interval; a watcher that throws stops the work: the scope is
// marked cancelled, every later poll of it (on any thread of for_each_run) throws, and
// what the watcher threw reaches the caller.

// Thrown by polls of a cancelled scope on threads other than the watching one; the
// runner turns it back into the watcher's own exception.
struct Cancelled : std::exception {
    const char* what() const noexcept override { return "the work was cancelled"; }
};

class CancelScope {
public:
    CancelScope(std::function<void()> watcher, std::chrono::milliseconds interval);
    ~CancelScope();  // puts back the scope this thread had before
    CancelScope(const CancelScope&) = delete;
    CancelScope& operator=(const CancelScope&) = delete;

    bool cancelled() const { return cancelled_.load(std::memory_order_relaxed); }
    // Throws what stopped the work (the watcher's exception, else Cancelled).
    [[noreturn]] void rethrow() const;
    // One poll of this scope from the current thread (the slow path of cancel_point).
    void poll();

private:
    std::function<void()> watcher_;
    std::chrono::steady_clock::duration interval_;
    std::chrono::steady_clock::time_point last_;
    std::thread::id owner_;
    std::atomic<bool> cancelled_{false};
    std::exception_ptr reason_;
    CancelScope* outer_;
};

namespace detail {
struct CancelState {
    CancelScope* scope;
    uint64_t work;
};
extern thread_local CancelState cancel_state;
void cancel_slow();
}  // namespace detail

// Work between two looks at the scope: a few microseconds of simulation.
constexpr uint64_t kCancelQuantum = uint64_t(1) << 15;

inline void cancel_point(uint64_t work = 1) {
    detail::CancelState& s = detail::cancel_state;
    if (!s.scope) return;
    s.work += work;
    if (s.work >= kCancelQuantum) detail::cancel_slow();
}
// The scope installed on this thread (nullptr when none): for work handed to other
// threads, which install it with ScopeOnThread.
inline CancelScope* current_cancel_scope() { return detail::cancel_state.scope; }
class ScopeOnThread {
public:
    explicit ScopeOnThread(CancelScope* s) : prev_(detail::cancel_state.scope) { detail::cancel_state.scope = s; }
    ~ScopeOnThread() { detail::cancel_state.scope = prev_; }
    ScopeOnThread(const ScopeOnThread&) = delete;
    ScopeOnThread& operator=(const ScopeOnThread&) = delete;

private:
    CancelScope* prev_;
};

// Largest qubit index a simulated program can reach (its basis index must fit 64
// bits): a program holds at most kMaxQubitIndex + 1 qubits when it runs, and the
// simulator checks that (and memory) before allocating.
constexpr Qubit kMaxQubitIndex = 62;
// Largest qubit index a gate, circuit or program description may name. Circuits are
// descriptions, not states: any index of a Qubit is fine there (one below its
// largest value, so that a count of kMaxCircuitQubit + 1 qubits still fits).
constexpr Qubit kMaxCircuitQubit = 0xFFFFFFFEu;

struct Mat2 {
    cplx m00, m01, m10, m11;
    Mat2 adjoint() const { return {std::conj(m00), std::conj(m10), std::conj(m01), std::conj(m11)}; }
    bool is_diagonal() const { return m01 == 0.0 && m10 == 0.0; }
    bool is_antidiagonal() const { return m00 == 0.0 && m11 == 0.0; }
};

enum class GateType : uint8_t {
    I, H, X, Y, Z, RX, RY, RZ, U1, U2, U3, CR, CNOT, CZ, SWAP, TOFFOLI, BARRIER
};

struct GateInfo {
    const char* name;
    int nqubits;   // -1: any number (BARRIER)
    int nparams;
    int ncontrols; // leading qubits that act as controls of the base operation
};
const GateInfo& gate_info(GateType t);

// A primitive gate: the factory's qubits and angles, the extra controls added by
// control(), and whether it is inverted.
struct Gate {
    GateType type = GateType::I;
    std::vector<Qubit> qubits;
    std::vector<Qubit> controls;
    std::array<double, 3> params{{0.0, 0.0, 0.0}};
    bool dagger = false;

    // Validating constructor: distinct qubits, index range, finite angles.
    static Gate make(GateType type, std::vector<Qubit> qubits, const std::vector<double>& params);

    // The gate with `ctrls` added as controls (a repeated control counts once; a
    // control that is also one of its qubits is refused). On a temporary the gate is
    // changed in place, without a copy.
    Gate controlled(const std::vector<Qubit>& ctrls) const&;
    Gate controlled(const std::vector<Qubit>& ctrls) &&;
    Gate daggered() const;
    const char* name() const { return gate_info(type).name; }

    // Base operation: the 2x2 matrix applied to target() when every control is 1.
    // SWAP and BARRIER have no 2x2 base.
    Qubit target() const;
    Mat2 matrix() const;  // includes dagger
    void all_controls(std::vector<Qubit>& out) const;  // inherent + added
};

// Amplitude-encoding operation: U = phase * (I - 2 w w^H), with U|0> = v.
struct EncodeData {
    std::vector<Qubit> qubits;
    std::vector<cplx> w;  // unit vector, or empty when U is phase * I
    cplx phase{1.0, 0.0};
    static std::shared_ptr<const EncodeData> make(std::vector<Qubit> qubits, std::vector<cplx> v);
};

struct Body;
struct Plan;

struct Op {
    enum Kind : uint8_t { GATE, SUB, MEASURE, ENCODE };
    Kind kind = GATE;
    bool dagger = false;                     // SUB, ENCODE
    Gate gate;                               // GATE
    std::vector<Qubit> controls;             // SUB, ENCODE
    std::shared_ptr<const Body> body;        // SUB
    std::shared_ptr<const EncodeData> enc;   // ENCODE
    Qubit qubit = 0;                         // MEASURE
    uint32_t cbit = 0;                       // MEASURE
};

struct Body {
    std::vector<Op> ops;
    int64_t max_qubit = -1;   // highest qubit index used anywhere, -1 if none
    int64_t max_cbit = -1;    // highest classical bit written, -1 if none
    bool has_measure = false;

    Body() = default;
    Body(const Body& o) : ops(o.ops), max_qubit(o.max_qubit), max_cbit(o.max_cbit), has_measure(o.has_measure) {}
    Body& operator=(const Body&) = delete;

    void push(Op op);
    void used_qubits(std::vector<char>& mark) const;  // mark[q] = 1 for every qubit used

    // Compiled plans, keyed by (dagger, control mask).
    mutable std::mutex plan_mu;
    mutable std::map<std::pair<bool, uint64_t>, std::shared_ptr<const Plan>> plans;
};

class Circuit {
public:
    Circuit();
    explicit Circuit(std::shared_ptr<Body> b) : body_(std::move(b)) {}

    void append(const Gate& g);
    void append(Gate&& g);  // moved in, no copy
    void reserve(size_t ops);  // room for that many operations in all
    void append(const Circuit& c);
    // Appends c `times` times, as many append(c) calls do; MemoryError, before the
    // first one, when the records they add could not fit in memory.
    void append_repeated(const Circuit& c, uint64_t times);
    void append_measure(Qubit q, uint32_t c);
    void append_encode(std::shared_ptr<const EncodeData> e);

    Circuit dagger() const;
    Circuit control(const std::vector<Qubit>& ctrls) const;

    const Body& body() const { return *body_; }
    std::shared_ptr<const Body> snapshot() const { return body_; }
    size_t size() const { return body_->ops.size(); }
    int64_t max_qubit() const { return body_->max_qubit; }
    int64_t max_cbit() const { return body_->max_cbit; }
    bool has_measure() const { return body_->has_measure; }

    // Flattened text: one primitive operation per line.
    std::string to_string() const;

private:
    Body& mut();
    std::shared_ptr<Body> body_;
};

// A program: a circuit plus a declared qubit count.
class Program {
public:
    Program() = default;
    explicit Program(uint64_t n);
    Circuit circuit;
    uint64_t declared = 0;
    uint64_t width() const;  // max(declared, highest index used + 1)
};

// ---------------------------------------------------------------------------
// State vectors and kernels

class StateVector {
public:
    StateVector() = default;
    explicit StateVector(unsigned nqubits);  // |0...0>; MemoryError when it cannot fit
    StateVector(const StateVector& o);
    StateVector& operator=(const StateVector& o);
    StateVector(StateVector&&) noexcept = default;
    StateVector& operator=(StateVector&&) noexcept = default;

    unsigned nqubits() const { return n_; }
    uint64_t size() const { return uint64_t(1) << n_; }
    cplx* data() { return data_.get(); }
    const cplx* data() const { return data_.get(); }
    void reset();  // back to |0...0>

    // MemoryError when a state of nqubits cannot fit in memory (fits_in_memory).
    static void check_fits(unsigned nqubits);

private:
    struct Free {
        void operator()(cplx* p) const;
    };
    unsigned n_ = 0;
    std::unique_ptr<cplx[], Free> data_;
};

// A run of diagonal operations fused into one pass over the state: the state is
// multiplied by the product of the factors of its terms, each a table over the
// few qubits it depends on (its support).
struct DiagTerm {
    uint64_t support = 0;     // qubits the factor depends on
    std::vector<cplx> table;  // 2^popcount(support) entries; bit b of the entry index
                              // is the value of the b-th lowest qubit of the support
};
struct DiagRun {
    std::vector<DiagTerm> terms;  // distinct supports
};

// A dense 2^k x 2^k operation (k <= 4) on `targets`, row-major; bit b of a row or
// column index is the value of targets[b].
struct DenseK {
    std::vector<Qubit> targets;
    std::vector<cplx> m;
};

struct BlockRun;

// One executable step of a plan.
struct Kernel {
    enum Kind : uint8_t { DENSE, DIAG, ANTIDIAG, PHASE1, SWAP, ENCODE, MEASURE, GPHASE, DIAGRUN, DENSEK, BLOCK };
    Kind kind = DENSE;
    Qubit t = 0, t2 = 0;
    uint64_t cmask = 0;
    Mat2 m{};
    bool dagger = false;                     // ENCODE
    std::shared_ptr<const EncodeData> enc;   // ENCODE
    uint32_t cbit = 0;                       // MEASURE
    std::shared_ptr<const DiagRun> diag;     // DIAGRUN
    std::shared_ptr<const DenseK> dense;     // DENSEK
    std::shared_ptr<const BlockRun> block;   // BLOCK
};

// A stretch of gate kernels applied block by block: a state of 20 qubits or more is
// cut into blocks of 2^13 amplitudes that hold every target qubit (gathered when a
// target is high), and all kernels run on one block while it is in cache.
struct BlockRun {
    uint64_t targets = 0;  // qubits the kernels change (controls excluded)
    std::vector<Kernel> kernels;
};

struct Step {
    Kernel k;
    std::shared_ptr<const Plan> sub;  // when set, a call of a sub-plan
    uint64_t repeat = 1;
};

struct Plan {
    std::vector<Step> steps;
    bool has_measure = false;
    std::vector<size_t> fences;  // ascending step positions of its BARRIERs: no fusion crosses them
};

// Compiles a body (inverted or not, under extra controls) into a plan; cached.
std::shared_ptr<const Plan> compile(const Body& body, bool dagger, uint64_t cmask);

// Applies a kernel / plan to a state. Plans with MEASURE steps need measure().
void apply_kernel(StateVector& s, const Kernel& k);
void apply_plan(StateVector& s, const Plan& p);

// Applies a whole circuit (no measurements) to a state.
void evolve(StateVector& s, const Circuit& c);

// ---------------------------------------------------------------------------
// Simulation results

struct Result {
    unsigned nqubits = 0;
    bool exact = true;
    uint64_t shots = 0;
    std::shared_ptr<const StateVector> state;  // exact runs: the final state
    // Sampled runs: distinct (basis index, classical register) pairs, ascending,
    // with their counts.
    std::vector<std::pair<uint64_t, uint64_t>> outcomes;
    std::vector<uint64_t> counts;
    std::vector<uint32_t> measured_cbits;  // ascending
    std::vector<int64_t> qubit_cbit;       // per qubit: cbit of its last measurement, -1 if none

    // Probabilities over the listed qubits (index bit j = qubits[j]); exact runs
    // give every outcome, sampled runs the observed frequencies.
    std::vector<double> probabilities(const std::vector<Qubit>& qubits) const;
    // Sampled runs: (key value, count) over the listed qubits, ascending, observed only.
    std::vector<std::pair<uint64_t, uint64_t>> qubit_counts(const std::vector<Qubit>& qubits) const;
    // Sampled runs: (key value, count) over the measured classical bits.
    std::vector<std::pair<uint64_t, uint64_t>> cbit_counts() const;
};

class Simulator {
public:
    Simulator();  // seeded from draw_seed(): a stream of its own, cheap to make
    explicit Simulator(uint64_t seed);
    // Runs a program; exact when it has no measurement, sampled otherwise. Checked
    // before anything is allocated: ValueError for more than 64 qubits or for a
    // shot count that a program measuring before its last gate (simulated shot by
    // shot) could not finish, MemoryError for a state that cannot fit.
    std::shared_ptr<const Result> run(const Program& prog, int64_t shots);
    std::mt19937_64& rng() { return rng_; }

private:
    std::mt19937_64 rng_;
};

// Draws `shots` basis indices from the distribution |amp|^2 of `s` and returns
// (index, count) pairs in ascending index order. Memory does not grow with the
// number of shots: many shots are drawn as counts per outcome.
std::vector<std::pair<uint64_t, uint64_t>> sample_state(const StateVector& s, uint64_t shots, std::mt19937_64& rng);

// One draw from Binomial(n, p), exact (inversion) up to a variance of 2^30, beyond
// that from the normal limit; p outside [0, 1] (rounding) is clamped.
uint64_t binomial(uint64_t n, double p, std::mt19937_64& g);

// A seed from the engine's process-wide generator (seeded once from the system's
// entropy source); safe to call from any thread.
uint64_t draw_seed();

// Runs job(i, sim) for i = 0 .. count - 1, each on a simulator of its own seeded
// with draw_seed() (seeds drawn in index order before any job starts, so results do
// not depend on the number of threads). Jobs run in parallel across cores when
// there are at least `min_parallel` of them (waking a team of threads costs more
// than a few small runs), in turn otherwise. After all jobs end, the failure of the
// lowest index is rethrown. A job builds its program, runs it and keeps only what
// it needs, so memory does not grow with the number of jobs. Touches no Python
// object: call it with the GIL released.
void for_each_run(size_t count, const std::function<void(size_t, Simulator&)>& job, size_t min_parallel = 32);

std::string format_double(double v);  // shortest round-trip text

}  // namespace vx

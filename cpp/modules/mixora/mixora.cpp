// vexalo_alg.QAOA.mixora: XY mixers and the per-domain mixer and initial-state
// factories of QAOA.
//
// An XY pair rotation only exchanges amplitude between |01> and |10>, so every
// mixer here keeps the Hamming weight of a basis state (a lone qubit under the
// parity-partition mixer gets a plain RX). The factories split a qubit list into
// domains (an int count of equal blocks, an explicit list, or None for one domain
// per qubit) and apply a mixer, or prepare a Dicke / W state, in each domain.
#include <pybind11/pybind11.h>

#include <cmath>
#include <string>
#include <vector>

#include "pyconv.hpp"
#include "surface.hpp"

namespace py = pybind11;

namespace {

using vx::GateType;
using vx::Qubit;

constexpr double kPi = 3.141592653589793;

inline vx::Gate gate(GateType t, std::vector<Qubit> qs, std::vector<double> ps = {}) {
    return vx::Gate::make(t, std::move(qs), ps);
}

// exp(-i a (XX + YY) / 2) on (q1, q2); q1 takes the RX and is the CNOT control.
void iswap(vx::Circuit& c, Qubit q1, Qubit q2, double angle) {
    c.append(gate(GateType::RX, {q1}, {kPi / 2}));
    c.append(gate(GateType::RX, {q2}, {kPi / 2}));
    c.append(gate(GateType::CNOT, {q1, q2}));
    c.append(gate(GateType::RX, {q1}, {angle}));
    c.append(gate(GateType::RZ, {q2}, {angle}));
    c.append(gate(GateType::CNOT, {q1, q2}));
    c.append(gate(GateType::RX, {q1}, {-kPi / 2}));
    c.append(gate(GateType::RX, {q2}, {-kPi / 2}));
}

// The working angle of a mixer: the integer -2 times the given value, as the
// interpreter multiplies them (an integer value as a plain int).
py::object times_minus_two(py::handle beta) {
    return vs::mul(py::int_(-2), vs::plain_int(beta));
}

// Ring mixer: pairs (0,1), (2,3), ..., then (1,2), (3,4), ..., and the wrap pair
// (q_num-1, 0) for an even count of at least 4.
void parity_partition(vx::Circuit& c, py::handle qlist, py::handle beta) {
    const Py_ssize_t q_num = py::len(qlist);
    py::object t_obj = times_minus_two(beta);
    if (q_num == 0) return;
    const std::vector<Qubit> q = pv::to_qubit_list(qlist);
    const double t = pv::to_angle(t_obj);
    const size_t n = q.size();
    if (n == 1) {
        c.append(gate(GateType::RX, {q[0]}, {t}));
        return;
    }
    if (n == 2) {
        iswap(c, q[0], q[1], t);
        return;
    }
    for (size_t i = 0; i + 1 < n; i += 2) iswap(c, q[i], q[i + 1], t);
    for (size_t i = 2; i <= n; i += 2) {
        if (i < n) iswap(c, q[i - 1], q[i], t);
        else iswap(c, q[n - 1], q[0], t);
    }
}

// Every pair of positions once, grouped by XOR masks in the order of
// itertools.combinations over the mask bits.
void complete(vx::Circuit& c, py::handle qlist, py::handle angle) {
    const Py_ssize_t q_num = py::len(qlist);
    py::object t_obj = times_minus_two(angle);
    if (q_num < 2) return;
    const size_t n = static_cast<size_t>(q_num);
    int m = 0;
    for (size_t k1 = 1; k1 < n; k1 *= 2) ++m;
    // Masks: all subsets of the m bits, by size, each size in lexicographic order.
    std::vector<size_t> masks;
    for (int r = 1; r <= m; ++r) {
        std::vector<int> idx(static_cast<size_t>(r));
        for (int j = 0; j < r; ++j) idx[static_cast<size_t>(j)] = j;
        for (;;) {
            size_t mask = 0;
            for (int b : idx) mask |= size_t(1) << b;
            masks.push_back(mask);
            int j = r - 1;
            while (j >= 0 && idx[static_cast<size_t>(j)] == m - r + j) --j;
            if (j < 0) break;
            ++idx[static_cast<size_t>(j)];
            for (int l = j + 1; l < r; ++l) idx[static_cast<size_t>(l)] = idx[static_cast<size_t>(l - 1)] + 1;
        }
    }
    const std::vector<Qubit> q = pv::to_qubit_list(qlist);
    const double t = pv::to_angle(t_obj);
    // A mask pairs a with a ^ mask; taking the pair at its smaller position lists
    // it once, and distinct masks give distinct pairs.
    for (size_t mask : masks) {
        for (size_t first = 0; first < n; ++first) {
            const size_t second = first ^ mask;
            if (second > first && second < n) iswap(c, q[first], q[second], t);
        }
    }
}

py::object wrap(vx::Circuit&& c) { return py::cast(std::move(c)); }

// The domains of a qubit list of q_num entries: lists of positions.
py::list domain_list(py::handle domains, Py_ssize_t q_num, const char* not_divisible) {
    py::list out;
    if (Py_IS_TYPE(domains.ptr(), &PyLong_Type)) {
        py::int_ n(q_num);
        py::object rem = vs::steal(PyNumber_Remainder(n.ptr(), domains.ptr()));
        if (vs::compare(rem, py::int_(0), Py_NE)) throw py::value_error(not_divisible);
        py::object ratio = vs::div(n, domains);
        py::object features = vs::steal(PyNumber_Long(ratio.ptr()));
        py::object starts = py::module_::import("builtins").attr("range")(py::int_(0), n, features);
        py::list positions;
        for (Py_ssize_t i = 0; i < q_num; ++i) positions.append(py::int_(i));
        for (py::handle st : starts) {
            py::object stop = vs::add(st, features);
            py::object sl = vs::steal(PySlice_New(st.ptr(), stop.ptr(), nullptr));
            out.append(vs::steal(PyObject_GetItem(positions.ptr(), sl.ptr())));
        }
    } else if (Py_IS_TYPE(domains.ptr(), &PyList_Type)) {
        return py::reinterpret_borrow<py::list>(domains);
    } else if (domains.is_none()) {
        for (Py_ssize_t i = 0; i < q_num; ++i) {
            py::list one;
            one.append(py::int_(i));
            out.append(one);
        }
    }
    return out;
}

// [qlist[i] for i in domain]
py::list gather(py::handle qlist, py::handle domain) {
    py::list q_domain;
    for (py::handle i : py::iter(domain)) q_domain.append(vs::steal(PyObject_GetItem(qlist.ptr(), i.ptr())));
    return q_domain;
}

const char* kIswapDoc =
    "XY rotation exp(-i angle (XX + YY) / 2) of q1 and q2 as eight gates:\n"
    "RX(q1, pi/2), RX(q2, pi/2), CNOT(q1, q2), RX(q1, angle), RZ(q2, angle),\n"
    "CNOT(q1, q2), RX(q1, -pi/2), RX(q2, -pi/2).";
const char* kParityDoc =
    "Parity-partition (ring) XY mixer: iswap with angle -2*beta on the pairs (0,1),\n"
    "(2,3), ..., then (1,2), (3,4), ..., and (n-1, 0) for an even n >= 4. One qubit\n"
    "gets RX(-2*beta).";
const char* kCompleteDoc =
    "Complete XY mixer: iswap with angle -2*angle on every pair of positions, grouped\n"
    "by XOR masks.";
const char* kXyMixerDoc =
    "Mixer factory: returns mixer_circuit(qlist, angle), which applies the mixer\n"
    "'PXY' (parity partition) or 'CXY' (complete) to each domain of qlist.\n"
    "domains: an int count of equal consecutive blocks, a list of position lists, or\n"
    "None for one domain per qubit.";
const char* kInitDoc =
    "Initial-state factory: returns init_state_circuit(qlist), which prepares the\n"
    "Dicke state of weight k (the W state for k == 1) in each domain of qlist.";

}  // namespace

PYBIND11_MODULE(mixora, m) {
    m.doc() = "XY mixers and the per-domain mixer and initial-state factories of QAOA.";
    vs::import_as(m, "numpy", "np");
    vs::from_import(m, "itertools", {"combinations"});
    vs::from_import(m, "pyvexalo3.core", {"QCircuit", "RX", "CNOT", "RZ"});
    vs::from_import(m, "", {"wenlo"}, 1);

    const std::string modname = py::str(m.attr("__name__"));
    py::object mod = m;

    vs::def(
        m, "iswap", {vs::arg("q1"), vs::arg("q2"), vs::arg("angle")},
        [](const vs::Args& a) {
            const Qubit q1 = pv::to_qubit(a[0]), q2 = pv::to_qubit(a[1]);
            const double angle = pv::to_angle(a[2]);
            vx::Circuit c;
            iswap(c, q1, q2, angle);
            return wrap(std::move(c));
        },
        nullptr, kIswapDoc);

    vs::def(
        m, "parity_partition_xy_mixer", {vs::arg("qlist"), vs::arg("beta")},
        [](const vs::Args& a) {
            vx::Circuit c;
            parity_partition(c, a[0], a[1]);
            return wrap(std::move(c));
        },
        nullptr, kParityDoc);

    vs::def(
        m, "complete_xy_mixer", {vs::arg("qlist"), vs::arg("angle")},
        [](const vs::Args& a) {
            vx::Circuit c;
            complete(c, a[0], a[1]);
            return wrap(std::move(c));
        },
        nullptr, kCompleteDoc);

    vs::def(
        m, "xy_mixer", {vs::arg("domains"), vs::arg("mixer_type") = "PXY"},
        [modname](const vs::Args& a) {
            py::object domains = py::reinterpret_borrow<py::object>(a[0]);
            py::object mixer_type = py::reinterpret_borrow<py::object>(a[1]);
            return vs::make_function(
                modname, "xy_mixer.<locals>.mixer_circuit", {vs::arg("qlist"), vs::arg("angle")},
                [domains, mixer_type](const vs::Args& b) {
                    py::handle qlist = b[0], angle = b[1];
                    const Py_ssize_t q_num = py::len(qlist);
                    vx::Circuit c;
                    py::list dl = domain_list(domains, q_num, "q_num should be divisible by domains");
                    py::str pxy("PXY"), cxy("CXY");
                    for (py::handle domain : dl) {
                        py::list q_domain = gather(qlist, domain);
                        if (vs::compare(mixer_type, pxy, Py_EQ)) parity_partition(c, q_domain, angle);
                        else if (vs::compare(mixer_type, cxy, Py_EQ)) complete(c, q_domain, angle);
                        else throw py::value_error("mixer_type should be one of PXY or CXY");
                    }
                    return wrap(std::move(c));
                });
        },
        nullptr, kXyMixerDoc);

    vs::def(
        m, "init_d_state", {vs::arg("domains"), vs::arg("k") = 1, vs::arg("compress") = true},
        [modname, mod](const vs::Args& a) {
            py::object domains = py::reinterpret_borrow<py::object>(a[0]);
            py::object k = py::reinterpret_borrow<py::object>(a[1]);
            py::object compress = py::reinterpret_borrow<py::object>(a[2]);
            return vs::make_function(
                modname, "init_d_state.<locals>.init_state_circuit", {vs::arg("qlist")},
                [mod, domains, k, compress](const vs::Args& b) {
                    py::handle qlist = b[0];
                    const Py_ssize_t q_num = py::len(qlist);
                    py::object cir = wrap(vx::Circuit());
                    py::list dl = domain_list(domains, q_num,
                                              "The number of qubits is not divisible by the number of domains.");
                    py::int_ one(1);
                    for (py::handle domain : dl) {
                        py::list q_domain = gather(qlist, domain);
                        py::object part = vs::compare(k, one, Py_EQ)
                                              ? mod.attr("linear_w_state")(q_domain, compress)
                                              : mod.attr("prepare_dicke_state")(q_domain, k, compress);
                        vs::lshift(cir, part);
                    }
                    return cir;
                });
        },
        nullptr, kInitDoc);

    vs::def(
        m, "prepare_dicke_state", {vs::arg("q_list"), vs::arg("k"), vs::arg("compress") = true},
        [mod](const vs::Args& a) { return mod.attr("wenlo").attr("prepare_dicke_state")(a[0], a[1], a[2]); },
        nullptr, "Forwards to wenlo.prepare_dicke_state(q_list, k, compress).");

    vs::def(
        m, "linear_w_state", {vs::arg("q_list"), vs::arg("compress") = true},
        [mod](const vs::Args& a) { return mod.attr("wenlo").attr("linear_w_state")(a[0], a[1]); },
        nullptr, "Forwards to wenlo.linear_w_state(q_list, compress).");
}

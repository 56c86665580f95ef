// Target for the exact replay of a left fold: a start and terms chosen to sit
// on binade edges and on exact ties of the start's grid, mixed with values
// that break arithmetic. The replay must give the plain loop's bits.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "common/ordered_arithmetic.hpp"
#include "input.hpp"
#include "parallel/fold_replay.hpp"
#include "test_support.hpp"

namespace {

using fuzz::Input;

// A start at, or a few grid steps from, the foot or the top of a binade.
double start_of(Input& in) {
    if (in.byte() >= 224) return in.real(Input::Kind::data);
    const int k = in.in(-1074, 1023);
    const double grid = std::ldexp(1.0, k - 52);
    const double offset = static_cast<double>(in.in(0, 15)) * grid;
    const double s = in.byte() & 1 ? std::ldexp(1.0, k) + offset : std::ldexp(2.0, k) - grid - offset;
    return in.byte() & 1 ? -s : s;
}

// Half-steps of the start's grid (odd ones are exact ties), whole powers of
// two near the start's size, or anything at all.
double term_of(Input& in, double start) {
    const int k = std::ilogb(start == 0.0 || !std::isfinite(start) ? 1.0 : start);
    const uint8_t selector = in.byte();
    if (selector < 150)
        return static_cast<double>(static_cast<int8_t>(in.byte())) * std::ldexp(1.0, k - 53 + in.in(-2, 2));
    if (selector < 200) return std::ldexp(static_cast<double>(static_cast<int8_t>(in.byte())), k - in.in(0, 60));
    return in.real(Input::Kind::data);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in(data, size);
    const double start = start_of(in);
    const size_t chunk_length = static_cast<size_t>(in.in(1, 64));
    const int threads = in.in(1, 3);
    std::vector<double> terms(static_cast<size_t>(in.in(0, 2000)));
    for (double& t : terms) t = term_of(in, start);
    double expected = start;
    for (double t : terms) expected = zaltruvmix::ordered::add(expected, t);
    const double replayed =
        zaltruvmix::parallel::replay_fold(start, {terms.data(), terms.size(), 1}, chunk_length, threads);
    if (support::bits(replayed) != support::bits(expected)) {
        std::fprintf(stderr, "fold replay: %a, the plain loop %a\n", replayed, expected);
        std::abort();
    }
    return 0;
}

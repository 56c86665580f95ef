// Answers altered on the way: a fit over chunks, decoded as the differential
// target decodes it, where before each answer reaches the chain the input
// may alter a copy of it (a word changed, the answer cut short, padded, read
// as doubles, or replaced by an earlier answer). The chain must refuse every
// altered copy and, handed the true answer after it, end with the bits and
// trace bytes of the sequential fit. An altered answer accepted, or any
// difference, is a finding.
#include <cstring>

#include "chunked_driver.hpp"
#include "fit_problem.hpp"

namespace {

// An answer word plus `d` modulo 2^64: a word near the limits must not
// overflow (undefined behaviour) on its way to being refused.
int64_t wrapping_add(int64_t word, uint64_t d) { return static_cast<int64_t>(static_cast<uint64_t>(word) + d); }

// Alters `w` as the next bytes say; false: this answer goes on unaltered
// (so does every answer once the bytes run out).
bool alter(fuzz::Input& in, std::vector<int64_t>& w, const std::vector<std::vector<int64_t>>& earlier) {
    const uint8_t how = in.byte();
    if (how == 0 || w.empty()) return false;
    const size_t at = in.u32() % w.size();
    switch (how % 8) {
        case 0: w[at] ^= static_cast<int64_t>(static_cast<uint64_t>(in.u32()) << 32 | in.u32() | 1); break;
        case 1: w[at] = wrapping_add(w[at], 1); break;
        case 2: w[at] = wrapping_add(w[at], uint64_t{1} << (in.byte() % 64)); break;
        case 3: w.resize(at); break;
        case 4: w.insert(w.end(), 1 + in.byte() % 8, static_cast<int64_t>(in.u32())); break;
        case 5:
            for (int64_t& v : w) {
                const double d = static_cast<double>(v);
                std::memcpy(&v, &d, sizeof v);
            }
            break;
        case 6: std::swap(w[at], w[in.u32() % w.size()]); break;
        default:
            if (earlier.empty()) return false;
            w = earlier[in.u32() % earlier.size()];
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    const fuzz::FitInput f = fuzz::decode_fit(in);
    const auto sequential = support::run(f.m_first ? em_zalt_ruv_new_me : em_zalt_ruv_new, f.p);
    support::next_chunking = fuzz::decode_chunking(in, f.p.n_obs);
    support::chunked_options.links = f.linked;

    // The latest answers, of any chunk and pass: foreign answers to hand on.
    constexpr size_t kKept = 16;
    std::vector<std::vector<int64_t>> earlier;
    size_t n_seen = 0;
    support::chunked_options.alter = [&](std::vector<int64_t>& w) {
        const std::vector<int64_t> original = w;
        const bool altered = alter(in, w, earlier);
        if (earlier.size() < kKept)
            earlier.push_back(original);
        else
            earlier[n_seen % kKept] = original;
        ++n_seen;
        return altered;
    };
    const auto chunked = support::run(
        f.m_first ? support::chunked_fit<ZALTRUVMIX_M_FIRST> : support::chunked_fit<ZALTRUVMIX_E_FIRST>, f.p);
    support::chunked_options = {};
    fuzz::abort_on_chunked_failures();
    fuzz::compare("chunked ", chunked, sequential);
    return 0;
}

// An answer's seal: its length in its first word (an answer is as long as
// what it holds) and, in its second, a checksum over the request it answers
// and every other word it holds. The
// chain recomputes both from its own view of the request before it reads a
// record, so an answer altered on the way, cut short, or made for another
// request (another pass, parameters, refinement or model) is refused whole.
#pragma once
#include <cstdint>
#include <string>

#include "chunked/fold_layout.hpp"

namespace zaltruvmix::chunked {

// A request that a chain or a chunk rejects: the client handed it something
// that does not belong to the pass.
struct Rejected {
    std::string argument, message;  // the message without the argument's name
};

// A running 64-bit checksum. Each step, h <- (h xor w) * odd, then h xor
// (h >> 29), is a bijection of w for a given h and of h for a given w, so two
// word sequences of one length that differ in a single word always end in
// different checksums. The shift carries a change of a word's high bits
// into the low bits the next multiplication spreads: under the
// multiplication alone a flip of the top bit passes unchanged to the end,
// and two such flips (two words that differ only in their sign bit,
// swapped) cancelled.
class Digest {
public:
    void add(int64_t w) {
        h_ = (h_ ^ static_cast<uint64_t>(w)) * 0x100000001b3ULL;
        h_ ^= h_ >> 29;
    }
    void add(double v) { add(word_of(v)); }
    template <class T>
    void add(const T* values, int64_t n) {
        for (int64_t i = 0; i < n; ++i) add(values[i]);
    }
    // The state mixed once more (a bijection), so that the last word counts
    // in every bit.
    int64_t value() const {
        uint64_t z = h_;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return static_cast<int64_t>(z ^ (z >> 31));
    }

private:
    uint64_t h_ = 0xcbf29ce484222325ULL;
};

// The request of a pass of fit `fit_key`: its number, kind and parameters,
// under the model's sizes.
inline Digest run_request(const Layout& l, int64_t fit_key, int64_t pass, int32_t kind, const double* parameters) {
    Digest d;
    for (int64_t v : {int64_t{l.n_level}, int64_t{l.n_var}, int64_t{l.n_pattern}, l.n_answer, fit_key, pass, int64_t{kind}})
        d.add(v);
    d.add(parameters, l.n_param);
    return d;
}

// A refinement of that pass: its modes and values besides.
inline Digest refinement_request(const Layout& l, Digest run, const int64_t* modes, const double* values) {
    run.add(modes, l.n_fold);
    run.add(values, l.n_fold);
    return run;
}

inline int64_t checksum(const Digest& request, const int64_t* answer, int64_t length) {
    Digest d = request;
    d.add(answer[0]);
    d.add(answer + 2, length - 2);
    return d.value();
}

// Seals the `length` words written after the header's place.
inline void seal(const Digest& request, int64_t* answer, int64_t length) {
    answer[0] = length;
    answer[1] = checksum(request, answer, length);
}

// Whether `n_words` words are an answer to `request` that states that
// length; reads no word past n_words, nor any of a buffer longer than an
// answer can be.
inline bool sealed(const Layout& l, const Digest& request, const int64_t* answer, int64_t n_words) {
    return n_words >= Layout::kHeader && n_words <= l.n_answer && answer[0] == n_words &&
           answer[1] == checksum(request, answer, n_words);
}

}  // namespace zaltruvmix::chunked

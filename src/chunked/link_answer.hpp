// A chunk's link of a pass: the exact running sums of the pass's sums where
// the chunk starts and where it ends. The chunks make them in row order, each
// from the link of the chunk before it (the first from 0.0), so that a pass
// is linked where the chunks are, in the pass's one round, and the chain only
// checks that the links continue one another.
#pragma once
#include <cstdint>
#include <optional>
#include <vector>

#include "chunked/answer_seal.hpp"

namespace zaltruvmix::chunked {

// Header::refinement of a link: neither a pass's answer (0) nor a refinement (1).
inline constexpr int64_t kLink = 2;

struct Link {
    Header header;
    std::vector<double> incoming, outgoing;  // by fold; 0.0 for the sums the pass does not take
};

// Writes and seals, under the pass's request, the link of the chunk the
// header names: per sum of the pass in fold order, its incoming then its
// outgoing value.
inline void write_link(const Layout& l, const Digest& request, int32_t kind, const Link& link, int64_t* answer) {
    AnswerWriter out(answer, link.header);
    for (int64_t f = 0; f < l.n_fold; ++f)
        if (l.in_pass(kind, f)) {
            out.word(word_of(link.incoming[static_cast<size_t>(f)]));
            out.word(word_of(link.outgoing[static_cast<size_t>(f)]));
        }
    seal(request, answer, out.length());
}

// The link `n_words` words hold, when they are one sealed under `request`
// for a pass of `kind`.
inline std::optional<Link> read_link(const Layout& l, const Digest& request, int32_t kind, const int64_t* words,
                                     int64_t n_words) {
    if (!sealed(l, request, words, n_words)) return std::nullopt;
    AnswerReader in(words, n_words);
    Link link{in.header(), std::vector<double>(static_cast<size_t>(l.n_fold), 0.0),
              std::vector<double>(static_cast<size_t>(l.n_fold), 0.0)};
    if (link.header.refinement != kLink) return std::nullopt;
    for (int64_t f = 0; f < l.n_fold; ++f)
        if (l.in_pass(kind, f)) {
            int64_t incoming = 0, outgoing = 0;
            if (!in.word(incoming) || !in.word(outgoing)) return std::nullopt;
            link.incoming[static_cast<size_t>(f)] = double_of(incoming);
            link.outgoing[static_cast<size_t>(f)] = double_of(outgoing);
        }
    if (!in.at_end()) return std::nullopt;
    return link;
}

}  // namespace zaltruvmix::chunked

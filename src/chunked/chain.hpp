// The client's side of a fit over chunks: it links the chunks' answers into
// the exact sums over observations and runs the fit's iteration on them.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "chunked/answer_seal.hpp"
#include "chunked/fold_layout.hpp"

namespace zaltruvmix::chunked {

class Chain {
public:
    virtual ~Chain() = default;
    virtual const Layout& layout() const = 0;
    virtual int64_t n_chunks() const = 0;
    virtual int64_t pass() const = 0;
    virtual int32_t kind() const = 0;
    virtual const std::vector<double>& pass_parameters() const = 0;
    virtual void guesses(int64_t chunk, double* out) const = 0;
    virtual void answer(int64_t chunk, const int64_t* words, int64_t n_words) = 0;  // throws Rejected
    // The number of refinements pending; 0: the chain has moved on.
    virtual int64_t resolve() = 0;  // throws Rejected
    virtual int64_t pending_count() const = 0;
    virtual void refinement(int64_t index, int64_t* chunk, int64_t* modes, double* values) const = 0;
    virtual const std::string& text() const = 0;
    virtual const std::vector<int64_t>& markers() const = 0;
    virtual void forget_text() = 0;
    virtual void stop() = 0;
    virtual zaltruvmix_chain_state state() const = 0;
    virtual std::vector<double> parameters() const = 0;  // pi, alpha, mu, sigma2
    // The work configuration, when the drivers would have written it.
    virtual const std::vector<int32_t>* config() const = 0;
};

// Throws std::bad_alloc when its storage cannot be had.
std::unique_ptr<Chain> make_chain(const zaltruvmix_chunk_model& model, const Layout& layout,
                                  std::vector<int64_t> rows, const double* parameters);

}  // namespace zaltruvmix::chunked

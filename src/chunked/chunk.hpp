// A chunk of observations on its own: its rows of x and z and the terms of
// every sum over them, evaluated pass by pass under parameters the chain
// names, and summarised or folded plainly on request.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "chunked/fold_layout.hpp"

namespace zaltruvmix::chunked {

class Chunk {
public:
    virtual ~Chunk() = default;
    virtual const Layout& layout() const = 0;
    // Runs a pass and writes its answer (Layout::n_answer words).
    virtual void run(int64_t pass, int32_t kind, const double* parameters, const double* guesses,
                     int64_t* answer) = 0;
    // Refines the answer to the last pass, which must be `pass`.
    virtual void refine(int64_t pass, const int64_t* modes, const double* values, int64_t* answer) const = 0;
    // Links the last pass, which must be `pass`, from `previous`, the
    // n_previous words of the link of the chunk before (none for the chunk
    // of row 0; link_answer.hpp). Throws Rejected (answer_seal.hpp) when it
    // is not that.
    virtual void link(int64_t pass, const int64_t* previous, int64_t n_previous, int64_t* answer) const = 0;
    virtual int64_t last_pass() const = 0;
    virtual int32_t last_kind() const = 0;
    // The last pass's trace sections, in section order; -1 for those it
    // does not produce.
    virtual const std::string& text() const = 0;
    virtual const std::vector<int64_t>& section_lengths() const = 0;
    virtual void copy_z(double* z) const = 0;
};

// Rows first_row .. first_row + n_rows - 1 of the data. Copied: x, and z
// from `z` (zeros when null). In place: the chunk reads x and works in
// z_in_place, the caller's arrays, which must outlive it.
struct Rows {
    const double* x = nullptr;
    int32_t n_rows = 0, first_row = 0;
    const double* z = nullptr;
    double* z_in_place = nullptr;
    bool in_place = false;
};

// Throws std::bad_alloc when its storage cannot be had.
std::unique_ptr<Chunk> make_chunk(const zaltruvmix_chunk_model& model, const Layout& layout, const Rows& rows);

}  // namespace zaltruvmix::chunked

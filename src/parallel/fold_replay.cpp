#include "parallel/fold_replay.hpp"

namespace zaltruvmix::parallel {

namespace {

Terms chunk_of(Terms terms, size_t chunk, size_t chunk_length) {
    const size_t begin = chunk * chunk_length;
    const size_t left = terms.count - begin;
    return Terms{terms.first + begin * terms.stride, left < chunk_length ? left : chunk_length, terms.stride};
}

}  // namespace

double replay_fold(Worker& worker, double start, Terms terms, size_t chunk_length, ReplayScratch& scratch) {
    const size_t n_chunks = terms.count / chunk_length + (terms.count % chunk_length != 0);
    const size_t members = static_cast<size_t>(worker.count());
    const size_t index = static_cast<size_t>(worker.index());
    // Contiguous runs of chunks, so that a member's second pass finds its
    // terms in its own cache when they fit.
    const size_t first = n_chunks * index / members, last = n_chunks * (index + 1) / members;
    for (size_t c = first; c < last; ++c) scratch.estimates[c] = estimate_sum(chunk_of(terms, c, chunk_length));
    worker.sync();
    double guess = start;
    for (size_t c = 0; c < first; ++c) guess += scratch.estimates[c];
    for (size_t c = first; c < last; ++c) {
        scratch.summaries[c] = summarise(chunk_of(terms, c, chunk_length), binade_of(guess));
        guess += scratch.estimates[c];
    }
    worker.sync();
    if (worker.index() == 0 && n_chunks != 0) {
        double s = start;
        for (size_t c = 0; c < n_chunks; ++c) s = continue_fold(s, scratch.summaries[c], chunk_of(terms, c, chunk_length));
        scratch.estimates[0] = s;  // handed to the other members
    }
    worker.sync();
    const double result = n_chunks == 0 ? start : scratch.estimates[0];
    worker.sync();  // nobody reuses the scratch before everyone has read it
    return result;
}

double replay_fold(double start, Terms terms, size_t chunk_length, int n_threads) {
    ReplayScratch scratch(terms.count / chunk_length + 1);
    double result = start;
    auto body = [&](Worker& worker) {
        const double s = replay_fold(worker, start, terms, chunk_length, scratch);
        if (worker.index() == 0) result = s;
    };
    Team::run(n_threads, body);
    return result;
}

}  // namespace zaltruvmix::parallel

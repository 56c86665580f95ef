#include "parallel/fold_replay.hpp"

namespace zaltruvmix::parallel {

double replay_fold(Worker& worker, double start, Terms terms, size_t chunk_length, ReplayScratch& scratch) {
    const auto [first, last] = worker.share(chunk_count(terms.count, chunk_length));
    for (size_t c = first; c < last; ++c) scratch.estimates[c] = estimate_sum(chunk_of(terms, c, chunk_length));
    worker.sync();
    // Each member prefix-sums up to its own chunks; the estimates are read
    // here only, before replay_fold_guessed writes its result over the first.
    double guess = start;
    for (size_t c = 0; c < first; ++c) guess += scratch.estimates[c];
    size_t next = first;
    return replay_fold_guessed(worker, start, terms, chunk_length, scratch, [&](size_t chunk) {
        // Called for this member's chunks in order.
        for (; next < chunk; ++next) guess += scratch.estimates[next];
        return guess;
    });
}

double replay_fold(double start, Terms terms, size_t chunk_length, int n_threads) {
    ReplayScratch scratch(chunk_count(terms.count, chunk_length));
    double result = start;
    auto body = [&](Worker& worker) {
        const double s = replay_fold(worker, start, terms, chunk_length, scratch);
        if (worker.index() == 0) result = s;
    };
    Team::run(n_threads, body);
    return result;
}

}  // namespace zaltruvmix::parallel

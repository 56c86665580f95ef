// Differential target: one complete fit by the library and by the literal
// algorithm, from sizes, data, starting values, modes and limits decoded from
// the input, the library's fit again on each narrower lane-vector path the
// processor has, and over chunks of rows, chunked as the input says; any
// difference in an output bit or a trace byte is a finding.
#include "chunked_driver.hpp"
#include "em_fit/engine_paths.hpp"
#include "fit_problem.hpp"
#include "path_driver.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    const fuzz::FitInput f = fuzz::decode_fit(in);
    const auto fast = support::run(f.m_first ? em_zalt_ruv_new_me : em_zalt_ruv_new, f.p);
    const auto literal = support::run(f.m_first ? ref::em_zalt_ruv_new_me : ref::em_zalt_ruv_new, f.p);
    fuzz::compare("", fast, literal);
    // Every engine path the processor has; the exported drivers took the widest.
    for (int32_t width : {128, 256})
        if (zaltruvmix::em::vector_width(width) == width && width < zaltruvmix::em::vector_width(0))
            fuzz::compare(width == 128 ? "128-bit " : "256-bit ", support::run(support::driver_of(f.m_first, width, 1), f.p),
                          fast);

    support::next_chunking = fuzz::decode_chunking(in, f.p.n_obs);
    support::chunked_options.links = f.linked;
    const auto chunked = support::run(
        f.m_first ? support::chunked_fit<ZALTRUVMIX_M_FIRST> : support::chunked_fit<ZALTRUVMIX_E_FIRST>, f.p);
    fuzz::abort_on_chunked_failures();
    fuzz::compare("chunked ", chunked, fast);
    return 0;
}

// Whether a fit's storage can be had, judged before anything is allocated:
// the host API's estimate of everything the fit allocates (tables included)
// against the smaller of the available memory and the room left under the
// process's address-space limit (RLIMIT_AS), or against --max-memory.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "zaltruvmix_host.h"

namespace zaltruvmix::cli {

// Bytes from "123", "64K", "512M", "2G", "1T" (powers of 1024); nothing when unreadable.
std::optional<uint64_t> parse_size(const std::string& text);

std::string size_text(double bytes);

// The limit the fit must stay within and what it is, for the message.
struct MemoryLimit {
    std::optional<uint64_t> bytes;
    std::string what;
};
MemoryLimit memory_limit(std::optional<uint64_t> max_memory);

// A sentence saying why the fit cannot be run, or nothing when it fits.
// `own` is what the fitter itself adds (the results it keeps).
std::optional<std::string> memory_refusal(const zaltruvmix_estimate& e, uint64_t own, const MemoryLimit& limit);

}  // namespace zaltruvmix::cli

// How the library's C functions report: a Failure thrown inside carries a
// status and its message out to the C boundary, where `guarded` turns it (and
// any failed allocation) into a status and the caller's report. Nothing else
// escapes.
#pragma once
#include <cstdint>
#include <exception>
#include <new>
#include <stdexcept>
#include <string>

#include "zaltruvmix_host.h"

namespace zaltruvmix::boundary {

struct Failure {
    int32_t status;
    std::string message;
    std::string argument;
    int64_t row = 0, column = 0;
};

// INVALID_INPUT about one argument; the message starts with its name so that
// a host can put its own name for it in that place.
[[noreturn]] void invalid(const std::string& argument, const std::string& text, int64_t row = 0,
                          int64_t column = 0);

// INVALID_INPUT "<argument>: is NULL" for a null pointer.
void require(const void* pointer, const std::string& argument);

// Storage that could not be had, `bytes` of it for `what`.
[[noreturn]] void out_of_memory(const std::string& what, uint64_t bytes);

void write(zaltruvmix_report* report, const std::string& message, const std::string& argument = "",
           int64_t row = 0, int64_t column = 0);

// "1.5 GiB", "12 bytes".
std::string bytes_text(uint64_t bytes);

// Runs body(), which returns a status; clears the report first.
template <class Body>
int32_t guarded(zaltruvmix_report* report, Body&& body) noexcept {
    try {
        write(report, "");
        return body();
    } catch (const Failure& f) {
        write(report, f.message, f.argument, f.row, f.column);
        return f.status;
    } catch (const std::bad_alloc&) {
        write(report, "storage could not be had (out of memory)");
    } catch (const std::length_error&) {
        write(report, "storage could not be had (a size beyond the address space)");
    } catch (...) {
        write(report, "storage could not be had");
    }
    return ZALTRUVMIX_OUT_OF_MEMORY;
}

}  // namespace zaltruvmix::boundary

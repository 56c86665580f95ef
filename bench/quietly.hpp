// Benchmarks time fits without the cost of a terminal: the trace goes to
// /dev/null, where a failed or slow write cannot skew the figures.
#pragma once
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

// Standard output goes to /dev/null while `body` runs.
template <class Body>
void quietly(Body&& body) {
    std::fflush(stdout);
    const int saved = dup(1);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    close(null);
    body();
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
}

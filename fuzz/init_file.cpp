// Target for the fitter's --init reader: the model size from the first two
// bytes, the rest is the JSON text. Only its own refusals may leave the
// reader, each a short message with no control character; starting values it
// accepts fit the model, obey their bounds and read back bit for bit when
// written out at full precision.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include "init_file.hpp"
#include "test_support.hpp"

namespace {

using namespace zaltruvmix::cli;

[[noreturn]] void finding(const char* what, const std::string& detail = "") {
    std::fprintf(stderr, "init_file: %s %s\n", what, detail.c_str());
    std::abort();
}

// The tables parse_init reads: their sizes.
Tables sizes(int32_t n_level, int32_t n_var) {
    Tables t;
    t.n_level = n_level;
    t.n_var = n_var;
    t.n_pattern = static_cast<int32_t>(support::pattern_room(n_level, n_var));
    return t;
}

std::string array(const double* v, int32_t n) {
    std::string out = "[";
    char number[40];
    for (int32_t i = 0; i < n; ++i) {
        // JSON's "-0" is the integer 0: a negative zero needs its fraction.
        std::snprintf(number, sizeof number, v[i] == 0 && std::signbit(v[i]) ? "-0.0" : "%.17g", v[i]);
        out += (i ? "," : "") + std::string(number);
    }
    return out + "]";
}

std::string per_variable(const std::vector<double>& v, const Tables& t) {
    std::string out = "[";
    for (int32_t j = 0; j < t.n_var; ++j) out += (j ? "," : "") + array(v.data() + j * t.n_level, t.n_level);
    return out + "]";
}

std::string write_back(const Parameters& p, const Tables& t) {
    return "{\"pi\":" + array(p.pi.data(), t.n_level) + ",\"alpha\":" + array(p.alpha.data(), t.n_pattern) +
           ",\"mu\":" + per_variable(p.mu, t) + ",\"sigma2\":" + per_variable(p.sigma2, t) + "}";
}

bool same(const Parameters& a, const Parameters& b) {
    return support::first_difference(a.pi, b.pi) == -1 && support::first_difference(a.alpha, b.alpha) == -1 &&
           support::first_difference(a.mu, b.mu) == -1 && support::first_difference(a.sigma2, b.sigma2) == -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const Tables t = sizes(1 + data[0] % 4, 1 + data[1] % 3);
    const std::string_view text(reinterpret_cast<const char*>(data) + 2, size - 2);

    Parameters p;
    try {
        p = parse_init(text, t);
    } catch (const std::runtime_error& e) {
        const std::string message = e.what();
        if (message.empty()) finding("refusal without a message");
        if (message.size() > 300) finding("refusal longer than 300 bytes:", message.substr(0, 300));
        for (const char c : message)
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) finding("control character in:", message);
        return 0;
    }
    if (p.pi.size() != static_cast<size_t>(t.n_level) || p.alpha.size() != static_cast<size_t>(t.n_pattern) ||
        p.mu.size() != static_cast<size_t>(t.n_var * t.n_level) || p.sigma2.size() != p.mu.size())
        finding("starting values of the wrong sizes");
    for (double w : p.pi)
        if (!(w >= 0) || !std::isfinite(w)) finding("a weight pi that is negative or not finite");
    for (double w : p.alpha)
        if (!(w >= 0) || !std::isfinite(w)) finding("a weight alpha that is negative or not finite");
    for (double m : p.mu)
        if (!std::isfinite(m)) finding("a mean that is not finite");
    for (double s : p.sigma2)
        if (!(s > 0) || !std::isfinite(s)) finding("a variance that is not positive and finite");

    const std::string written = write_back(p, t);
    try {
        if (!same(parse_init(written, t), p)) finding("values written back read differently:", written);
    } catch (const std::runtime_error& e) {
        finding("values written back are refused:", e.what());
    }
    return 0;
}

// The fit trace: one line per formatted write on standard output, numbers
// spelled exactly as glibc's "%d" and "%lf" spell them.
#pragma once
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "em_fit/fit.hpp"

namespace zaltruvmix::trace {

__extension__ typedef unsigned __int128 Wide;  // GCC and clang on 64-bit targets

// Longest "%lf" of a double: sign, 309 integer digits, point, 6 decimals.
inline constexpr int kMaxNumber = 320;

// Appends "%lf" of v at p and returns the end.
//
// Below 2^43 in magnitude, v = m * 2^e with e < 0, so v * 10^6 is the exact
// fraction m * 10^6 / 2^-e: its quotient, rounded half to even on the exact
// remainder as glibc rounds, has at most 19 digits. Everything else goes to
// std::to_chars with a precision, which is specified as printf's conversion
// in the C locale and spells infinities and NaNs "inf", "-inf", "nan", "-nan"
// as printf does.
inline char* put_fixed(char* p, double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    const int biased = static_cast<int>(bits >> 52 & 0x7ff);
    if (biased >= 1023 + 43) return std::to_chars(p, p + kMaxNumber, v, std::chars_format::fixed, 6).ptr;
    uint64_t mantissa = bits & ((uint64_t{1} << 52) - 1);
    int shift = 1074;  // v = mantissa / 2^shift
    if (biased != 0) {
        mantissa |= uint64_t{1} << 52;
        shift = 1075 - biased;
    }
    uint64_t scaled = 0;  // round(|v| * 10^6)
    if (shift < 100) {
        const Wide n = static_cast<Wide>(mantissa) * 1000000u;
        const Wide half = static_cast<Wide>(1) << (shift - 1);
        const Wide rest = n & ((half << 1) - 1);
        scaled = static_cast<uint64_t>(n >> shift);
        if (rest > half || (rest == half && (scaled & 1))) ++scaled;
    }  // otherwise |v| * 10^6 < 2^74 / 2^100: rounds to 0
    if (bits >> 63) *p++ = '-';
    p = std::to_chars(p, p + 20, scaled / 1000000).ptr;
    *p++ = '.';
    uint32_t fraction = static_cast<uint32_t>(scaled % 1000000);
    for (int k = 5; k >= 0; --k, fraction /= 10) p[k] = static_cast<char>('0' + fraction % 10);
    return p + 6;
}

inline char* put_int(char* p, int32_t v) { return std::to_chars(p, p + 12, v).ptr; }

inline char* put_text(char* p, const char* text) {
    const size_t n = std::strlen(text);
    std::memcpy(p, text, n);
    return p + n;
}

// Builds one line in a local buffer and hands it to the sink whole, so lines
// of concurrent fits interleave whole. A sink without a line callback makes
// every call a no-op.
class Line {
public:
    explicit Line(const em::Sink& sink) : sink_(sink) {}
    Line& i(int32_t v) { return on() ? (sep(), p_ = put_int(p_, v), *this) : *this; }
    Line& f(double v) { return on() ? (sep(), p_ = put_fixed(p_, v), *this) : *this; }
    Line& text(const char* t) { return on() ? (sep(), p_ = put_text(p_, t), *this) : *this; }
    // Ends the line; `trailing_blank` is false only for the moment detail line.
    void end(bool trailing_blank = true) {
        if (!on()) return;
        if (trailing_blank) *p_++ = ' ';
        *p_++ = '\n';
        sink_.line(buf_, static_cast<size_t>(p_ - buf_), sink_.context);
    }

private:
    bool on() const { return sink_.line != nullptr; }
    void sep() {
        if (p_ != buf_) *p_++ = ' ';
    }
    em::Sink sink_;
    char buf_[5 * (kMaxNumber + 2) + 32];
    char* p_ = buf_;
};

}  // namespace zaltruvmix::trace

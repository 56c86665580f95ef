// The fit trace: one line per formatted write on standard output, numbers
// spelled exactly as glibc's "%d" and "%lf" spell them.
#pragma once
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace zaltruvmix::trace {

// Longest "%lf" of a double: sign, 309 integer digits, point, 6 decimals.
inline constexpr int kMaxNumber = 320;

// Appends "%lf" of v at p and returns the end. std::to_chars with a precision
// is specified as printf's conversion in the C locale; infinities and NaNs are
// spelled "inf", "-inf", "nan", "-nan" by both.
inline char* put_fixed(char* p, double v) {
    return std::to_chars(p, p + kMaxNumber, v, std::chars_format::fixed, 6).ptr;
}

inline char* put_int(char* p, int32_t v) { return std::to_chars(p, p + 12, v).ptr; }

inline char* put_text(char* p, const char* text) {
    const size_t n = std::strlen(text);
    std::memcpy(p, text, n);
    return p + n;
}

// Builds one line in a local buffer and writes it with a single call, so lines
// of concurrent fits interleave whole. Failed writes are ignored by design.
class Line {
public:
    Line& i(int32_t v) { return sep(), p_ = put_int(p_, v), *this; }
    Line& f(double v) { return sep(), p_ = put_fixed(p_, v), *this; }
    Line& text(const char* t) { return sep(), p_ = put_text(p_, t), *this; }
    // Ends the line; `trailing_blank` is false only for the moment detail line.
    void end(bool trailing_blank = true) {
        if (trailing_blank) *p_++ = ' ';
        *p_++ = '\n';
        std::fwrite(buf_, 1, static_cast<size_t>(p_ - buf_), stdout);
    }

private:
    void sep() {
        if (p_ != buf_) *p_++ = ' ';
    }
    char buf_[5 * (kMaxNumber + 2) + 32];
    char* p_ = buf_;
};

}  // namespace zaltruvmix::trace

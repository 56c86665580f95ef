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

// Two decimal digits of every n < 100, so that digits come out in pairs.
inline constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

inline char* put_pair(char* p, uint32_t n) {
    std::memcpy(p, kDigitPairs + 2 * n, 2);
    return p + 2;
}

// Appends scaled / 10^6 with its six decimals ("%lf" of a magnitude already
// rounded to millionths). The three pairs of the fraction are independent of
// one another, and the integer part is most often below 100.
inline char* put_scaled(char* p, uint64_t scaled) {
    const uint64_t whole = scaled / 1000000;
    const auto fraction = static_cast<uint32_t>(scaled - whole * 1000000);
    if (whole < 10) {
        *p++ = static_cast<char>('0' + whole);
    } else if (whole < 100) {
        p = put_pair(p, static_cast<uint32_t>(whole));
    } else {
        p = std::to_chars(p, p + 20, whole).ptr;
    }
    *p++ = '.';
    p = put_pair(p, fraction / 10000);
    p = put_pair(p, fraction / 100 % 100);
    return put_pair(p, fraction % 100);
}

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
    return put_scaled(p, scaled);
}

inline char* put_int(char* p, int32_t v) { return std::to_chars(p, p + 12, v).ptr; }

// The decimal text of a positive counter that goes up by one at a time: the
// next value costs a carry instead of a conversion.
class Counter {
public:
    // Positions before the first digit hold '0', where a carry stops.
    explicit Counter(int32_t first) {
        char text[kSize];
        const auto length = static_cast<int>(std::to_chars(text, text + kSize, first).ptr - text);
        std::memset(digits_, '0', kSize);
        start_ = kSize - length;
        std::memcpy(digits_ + start_, text, length);
    }
    void next() {
        int i = kSize - 1;
        while (digits_[i] == '9') digits_[i--] = '0';
        if (i < start_) {
            start_ = i;
            digits_[i] = '1';
        } else {
            ++digits_[i];
        }
    }
    char* put(char* p) const {
        std::memcpy(p, digits_ + start_, kSize - start_);
        return p + (kSize - start_);
    }

private:
    static constexpr int kSize = 11;  // 2^31 - 1 has ten digits
    char digits_[kSize];
    int start_;
};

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

// Runs of lines "[prefix ]n a b" with n = 1, 2, 3, ...: the density lines
// ("%d %lf %lf \n", no prefix) and the moment detail lines of one variable
// and level ("%d %d %d %lf %lf\n", the two as prefix). The prefix and the
// counter's text are built once for the whole run. A run may start at a later
// n (first_number): a chunk of observations numbers its own lines.
class CountedLines {
public:
    CountedLines(const em::Sink& sink, bool trailing_blank, int32_t first_number = 1)
        : sink_(sink), trailing_blank_(trailing_blank), counter_(first_number) {}
    CountedLines(const em::Sink& sink, int32_t first, int32_t second, bool trailing_blank, int32_t first_number = 1)
        : CountedLines(sink, trailing_blank, first_number) {
        prefix_end_ = put_int(prefix_end_, first);
        *prefix_end_++ = ' ';
        prefix_end_ = put_int(prefix_end_, second);
        *prefix_end_++ = ' ';
    }
    void write(double a, double b) {
        char* p = counter_.put(prefix_end_);
        *p++ = ' ';
        p = put_fixed(p, a);
        *p++ = ' ';
        p = put_fixed(p, b);
        if (trailing_blank_) *p++ = ' ';
        *p++ = '\n';
        sink_.line(buf_, static_cast<size_t>(p - buf_), sink_.context);
        counter_.next();
    }

private:
    em::Sink sink_;
    bool trailing_blank_;
    Counter counter_;
    char buf_[2 * (kMaxNumber + 2) + 48];
    char* prefix_end_ = buf_;
};

}  // namespace zaltruvmix::trace

// The fit trace: lines as the exported drivers write them on standard output,
// one formatted write each, numbers spelled exactly as glibc's "%d" and "%lf"
// spell them.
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
// rounded to millionths). The integer part is most often below 10. The
// fraction's pairs come from one product: fraction * ceil(2^32 / 10^4) holds
// fraction / 10^4 above bit 32 and the rest as a fraction of 2^32, which
// times 100 gives the next pair the same way. The multiplier exceeds
// 2^32 / 10^4 by less than 0.28, so the error, carried up by 100 twice, stays
// below 10^6 * 0.28 * 10^4 / 2^32 < 0.7 of the last pair's unit: every pair
// is exact.
[[gnu::always_inline]] inline char* put_scaled(char* p, uint64_t scaled) {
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
    uint64_t y = uint64_t{fraction} * 429497u;
    p = put_pair(p, static_cast<uint32_t>(y >> 32));
    y = (y & 0xffffffffu) * 100;
    p = put_pair(p, static_cast<uint32_t>(y >> 32));
    y = (y & 0xffffffffu) * 100;
    return put_pair(p, static_cast<uint32_t>(y >> 32));
}

// "%lf" of v by the exact quotient: below 2^43 in magnitude, v = m * 2^e with
// e < 0, so v * 10^6 is the exact fraction m * 10^6 / 2^-e: its quotient,
// rounded half to even on the exact remainder as glibc rounds, has at most 19
// digits. Everything else goes to std::to_chars with a precision, which is
// specified as printf's conversion in the C locale and spells infinities and
// NaNs "inf", "-inf", "nan", "-nan" as printf does.
[[gnu::cold]] inline char* put_fixed_exactly(char* p, double v) {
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

// Appends "%lf" of v at p and returns the end.
//
// Below 2^32 in magnitude, t = |v| * 10^6 < 2^52, where every integer and
// every half-integer is a double. Rounding to nearest is monotone, so the
// double product lies strictly between the same two half-integers as the
// exact one unless it is one of them: its integer part, with its fraction's
// rounding, is then the exact product's rounding. A product at a half-integer
// (exact ties among them) and larger magnitudes take the exact quotient.
inline char* put_fixed(char* p, double v) {
    const double magnitude = __builtin_fabs(v);
    if (magnitude < 0x1p32) {  // false for NaNs too
        const double t = magnitude * 1e6;
        const auto whole = static_cast<int64_t>(t);
        const double fraction = t - static_cast<double>(whole);  // exact: whole >= t / 2 or 0
        if (fraction != 0.5) {
            uint64_t bits;
            std::memcpy(&bits, &v, sizeof bits);
            *p = '-';
            p += bits >> 63;
            return put_scaled(p, static_cast<uint64_t>(whole + (fraction > 0.5 ? 1 : 0)));
        }
    }
    return put_fixed_exactly(p, v);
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

// Room for the runs of lines that CountedLines hands to Sink::lines at once.
inline constexpr int64_t kRunBytes = int64_t{1} << 16;

// Runs of lines "[prefix ]n a b" with n = 1, 2, 3, ...: the density lines
// ("%d %lf %lf \n", no prefix) and the moment detail lines of one variable
// and level ("%d %d %d %lf %lf\n", the two as prefix). The text before the
// numbers is kept whole and copied at a fixed length, the counter counting in
// it, so a line costs two numbers and a copy.
//
// Given `room` (kRunBytes, or at least kLineRoom) and a sink with `lines`,
// lines gather there and go out in runs of whole lines, the last when the run
// ends (runs on one sink must therefore not interleave); otherwise each line
// goes to `line` as it is made. A run may start at a later n (first_number):
// a chunk of observations numbers its own lines.
class CountedLines {
public:
    // The longest text before the numbers ("%d %d %d "), with the slack of
    // its fixed-length copy, and the longest line.
    static constexpr int64_t kHeadRoom = 48;
    static constexpr int64_t kLineRoom = kHeadRoom + 2 * (kMaxNumber + 1) + 2;

    CountedLines(const em::Sink& sink, bool trailing_blank, char* room = nullptr, int64_t room_bytes = 0,
                 int32_t first_number = 1)
        : sink_(sink), trailing_blank_(trailing_blank) {
        if (room != nullptr && sink.lines != nullptr && room_bytes >= kLineRoom) {
            start_ = room;
            limit_ = room + (room_bytes - kLineRoom);
        }
        p_ = start_;
        char* h = put_int(head_, first_number);
        *h++ = ' ';
        head_length_ = static_cast<int32_t>(h - head_);
    }
    CountedLines(const em::Sink& sink, int32_t first, int32_t second, bool trailing_blank, char* room = nullptr,
                 int64_t room_bytes = 0, int32_t first_number = 1)
        : CountedLines(sink, trailing_blank, room, room_bytes) {
        char* h = put_int(head_, first);
        *h++ = ' ';
        h = put_int(h, second);
        *h++ = ' ';
        digits_ = static_cast<int32_t>(h - head_);
        h = put_int(h, first_number);
        *h++ = ' ';
        head_length_ = static_cast<int32_t>(h - head_);
    }
    CountedLines(const CountedLines&) = delete;
    CountedLines& operator=(const CountedLines&) = delete;
    ~CountedLines() { hand_over(); }

    void write(double a, double b) {
        char* p = p_;
        std::memcpy(p, head_, kHeadRoom);
        p += head_length_;
        // The next line's counter now, so that its narrow stores are done
        // before the next wide copy reads them (a load that needs several
        // stores still in flight waits for them).
        count();
        p = put_fixed(p, a);
        *p++ = ' ';
        p = put_fixed(p, b);
        if (trailing_blank_) *p++ = ' ';
        *p++ = '\n';
        p_ = p;
        if (p > limit_) hand_over();
    }

private:
    // The counter's next value in head_: a carry, and one digit more after
    // all nines.
    void count() {
        int32_t i = head_length_ - 2;
        while (i >= digits_ && head_[i] == '9') head_[i--] = '0';
        if (i >= digits_) {
            ++head_[i];
            return;
        }
        head_[digits_] = '1';
        head_[head_length_ - 1] = '0';
        head_[head_length_++] = ' ';
    }
    void hand_over() {
        if (p_ == start_) return;
        (start_ == line_ ? sink_.line : sink_.lines)(start_, static_cast<size_t>(p_ - start_), sink_.context);
        p_ = start_;
    }

    em::Sink sink_;
    bool trailing_blank_;
    char head_[kHeadRoom];    // the prefix, the counter and a blank
    int32_t head_length_ = 0;
    int32_t digits_ = 0;      // where the counter starts in head_
    char line_[kLineRoom];    // one line, without room for runs
    char* start_ = line_;
    char* limit_ = line_;     // a line that ends past it is handed over
    char* p_ = line_;
};

}  // namespace zaltruvmix::trace

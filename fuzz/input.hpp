// Decodes a fuzzer's bytes into the scalars and arrays of a call. Once the
// bytes run out every further byte is 0, so that a shorter input is a simpler
// case and findings minimise well.
#pragma once
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace fuzz {

class Input {
public:
    Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }

    uint32_t u32() {
        uint32_t v = 0;
        for (int k = 0; k < 4; ++k) v = v << 8 | byte();
        return v;
    }

    // lo .. hi inclusive; the spread is what matters, not uniformity.
    int32_t in(int32_t lo, int32_t hi) {
        const uint64_t span = static_cast<uint64_t>(static_cast<int64_t>(hi) - lo) + 1;
        return static_cast<int32_t>(lo + static_cast<int64_t>(u32() % span));
    }

    // Mostly an ordinary value of the given kind; otherwise one of the values
    // that break arithmetic (signed zeros, NaNs, infinities, subnormals,
    // extremes) or any bit pattern at all.
    enum class Kind { data, variance, weight };
    double real(Kind kind) {
        const uint8_t selector = byte();
        if (selector < 200) {
            const uint8_t b = byte();
            switch (kind) {
                case Kind::data: return static_cast<int8_t>(b) / 16.0;
                case Kind::variance: return (b + 1) / 64.0;
                case Kind::weight: return (b + 1) / 512.0;
            }
        }
        constexpr double inf = std::numeric_limits<double>::infinity();
        constexpr double nan = std::numeric_limits<double>::quiet_NaN();
        switch (selector % 14) {
            case 0: return 0.0;
            case 1: return -0.0;
            case 2: return nan;
            case 3: return -nan;
            case 4: return inf;
            case 5: return -inf;
            case 6: return 1e-300;
            case 7: return std::numeric_limits<double>::denorm_min();
            case 8: return 1e300;
            case 9: return std::numeric_limits<double>::max();
            case 10: return -1.0;
            case 11: return 1e-9;
            default: {
                const uint64_t bits = static_cast<uint64_t>(u32()) << 32 | u32();
                double v;
                std::memcpy(&v, &bits, sizeof v);
                return v;
            }
        }
    }

private:
    const uint8_t* data_;
    size_t size_, at_ = 0;
};

// Largest n_var with n_level^n_var <= max_config and n_var <= 12.
inline int32_t max_vars(int32_t n_level, int64_t max_config) {
    if (n_level == 1) return 12;
    int32_t v = 0;
    for (int64_t c = n_level; c <= max_config && v < 12; c *= n_level) ++v;
    return v;
}

}  // namespace fuzz

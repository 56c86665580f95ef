// The working storage of a fit: one block, carved into typed arrays.
#pragma once
#include <cstdint>

#include "common/checked_size.hpp"
#include "common/lanes.hpp"

namespace zaltruvmix::em {

// Carves one block into arrays, each aligned to the widest lane vector's
// alignment: an allocator promises only 16 bytes, so the base is aligned here
// and the block must be needed() bytes long. Laid out first without a block,
// it only measures; a size that overflows makes needed() kOverflow.
class Arena {
public:
    static constexpr int64_t kAlignment = lanes::kMaxAlignment;

    template <class T>
    T* take(int64_t count) {
        const int64_t bytes = round_up(checked::product(count, static_cast<int64_t>(sizeof(T))));
        T* p = base_ && bytes != checked::kOverflow ? reinterpret_cast<T*>(base_ + used_) : nullptr;
        used_ = checked::sum(used_, bytes);
        return p;
    }
    void place(char* block) {
        const auto misalignment = static_cast<int64_t>(reinterpret_cast<uintptr_t>(block) % kAlignment);
        base_ = block ? block + (misalignment ? kAlignment - misalignment : 0) : nullptr;
        used_ = 0;
    }
    int64_t needed() const { return checked::sum(used_, kAlignment - 1); }

private:
    static int64_t round_up(int64_t bytes) {
        const int64_t padded = checked::sum(bytes, kAlignment - 1);
        return padded == checked::kOverflow ? padded : padded / kAlignment * kAlignment;
    }
    char* base_ = nullptr;
    int64_t used_ = 0;
};

}  // namespace zaltruvmix::em

// A cursor over received bytes: every read checks that the bytes are there before touching them,
// and values are copied out, so neither the length nor the alignment of the buffer is trusted.
// Multi-byte values are in the host's byte order, as both peers of the agent write them.
#pragma once

#include <cstring>
#include <type_traits>

#include "df_types.h"

class ArbByteReader {
public:
    ArbByteReader(const u8 *data, size_t len) : data_(data), len_(data == nullptr ? 0 : len) {}

    size_t Remaining() const { return len_ - pos_; }
    size_t Position() const { return pos_; }

    // Copies one trivially copyable value and advances; false (nothing read) when it does not fit.
    template <typename T>
    bool Read(T *out)
    {
        static_assert(std::is_trivially_copyable_v<T>);
        if (out == nullptr || Remaining() < sizeof(T)) {
            return false;
        }
        std::memcpy(out, data_ + pos_, sizeof(T));
        pos_ += sizeof(T);
        return true;
    }

    // Advances by n bytes; false (no move) when fewer remain.
    bool Skip(size_t n)
    {
        if (Remaining() < n) {
            return false;
        }
        pos_ += n;
        return true;
    }

private:
    const u8 *data_;
    size_t len_;
    size_t pos_ = 0;
};

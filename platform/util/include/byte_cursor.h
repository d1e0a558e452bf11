// A bounds-checked cursor over received bytes.
//
// Every read checks that the bytes are there before touching them and copies the value out, so
// neither the length nor the alignment of the buffer is trusted. A read that would pass the end
// reads nothing, leaves its destination untouched and fails the cursor: from then on every read
// fails too, so a decoder may make several reads and check Ok() once.
//
// Read() takes a value in the host's byte order (how the agent's peers and the debug channel write
// their integers); ReadLe() an unsigned integer stored little-endian (the management-plane wire).
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

class ByteCursor {
public:
    // A null data is an empty buffer, whatever len says.
    ByteCursor(const void *data, std::size_t len)
        : data_(static_cast<const std::uint8_t *>(data)), len_(data == nullptr ? 0 : len)
    {
    }

    bool Ok() const { return ok_; }
    std::size_t Position() const { return pos_; }
    std::size_t Remaining() const { return len_ - pos_; }

    // One trivially copyable value in the host's byte order.
    template <typename T>
    bool Read(T *out)
    {
        static_assert(std::is_trivially_copyable_v<T>);
        const std::uint8_t *at = out == nullptr ? nullptr : Take(sizeof(T));
        if (at == nullptr) {
            return Fail();
        }
        std::memcpy(out, at, sizeof(T));
        return true;
    }

    // An unsigned integer of width bytes (1..8) stored little-endian.
    bool ReadLe(std::size_t width, std::uint64_t *out)
    {
        const bool valid = width != 0 && width <= sizeof(std::uint64_t) && out != nullptr;
        const std::uint8_t *at = valid ? Take(width) : nullptr;
        if (at == nullptr) {
            return Fail();
        }
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < width; ++i) {
            value |= std::uint64_t{at[i]} << (8 * i);
        }
        *out = value;
        return true;
    }

    template <std::unsigned_integral T>
    bool ReadLe(T *out)
    {
        std::uint64_t value = 0;
        if (out == nullptr || !ReadLe(sizeof(T), &value)) {
            return Fail();
        }
        *out = static_cast<T>(value);
        return true;
    }

    // The next n bytes, in place, and moves past them; null when fewer remain (or the cursor has
    // failed, or n is 0 on a null buffer).
    const std::uint8_t *Take(std::size_t n)
    {
        if (!ok_ || n > Remaining()) {
            Fail();
            return nullptr;
        }
        const std::uint8_t *at = data_ + pos_;
        pos_ += n;
        return at;
    }

    bool Skip(std::size_t n) { return Take(n) != nullptr || (ok_ && n == 0); }

    // A cursor over the next n bytes alone, so that what is read through it cannot spill past
    // them; this cursor moves past them. A failed cursor when fewer remain.
    ByteCursor Sub(std::size_t n)
    {
        const std::uint8_t *at = Take(n);
        ByteCursor sub(at, at == nullptr ? 0 : n);
        sub.ok_ = ok_;
        return sub;
    }

private:
    bool Fail()
    {
        ok_ = false;
        return false;
    }

    const std::uint8_t *data_;
    std::size_t len_;
    std::size_t pos_ = 0;
    bool ok_ = true;
};

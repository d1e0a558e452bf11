/*
 * Bounds-checked copy, fill and formatted-write routines that take the destination's capacity and
 * return a status code instead of writing past it. Each checks for null pointers and a zero
 * capacity, then the length against the capacity, then overlap for copies, and only then calls the
 * standard routine.
 */
#include "bounded_str.h"

#include <cstdio>
#include <cstring>

namespace {

bool Overlaps(const void *a, size_t alen, const void *b, size_t blen)
{
    auto pa = reinterpret_cast<const char *>(a);
    auto pb = reinterpret_cast<const char *>(b);
    // These are half-open ranges. a at 100 with length 10 and b at 105 overlap because 100 < 115
    // and 105 < 110, but b at 110 does not.
    return pa < pb + blen && pb < pa + alen;
}

} // namespace

int memcpy_s(void *dest, size_t destMax, const void *src, size_t count)
{
    if (dest == nullptr || src == nullptr || destMax == 0) {
        return BSTR_EINVAL;
    }
    if (count > destMax) {
        return BSTR_ERANGE;
    }
    if (count == 0) {
        return BSTR_OK;
    }
    if (Overlaps(dest, count, src, count)) {
        return BSTR_EOVERLAP;
    }
    std::memcpy(dest, src, count);
    return BSTR_OK;
}

int memset_s(void *dest, size_t destMax, int c, size_t count)
{
    if (dest == nullptr || destMax == 0) {
        return BSTR_EINVAL;
    }
    if (count > destMax) {
        return BSTR_ERANGE;
    }
    std::memset(dest, c, count);
    return BSTR_OK;
}

int strncpy_s(char *dest, size_t destMax, const char *src, size_t count)
{
    if (dest == nullptr || destMax == 0) {
        return BSTR_EINVAL;
    }
    if (src == nullptr) {
        dest[0] = '\0';
        return BSTR_EINVAL;
    }
    size_t len = strnlen(src, count);
    // There must be room for the terminator. With destMax 8, a length of 8 fails.
    if (len >= destMax) {
        dest[0] = '\0';
        return BSTR_ERANGE;
    }
    if (Overlaps(dest, len + 1, src, len + 1)) {
        dest[0] = '\0';
        return BSTR_EOVERLAP;
    }
    std::memcpy(dest, src, len);
    dest[len] = '\0';
    return BSTR_OK;
}

int vsnprintf_s(char *dest, size_t destMax, size_t count, const char *fmt, va_list args)
{
    if (dest == nullptr || destMax == 0 || fmt == nullptr) {
        return -1;
    }
    // With count 5 and destMax 10, room is 6, which is five characters and the NUL. With count 20,
    // room is capped at 10.
    size_t room = count < destMax - 1 ? count + 1 : destMax;
    int n = std::vsnprintf(dest, room, fmt, args);
    if (n < 0) {
        dest[0] = '\0';
        return -1;
    }
    if (static_cast<size_t>(n) >= room) {
        return -1; // cut: dest holds the first room - 1 characters
    }
    return n;
}

int snprintf_s(char *dest, size_t destMax, size_t count, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int n = vsnprintf_s(dest, destMax, count, fmt, args);
    va_end(args);
    return n;
}

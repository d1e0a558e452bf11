// Bounded memory and string functions.
//
// Contract shared by all of them: the destination and its capacity come first; nothing is ever
// written at or past dest + destMax. They return 0 on success (the formatting calls: the number
// of characters written, without the terminating NUL) and a failure value otherwise (the
// formatting calls: a negative value). On a failed copy the destination is left untouched unless
// stated; a failed string copy or format still leaves a NUL-terminated destination when
// destMax > 0, so a caller that ignores the result never reads an unterminated string.
#pragma once

#include <cstdarg>
#include <cstddef>

enum : int {
    BSTR_OK = 0,
    BSTR_EINVAL = 22,   // null pointer or zero capacity
    BSTR_ERANGE = 34,   // the result would not fit
    BSTR_EOVERLAP = 54, // source and destination overlap
};

// Copies count bytes; fails with BSTR_ERANGE when count > destMax, BSTR_EOVERLAP on overlap.
int memcpy_s(void *dest, size_t destMax, const void *src, size_t count);

// Fills count bytes with c; fails with BSTR_ERANGE when count > destMax (then nothing is written).
int memset_s(void *dest, size_t destMax, int c, size_t count);

// Copies at most count characters of src and terminates. Fails with BSTR_ERANGE when the copied
// text and its NUL need more than destMax bytes; dest[0] is then set to NUL.
int strncpy_s(char *dest, size_t destMax, const char *src, size_t count);

// Formats at most count characters (and a NUL) into dest. When the full result needs more than
// count characters or more than destMax - 1, the text is cut to what fits and -1 is returned.
int snprintf_s(char *dest, size_t destMax, size_t count, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
int vsnprintf_s(char *dest, size_t destMax, size_t count, const char *fmt, va_list args)
    __attribute__((format(printf, 4, 0)));

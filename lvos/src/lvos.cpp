/*
 * Thin wrappers over the C library for wall-clock seconds, sleeping, file access and number
 * parsing; both time calls clamp a negative time to 0, and both sleeps go through select.
 */
#include "lvos.h"

#include <ctime>
#include <sys/select.h>
#include <syslog.h>
#include <unistd.h>

u64 LVOS_GetTime(u64 *out)
{
    time_t now = time(nullptr);
    u64 value = now < 0 ? 0 : static_cast<u64>(now);
    if (out != nullptr) {
        *out = value;
    }
    return value;
}

u64 LVOS_GetLocalTime(u64 *out)
{
    time_t now = time(nullptr);
    u64 utc = now < 0 ? 0 : static_cast<u64>(now);
    struct tm local {};
    u64 value = utc;
    if (localtime_r(&now, &local) == nullptr) {
        syslog(LOG_INFO, "%s: localtime_r fail\n", __func__);
    } else {
        // timegm reads the local broken-down time as if it were UTC, so the result is UTC seconds
        // shifted by the local offset; when localtime_r fails, value stays the UTC seconds.
        value = static_cast<u64>(timegm(&local));
    }
    if (out != nullptr) {
        *out = value;
    }
    return value;
}

void LVOS_msleep(u32 ms)
{
    // select with no descriptors: a signal ends the wait early, as callers expect.
    struct timeval tv;
    tv.tv_sec = ms / 1000;
    tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
    (void)select(0, nullptr, nullptr, nullptr, &tv);
}

void LVOS_sleep(u32 n)
{
    // n hundredths become n*10 milliseconds: 25 gives 250 ms.
    LVOS_msleep(n * 10);
}

i32 LVOS_access(const char *path, i32 mode)
{
    return access(path, mode);
}

u64 LVOS_StrToU64(const char *str)
{
    if (str == nullptr || *str == '\0') {
        return 0;
    }
    u64 value = 0;
    const char *p = str;
    bool hex = p[0] == '0' && (p[1] == 'x' || p[1] == 'X');
    if (hex) {
        p += 2;
    }
    for (; *p != '\0'; ++p) {
        u32 digit;
        if (*p >= '0' && *p <= '9') {
            digit = static_cast<u32>(*p - '0');
        } else if (hex && *p >= 'a' && *p <= 'f') {
            digit = static_cast<u32>(*p - 'a' + 10);
        } else if (hex && *p >= 'A' && *p <= 'F') {
            digit = static_cast<u32>(*p - 'A' + 10);
        } else {
            syslog(LOG_INFO, "Not a numbric str: (%s).\n", str);
            // The digits read so far are returned: "12x" gives 12 and "0xZ" gives 0.
            return value;
        }
        // Each digit shifts in at the chosen base: "0x1F" gives 1*16+15 = 31.
        value = value * (hex ? 16 : 10) + digit;
    }
    return value;
}

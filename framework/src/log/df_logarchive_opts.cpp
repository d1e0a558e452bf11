// The "logpolicy" and "logarchive" options; archiving itself runs in the log task.
#include <cstdlib>
#include <cstring>

#include "config/df_config.h"
#include "log/df_log_private.h"

namespace {
// Accepted time-archive interval in seconds: 15 minutes up to one day.
constexpr u32 kMinArchiveInterval = 900;
constexpr u32 kMaxArchiveInterval = 86400;

bool InRange(u32 seconds)
{
    return seconds >= kMinArchiveInterval && seconds <= kMaxArchiveInterval;
}

// "T" and "TIME" match "TIME"; "TIMEX" does not (compared over the given value's length).
bool IsPrefixOf(const char *value, const char *word)
{
    size_t len = std::strlen(value);
    // An empty value is a prefix of every word, so an empty policy selects TIME.
    return len <= std::strlen(word) && std::strncmp(value, word, len) == 0;
}
} // namespace

i32 _LOG_ApplyArchiveOptions(const char *policy, const char *archive)
{
    // An interval outside the range falls back to the minimum of 900 seconds before any option is
    // applied.
    if (!InRange(g_sLogCB.uiArchiveInterval)) {
        g_sLogCB.uiArchiveInterval = kMinArchiveInterval;
    }
    if (policy != nullptr) {
        u32 chosen;
        if (IsPrefixOf(policy, "TIME")) {
            chosen = 0;
        } else if (IsPrefixOf(policy, "SIZE")) {
            chosen = 1;
        } else {
            LOG_Debug("log archive policy config(%s) invalid!", policy);
            return DF_ERR;
        }
        (void)DF_SetLogArchivePolicy(chosen);
        // Reads back the global rather than chosen, so the control block holds whatever
        // DF_SetLogArchivePolicy kept.
        g_sLogCB.uiArchivePolicy = g_uiLogArchivePolicy;
    }
    if (archive != nullptr) {
        // The meaning of logarchive depends on the policy in effect after logpolicy: a size under
        // the size policy, otherwise an interval in seconds. Under TIME, 3600 sets an hourly
        // interval, while 600 is out of range and only logged.
        u64 n = std::strtoull(archive, nullptr, 10);
        if (g_sLogCB.uiArchivePolicy == 1) {
            (void)DF_SetLogArchiveSize(n);
            g_sLogCB.ulArchiveSize = g_tLogArchiveSize;
        } else if (n <= UINT32_MAX && InRange(static_cast<u32>(n))) {
            (void)DF_SetLogArchiveInterval(static_cast<u32>(n));
            g_sLogCB.uiArchiveInterval = static_cast<u32>(n);
        } else {
            LOG_Debug("log archive times config(%d) invalid!, use(%d)", static_cast<i32>(n),
                      static_cast<i32>(g_sLogCB.uiArchiveInterval));
        }
    }
    return DF_OK;
}

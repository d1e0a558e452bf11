/*
 * Resets the log module, gives it a default file path and name when none is set, turns off syslog
 * writing and runs its first init phase. Take drains records through __LOG_WriteLog into a memory
 * file, returns that text and appends it to all_.
 */
#include "harness/log_capture.h"

#include <sys/mman.h>
#include <unistd.h>

#include "config/df_config.h"
#include "log/df_log_internal.h"
#include "log/df_log_testing.h"
#include "logfile/df_logfile.h"

namespace arbtest {

LogCapture::LogCapture(bool debug)
{
    _LOG_ModuleReset();
    if (DF_GetLogFilePath() == nullptr) {
        (void)DF_SetLogFilePath("/tmp");
    }
    if (DF_GetLogFileName() == nullptr) {
        (void)DF_SetLogFileName("arbtest.log");
    }
    (void)DF_SetLogWriteSyslog(0);
    (void)_BOOT_InitOptTable();
    (void)_LOG_ModuleInitPhase1();
    if (debug) {
        (void)DF_SetLogLevel(0, DF_LOG_DEBUG);
    }
    (void)Take();
    all_.clear();
}

LogCapture::~LogCapture()
{
    _LOG_ModuleReset();
}

std::string LogCapture::Take()
{
    std::string text;
    // A memory file needs no path on disk; after the drain its size comes from lseek and the text
    // is read back from offset 0.
    int fd = memfd_create("arbtest-log", MFD_CLOEXEC);
    if (fd < 0) {
        return text;
    }
    __LOG_WriteLog(fd);
    off_t size = lseek(fd, 0, SEEK_END);
    if (size > 0) {
        text.resize(static_cast<size_t>(size));
        ssize_t got = pread(fd, text.data(), text.size(), 0);
        text.resize(got > 0 ? static_cast<size_t>(got) : 0);
    }
    close(fd);
    all_ += text;
    return text;
}

const std::string &LogCapture::All()
{
    (void)Take();
    return all_;
}

} // namespace arbtest

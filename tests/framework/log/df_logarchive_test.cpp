// Archiving of the log file: options, triggers, the archive step, the clean-up and the
// descriptor's users. The clock and the size check's window are the test's own, so no test waits
// for a real period.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <dirent.h>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../task/task_test_util.h"
#include "log/df_log_private.h"
#include "log/df_log_testing.h"
#include "logfile/df_logfile_private.h"
#include "logfile/df_logfile_testing.h"
#include "dbgcmd/df_dbgcmd_testing.h"
#include "lock/df_lock_testing.h"
#include "mem/df_memory_testing.h"
#include "task/df_task_testing.h"

namespace {

using namespace std::chrono_literals;
using tasktest::kDeadline;
using tasktest::StartUnder;

constexpr const char *kFile = "arb.log";

// The test's local time: seconds counted from 2026-12-16 00:00:00, read as local time.
std::atomic<i64> s_fakeSeconds{0};
// Seconds added at every read (0: the clock stands still).
std::atomic<i64> s_fakeStep{0};
constexpr time_t kFakeBase = 1797379200; // 2026-12-16 00:00:00 UTC

i32 FakeTime(DF_TIME_S *now)
{
    const time_t t = kFakeBase + static_cast<time_t>(s_fakeSeconds.fetch_add(s_fakeStep.load()));
    struct tm tm {};
    (void)gmtime_r(&t, &tm);
    *now = DF_TIME_S{0,
                     0,
                     static_cast<u32>(tm.tm_sec),
                     static_cast<u32>(tm.tm_min),
                     static_cast<u32>(tm.tm_hour),
                     static_cast<u32>(tm.tm_mday),
                     static_cast<u32>(tm.tm_mon + 1),
                     static_cast<u32>(tm.tm_year + 1900)};
    return DF_OK;
}

i32 BrokenTime(DF_TIME_S *now)
{
    (void)now;
    return DF_ERR;
}

void SetFakeTime(u32 hour, u32 minute, u32 second)
{
    s_fakeSeconds.store(static_cast<i64>(hour) * 3600 + minute * 60 + second);
}

// The archive name's stamp of the fake clock's current second.
std::string Stamp()
{
    DF_TIME_S now{};
    const i64 step = s_fakeStep.exchange(0);
    (void)FakeTime(&now);
    s_fakeStep.store(step);
    char text[32];
    std::snprintf(text, sizeof(text), "%04u-%02u-%02u_%02u-%02u-%02u", now.uiYear, now.uiMonth, now.uiDay, now.uiHour,
                  now.uiMin, now.uiSec);
    return text;
}

// The whole content of a gzip file, or "<bad gzip>" when it does not decode to its end.
std::string ReadGz(const std::string &path)
{
    gzFile gz = gzopen(path.c_str(), "rb");
    if (gz == nullptr) {
        return "<bad gzip>";
    }
    std::string text;
    char buf[65536];
    int got = 0;
    while ((got = gzread(gz, buf, sizeof(buf))) > 0) {
        text.append(buf, static_cast<size_t>(got));
    }
    int err = Z_OK;
    (void)gzerror(gz, &err);
    // A file not (yet) in the gzip format would be read as it is: an archive still being made
    // is empty at first.
    const bool whole = got == 0 && err == Z_OK && gzeof(gz) != 0 && gzdirect(gz) == 0;
    (void)gzclose(gz);
    return whole ? text : "<bad gzip>";
}

std::vector<std::string> Names(const std::string &dir)
{
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (const dirent *e = readdir(d)) {
            const std::string name = e->d_name;
            if (name != "." && name != "..") {
                names.push_back(name);
            }
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

void WriteFile(const std::string &path, const std::string &text, time_t mtime = 0)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
    if (mtime != 0) {
        const timespec times[2] = {{mtime, 0}, {mtime, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    }
}

bool Exists(const std::string &path)
{
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// ---------------------------------------------------------------------------------------------
// Options and the time of day: pure rules.

class ArchiveTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        BOOT_ResetConfig();
        _LOG_ModuleReset();
        _LOG_ResetArchiveForTest();
        _LOG_SetArchiveClockForTest(FakeTime);
        s_fakeStep.store(0);
        SetFakeTime(1, 0, 0);
        previousTid_ = _TSK_SetTaskID(DF_TID_MAIN);
    }
    void TearDown() override
    {
        if (fd_ >= 0) {
            close(fd_);
        }
        g_iLogFileFd.store(-1);
        _LOG_ModuleReset();
        _LOG_ResetArchiveForTest();
        (void)_BOOT_InitOptTable();
        BOOT_ResetConfig();
        (void)_TSK_SetTaskID(previousTid_);
    }
    // The log's first phase with these options ("logpolicy", "logarchive"; null: not given).
    i32 StartLog(const char *policy, const char *archive, u32 appInterval = 900)
    {
        (void)DF_SetLogFilePath(dir_.path().c_str());
        (void)DF_SetLogFileName(kFile);
        (void)DF_SetLogWriteSyslog(0);
        (void)DF_SetLogArchiveInterval(appInterval);
        if (_BOOT_InitOptTable() != DF_OK) {
            return -2;
        }
        policy_ = policy != nullptr ? policy : "";
        archive_ = archive != nullptr ? archive : "";
        if (policy != nullptr) {
            (void)_BOOT_SetOpt(BOOT_OPT_LOGPOLICY, policy_.data());
        }
        if (archive != nullptr) {
            (void)_BOOT_SetOpt(BOOT_OPT_LOGARCHIVE, archive_.data());
        }
        return StartUnder(DF_TID_LOG, _LOG_ModuleInitPhase1);
    }
    std::string Live() const { return dir_.file(kFile); }
    // Opens the live file as LogTask does and publishes its descriptor.
    void OpenLive()
    {
        fd_ = open(Live().c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        ASSERT_GE(fd_, 0);
        g_iLogFileFd.store(fd_);
    }
    void AppendLive(const std::string &text)
    {
        ASSERT_GE(fd_, 0);
        ASSERT_EQ(write(fd_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    // One archive step with the time trigger due at once; returns what it printed.
    std::string ArchiveNow()
    {
        g_sLogCB.uiArchiveTime = g_sLogCB.uiArchiveInterval * 1000;
        testing::internal::CaptureStdout();
        const std::string live = Live();
        __LOG_ArchiveFile(&fd_, live.c_str());
        return testing::internal::GetCapturedStdout();
    }

    arbtest::TempDir dir_;
    std::string policy_;
    std::string archive_;
    i32 fd_ = -1;
    u32 previousTid_ = 0;
};

struct OptionCase {
    const char *policy;  // null: not given
    const char *archive; // null: not given
    u32 appInterval;
    i32 ret;
    u32 expPolicy;
    u32 expInterval;
    u64 expSize;
    const char *out; // a line printed on standard output, or "" for none
};

TEST_F(ArchiveTest, ArchiveOptionsFollowTheirRules)
{
    constexpr u64 kDefaultSize = 10u << 20;
    const OptionCase cases[] = {
        {nullptr, nullptr, 900, 0, 0, 900, kDefaultSize, ""},
        {nullptr, nullptr, 100, 0, 0, 900, kDefaultSize, ""}, // out of 900..86400: 900
        {"S", nullptr, 900, 0, 1, 900, kDefaultSize, ""},
        {"SIZE", "1", 900, 0, 1, 900, 1u << 20, ""},
        {"SIZEX", nullptr, 900, -1, 0, 900, kDefaultSize, "log archive policy config(SIZEX) invalid!"},
        {"size", nullptr, 900, -1, 0, 900, kDefaultSize, "log archive policy config(size) invalid!"},
        {"T", "7200", 900, 0, 0, 7200, kDefaultSize, ""},
        {"TIME", "86400", 900, 0, 0, 86400, kDefaultSize, ""},
        {"TIME", "800", 7200, 0, 0, 7200, kDefaultSize, "log archive times config(800) invalid!, use(7200)"},
        {"TIME", "86401", 900, 0, 0, 900, kDefaultSize, "log archive times config(86401) invalid!, use(900)"},
        {nullptr, "800", 900, 0, 0, 900, kDefaultSize, "log archive times config(800) invalid!, use(900)"},
        {"SIZE", "4097", 900, 0, 1, 900, 1u << 20, ""}, // the low 12 bits of the MiB count
    };
    for (const OptionCase &c : cases) {
        SCOPED_TRACE(std::string(c.policy != nullptr ? c.policy : "-") + " " + (c.archive != nullptr ? c.archive : "-"));
        BOOT_ResetConfig();
        _LOG_ModuleReset();
        testing::internal::CaptureStdout();
        const i32 ret = StartLog(c.policy, c.archive, c.appInterval);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(ret, c.ret);
        if (c.ret == 0) {
            EXPECT_EQ(g_sLogCB.uiArchivePolicy, c.expPolicy);
            EXPECT_EQ(g_sLogCB.uiArchiveInterval, c.expInterval);
            EXPECT_EQ(g_sLogCB.ulArchiveSize, c.expSize);
        } else {
            EXPECT_NE(out.find("get log archive config failed!"), std::string::npos) << out;
        }
        if (*c.out != '\0') {
            EXPECT_NE(out.find(std::string(c.out) + "\n"), std::string::npos) << out;
        } else {
            EXPECT_EQ(out.find("invalid"), std::string::npos) << out;
        }
    }
}

struct TimeCase {
    u32 interval;
    u32 writeMs;
    u32 startH, startM, startS;
    const char *firstArchive; // "hh-mm-ss" of the first archive's stamp
};

// Archives fall on multiples of the interval counted from midnight, whenever the task started.
TEST_F(ArchiveTest, TimeTriggerFallsOnMultiplesOfTheIntervalFromMidnight)
{
    const TimeCase cases[] = {
        {7200, 500, 1, 30, 0, "02-00-00"},
        {7200, 500, 0, 0, 0, "02-00-00"},
        {900, 500, 10, 14, 59, "10-15-00"},
        {900, 1000, 23, 50, 0, "00-00-01"}, // the pass after the limit: "about" midnight
        {86400, 500, 23, 59, 58, "00-00-00"},
    };
    for (const TimeCase &c : cases) {
        SCOPED_TRACE(std::to_string(c.interval) + " from " + std::to_string(c.startH) + ":" + std::to_string(c.startM));
        _LOG_ModuleReset();
        const std::string interval = std::to_string(c.interval);
        ASSERT_EQ(StartLog("TIME", interval.c_str()), 0);
        ASSERT_EQ(DF_SetLogWTFileInterval(c.writeMs), 0);
        SetFakeTime(c.startH, c.startM, c.startS);
        __LOG_ArchiveBegin();
        OpenLive();
        AppendLive("one record\n");
        // Each pass moves the clock by the write interval, as LogTask's pause does.
        u64 elapsedMs = 0;
        u32 passes = 0;
        const std::string live = Live();
        const i64 start = s_fakeSeconds.load();
        while (fd_ >= 0 && passes < 200000) {
            ++passes;
            elapsedMs += c.writeMs;
            s_fakeSeconds.store(start + static_cast<i64>(elapsedMs / 1000));
            __LOG_ArchiveFile(&fd_, live.c_str());
        }
        ASSERT_LT(fd_, 0) << "no archive after " << passes << " passes";
        std::vector<std::string> names = Names(dir_.path());
        ASSERT_EQ(names.size(), 1u);
        EXPECT_NE(names[0].find(std::string("_") + c.firstArchive + ".gz"), std::string::npos) << names[0];
        EXPECT_EQ(ReadGz(dir_.file(names[0])), "one record\n");
        // The next period starts at the archive's own time of day.
        EXPECT_LE(g_sLogCB.uiArchiveTime, 1000u);
        (void)unlink(dir_.file(names[0]).c_str());
    }
}

TEST_F(ArchiveTest, ArchiveTimeIsTheTimeOfDayModuloTheInterval)
{
    ASSERT_EQ(StartLog("TIME", "7200"), 0);
    const DF_TIME_S at0130{0, 0, 0, 30, 1, 16, 12, 2026};
    EXPECT_EQ(__LOG_CalcArchiveTime(&at0130), 5400u * 1000);
    const DF_TIME_S at2359{0, 999, 59, 59, 23, 16, 12, 2026};
    EXPECT_EQ(__LOG_CalcArchiveTime(&at2359), 7199u * 1000);
    SetFakeTime(4, 0, 1);
    EXPECT_EQ(__LOG_CalcArchiveTime(nullptr), 1000u);
    g_sLogCB.uiArchiveInterval = 0;
    EXPECT_EQ(__LOG_CalcArchiveTime(&at0130), 5400u * 1000);
    _LOG_SetArchiveClockForTest(BrokenTime);
    testing::internal::CaptureStdout();
    EXPECT_EQ(__LOG_CalcArchiveTime(nullptr), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Get time failed!\n");
}

// ---------------------------------------------------------------------------------------------
// The archive step.

TEST_F(ArchiveTest, ArchiveIsTheLiveFileCompressedUnderItsTimeStamp)
{
    ASSERT_EQ(StartLog("TIME", "900"), 0);
    SetFakeTime(13, 4, 5);
    OpenLive();
    std::string content;
    for (int i = 0; i < 5000; ++i) {
        content += "[record " + std::to_string(i) + "] some text that compresses\n";
    }
    AppendLive(content);
    const std::string out = ArchiveNow();
    EXPECT_EQ(out, "");
    EXPECT_EQ(fd_, -1);
    EXPECT_EQ(g_iLogFileFd.load(), -1);
    const std::string gz = std::string(kFile) + ".2026-12-16_13-04-05.gz";
    EXPECT_EQ(Names(dir_.path()), std::vector<std::string>{gz});
    EXPECT_EQ(ReadGz(dir_.file(gz)), content);
    struct stat st {};
    ASSERT_EQ(stat(dir_.file(gz).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_LT(static_cast<size_t>(st.st_size), content.size() / 4);
    EXPECT_EQ(g_sLogCB.uiArchiveTime, (13u * 3600 + 4 * 60 + 5) % 900 * 1000);
}

// After the clock was set back, the archive name of this second may be taken already.
TEST_F(ArchiveTest, ExistingGzOfTheSameNameLeavesTheLiveFileAndIsRetriedAtTheNextTrigger)
{
    ASSERT_EQ(StartLog("TIME", "900"), 0);
    SetFakeTime(2, 0, 0);
    const std::string taken = dir_.file(std::string(kFile) + "." + Stamp() + ".gz");
    WriteFile(taken, "an older archive");
    OpenLive();
    AppendLive("kept records\n");
    std::string out = ArchiveNow();
    EXPECT_EQ(out, "The .gz file(" + taken + ") is already exist, try to archive next period!\n");
    EXPECT_EQ(fd_, -1); // closed: LogTask reopens it at its next pass
    EXPECT_EQ(arbtest::ReadFile(Live()), "kept records\n");
    EXPECT_EQ(arbtest::ReadFile(taken), "an older archive");
    // Still due: the time trigger tries again at the next pass.
    EXPECT_GT(g_sLogCB.uiArchiveTime, g_sLogCB.uiArchiveInterval * 1000);

    SetFakeTime(2, 0, 1);
    OpenLive();
    AppendLive("more\n");
    const std::string live = Live();
    testing::internal::CaptureStdout();
    __LOG_ArchiveFile(&fd_, live.c_str()); // no reset of the period: still due
    out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "");
    EXPECT_EQ(arbtest::ReadFile(taken), "an older archive");
    EXPECT_EQ(ReadGz(dir_.file(std::string(kFile) + "." + Stamp() + ".gz")), "kept records\nmore\n");
    EXPECT_FALSE(Exists(Live()));
}

TEST_F(ArchiveTest, FailuresBeforeTheRenameLeaveTheLiveFileAsItWas)
{
    ASSERT_EQ(StartLog("TIME", "900"), 0);
    SetFakeTime(3, 0, 0);
    // An uncompressed archive of the same name (a compression cut short by a crash) is not
    // overwritten.
    const std::string leftover = dir_.file(std::string(kFile) + "." + Stamp());
    WriteFile(leftover, "leftover");
    OpenLive();
    AppendLive("live\n");
    std::string out = ArchiveNow();
    EXPECT_EQ(out, "Failed to rename " + Live() + " to " + leftover + "! File exists\n");
    EXPECT_EQ(arbtest::ReadFile(Live()), "live\n");
    EXPECT_EQ(arbtest::ReadFile(leftover), "leftover");

    _LOG_SetArchiveClockForTest(BrokenTime);
    OpenLive();
    out = ArchiveNow();
    EXPECT_EQ(out, "Get time failed!\n");
    EXPECT_EQ(fd_, -1);
    EXPECT_EQ(arbtest::ReadFile(Live()), "live\n");
}

struct SizeCase {
    u64 threshold;
    size_t fileSize;
    u32 window;
    u32 ticksSinceLastRead;
    bool archived;
};

TEST_F(ArchiveTest, SizeTriggerReadsTheSizeAtMostOncePerWindow)
{
    static std::atomic<u32> tick{0};
    _LOG_SetArchiveTickForTest([] { return tick.load(); });
    const SizeCase cases[] = {
        {1000, 1000, 6000, 6000, true},    // at the threshold, window passed
        {1000, 999, 6000, 6000, false},    // below
        {1000, 5000, 6000, 5999, false},   // window not passed: the size is not read
        {0, 0, 6000, 6000, false},         // an empty file is never archived
        {0, 1, 6000, 6000, true},          // a threshold of 0 MiB: anything not empty
        {1000, 2000, 100, 100, true},      // a shorter window
    };
    for (const SizeCase &c : cases) {
        SCOPED_TRACE(std::to_string(c.threshold) + "/" + std::to_string(c.fileSize) + "/" +
                     std::to_string(c.ticksSinceLastRead));
        _LOG_ModuleReset();
        for (const std::string &n : Names(dir_.path())) {
            (void)unlink(dir_.file(n).c_str());
        }
        ASSERT_EQ(StartLog("SIZE", "1"), 0);
        g_sLogCB.ulArchiveSize = c.threshold;
        _LOG_SetSizeCheckWindowForTest(c.window);
        tick.store(0xFFFFFF00u); // across the counter's wrap
        __LOG_ArchiveBegin();
        OpenLive();
        AppendLive(std::string(c.fileSize, 'x'));
        tick.store(0xFFFFFF00u + c.ticksSinceLastRead);
        const std::string live = Live();
        __LOG_ArchiveFile(&fd_, live.c_str());
        EXPECT_EQ(fd_ < 0, c.archived);
        EXPECT_EQ(Exists(Live()), !c.archived);
        if (fd_ >= 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    // Read once, the size is not read again within the window, even though it has grown.
    _LOG_ModuleReset();
    ASSERT_EQ(StartLog("SIZE", "1"), 0);
    g_sLogCB.ulArchiveSize = 1000;
    _LOG_SetSizeCheckWindowForTest(6000);
    tick.store(0);
    __LOG_ArchiveBegin();
    OpenLive();
    const std::string live = Live();
    tick.store(6000);
    __LOG_ArchiveFile(&fd_, live.c_str()); // read: empty
    AppendLive(std::string(2000, 'x'));
    tick.store(11999);
    __LOG_ArchiveFile(&fd_, live.c_str());
    EXPECT_GE(fd_, 0);
    tick.store(12000);
    __LOG_ArchiveFile(&fd_, live.c_str());
    EXPECT_LT(fd_, 0);
}

// ---------------------------------------------------------------------------------------------
// The clean-up.

struct CleanupCase {
    u32 maxFiles;
    u32 archives;  // archives made, oldest first
    bool liveThere;
    u32 removed;   // how many of the oldest go
};

TEST_F(ArchiveTest, CleanupRemovesOnlyTheOldestArchivesAndNothingElse)
{
    const CleanupCase cases[] = {
        {32, 32, true, 1},  // 33 names with max 32: exactly the oldest archive
        {32, 31, true, 0},
        {32, 32, false, 1}, // the live file counts while LogTask has it away
        {30, 32, true, 3},
        {1, 3, true, 3},
    };
    for (const CleanupCase &c : cases) {
        SCOPED_TRACE(std::to_string(c.maxFiles) + " of " + std::to_string(c.archives) + (c.liveThere ? "+live" : ""));
        _LOG_ModuleReset();
        arbtest::TempDir outside;
        for (const std::string &n : Names(dir_.path())) {
            std::filesystem::remove_all(dir_.file(n));
        }
        ASSERT_EQ(StartLog(nullptr, nullptr), 0);
        ASSERT_EQ(DF_SetMaxLogFileNum(c.maxFiles), 0);
        // Archives one minute apart; every other one left uncompressed. Names and times agree,
        // except that two share the newest time.
        std::vector<std::string> archives;
        for (u32 i = 0; i < c.archives; ++i) {
            char name[64];
            std::snprintf(name, sizeof(name), "%s.2026-12-%02u_%02u-%02u-00%s", kFile, 1 + i / 24, i % 24, i % 60,
                          i % 2 == 0 ? ".gz" : "");
            archives.push_back(name);
            WriteFile(dir_.file(name), "archive", kFakeBase + static_cast<time_t>(std::min(i, c.archives - 2)) * 60);
        }
        if (c.liveThere) {
            WriteFile(Live(), "live");
        }
        // Not this program's archives: they stay whatever their age.
        const std::vector<std::string> others = {
            std::string(kFile) + ".keep",
            std::string("x") + kFile + ".2026-01-01_00-00-00.gz",
            std::string(kFile) + ".2026-01-01_00-00-00.gz.part",
            std::string(kFile) + ".2026-01-01_00-00",
            std::string(kFile) + ".2026-0a-01_00-00-00",
        };
        for (const std::string &o : others) {
            WriteFile(dir_.file(o), "other", kFakeBase - 86400);
        }
        // A link and a folder named like old archives: never followed, never removed.
        const std::string target = outside.file("target");
        WriteFile(target, "outside", kFakeBase - 86400);
        ASSERT_EQ(symlink(target.c_str(), dir_.file(std::string(kFile) + ".2025-01-01_00-00-00.gz").c_str()), 0);
        ASSERT_EQ(mkdir(dir_.file(std::string(kFile) + ".2025-01-01_00-00-01").c_str(), 0700), 0);

        testing::internal::CaptureStdout();
        __LOG_RemoveOldLogFile();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        for (u32 i = 0; i < c.archives; ++i) {
            EXPECT_EQ(Exists(dir_.file(archives[i])), i >= c.removed) << archives[i];
        }
        for (const std::string &o : others) {
            EXPECT_TRUE(Exists(dir_.file(o))) << o;
        }
        EXPECT_EQ(arbtest::ReadFile(target), "outside");
        EXPECT_TRUE(Exists(dir_.file(std::string(kFile) + ".2025-01-01_00-00-00.gz")));
        EXPECT_TRUE(Exists(dir_.file(std::string(kFile) + ".2025-01-01_00-00-01")));
        EXPECT_EQ(Exists(Live()), c.liveThere);
    }
}

TEST_F(ArchiveTest, ArchiveNamesAreTheLiveNameWithAStampAndAnOptionalGz)
{
    struct NameCase {
        const char *name;
        bool archive;
    };
    const NameCase cases[] = {
        {"arb.log.2026-12-16_02-00-00", true},     {"arb.log.2026-12-16_02-00-00.gz", true},
        {"arb.log", false},                        {"arb.log.keep", false},
        {"arb.log.2026-12-16_02-00-00.gzip", false}, {"arb.log.2026-12-16_02-00-0", false},
        {"arb.log.2026-12-16 02-00-00", false},    {"arb.log.2026-12-16_02-00-00.gz.1", false},
        {"Xarb.log.2026-12-16_02-00-00", false},   {"arb.log_2026-12-16_02-00-00", false},
    };
    for (const NameCase &c : cases) {
        EXPECT_EQ(__LOG_IsArchiveName(c.name, "arb.log"), c.archive) << c.name;
    }
}

TEST_F(ArchiveTest, ListDirVisitsEveryEntryAndStopsAtTheFirstNonZeroResult)
{
    WriteFile(dir_.file("a"), "");
    WriteFile(dir_.file("b"), "");
    std::set<std::string> seen;
    auto collect = [](const char *, const char *name, void *args) -> i32 {
        static_cast<std::set<std::string> *>(args)->insert(name);
        return 0;
    };
    EXPECT_EQ(__LOG_ListDir(dir_.path().c_str(), collect, &seen), 0);
    EXPECT_EQ(seen, (std::set<std::string>{".", "..", "a", "b"}));
    u32 calls = 0;
    auto stop = [](const char *, const char *, void *args) -> i32 {
        ++*static_cast<u32 *>(args);
        return 7;
    };
    EXPECT_EQ(__LOG_ListDir(dir_.path().c_str(), stop, &calls), 7);
    EXPECT_EQ(calls, 1u);
    testing::internal::CaptureStdout();
    EXPECT_EQ(__LOG_ListDir(nullptr, stop, &calls), -1);
    EXPECT_EQ(__LOG_ListDir(dir_.file("missing").c_str(), stop, &calls), -1);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("__LOG_ListDir parameter is invalid, pstPath= (nil), callback = 0x"), std::string::npos) << out;
    EXPECT_NE(out.find("open directory failed, errno = 2\n"), std::string::npos) << out;
}

// ---------------------------------------------------------------------------------------------
// The descriptor's users.

TEST_F(ArchiveTest, ArchiveWaitsForTheDescriptorsUsersAndTakesItFromNewOnes)
{
    ASSERT_EQ(StartLog("TIME", "900"), 0);
    OpenLive();
    AppendLive("held\n");
    __LOG_ArchiveBegin();
    EXPECT_EQ(_LOG_GetLogFileFd(), fd_);
    g_sLogCB.uiArchiveTime = g_sLogCB.uiArchiveInterval * 1000;
    std::atomic<bool> done{false};
    const std::string live = Live();
    std::thread archiver([&] {
        __LOG_ArchiveFile(&fd_, live.c_str());
        done.store(true);
    });
    // The descriptor is withdrawn at once; the file stays while it is in use.
    const bool withdrawn = arbtest::WaitFor([] { return g_iLogFileFd.load() == -1; }, kDeadline);
    EXPECT_TRUE(withdrawn);
    EXPECT_EQ(_LOG_GetLogFileFd(), -1);
    _LOG_PutLogFileFd();
    EXPECT_FALSE(done.load());
    EXPECT_TRUE(Exists(live));
    _LOG_PutLogFileFd();
    const bool finished = arbtest::WaitFor([&] { return done.load(); }, kDeadline);
    archiver.join();
    EXPECT_TRUE(finished);
    EXPECT_FALSE(Exists(live));
    EXPECT_EQ(g_tCloseFileFdFlag.load(), 0);
}

TEST_F(ArchiveTest, UserThatKeepsTheDescriptorPostponesTheArchive)
{
    ASSERT_EQ(StartLog("TIME", "900"), 0);
    _LOG_SetFdUsersWaitForTest(20);
    OpenLive();
    AppendLive("held\n");
    __LOG_ArchiveBegin();
    const i32 held = _LOG_GetLogFileFd();
    const std::string out = ArchiveNow();
    EXPECT_EQ(out, "Log file descriptor still in use after 20 ms, try to archive later!\n");
    EXPECT_EQ(fd_, held); // still open, published again
    EXPECT_EQ(g_iLogFileFd.load(), held);
    EXPECT_EQ(arbtest::ReadFile(Live()), "held\n");
    _LOG_PutLogFileFd();
    EXPECT_EQ(ArchiveNow(), "");
    EXPECT_FALSE(Exists(Live()));
}

// ---------------------------------------------------------------------------------------------
// LogTask archiving while records keep coming.

class ArchiveTaskThreaded : public ::testing::Test {
protected:
    void SetUp() override
    {
        BOOT_ResetConfig();
        _DBG_ResetCmdTable();
        _LOG_ModuleReset();
        _LOG_ResetArchiveForTest();
        tasktest::HoldBodies();
        _LOG_SetLogTaskStopForTest(0);
        previousTid_ = _TSK_SetTaskID(DF_TID_MAIN);
    }
    void TearDown() override
    {
        _LOG_SetLogTaskStopForTest(1);
        EXPECT_TRUE(tasktest::AllTasksEnded());
        if (started_) {
            EXPECT_EQ(_TSK_ResetForTest(), 0);
            _MEM_ResetForTest();
            _LCK_ResetForTest();
        }
        _LOG_SetLogTaskStopForTest(0);
        tasktest::HoldBodies();
        _LOG_ModuleReset();
        _LOG_ResetArchiveForTest();
        _DBG_ResetCmdTable();
        BOOT_ResetConfig();
        (void)_TSK_SetTaskID(previousTid_);
    }
    void Start()
    {
        ASSERT_EQ(DF_SetLogBuffLen(kRing), 0);
        ASSERT_EQ(DF_SetLogWTFileInterval(50), 0);
        ASSERT_EQ(DF_SetLogFilePath(dir_.path().c_str()), 0);
        ASSERT_EQ(DF_SetLogFileName(kFile), 0);
        ASSERT_EQ(DF_SetLogWriteSyslog(0), 0);
        ASSERT_EQ(DF_SetLogArchivePolicy(1), 0);
        ASSERT_EQ(DF_SetMaxLogFileNum(1000), 0);
        ASSERT_EQ(DF_SetUserStaMemSize(tasktest::kStaSize), 0);
        ASSERT_EQ(DF_SetUserDlmMemSize(tasktest::kDlmSize), 0);
        _BOOT_SetMemSysStaPtSize();
        ASSERT_EQ(_BOOT_InitOptTable(), 0);
        ASSERT_EQ(StartUnder(DF_TID_LOG, _LOG_ModuleInitPhase1), 0);
        ASSERT_EQ(StartUnder(DF_TID_LOCK, LCK_ModuleInit), 0);
        ASSERT_EQ(StartUnder(DF_TID_MEM, MEM_ModuleInit), 0);
        ASSERT_EQ(StartUnder(DF_TID_TASK, _TSK_ModuleInit), 0);
        started_ = true;
        // Small archives, the size read at every pass, and a clock that moves one second per
        // reading, so every archive has a name of its own.
        g_sLogCB.ulArchiveSize = 24 * 1024;
        _LOG_SetSizeCheckWindowForTest(0);
        s_fakeSeconds.store(0);
        s_fakeStep.store(1);
        _LOG_SetArchiveClockForTest(FakeTime);
        ASSERT_EQ(StartUnder(DF_TID_LOG, _LOG_ModuleInitPhase2), 0);
    }
    // Every "rec N" of the archives (in name order) and then of the live file.
    std::vector<int> AllRecords(size_t *archiveCount)
    {
        static const std::regex rec(R"(\]\[NOTICE\]\[rec (\d+) p+\]\[)");
        std::vector<std::string> texts;
        *archiveCount = 0;
        for (const std::string &n : Names(dir_.path())) {
            if (n != kFile) {
                EXPECT_NE(n.find(".gz"), std::string::npos) << n;
                texts.push_back(ReadGz(dir_.file(n)));
                ++*archiveCount;
            }
        }
        texts.push_back(arbtest::ReadFile(dir_.file(kFile)));
        std::vector<int> numbers;
        for (const std::string &t : texts) {
            for (auto it = std::sregex_iterator(t.begin(), t.end(), rec); it != std::sregex_iterator(); ++it) {
                numbers.push_back(std::stoi((*it)[1]));
            }
        }
        return numbers;
    }
    u64 Pending()
    {
        pthread_mutex_lock(&g_tLogMutex);
        const char *r = g_sLogCB.pcReadPtr;
        const char *w = g_sLogCB.pcWritePtr;
        const u64 n = w >= r ? static_cast<u64>(w - r) : kRing - static_cast<u64>(r - w);
        pthread_mutex_unlock(&g_tLogMutex);
        return n;
    }

    static constexpr u32 kRing = 65536;
    arbtest::TempDir dir_;
    u32 previousTid_ = 0;
    bool started_ = false;
};

TEST_F(ArchiveTaskThreaded, RecordsWrittenDuringArchivesAreAllKeptInOrder)
{
    Start();
    tasktest::ReleaseBodies();
    const std::string pad(150, 'p');
    constexpr int kRecords = 2000;
    const std::string live = dir_.file(kFile);
    u32 holds = 0;
    bool held = false;
    int heldSince = 0;
    for (int i = 0; i < kRecords; ++i) {
        // Now and then a user holds the descriptor, so the archive that comes due next waits
        // for it while records keep arriving; they collect in the ring meanwhile.
        if (i % 500 == 250) {
            (void)_LOG_GetLogFileFd();
            held = true;
        }
        // The archive waits for us: the descriptor is withdrawn while the live file is still there.
        auto archiveWaits = [&] { return held && g_iLogFileFd.load() == -1 && Exists(live); };
        if (held && heldSince != 0 && i - heldSince >= 40) {
            _LOG_PutLogFileFd();
            held = false;
            heldSince = 0;
            ++holds;
        }
        // Paced to half the ring, except for the 40 records logged while the archive waits
        // (about 10 KiB more).
        ASSERT_TRUE(arbtest::WaitFor([&] { return heldSince != 0 || Pending() < kRing / 2 || archiveWaits(); },
                                     kDeadline))
            << i;
        if (held && heldSince == 0 && archiveWaits()) {
            heldSince = i;
        }
        DF_LogText(DF_LOG_NOTICE, "t.cpp", 1, "T", "rec %d %s", i, pad.c_str());
    }
    if (held) {
        _LOG_PutLogFileFd();
    }
    DF_LogText(DF_LOG_NOTICE, "t.cpp", 1, "T", "the end");
    ASSERT_TRUE(arbtest::WaitFor([&] { return Pending() == 0; }, kDeadline));
    _LOG_SetLogTaskStopForTest(1);
    ASSERT_TRUE(arbtest::WaitFor([] { return _TSK_GetLiveTaskNum() == 0; }, kDeadline));
    EXPECT_GE(holds, 3u);
    EXPECT_EQ(g_sLogCB.uiBuffFullCnt, 0u);
    size_t archives = 0;
    const std::vector<int> numbers = AllRecords(&archives);
    EXPECT_GE(archives, 10u);
    ASSERT_EQ(numbers.size(), static_cast<size_t>(kRecords));
    for (int i = 0; i < kRecords; ++i) {
        ASSERT_EQ(numbers[static_cast<size_t>(i)], i);
    }
}

} // namespace

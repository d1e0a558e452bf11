// Log archiving in the running daemon: records are driven from outside through the debug
// channel (every unknown command leaves one WARN record naming it) until the live file passes
// the size threshold; the archives are read back as they appear, before the clean-up takes them.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstring>
#include <dirent.h>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "df_types.h"
#include "harness/daemon_harness.h"
#include "harness/foreign_sender.h"
#include "harness/test_util.h"

using namespace std::chrono_literals;

namespace {

constexpr const char *kFile = "agent.log";
constexpr size_t kMiB = 1u << 20;
// A record of about 1.1 KiB; a batch stays well inside the daemon's 128 KiB ring, which LogTask
// drains every 500 ms.
constexpr int kBatch = 80;
constexpr size_t kPadLen = 900;

u16 FreeLoopbackPort()
{
    // The daemon's client refuses ports below 5000; the kernel's ephemeral range lies above.
    for (int attempt = 0; attempt < 20; ++attempt) {
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(a);
        (void)bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a));
        (void)getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
        (void)close(fd);
        if (ntohs(a.sin_port) >= 5000) {
            return ntohs(a.sin_port);
        }
    }
    return 0;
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

bool IsArchive(const std::string &name, bool gzOnly)
{
    static const std::regex gz(R"(agent\.log\.\d{4}-\d{2}-\d{2}_\d{2}-\d{2}-\d{2}\.gz)");
    static const std::regex any(R"(agent\.log\.\d{4}-\d{2}-\d{2}_\d{2}-\d{2}-\d{2}(\.gz)?)");
    return std::regex_match(name, gzOnly ? gz : any);
}

// The whole content of a gzip file; false while it does not decode to its end (still written).
bool ReadGz(const std::string &path, std::string *text)
{
    gzFile gz = gzopen(path.c_str(), "rb");
    if (gz == nullptr) {
        return false;
    }
    char buf[65536];
    int got = 0;
    while ((got = gzread(gz, buf, sizeof(buf))) > 0) {
        text->append(buf, static_cast<size_t>(got));
    }
    int err = Z_OK;
    (void)gzerror(gz, &err);
    // A file not (yet) in the gzip format would be read as it is: an archive still being made
    // is empty at first.
    const bool whole = got == 0 && err == Z_OK && gzeof(gz) != 0 && gzdirect(gz) == 0;
    (void)gzclose(gz);
    return whole;
}

// "gzip -t path", run without a shell; its exit status or -1.
int GzipTest(const std::string &path)
{
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        if (null >= 0) {
            (void)dup2(null, 1);
            (void)dup2(null, 2);
        }
        execlp("gzip", "gzip", "-t", path.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

std::vector<int> RecordNumbers(const std::string &text)
{
    static const std::regex rec(R"(can not find command "bulk(\d{6})-)");
    std::vector<int> numbers;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), rec); it != std::sregex_iterator(); ++it) {
        numbers.push_back(std::stoi((*it)[1]));
    }
    return numbers;
}

size_t CountOf(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

// The daemon with a size policy of 1 MiB, its size read every second, and its debug channel
// open for the records the test sends.
class ArchiveBlackbox : public ::testing::Test {
protected:
    void TearDown() override
    {
        daemon_.Stop();
        // A sanitizer build of the daemon reports on its standard output and error.
        const std::string out = daemon_.Stdout();
        EXPECT_EQ(out.find("Sanitizer"), std::string::npos) << out;
        EXPECT_EQ(out.find("runtime error:"), std::string::npos) << out;
        if (sock_ >= 0) {
            close(sock_);
        }
    }
    void StartDaemon(const std::string &logDir, const std::string &maxNum)
    {
        logDir_ = logDir;
        daemon_.SetEnv({"ARB_LOG_SIZE_CHECK_MS=1000"});
        ASSERT_TRUE(daemon_.Start({"--logsyslog", "0", "--logpath", logDir, "--logfile", kFile, "--logpolicy", "SIZE",
                                   "--logarchive", "1", "--logmaxnum", maxNum}));
        ASSERT_TRUE(arbtest::WaitFor(
            [&] { return arbtest::ReadFile(Live()).find("PROCESS IS RUNNING") != std::string::npos; }, 20s))
            << daemon_.Stdout();
        const u16 port = FreeLoopbackPort();
        ASSERT_NE(port, 0);
        const arbtest::RunResult open = arbtest::RunToExit(
            {"--softdbg", "start", "--dbgpid", std::to_string(daemon_.pid()), "--dbgport", std::to_string(port)}, 30s);
        ASSERT_NE(open.out.find("Softdbg start successful!"), std::string::npos) << open.out;
        sock_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(connect(sock_, reinterpret_cast<sockaddr *>(&to), sizeof(to)), 0);
        // LogTask took the shorter window when it started.
        ASSERT_TRUE(arbtest::WaitFor(
            [&] { return arbtest::ReadFile(Live()).find("[ARB_LOG_SIZE_CHECK_MS: 1000 ms.]") != std::string::npos; },
            10s));
    }
    std::string Live() const { return logDir_ + "/" + kFile; }

    // Sends the next batch of records and waits until its last one is in the live file or an
    // archive. Padding that does not compress much keeps the archives near the records' size.
    void SendBatch()
    {
        int last = 0;
        for (int k = 0; k < kBatch; ++k) {
            last = ++sent_;
            std::string pad(kPadLen, 'x');
            for (char &c : pad) {
                seed_ = seed_ * 1103515245u + 12345u;
                c = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+/"[(seed_ >> 16) & 63];
            }
            char head[24];
            std::snprintf(head, sizeof(head), "bulk%06d-", last);
            const std::vector<u8> d = arbtest::DebugCommandDatagram(head + pad, static_cast<u8>(last));
            ASSERT_EQ(send(sock_, d.data(), d.size(), 0), static_cast<ssize_t>(d.size()));
        }
        char marker[24];
        std::snprintf(marker, sizeof(marker), "bulk%06d-", last);
        ASSERT_TRUE(arbtest::WaitFor(
            [&] {
                Collect();
                return LiveTail().find(marker) != std::string::npos || InArchives(marker);
            },
            30s))
            << "record " << last << " never reached a file; " << ::testing::PrintToString(Names(logDir_))
            << ", live file " << LiveSize() << " bytes\n" << Debug()
            << daemon_.Stdout();
    }
    // What the folder holds, for a failure's message.
    std::string Debug()
    {
        std::string d;
        for (const std::string &n : Names(logDir_)) {
            std::string text;
            const bool ok = ReadGz(logDir_ + "/" + n, &text);
            const std::vector<int> nums = RecordNumbers(text);
            d += n + ": readgz " + std::to_string(ok) + " size " + std::to_string(text.size()) + " gzip -t " +
                 std::to_string(GzipTest(logDir_ + "/" + n)) + " records " + std::to_string(nums.size()) + " last " +
                 std::to_string(nums.empty() ? -1 : nums.back()) + "\n";
        }
        return d;
    }
    // Reads every archive that appeared since the last call, once it is whole.
    void Collect()
    {
        for (const std::string &n : Names(logDir_)) {
            if (IsArchive(n, true) && archives_.count(n) == 0) {
                std::string text;
                if (ReadGz(logDir_ + "/" + n, &text)) {
                    gzipTest_[n] = GzipTest(logDir_ + "/" + n);
                    archives_[n] = text;
                }
            }
        }
    }
    bool InArchives(const std::string &marker) const
    {
        for (const auto &a : archives_) {
            if (a.second.find(marker) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
    // The last 256 KiB of the live file, read again only when its size changed.
    const std::string &LiveTail()
    {
        struct stat st {};
        if (stat(Live().c_str(), &st) != 0) {
            tail_.clear();
            tailSize_ = -1;
            return tail_;
        }
        if (st.st_size != tailSize_) {
            const int fd = open(Live().c_str(), O_RDONLY | O_CLOEXEC);
            const off_t from = st.st_size > 262144 ? st.st_size - 262144 : 0;
            tail_.assign(static_cast<size_t>(st.st_size - from), '\0');
            const ssize_t got = fd >= 0 ? pread(fd, tail_.data(), tail_.size(), from) : -1;
            tail_.resize(got > 0 ? static_cast<size_t>(got) : 0);
            if (fd >= 0) {
                close(fd);
            }
            tailSize_ = st.st_size;
        }
        return tail_;
    }
    size_t LiveSize() const
    {
        struct stat st {};
        return stat(Live().c_str(), &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
    }

    arbtest::Daemon daemon_;
    std::string logDir_;
    int sock_ = -1;
    int sent_ = 0;
    u32 seed_ = 2026;
    std::map<std::string, std::string> archives_; // every archive seen, by name (oldest first)
    std::map<std::string, int> gzipTest_;
    std::string tail_;
    off_t tailSize_ = -1;
};

TEST_F(ArchiveBlackbox, SizeArchivesHoldEveryRecordAndAtMostMaxFilesRemain)
{
    arbtest::TempDir base;
    // A name a shell would split and run in two: nothing here may reach a shell.
    const std::string logDir = base.file("logs; touch INJECTED #");
    ASSERT_EQ(mkdir(logDir.c_str(), 0700), 0);
    for (const char *other : {"agent.log.keep", "notes.txt"}) {
        const int fd = open((logDir + "/" + other).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, "operator's", 10), 10);
        close(fd);
    }
    StartDaemon(logDir, "2");
    // Three archives: with at most two files (the live one and one archive) the first two go.
    for (int round = 0; round < 60 && archives_.size() < 3; ++round) {
        for (int b = 0; b < 13 && archives_.size() < 3; ++b) {
            SendBatch();
            if (HasFatalFailure()) {
                return;
            }
        }
    }
    ASSERT_GE(archives_.size(), 3u) << daemon_.Stdout();
    std::string text;
    for (const auto &a : archives_) {
        SCOPED_TRACE(a.first);
        EXPECT_EQ(gzipTest_[a.first], 0);
        EXPECT_GE(a.second.size(), kMiB);
        EXPECT_FALSE(RecordNumbers(a.second).empty());
        text += a.second;
    }
    // Every record once, in order, across the archives and the live file.
    text += arbtest::ReadFile(Live());
    const std::vector<int> numbers = RecordNumbers(text);
    ASSERT_EQ(numbers.size(), static_cast<size_t>(sent_));
    for (int i = 0; i < sent_; ++i) {
        ASSERT_EQ(numbers[static_cast<size_t>(i)], i + 1);
    }
    EXPECT_NE(text.find("PROCESS IS STARTING"), std::string::npos);

    // The clean-up after the last archive: the live file and the newest archive remain, beside
    // the operator's files.
    const std::string newest = archives_.rbegin()->first;
    const std::vector<std::string> expected = {kFile, newest, "agent.log.keep", "notes.txt"};
    std::vector<std::string> sortedExpected = expected;
    std::sort(sortedExpected.begin(), sortedExpected.end());
    EXPECT_TRUE(arbtest::WaitFor([&] { return Names(logDir) == sortedExpected; }, 10s))
        << ::testing::PrintToString(Names(logDir));
    EXPECT_EQ(arbtest::ReadFile(logDir + "/agent.log.keep"), "operator's");
    // Nothing made outside the log folder.
    EXPECT_EQ(Names(base.path()), std::vector<std::string>{"logs; touch INJECTED #"});
    for (const std::string &n : Names(daemon_.dir().path())) {
        EXPECT_EQ(n.find("INJECTED"), std::string::npos) << n;
    }
    EXPECT_EQ(daemon_.Stdout().find("Failed to"), std::string::npos) << daemon_.Stdout();
}

// A log folder too small for the compressed archive: every attempt fails, reports once, and
// leaves the live file whole under its name.
TEST_F(ArchiveBlackbox, FailingCompressionKeepsTheLiveFileAndReportsEachAttempt)
{
    // The test's tmpfs must stay inside the mount namespace the black-box main made.
    struct stat self {};
    struct stat parent {};
    const std::string parentNs = "/proc/" + std::to_string(getppid()) + "/ns/mnt";
    if (stat("/proc/self/ns/mnt", &self) != 0 || stat(parentNs.c_str(), &parent) != 0 ||
        self.st_ino == parent.st_ino) {
        GTEST_SKIP() << "needs a mount namespace of its own";
    }
    arbtest::TempDir base;
    const std::string logDir = base.file("small");
    ASSERT_EQ(mkdir(logDir.c_str(), 0700), 0);
    if (mount("tmpfs", logDir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1280k,mode=0700") != 0) {
        GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
    }
    struct Unmount {
        std::string path;
        ~Unmount() { (void)umount2(path.c_str(), MNT_DETACH); }
    } unmount{logDir};

    StartDaemon(logDir, "10");
    // Up to the threshold only: the ring is never full, so every record reaches the file.
    while (LiveSize() < kMiB && sent_ < 2000) {
        SendBatch();
        if (HasFatalFailure()) {
            daemon_.Stop();
            return;
        }
    }
    ASSERT_GE(LiveSize(), kMiB);
    // Three attempts, a second or more apart.
    const std::string failed = "[ERROR][command \"gzip -9 " + logDir + "/agent.log.";
    ASSERT_TRUE(arbtest::WaitFor([&] { return CountOf(arbtest::ReadFile(Live()), failed) >= 3; }, 30s))
        << daemon_.Stdout();
    // Read between two attempts (an attempt has the file away under an archive name): the live
    // file kept its name and nothing of an archive is left. Once open, the read follows the file
    // even if the next attempt renames it meanwhile.
    std::string text;
    const std::vector<std::string> liveOnly{kFile};
    ASSERT_TRUE(arbtest::WaitFor(
        [&] {
            if (Names(logDir) != liveOnly) {
                return false;
            }
            text = arbtest::ReadFile(Live());
            return !text.empty();
        },
        10s))
        << ::testing::PrintToString(Names(logDir));
    const std::string out = daemon_.Stdout();
    daemon_.Stop();

    std::set<std::string> stamps;
    static const std::regex rec(R"re(\[ERROR\]\[command "gzip -9 [^"]*/agent\.log\.([0-9_-]{19})" failed\])re");
    size_t records = 0;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), rec); it != std::sregex_iterator(); ++it) {
        ++records;
        const std::string stamp = (*it)[1];
        EXPECT_TRUE(stamps.insert(stamp).second) << "two records for the attempt of " << stamp;
        EXPECT_NE(out.find("Failed to compress " + logDir + "/agent.log." + stamp + "! No space left on device"),
                  std::string::npos)
            << out;
    }
    EXPECT_GE(records, 3u);
    EXPECT_EQ(text.find("not found"), std::string::npos);
    // Every record is still in the live file.
    EXPECT_NE(text.find("PROCESS IS STARTING"), std::string::npos);
    const std::vector<int> numbers = RecordNumbers(text);
    ASSERT_EQ(numbers.size(), static_cast<size_t>(sent_));
    for (int i = 0; i < sent_; ++i) {
        ASSERT_EQ(numbers[static_cast<size_t>(i)], i + 1);
    }
}

struct TooLongCase {
    const char *option;
    std::string value;
    std::string record;
};

TEST(ArchiveOptionsBlackbox, TooLongLogPathOrNameIsRefusedWithStatus255)
{
    const std::string dir(256, 'd');
    const std::string name(128, 'n');
    const TooLongCase cases[] = {
        {"--logpath", "/" + dir, "File path(/" + dir + ") is invalid(257)"},
        {"--logfile", name, "File name(" + name + ") is invalid (128)"},
    };
    for (const TooLongCase &c : cases) {
        SCOPED_TRACE(c.option);
        const arbtest::RunResult r = arbtest::RunToExit({"--logsyslog", "0", c.option, c.value}, 30s);
        EXPECT_EQ(r.status, 255) << r.out;
        EXPECT_NE(r.out.find(c.record + "\nget log path config failed!\nget log config failed!\n"), std::string::npos)
            << r.out;
        EXPECT_NE(r.out.find("Init log phase 1 failed!"), std::string::npos) << r.out;
    }
}

} // namespace

// The daemon binary as operators run it.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <string>

#include "harness/daemon_harness.h"
#include "harness/test_util.h"

using namespace std::chrono_literals;

namespace {

// Fixed path where the forked targets publish a debug answer; the last test expects the client to
// have removed it.
constexpr const char *kAnswerFile = "/tmp/softdbg";

TEST(DaemonBootBlackbox, DefaultBootReportsToSyslogAtNotice)
{
    // The syslog sink needs a mount namespace, so without permission for one the test is skipped,
    // not failed.
    if (!arbtest::CanIsolateSyslog()) {
        GTEST_SKIP() << "needs permission to make a mount namespace";
    }
    arbtest::TempDir dir;
    arbtest::SyslogSink sink(dir);
    ASSERT_TRUE(sink.ok());
    arbtest::Daemon daemon;
    ASSERT_TRUE(daemon.Start({}, &sink));
    arbtest::SyslogRecord rec;
    ASSERT_TRUE(sink.WaitFor("PROCESS IS STARTING, VERSION : 1.2.3.2", 10s, &rec)) << daemon.Stdout();
    // The low three bits of a syslog priority are the severity, and 5 is notice, so the facility
    // bits do not matter here.
    EXPECT_EQ(rec.priority & 7, 5);
    EXPECT_NE(rec.text.find("[NOTICE][PROCESS IS STARTING, VERSION : 1.2.3.2][ARB_AGENT]"), std::string::npos);
    ASSERT_TRUE(sink.WaitFor("PROCESS IS RUNNING", 10s, &rec));
    EXPECT_EQ(rec.priority & 7, 5);
    // The running record must end in the process tag followed by a number and 0, with at most one
    // trailing newline.
    EXPECT_TRUE(std::regex_search(rec.text, std::regex(R"(\]\[arb_agent,\d+,0\]\n?$)"))) << rec.text;
    daemon.Stop();
}

TEST(DaemonBootBlackbox, FileModeWritesBootRecordsToTheNamedFile)
{
    arbtest::TempDir logs;
    arbtest::Daemon daemon;
    ASSERT_TRUE(daemon.Start({"--logsyslog", "0", "--logpath", logs.path(), "--logfile", "agent.log"}));
    const std::string file = logs.file("agent.log");
    ASSERT_TRUE(arbtest::WaitFor(
        [&] { return arbtest::ReadFile(file).find("PROCESS IS STARTING") != std::string::npos; }, 10s))
        << daemon.Stdout();
    std::string text = arbtest::ReadFile(file);
    // Every field is bracketed: a timestamp with milliseconds, a number, 0, the level, the
    // message, the module tag, the source file and function with a line number, then the process
    // name, a number and 0.
    std::regex shape(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3}\]\[\d+\]\[0\]\[NOTICE\]\[PROCESS IS STARTING, )"
                     R"(VERSION : 1\.2\.3\.2\]\[ARB_AGENT\]\[df_boot\.cpp:BOOT_Run,\d+\]\[arb_agent,\d+,0\]\n)");
    EXPECT_TRUE(std::regex_search(text, shape)) << text;
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    daemon.Stop();
}

struct BadLineCase {
    std::vector<std::string> args;
    const char *line;
};

TEST(DaemonBootBlackbox, BadCommandLinesPrintTheReasonAndExit255)
{
    // The cases are a repeated option, an unknown option, an option missing its value, a port one
    // below 5000, a port given with stop, and an unknown softdbg action.
    const BadLineCase cases[] = {
        {{"--logpath", "/a", "--logpath", "/b"}, "config index 1001 is used!"},
        {{"--nosuch", "x"}, "cmdline argv 63 is invalid!"},
        {{"--logfile"}, "cmdline argv 63 is invalid!"},
        {{"--softdbg", "start", "--dbgpid", "1", "--dbgport", "4999"},
         "Command Error.\ndbg port parameter is out 5000-65535!"},
        {{"--softdbg", "stop", "--dbgpid", "1", "--dbgport", "5000"}, "Command Error.\nparameter is invalid!"},
        {{"--softdbg", "restart", "--dbgpid", "1"}, "softdbg parameter is invalid"},
    };
    for (const BadLineCase &c : cases) {
        SCOPED_TRACE(c.line);
        arbtest::RunResult r = arbtest::RunToExit(c.args, 10s);
        EXPECT_EQ(r.status, 255);
        EXPECT_NE(r.out.find(c.line), std::string::npos) << r.out;
    }
}

// A stand-in for a running instance: a child that reacts to SIGUSR1 as the test says.
class Target {
public:
    explicit Target(void (*onSignal)(int))
    {
        // If fork fails, pid_ becomes -1, so pid() yields "-1" and the destructor sends nothing.
        pid_ = fork();
        if (pid_ == 0) {
            struct sigaction sa {};
            sa.sa_handler = onSignal;
            sigaction(SIGUSR1, &sa, nullptr);
            for (int i = 0; i < 600; ++i) { // bounded: at most about a minute
                sleep(1);
            }
            _exit(0);
        }
    }
    // Killing and reaping on scope exit means neither a sleeping child nor a zombie outlives the
    // test.
    ~Target()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    std::string pid() const { return std::to_string(pid_); }

private:
    pid_t pid_ = -1;
};

// Runs in the target on SIGUSR1 and plants a symlink to another file at the answer path instead of
// writing an answer.
void PlantSymlink(int)
{
    (void)!symlink("/etc/hostname", kAnswerFile);
}

// Written under another name and renamed into place, so the client never sees a half-written
// answer (the answering side must publish its answer the same way).
void WriteLongAnswer(int)
{
    // The bytes run from a to z over and over with no terminator; only the first 512 should come
    // back.
    char text[600];
    for (int i = 0; i < 600; ++i) {
        text[i] = static_cast<char>('a' + i % 26);
    }
    const char *staging = "/tmp/softdbg.arbtest";
    int fd = open(staging, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // If the staging file cannot be opened, nothing is published and the client finds no answer.
    if (fd >= 0) {
        (void)!write(fd, text, sizeof(text));
        close(fd);
        (void)rename(staging, kAnswerFile);
    }
}

TEST(DaemonBootBlackbox, DebugClientGivesUpAfterFivePollsWhenNobodyAnswers)
{
    // SIG_IGN makes the target ignore the request signal, so no answer ever appears, yet the
    // client must still exit with 0.
    Target target(SIG_IGN);
    arbtest::RunResult r =
        arbtest::RunToExit({"--softdbg", "start", "--dbgpid", target.pid(), "--dbgport", "5000"}, 30s);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("get softdbg operate result is failed!"), std::string::npos) << r.out;
}

TEST(DaemonBootBlackbox, DebugClientNeverReadsThroughAPlantedSymlink)
{
    Target target(PlantSymlink);
    arbtest::RunResult r = arbtest::RunToExit({"--softdbg", "stop", "--dbgpid", target.pid()}, 30s);
    // Removed before the assertions, so a failing check leaves no symlink behind for later tests.
    unlink(kAnswerFile);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("get softdbg operate result is failed!"), std::string::npos) << r.out;
    std::string hostname = arbtest::ReadFile("/etc/hostname");
    // An empty or newline-only hostname would be found in any output, so the check needs real
    // content.
    if (!hostname.empty() && hostname != "\n") {
        EXPECT_EQ(r.out.find(hostname), std::string::npos);
    }
}

TEST(DaemonBootBlackbox, DebugClientPrintsAtMost512BytesOfTheAnswerAndRemovesIt)
{
    Target target(WriteLongAnswer);
    arbtest::RunResult r =
        arbtest::RunToExit({"--softdbg", "start", "--dbgpid", target.pid(), "--dbgport", "6000"}, 30s);
    EXPECT_EQ(r.status, 0);
    std::string expected;
    for (int i = 0; i < 512; ++i) {
        expected.push_back(static_cast<char>('a' + i % 26));
    }
    EXPECT_NE(r.out.find(expected + "\n"), std::string::npos) << r.out;
    // 512 % 26 is 18, so byte 513 is 's'; the 512-byte run followed by 's' in the output would
    // mean too much was printed.
    EXPECT_EQ(r.out.find(expected + static_cast<char>('a' + 512 % 26)), std::string::npos);
    // access must fail, because the client deletes the answer after reading it.
    EXPECT_NE(access(kAnswerFile, F_OK), 0);
}

} // namespace

// The debug client against the running daemon: the channel opened through SIGUSR1 and the answer
// file in /tmp, commands sent over loopback, the channel closed again.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "harness/daemon_harness.h"
#include "df_types.h"
#include "harness/foreign_sender.h"
#include "harness/test_util.h"

using namespace std::chrono_literals;

namespace {

// Removed before each daemon starts and after it stops, so no file from an earlier test is present
// while a test runs.
constexpr const char *kAnswerFile = "/tmp/softdbg";

// status is the tool's exit code, or -1 when it could not be started, was killed at the deadline
// or ended by a signal; out and err hold everything it wrote to standard output and error.
struct ToolResult {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs arb_dbg with args, feeding input on its standard input; kills it at the deadline.
ToolResult RunDbg(const std::vector<std::string> &args, const std::string &input, std::chrono::seconds deadline)
{
    // Input and both outputs go through files in a fresh temporary directory; the outputs are read
    // back only after the tool has ended.
    arbtest::TempDir dir;
    const std::string outPath = dir.file("out");
    const std::string errPath = dir.file("err");
    const std::string inPath = dir.file("in");
    {
        const int fd = open(inPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        // A failed or short write returns the default result, status -1 with empty output, before
        // any process is started.
        if (fd < 0 || write(fd, input.data(), input.size()) != static_cast<ssize_t>(input.size())) {
            return {};
        }
        (void)close(fd);
    }
    // argv[0] is the tool's full path, as execv does no PATH search; each element of args becomes
    // one argument, so "log -t 8" reaches the tool as a single word.
    std::vector<std::string> storage{std::string(ARB_TOOLS_DIR) + "/arb_dbg"};
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char *> argv;
    // The pointers point into storage, which must stay unchanged until execv has run in the child.
    for (std::string &s : storage) {
        argv.push_back(s.data());
    }
    argv.push_back(nullptr);
    const pid_t pid = fork();
    // In the child the three files replace descriptors 0, 1 and 2; any failure there or in execv
    // exits with 127, which the caller sees as an ordinary status.
    if (pid == 0) {
        const int in = open(inPath.c_str(), O_RDONLY);
        const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) {
            _exit(127);
        }
        execv(argv[0], argv.data());
        _exit(127);
    }
    ToolResult r;
    if (pid < 0) {
        return r;
    }
    int status = 0;
    // Polls without blocking until the child is reaped or the deadline passes; on time-out the
    // child is killed and then reaped.
    const bool ended = arbtest::WaitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; },
                                        std::chrono::duration_cast<std::chrono::milliseconds>(deadline));
    if (!ended) {
        (void)kill(pid, SIGKILL);
        (void)waitpid(pid, &status, 0);
    }
    // A child killed at the deadline reports -1, but whatever it already wrote is still read back.
    r.status = ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = arbtest::ReadFile(outPath);
    r.err = arbtest::ReadFile(errPath);
    return r;
}

// Binding port 0 on loopback lets the kernel choose a free port, which getsockname reads back; the
// socket is closed so the daemon can bind that port. If 20 tries yield only ports below 5000, it
// returns 0, which SetUp rejects.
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

class SoftdbgBlackbox : public ::testing::Test {
protected:
    void SetUp() override
    {
        (void)unlink(kAnswerFile);
        // Logs go to agent.log in logs_ rather than to syslog, so tests can wait for and read the
        // daemon's records.
        ASSERT_TRUE(daemon_.Start({"--logsyslog", "0", "--logpath", logs_.path(), "--logfile", "agent.log"}));
        // Signals are safe to send once the process is up and running.
        ASSERT_TRUE(arbtest::WaitFor(
            [&] { return arbtest::ReadFile(logs_.file("agent.log")).find("PROCESS IS RUNNING") != std::string::npos; },
            20s))
            << daemon_.Stdout();
        port_ = FreeLoopbackPort();
        ASSERT_NE(port_, 0);
    }
    void TearDown() override
    {
        daemon_.Stop();
        (void)unlink(kAnswerFile);
    }
    // Builds the client's arguments for this daemon and port: for pid 1234 and port 40000,
    // Target({"help"}) gives -p 1234 -P 40000 help.
    std::vector<std::string> Target(std::vector<std::string> extra = {}) const
    {
        std::vector<std::string> args{"-p", std::to_string(daemon_.pid()), "-P", std::to_string(port_)};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }

    arbtest::TempDir logs_;
    arbtest::Daemon daemon_;
    u16 port_ = 0;
};

// Without --no-open and --keep-open the client opens the channel itself, runs each command and
// closes it, and standard error shows both steps. An unknown command is reported in the output yet
// leaves the exit status at 0.
TEST_F(SoftdbgBlackbox, ClientRunsCommandsAndClosesTheChannel)
{
    const ToolResult r = RunDbg(Target({"log -t 8", "nosuch", "help"}), "", 60s);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const char *expectOut[] = {
        "task [8] log level is INFO\n",
        "Command ERROR\ncan not find command \"nosuch\"\n",
        "softdbg usage: \n\tstop :stop and close softdbg socket \n\texit :exit softdbg \n\thelp :print all help "
        "infomation\n",
    };
    for (const char *text : expectOut) {
        EXPECT_NE(r.out.find(text), std::string::npos) << text << "\n---\n" << r.out;
    }
    // "help" shows the other commands' usage before its own.
    const size_t logUsage = r.out.find("log usage: \n\tlog -t tid");
    EXPECT_NE(logUsage, std::string::npos) << r.out;
    EXPECT_LT(logUsage, r.out.find("softdbg usage"));
    EXPECT_EQ(r.err, "Softdbg start successful!\nSoftdbg stop successful!\n");
    // Closed: the daemon's own client mode now gets the "closed" answer.
    const arbtest::RunResult stop = arbtest::RunToExit({"--softdbg", "stop", "--dbgpid", std::to_string(daemon_.pid())}, 30s);
    EXPECT_NE(stop.out.find("Softdbg stop error!"), std::string::npos) << stop.out;
}

// A bare arbuser is refused with a message, while -h prints help that names both brigelink and
// showconns.
TEST_F(SoftdbgBlackbox, AgentCommandShowsTheBridgeLinkAndRefusesABareCall)
{
    // No kernel endpoint in this test: the bridge link is down.
    const ToolResult r = RunDbg(Target({"arbuser brigelink", "arbuser", "arbuser -h"}), "", 60s);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Arb user bridge link id: 4294967295, connecting count: "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Invalid diagnose cmd."), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\tbrigelink :show arb user bridge link info."), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("arb showconns: show all tcp connections info."), std::string::npos) << r.out;
}

TEST_F(SoftdbgBlackbox, StopCommandFromStandardInputClosesTheChannel)
{
    // Commands come from standard input one per line, with an empty line among them; standard
    // error still holds exactly one start and one stop message, as in the argument form.
    const ToolResult r = RunDbg(Target(), "log -t 8\n\nstop\n", 60s);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("task [8] log level is INFO\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "Softdbg start successful!\nSoftdbg stop successful!\n");
}

TEST_F(SoftdbgBlackbox, ChannelOpenedByTheDaemonsClientModeServesTheClient)
{
    const std::string pid = std::to_string(daemon_.pid());
    const std::string port = std::to_string(port_);
    // The daemon's own --softdbg start opens the channel on port_; a second start while it is open
    // must fail.
    arbtest::RunResult open = arbtest::RunToExit({"--softdbg", "start", "--dbgpid", pid, "--dbgport", port}, 30s);
    ASSERT_NE(open.out.find("Softdbg start successful!"), std::string::npos) << open.out;
    open = arbtest::RunToExit({"--softdbg", "start", "--dbgpid", pid, "--dbgport", port}, 30s);
    EXPECT_NE(open.out.find("Softdbg start error!"), std::string::npos) << open.out;

    // With --no-open and --keep-open the client only sends commands, so its error stream stays
    // empty and its output is the answer alone; the channel stays open, so the stop below
    // succeeds.
    const ToolResult r = RunDbg(Target({"--no-open", "--keep-open", "log -t 8"}), "", 60s);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "task [8] log level is INFO\n");
    EXPECT_EQ(r.err, "");

    const arbtest::RunResult stop = arbtest::RunToExit({"--softdbg", "stop", "--dbgpid", pid}, 30s);
    EXPECT_NE(stop.out.find("Softdbg stop successful!"), std::string::npos) << stop.out;
}

TEST_F(SoftdbgBlackbox, HostileDatagramsLeaveTheDaemonServing)
{
    const std::string pid = std::to_string(daemon_.pid());
    const arbtest::RunResult open =
        arbtest::RunToExit({"--softdbg", "start", "--dbgpid", pid, "--dbgport", std::to_string(port_)}, 30s);
    ASSERT_NE(open.out.find("Softdbg start successful!"), std::string::npos) << open.out;
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port_);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof(to)), 0);
    // A fixed seed makes the 200 datagrams the same on every run; the first has 1 + 4242 % 1500 =
    // 1243 bytes, and sizes range from 1 to 1500.
    u32 seed = 4242;
    for (int i = 0; i < 200; ++i) {
        std::vector<u8> b(1 + (seed % 1500));
        for (u8 &x : b) {
            // A linear congruential step: bits 16 to 23 of each new seed become the byte, and the
            // last seed also sizes the next datagram.
            seed = seed * 1103515245u + 12345u;
            x = static_cast<u8>(seed >> 16);
        }
        // Every third datagram that is long enough gets its first four 32-bit words overwritten in
        // host byte order.
        if (i % 3 == 0 && b.size() >= 16) {
            // A command whose lengths lie.
            const u32 head[4] = {1, 0xFFFFFFFFu - static_cast<u32>(i), 3, 0x7FFFFFF0u};
            std::memcpy(b.data(), head, sizeof(head));
        }
        (void)send(fd, b.data(), b.size(), 0);
    }
    (void)close(fd);
    // Every dropped datagram leaves records in the log ring, and command output only reaches the
    // client through records that fit in it: wait until the log task has drained the ring.
    ToolResult r;
    // Runs the client again until the answer to log -t 8 appears or 30 s pass; each run uses -t 5
    // and a 20 s deadline, and r keeps the last run for the checks below.
    const bool served = arbtest::WaitFor(
        [&] {
            // The eleven-word line is looked up by its first word, so the error names "a".
            r = RunDbg(Target({"--no-open", "--keep-open", "-t", "5", "a b c d e f g h i j k", "log -t 8"}), "", 20s);
            return r.out.find("task [8] log level is INFO\n") != std::string::npos;
        },
        30s);
    EXPECT_TRUE(served) << r.out << r.err;
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Command ERROR\ncan not find command \"a\"\n"), std::string::npos) << r.out;
    // Signal 0 only checks that the process still exists.
    EXPECT_EQ(kill(daemon_.pid(), 0), 0) << "the daemon is alive";
}

TEST_F(SoftdbgBlackbox, ChannelAnswersOnlyTheUserWhoOpenedItOrRoot)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to send as another user";
    }
    const std::string pid = std::to_string(daemon_.pid());
    const arbtest::RunResult open =
        arbtest::RunToExit({"--softdbg", "start", "--dbgpid", pid, "--dbgport", std::to_string(port_)}, 30s);
    ASSERT_NE(open.out.find("Softdbg start successful!"), std::string::npos) << open.out;

    // A stranger's commands get no answer, however often they come, and one record tells of them.
    const std::vector<u8> silence = arbtest::DebugCommandDatagram("log -s 4 -t 33", 7);
    for (int attempt = 0; attempt < 3; ++attempt) {
        // Each of the three sends must get no reply at all.
        EXPECT_EQ(arbtest::SendAsUser(arbtest::kNobodyUid, port_, silence, 1500), arbtest::ForeignReply::NONE)
            << attempt;
    }
    // The owner is served, and its reply record comes after the refusal's in the file.
    const ToolResult r = RunDbg(Target({"--no-open", "--keep-open", "log -t 33"}), "", 30s);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "task [33] log level is INFO\n") << "the stranger's command did nothing";
    const std::string file = logs_.file("agent.log");
    // Reading only once the reply record is in the file ensures the earlier refusal is there as
    // well. Exactly one refusal record must then exist, showing uid 65534 for the sender, and no
    // record of the level being set.
    ASSERT_TRUE(arbtest::WaitFor(
        [&] { return arbtest::ReadFile(file).find("[task [33] log level is INFO]") != std::string::npos; }, 10s));
    const std::string text = arbtest::ReadFile(file);
    EXPECT_EQ(arbtest::CountIn(text, "[WARN][Softdbg refused "), 1u) << text;
    EXPECT_NE(text.find("[WARN][Softdbg refused 1 datagram(s), the last from 127.0.0.1:"), std::string::npos) << text;
    EXPECT_NE(text.find(" of uid 65534: the channel belongs to uid 0.]"), std::string::npos) << text;
    EXPECT_EQ(text.find("set task [33] log level successful"), std::string::npos) << text;
}

TEST(SoftdbgClientBlackbox, UsageAndBadArguments)
{
    // Each case gives the arguments, the expected exit status and a text that must appear on
    // either output stream; bad arguments exit with 2 and --help with 0.
    struct Case {
        std::vector<std::string> args;
        int status;
        const char *text;
    };
    const Case cases[] = {
        {{"--help"}, 0, "usage: arb_dbg -p PID -P PORT"},
        {{}, 2, "usage: arb_dbg"},
        {{"-p", "1"}, 2, "usage: arb_dbg"},
        {{"-p", "1", "-P", "4999"}, 2, "port must be a number from 5000 to 65535"},
        {{"-p", "x", "-P", "5000"}, 2, "invalid process id"},
        {{"-p", "1", "-P", "5000", "-t", "0"}, 2, "invalid time-out"},
    };
    for (const Case &c : cases) {
        const ToolResult r = RunDbg(c.args, "", 30s);
        EXPECT_EQ(r.status, c.status);
        EXPECT_NE((r.out + r.err).find(c.text), std::string::npos) << r.out << r.err;
    }
}

} // namespace

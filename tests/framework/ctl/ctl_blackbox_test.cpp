// The operator's control client and raw datagrams against the running daemon's control channel.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "ctlcmd/df_ctlwire.h"
#include "df_types.h"
#include "harness/daemon_harness.h"
#include "harness/foreign_sender.h"
#include "harness/test_util.h"

using namespace std::chrono_literals;

namespace {

struct ToolResult {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs arb_ctl with args; kills it at the deadline.
ToolResult RunCtl(const std::vector<std::string> &args, std::chrono::seconds deadline = 60s)
{
    arbtest::TempDir dir;
    const std::string outPath = dir.file("out");
    const std::string errPath = dir.file("err");
    std::vector<std::string> storage{std::string(ARB_TOOLS_DIR) + "/arb_ctl"};
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &s : storage) {
        argv.push_back(s.data());
    }
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) {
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
    const bool ended = arbtest::WaitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; },
                                        std::chrono::duration_cast<std::chrono::milliseconds>(deadline));
    if (!ended) {
        (void)kill(pid, SIGKILL);
        (void)waitpid(pid, &status, 0);
    }
    r.status = ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = arbtest::ReadFile(outPath);
    r.err = arbtest::ReadFile(errPath);
    return r;
}

u16 FreeLoopbackPort()
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    (void)bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a));
    (void)getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    (void)close(fd);
    return ntohs(a.sin_port);
}

// A loopback socket connected to the control port, for raw datagrams.
class RawClient {
public:
    explicit RawClient(u16 port)
    {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr *>(&to), sizeof(to)) != 0) {
            (void)close(fd_);
            fd_ = -1;
        }
    }
    ~RawClient()
    {
        if (fd_ >= 0) {
            (void)close(fd_);
        }
    }
    RawClient(const RawClient &) = delete;
    RawClient &operator=(const RawClient &) = delete;
    bool ok() const { return fd_ >= 0; }
    bool Send(const std::vector<u8> &d) const
    {
        return send(fd_, d.data(), d.size(), 0) == static_cast<ssize_t>(d.size());
    }
    bool SendWords(const std::vector<std::string> &words, u32 timeoutSec = 0) const
    {
        std::vector<const char *> w;
        for (const std::string &s : words) {
            w.push_back(s.c_str());
        }
        u8 buf[CTL_MSG_MAX_LEN];
        const size_t n = CTL_PutRequest(buf, sizeof(buf), timeoutSec, w.data(), w.size());
        return n != 0 && Send(std::vector<u8>(buf, buf + n));
    }
    // The next reply within waitMs; false when none came (or it was malformed).
    bool Next(CTL_REPLY_S *r, std::string *text, int waitMs) const
    {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, waitMs) != 1) {
            return false;
        }
        const ssize_t got = recv(fd_, buf_, sizeof(buf_), MSG_DONTWAIT);
        if (got <= 0 || !CTL_ReadReply(buf_, static_cast<size_t>(got), r)) {
            return false;
        }
        *text = r->text != nullptr ? r->text : "";
        return true;
    }
    // Reads replies until the return code; the texts in *texts. -1 when none came in time.
    int Ret(std::string *texts, int waitMs) const
    {
        CTL_REPLY_S r{};
        std::string t;
        for (int i = 0; i < 1000 && Next(&r, &t, waitMs); ++i) {
            if (r.uiType == CTL_MSG_RET) {
                return static_cast<int>(r.uiCode);
            }
            *texts += t;
        }
        return -1;
    }

private:
    int fd_ = -1;
    mutable u8 buf_[CTL_MSG_MAX_LEN + 1];
};

std::vector<u8> RawRequest(u32 type, u32 uiLen, const std::string &body)
{
    std::vector<u8> d(CTL_MSG_HEAD_LEN + body.size());
    const CTL_MSG_HEAD_S head{CTL_MSG_MAGIC, type, uiLen};
    std::memcpy(d.data(), &head, sizeof(head));
    std::memcpy(d.data() + CTL_MSG_HEAD_LEN, body.data(), body.size());
    return d;
}

class CtlBlackbox : public ::testing::Test {
protected:
    void StartDaemon(const std::string &program = ARB_AGENT_BIN)
    {
        port_ = FreeLoopbackPort();
        ASSERT_NE(port_, 0);
        daemon_.SetProgram(program);
        ASSERT_TRUE(daemon_.Start({"--logsyslog", "0", "--logpath", logs_.path(), "--logfile", "agent.log",
                                   "--ctlport", std::to_string(port_)}));
        ASSERT_TRUE(arbtest::WaitFor([&] { return Log().find("PROCESS IS RUNNING") != std::string::npos; }, 30s))
            << daemon_.Stdout() << Log();
    }
    void TearDown() override { daemon_.Stop(); }
    std::string Log() const { return arbtest::ReadFile(logs_.file("agent.log")); }
    std::vector<std::string> Ctl(std::vector<std::string> words) const
    {
        std::vector<std::string> args{"-P", std::to_string(port_), "-t", "20"};
        args.insert(args.end(), words.begin(), words.end());
        return args;
    }

    arbtest::TempDir logs_;
    arbtest::Daemon daemon_;
    u16 port_ = 0;
};

TEST_F(CtlBlackbox, ShowListsTheCommandsAndEndsWithZero)
{
    StartDaemon();
    const ToolResult r = RunCtl(Ctl({"show"}));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    // Registration order: the framework's modules in start order, then the agent's.
    EXPECT_EQ(r.err, "Function Name List:\n   (memstat)\n   (msgstat)\n   (show)\n   (links)\n   (pools)\n");
}

TEST_F(CtlBlackbox, CommandsAndTheirCodes)
{
    StartDaemon();
    struct Case {
        std::vector<std::string> words;
        int status;
        const char *out; // contained in standard output
        const char *err; // contained in standard error
    };
    const Case cases[] = {
        {{"nosuch", "-x"}, 120, "", "nosuch: can not find function call back.\nFunction Name List:\n   (memstat)\n"},
        {{""}, 120, "", ": can not find function call back.\nFunction Name List:\n"},
        // No kernel endpoint runs in this test: the bridge link is down.
        {{"links"}, 0, "bridge link=4294967295 connecting=", ""},
        {{"links"}, 0, "\nlinks capacity=65 working=", ""},
        {{"links", "-v"}, 126, "", "Command ERROR.\nlinks takes no option.\n"},
        // Pool 0 exists from the agent's start on; its name is at most 31 characters.
        {{"pools"}, 0, "pool id=0 name=ARB_USER_MEM_PARTITION_SHARED pt=", ""},
        {{"pools"}, 0, "\npool id=3 name=ARB_USER_CERT pt=", ""},
        {{"pools", "-v"}, 126, "", "Command ERROR.\npools takes no option.\n"},
        {{"memstat"}, 0, "pt=0 pieces=", ""},
        {{"memstat"}, 0, "\npartitions=", ""},
        {{"msgstat"}, 0, "AllocMsg: BadLen(0) NoUnit(0)", ""},
        {{"msgstat"}, 0, "\nDiscardMsg: BadAddr(0) BadToken(0) MsgNum(", ""},
        {{"msgstat", "x"}, 126, "", "Command ERROR.\nmsgstat takes no option.\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.words[0]);
        const ToolResult r = RunCtl(Ctl(c.words));
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
}

TEST_F(CtlBlackbox, BadRequestsGetNothingAndTheServerKeepsServing)
{
    StartDaemon();
    RawClient client(port_);
    ASSERT_TRUE(client.ok());
    const std::string show = std::string(4, '\0') + std::string("show\0", 5);
    const std::vector<u8> silent[] = {
        RawRequest(CTL_MSG_REQUEST, static_cast<u32>(show.size()) + 1, show), // uiLen one more than sent
        RawRequest(CTL_MSG_REQUEST, static_cast<u32>(show.size()) - 1, show), // one less
        RawRequest(CTL_MSG_REQUEST, 3, "abc"),                                 // below the time-out
        RawRequest(CTL_MSG_RET, static_cast<u32>(show.size()), show),          // not a request
        RawRequest(9, static_cast<u32>(show.size()), show),                    // unknown type
        std::vector<u8>(CTL_MSG_MAX_LEN + 1, 0),                               // larger than any request
        std::vector<u8>(5, 1),
    };
    for (const std::vector<u8> &d : silent) {
        ASSERT_TRUE(client.Send(d));
    }
    // A request without a single word: refused with 126, to its own address.
    ASSERT_TRUE(client.Send(RawRequest(CTL_MSG_REQUEST, 4, std::string(4, '\0'))));
    std::string texts;
    EXPECT_EQ(client.Ret(&texts, 20000), 126) << "only the wordless request is answered";
    EXPECT_EQ(texts, "invaild option.\n");
    ASSERT_TRUE(client.SendWords({"show"}));
    texts.clear();
    EXPECT_EQ(client.Ret(&texts, 20000), 0);
    EXPECT_EQ(texts.rfind("Function Name List:\n", 0), 0u) << texts;
    CTL_REPLY_S r{};
    std::string extra;
    EXPECT_FALSE(client.Next(&r, &extra, 200)) << "nothing more: " << extra;
}

TEST_F(CtlBlackbox, RandomDatagramsLeaveTheDaemonServing)
{
    StartDaemon();
    {
        RawClient client(port_);
        ASSERT_TRUE(client.ok());
        u32 seed = 2424;
        for (int i = 0; i < 300; ++i) {
            std::vector<u8> b(1 + (seed % 9000));
            for (u8 &x : b) {
                seed = seed * 1103515245u + 12345u;
                x = static_cast<u8>(seed >> 16);
            }
            if (i % 3 == 0 && b.size() >= CTL_MSG_HEAD_LEN) {
                // A request whose length agrees: it reaches the word split and the table.
                const CTL_MSG_HEAD_S head{CTL_MSG_MAGIC, CTL_MSG_REQUEST, static_cast<u32>(b.size()) - 16u};
                std::memcpy(b.data(), &head, sizeof(head));
            }
            (void)client.Send(b);
        }
    }
    // The flood overfills the socket's receive queue, which drops what does not fit (a request
    // too): ask again until the backlog is worked off.
    ToolResult r;
    const bool served = arbtest::WaitFor(
        [&] {
            r = RunCtl({"-P", std::to_string(port_), "-t", "5", "show"}, 20s);
            return r.status == 0;
        },
        90s);
    EXPECT_TRUE(served) << r.status << r.out << r.err;
    EXPECT_EQ(r.err.rfind("Function Name List:\n", 0), 0u) << r.err;
    EXPECT_EQ(kill(daemon_.pid(), 0), 0) << "the daemon is alive";
}

TEST_F(CtlBlackbox, TheSocketIsBoundToTheLoopbackAddressOnly)
{
    StartDaemon();
    char portHex[8];
    std::snprintf(portHex, sizeof(portHex), "%04X", static_cast<unsigned>(port_));
    // /proc/net/udp: "sl local_address rem_address ..." with addresses as hex words.
    std::istringstream table(arbtest::ReadFile("/proc/" + std::to_string(daemon_.pid()) + "/net/udp"));
    std::string line;
    std::vector<std::string> locals;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot;
        std::string local;
        fields >> slot >> local;
        if (local.size() > 5 && local.substr(local.size() - 4) == portHex) {
            locals.push_back(local);
        }
    }
    ASSERT_EQ(locals.size(), 1u) << arbtest::ReadFile("/proc/net/udp");
    EXPECT_EQ(locals[0], std::string("0100007F:") + portHex);
}

TEST_F(CtlBlackbox, ASenderOfAnotherUserGetsNoAnswer)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to send as another user";
    }
    StartDaemon();
    const char *words[] = {"show"};
    u8 buf[CTL_MSG_MAX_LEN];
    const size_t n = CTL_PutRequest(buf, sizeof(buf), 0, words, 1);
    const std::vector<u8> request(buf, buf + n);
    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_EQ(arbtest::SendAsUser(arbtest::kNobodyUid, port_, request, 1500), arbtest::ForeignReply::NONE)
            << attempt;
    }
    // The owner's own request is answered, and one record told of the refusals.
    const ToolResult r = RunCtl(Ctl({"show"}));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_TRUE(arbtest::WaitFor(
        [&] { return Log().find("[WARN][Ctl server refused a datagram from 127.0.0.1:") != std::string::npos; }, 20s))
        << Log();
    EXPECT_NE(Log().find(" of uid 65534: only root and uid 0 may use it.]"), std::string::npos) << Log();
}

TEST(CtlPortBlackbox, APortOutOfRangeFailsTheStart)
{
    for (const char *port : {"0", "70000", "x12"}) {
        SCOPED_TRACE(port);
        arbtest::TempDir logs;
        arbtest::Daemon daemon;
        ASSERT_TRUE(daemon.Start({"--logsyslog", "0", "--logpath", logs.path(), "--logfile", "agent.log", "--ctlport",
                                  port}));
        EXPECT_EQ(daemon.WaitExit(60s), 255) << daemon.Stdout();
        const std::string log = arbtest::ReadFile(logs.file("agent.log"));
        const std::string shown = std::string(port) == "x12" ? "-1" : port;
        EXPECT_NE(log.find("[ERROR][port(" + shown + ") config is invalid]"), std::string::npos) << log;
        EXPECT_NE(log.find("Module [ctlserver] start failed"), std::string::npos) << log;
    }
}

// The framework alone, with the test commands "hold", "later" and "answer" (ctl_test_daemon.cc).
class CtlSessionBlackbox : public CtlBlackbox {
protected:
    void SetUp() override { StartDaemon(ARB_CTL_TEST_DAEMON); }
};

TEST_F(CtlSessionBlackbox, The129thSessionGets118AtItsOwnAddressUntilTheSweepFreesTheBlocks)
{
    // Long enough for the fill on a slow machine; the sweep is awaited, not timed.
    constexpr u32 kSessionTimeOutSec = 10;
    RawClient holder(port_);
    RawClient late(port_);
    ASSERT_TRUE(holder.ok() && late.ok());
    CTL_REPLY_S r{};
    std::string text;
    // One at a time, each acknowledged, so none is lost in a full receive queue.
    for (u32 i = 0; i < 128; ++i) {
        ASSERT_TRUE(holder.SendWords({"hold", std::to_string(i)}, kSessionTimeOutSec));
        ASSERT_TRUE(holder.Next(&r, &text, 20000)) << i;
        ASSERT_EQ(r.uiType, CTL_MSG_PRINT);
        ASSERT_EQ(text, "held 2\n");
    }
    ASSERT_TRUE(late.SendWords({"show"}));
    {
        std::string texts;
        EXPECT_EQ(late.Ret(&texts, 20000), static_cast<int>(CTL_RET_NO_CB));
        EXPECT_EQ(texts, "") << "118 comes alone";
    }
    EXPECT_FALSE(holder.Next(&r, &text, 300)) << "the refusal went to the holder: " << text;
    // The sessions end by time: the sweep frees their blocks, and show is served again.
    std::string texts;
    int code = -1;
    EXPECT_TRUE(arbtest::WaitFor(
        [&] {
            texts.clear();
            code = late.SendWords({"show"}) ? late.Ret(&texts, 20000) : -1;
            return code == 0;
        },
        60s))
        << code;
    EXPECT_NE(texts.find("   (hold)\n"), std::string::npos) << texts;
    EXPECT_FALSE(holder.Next(&r, &text, 300)) << "a swept session gets no return code: " << text;
}

TEST_F(CtlSessionBlackbox, AnEndedSessionsIdNeverReachesTheNextClientOfItsBlock)
{
    RawClient first(port_);
    RawClient next(port_);
    RawClient answerer(port_);
    ASSERT_TRUE(first.ok() && next.ok() && answerer.ok());
    CTL_REPLY_S r{};
    std::string text;
    // Sessions without a time-out: only their id tells them apart.
    ASSERT_TRUE(first.SendWords({"later"}));
    ASSERT_TRUE(first.Next(&r, &text, 20000));
    ASSERT_EQ(text, "recorded\n");
    ASSERT_TRUE(answerer.SendWords({"answer"}));
    std::string texts;
    ASSERT_EQ(answerer.Ret(&texts, 20000), 0);
    texts.clear();
    EXPECT_EQ(first.Ret(&texts, 20000), 7) << "the first session is answered once";
    EXPECT_EQ(texts, "late\n");
    // Every block is idle again: the next session takes the first one's block.
    ASSERT_TRUE(next.SendWords({"hold"}));
    ASSERT_TRUE(next.Next(&r, &text, 20000));
    ASSERT_EQ(text, "held 1\n");
    // The first session's id again. Replies on loopback are queued by the time the answerer's own
    // return code arrives, so nothing may be waiting anywhere once it has.
    ASSERT_TRUE(answerer.SendWords({"answer"}));
    texts.clear();
    ASSERT_EQ(answerer.Ret(&texts, 20000), 0);
    EXPECT_FALSE(next.Next(&r, &text, 0)) << "the ended session's output reached the block's next client: " << text;
    EXPECT_FALSE(first.Next(&r, &text, 0)) << "an ended session was answered again: " << text;
}

} // namespace

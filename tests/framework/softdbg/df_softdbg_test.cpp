// The softdbg channel: word splitting, its own commands, and the channel served by the task body on
// a thread of the test, opened and closed by SIGUSR1 sent to this very process.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "harness/foreign_sender.h"
#include "harness/log_capture.h"
#include "harness/test_util.h"
#include "log/df_log.h"
#include "softdbg/df_socket.h"
#include "softdbg/df_softdbg.h"
#include "taskid/df_taskid.h"
#include "dbgcmd/df_dbgcmd_testing.h"
#include "softdbg/df_softdbg_testing.h"

using namespace std::chrono_literals;

namespace {

// Upper bound for every wait on the task thread and for each reply; waits end as soon as their
// condition holds.
constexpr auto kDeadline = 10s;

struct SplitCase {
    const char *name;
    std::string text;
    std::vector<std::string> words;
};

TEST(SoftdbgOptOpenTest, SplitsWordsInPlace)
{
    // Blanks, newlines and quotes delimit words, and a quoted stretch is one word. Once nine words
    // are found, the tenth is the rest of the line, quotes included. Empty quotes and blank-only
    // text give no word.
    const SplitCase cases[] = {
        {"plain words", "log -s 1", {"log", "-s", "1"}},
        {"quoted stretch keeps its blank", "arbuser \"a b\" c", {"arbuser", "a b", "c"}},
        {"letters around quotes are words of their own", "x\"y z\"w", {"x", "y z", "w"}},
        {"two adjacent quotes give no word", "a \"\" b", {"a", "b"}},
        {"newlines separate", "task\n4\n", {"task", "4"}},
        {"runs of blanks", "  mem   1  ", {"mem", "1"}},
        {"terminator sent along", std::string("log \0", 5), {"log"}},
        {"eleven words make ten", "a b c d e f g h i j k", {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j k"}},
        {"tenth word runs to the end, quotes and all", "1 2 3 4 5 6 7 8 9 x \"y\" z",
         {"1", "2", "3", "4", "5", "6", "7", "8", "9", "x \"y\" z"}},
        {"only blanks", "    ", {}},
        {"only quotes", "\"\"\"\"", {}},
        {"unterminated quote runs to the end", "echo \"a b", {"echo", "a b"}},
        {"empty text", "", {}},
    };
    for (const SplitCase &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<char> buf(c.text.begin(), c.text.end());
        // One extra NUL past the text, not counted in the length passed, so the last word ends in
        // writable memory even when the text carries no terminator.
        buf.resize(c.text.size() + 1, '\0');
        char *argv[DBG_ARGV_MAX + 1] = {};
        const u32 argc = __DBG_OptOpen(buf.data(), c.text.size(), argv);
        ASSERT_EQ(argc, c.words.size());
        for (u32 i = 0; i < argc; ++i) {
            EXPECT_EQ(std::string(argv[i]), c.words[i]) << i;
        }
        // Every slot from argc through DBG_ARGV_MAX must stay null, so argv is null-terminated
        // after the last word.
        for (u32 i = argc; i <= DBG_ARGV_MAX; ++i) {
            EXPECT_EQ(argv[i], nullptr);
        }
    }
}

TEST(SoftdbgOwnCommandsTest, BadArgumentsAreRefused)
{
    char stop[] = "stop";
    char help[] = "help";
    char extra[] = "x";
    char *stopWords[] = {stop, extra, nullptr};
    char *helpWords[] = {help, extra, nullptr};
    struct Case {
        const char *name;
        DF_DBG_HANDLER_PF handler;
        u32 argc;
        char **argv;
    };
    // Both handlers refuse zero words, a null vector and any second word.
    const Case cases[] = {
        {"stop without words", _DBG_StopSoftdbg, 0, stopWords},
        {"stop with a null vector", _DBG_StopSoftdbg, 1, nullptr},
        {"stop with a second word", _DBG_StopSoftdbg, 2, stopWords},
        {"help without words", _DBG_HelpSoftdbg, 0, helpWords},
        {"help with a null vector", _DBG_HelpSoftdbg, 1, nullptr},
        {"help with a second word", _DBG_HelpSoftdbg, 2, helpWords},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.handler(c.argc, c.argv), DF_ERR);
    }
    // 1 is the value g_uiSoftdbg holds while no channel is open, the same value the stop tests
    // below wait for after a close.
    EXPECT_EQ(g_uiSoftdbg.load(), 1u) << "a refused stop changes nothing";
}

TEST(SoftdbgOwnCommandsTest, PrintMsgSendsOnlyWhileACommandRuns)
{
    // Null text or a zero length is refused; with no command running, a valid call succeeds but
    // nothing is sent.
    EXPECT_EQ(_DBG_PrintMsg(nullptr, 0, 4), DF_ERR);
    EXPECT_EQ(_DBG_PrintMsg("text", 0, 0), DF_ERR);
    EXPECT_EQ(_DBG_PrintMsg("text", 0, 4), DF_OK) << "no command runs: nothing to send";
}

// ---- the channel, served on a thread of the test ----

i32 EchoHandler(u32 argc, char **argv)
{
    // '-h' as the only argument gives a usage record, which help collects from each command.
    // Otherwise the words are joined by '|' so the split shows in the reply.
    if (argc == 2 && std::strcmp(argv[1], "-h") == 0) {
        DF_LOG(DF_LOG_INFO, "%s usage", argv[0]);
        return DF_OK;
    }
    std::string joined;
    for (u32 i = 0; i < argc; ++i) {
        joined += (i == 0 ? "" : "|") + std::string(argv[i]);
    }
    DF_LOG(DF_LOG_INFO, "%s", joined.c_str());
    return DF_OK;
}

// One record too long for a datagram, then an ordinary one.
i32 BigHandler(u32, char **)
{
    // 1200 characters exceed a datagram, so the client gets only 'after' from this handler, as the
    // 'big' case expects.
    const std::string big(1200, 'z');
    DF_LOG(DF_LOG_INFO, "%s", big.c_str());
    DF_LOG(DF_LOG_INFO, "after");
    return DF_OK;
}

// Records below the task's level never reach the client.
i32 QuietHandler(u32, char **)
{
    DF_LOG(DF_LOG_DEBUG, "hidden");
    DF_LOG(DF_LOG_WARN, "shown");
    // Returns DF_ERR, yet the client still gets 'shown' followed by the end of output.
    return DF_ERR;
}

struct Reply {
    u32 type = 0;
    std::string text;
    // -1 means the reply carried no one-byte sequence TLV.
    int seq = -1;
};

Reply Parse(const std::vector<u8> &b)
{
    Reply r;
    SckTlvCursor cursor(b.data(), b.size());
    // A reply with a bad header, or whose totallength differs from the bytes received, keeps type
    // 0 and so fails any type check.
    if (!cursor.Valid() || cursor.Head().uiTotalLength != b.size()) {
        return r;
    }
    r.type = cursor.Head().uiMsgType;
    SCK_TLV_HEAD_S tlv{};
    const u8 *value = nullptr;
    while (cursor.Next(&tlv, &value) == SckTlvCursor::STEP_TLV) {
        if (tlv.uiType == SCK_TLV_OUTPUT) {
            // A later output TLV replaces an earlier one.
            r.text.assign(reinterpret_cast<const char *>(value), tlv.uiLength);
        } else if (tlv.uiType == SCK_TLV_SEQNUM && tlv.uiLength == 1) {
            r.seq = value[0];
        }
    }
    return r;
}

std::vector<u8> Request(u32 type, const std::string *command, int seq)
{
    // The first SCK_PutTLV writes an 8-byte record of the type and a zero length in the header's
    // place. SCK_PutHead rewrites it with the type and final size once every TLV is in.
    u8 buf[SCK_MSG_MAX_LEN] = {};
    u64 used = 0;
    (void)SCK_PutTLV(buf, sizeof(buf), &used, type, nullptr, 0);
    if (command != nullptr) {
        (void)SCK_PutTLV(buf, sizeof(buf), &used, SCK_TLV_COMMAND, command->data(), static_cast<u32>(command->size()));
    }
    // A negative seq leaves the sequence TLV out, just as a null command leaves the command TLV
    // out.
    if (seq >= 0) {
        const u8 s = static_cast<u8>(seq);
        (void)SCK_PutTLV(buf, sizeof(buf), &used, SCK_TLV_SEQNUM, &s, 1);
    }
    SCK_PutHead(buf, type, static_cast<u32>(used));
    return std::vector<u8>(buf, buf + used);
}

// The operator's side: a loopback socket connected to the channel's port.
class Client {
public:
    explicit Client(u16 port)
    {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Connecting fixes the destination for send, and recv then takes only datagrams from the
        // channel's port.
        connected_ = fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr *>(&to), sizeof(to)) == 0;
    }
    ~Client() { (void)close(fd_); }
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;
    bool ok() const { return connected_; }
    bool Send(const std::vector<u8> &b) const { return send(fd_, b.data(), b.size(), 0) == ssize_t(b.size()); }
    bool Receive(Reply *r) const
    {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kDeadline).count())) != 1) {
            return false;
        }
        std::vector<u8> b(2048);
        const ssize_t n = recv(fd_, b.data(), b.size(), 0);
        if (n < 0) {
            return false;
        }
        b.resize(static_cast<size_t>(n));
        *r = Parse(b);
        return true;
    }
    // Runs one command line; every reply until the end of output must carry seq.
    std::vector<std::string> Run(const std::string &line, int seq) const
    {
        std::vector<std::string> out;
        // The text goes out with its NUL, which the decoder counts as part of the command text.
        const std::string text = line + '\0';
        EXPECT_TRUE(Send(Request(SCK_MSG_COMMAND, &text, seq)));
        // At most 64 replies, so a channel that never sends done fails the test instead of
        // hanging; each wait is already bounded by kDeadline.
        for (int i = 0; i < 64; ++i) {
            Reply r;
            if (!Receive(&r)) {
                ADD_FAILURE() << "no end of output for " << line;
                return out;
            }
            EXPECT_EQ(r.seq, seq) << line;
            if (r.type == SCK_MSG_DONE) {
                return out;
            }
            EXPECT_EQ(r.type, SCK_MSG_OUTPUT) << line;
            out.push_back(r.text);
        }
        ADD_FAILURE() << "too many replies for " << line;
        return out;
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

// Binds to port 0, reads the kernel's choice and closes, leaving the port free but not reserved.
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

class SoftdbgChannelThreadedTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Order matters: state and registry are cleared, the log capture is installed and three
        // test commands are registered. Only then is the channel prepared in the temporary
        // directory.
        _DBG_ResetForTest();
        _DBG_ResetCmdTable();
        log_ = std::make_unique<arbtest::LogCapture>(true);
        ASSERT_EQ(DF_RegDbgCallBack(DF_TID_MAIN, "echo", EchoHandler), DF_OK);
        ASSERT_EQ(DF_RegDbgCallBack(DF_TID_MEM, "a", EchoHandler), DF_OK);
        ASSERT_EQ(DF_RegDbgCallBack(DF_TID_LOG, "big", BigHandler), DF_OK);
        ASSERT_EQ(_DBG_PrepareForTest(dir_.path().c_str()), DF_OK);
        // "quiet" comes after the channel's own commands, so "help" must skip them and go on.
        ASSERT_EQ(DF_RegDbgCallBack(DF_TID_TASK, "quiet", QuietHandler), DF_OK);
        // The task body runs on its own thread under DF_TID_SOFTDBG and serves the SIGUSR1 open
        // and close requests; TearDown must stop it before joining.
        task_ = std::thread([] {
            (void)_TSK_SetTaskID(DF_TID_SOFTDBG);
            (void)__DBG_SoftdbgSelfTask(nullptr);
        });
        // Chosen after the thread starts; nothing listens on it until a test opens the channel
        // with it.
        port_ = FreeLoopbackPort();
    }
    void TearDown() override
    {
        // Stopping first lets the task body return, so join cannot block; the resets then clear
        // everything the next test would see.
        _DBG_StopTaskForTest();
        if (task_.joinable()) {
            task_.join();
        }
        _DBG_ResetForTest();
        _DBG_ResetCmdTable();
        log_.reset();
    }

    std::string AnswerPath() const { return dir_.file("softdbg"); }

    // Waits for the next answer and removes it, as the invoking side does.
    std::string TakeAnswer()
    {
        std::string text;
        // The answer is the file at AnswerPath() appearing in the temporary directory.
        const bool got = arbtest::WaitFor([&] { return access(AnswerPath().c_str(), F_OK) == 0; }, kDeadline);
        if (!got) {
            return "(no answer)";
        }
        text = arbtest::ReadFile(AnswerPath());
        (void)unlink(AnswerPath().c_str());
        return text;
    }

    // Queues SIGUSR1 with value to this process and returns the answer.
    std::string Ask(int value)
    {
        sigval v{};
        // The value travels in sival_int: a port number asks to open the channel there, and a
        // negative value asks to close it.
        v.sival_int = value;
        EXPECT_EQ(sigqueue(getpid(), SIGUSR1, v), 0);
        return TakeAnswer();
    }
    std::string Open() { return Ask(port_); }

    // Answers and command lines carry a trailing NUL, so expected texts are built the same way.
    static std::string Text(const char *s) { return std::string(s) + '\0'; }

    arbtest::TempDir dir_;
    std::unique_ptr<arbtest::LogCapture> log_;
    std::thread task_;
    u16 port_ = 0;
};

TEST_F(SoftdbgChannelThreadedTest, CommandsAnswerWithTheirRecordsThenEndOfOutput)
{
    ASSERT_EQ(Open(), Text(DBG_RESULT_START_OK));
    Client client(port_);
    ASSERT_TRUE(client.ok());
    // INFO for the softdbg task lets echo's records through, while quiet's DEBUG record stays
    // below the level.
    ASSERT_EQ(DF_SetLogLevel(DF_TID_SOFTDBG, DF_LOG_INFO), DF_OK);
    struct Case {
        std::string line;
        std::vector<std::string> out;
    };
    // An unknown first word, or no word at all, is named in the error, and 'a' shows the ten-word
    // cap through the handler. 'help' and 'stop' refuse a second word with their own error texts.
    const Case cases[] = {
        {"echo a b", {"echo|a|b"}},
        {"echo \"x y\" z", {"echo|x y|z"}},
        {"a b c d e f g h i j k", {"a|b|c|d|e|f|g|h|i|j k"}},
        {"nosuch -x", {"Command ERROR\ncan not find command \"nosuch\""}},
        {"   ", {"Command ERROR\ncan not find command \"\""}},
        {"quiet", {"shown"}},
        {"big", {"after"}},
        // Every other command answers "-h"; "big" and "quiet" print their ordinary output for it.
        {"help", {"echo usage", "a usage", "after", "shown",
                  "softdbg usage: \n\tstop :stop and close softdbg socket \n\texit :exit softdbg \n"
                  "\thelp :print all help infomation"}},
        {"help me", {"Command ERROR\nhelp parameter is too more."}},
        {"stop now", {"Command ERROR.\nexit parameter is too more."}},
    };
    // Each command gets the next sequence, 11, 12 and on, so a stray reply from an earlier command
    // fails Run's sequence check.
    int seq = 10;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(client.Run(c.line, ++seq), c.out);
    }
    // 0 is the open state; the refused 'stop now' must not have closed the channel.
    EXPECT_EQ(g_uiSoftdbg.load(), 0u) << "the channel is still open";
}

TEST_F(SoftdbgChannelThreadedTest, ProbesAreAnsweredWithTheLatestSequence)
{
    ASSERT_EQ(Open(), Text(DBG_RESULT_START_OK));
    Client client(port_);
    ASSERT_TRUE(client.ok());
    struct Case {
        int seq; // -1: the probe carries none
        int expect;
    };
    // A probe without a sequence is answered with the last one seen, 0x33; 0 and 0xFF are echoed
    // unchanged.
    const Case cases[] = {{0x33, 0x33}, {-1, 0x33}, {0, 0}, {0xFF, 0xFF}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.seq);
        ASSERT_TRUE(client.Send(Request(SCK_MSG_PROBE, nullptr, c.seq)));
        Reply r;
        ASSERT_TRUE(client.Receive(&r));
        EXPECT_EQ(r.type, SCK_MSG_PROBE_ACK);
        EXPECT_EQ(r.seq, c.expect);
    }
}

TEST_F(SoftdbgChannelThreadedTest, OpenAndCloseRequestsAreAnsweredInTheResultFile)
{
    // A loopback socket holding a kernel-chosen port, so opening the channel there must fail with
    // the socket error.
    const int blocker = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in taken{};
    taken.sin_family = AF_INET;
    taken.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(taken);
    ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr *>(&taken), sizeof(taken)), 0);
    ASSERT_EQ(getsockname(blocker, reinterpret_cast<sockaddr *>(&taken), &len), 0);
    struct Step {
        int value;
        const char *answer;
        u32 state;
    };
    // Closing while closed gives STOP_ERR, and a second open while open gives START_ERR even for
    // another port. An open on the taken port gives SOCKET_ERR and leaves the channel closed, and
    // -5 closes just as -1 does. State 0 is open and 1 is closed.
    const Step steps[] = {
        {-1, DBG_RESULT_STOP_ERR, 1},
        {port_, DBG_RESULT_START_OK, 0},
        {port_ + 1, DBG_RESULT_START_ERR, 0},
        {-1, DBG_RESULT_STOP_OK, 1},
        {-1, DBG_RESULT_STOP_ERR, 1},
        {ntohs(taken.sin_port), DBG_RESULT_SOCKET_ERR, 1},
        {port_, DBG_RESULT_START_OK, 0},
        {-5, DBG_RESULT_STOP_OK, 1},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.value);
        ASSERT_EQ(Ask(s.value), Text(s.answer));
        EXPECT_TRUE(arbtest::WaitFor([&] { return g_uiSoftdbg.load() == s.state; }, kDeadline));
    }
    (void)close(blocker);
}

TEST_F(SoftdbgChannelThreadedTest, AnswerFileIsPrivateAndNeverWrittenThroughALink)
{
    const std::string victim = dir_.file("victim");
    {
        FILE *f = std::fopen(victim.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs("keep", f);
        std::fclose(f);
    }
    ASSERT_EQ(symlink(victim.c_str(), AnswerPath().c_str()), 0);
    sigval v{};
    v.sival_int = port_;
    ASSERT_EQ(sigqueue(getpid(), SIGUSR1, v), 0);
    struct stat st {};
    // lstat looks at the path itself, so the wait ends only once the link has been replaced by a
    // regular file. That file must have mode 0600, be owned by the effective user and hold the
    // answer, while victim must still read 'keep'.
    ASSERT_TRUE(arbtest::WaitFor([&] { return lstat(AnswerPath().c_str(), &st) == 0 && S_ISREG(st.st_mode); },
                                 kDeadline));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_EQ(arbtest::ReadFile(AnswerPath()), Text(DBG_RESULT_START_OK));
    EXPECT_EQ(arbtest::ReadFile(victim), "keep");
}

TEST_F(SoftdbgChannelThreadedTest, OnlyTheOpenerAndRootAreAnswered)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to send as another user";
    }
    ASSERT_EQ(Open(), Text(DBG_RESULT_START_OK));
    (void)log_->Take();
    // Opened by root (this process): nobody's commands and probes are dropped unanswered.
    const std::string line = Text("echo stranger");
    // Three commands and three probes from kNobodyUid must all go unanswered.
    for (int attempt = 0; attempt < 3; ++attempt) {
        EXPECT_EQ(arbtest::SendAsUser(arbtest::kNobodyUid, port_, Request(SCK_MSG_COMMAND, &line, attempt), 1000),
                  arbtest::ForeignReply::NONE)
            << attempt;
        EXPECT_EQ(arbtest::SendAsUser(arbtest::kNobodyUid, port_, Request(SCK_MSG_PROBE, nullptr, attempt), 1000),
                  arbtest::ForeignReply::NONE)
            << attempt;
    }
    Client client(port_);
    ASSERT_TRUE(client.ok());
    // The owner is still served after the refusals.
    EXPECT_EQ(client.Run("echo owner", 9), (std::vector<std::string>{"echo|owner"}));
    const std::string recs = log_->Take();
    EXPECT_EQ(recs.find("stranger"), std::string::npos) << recs;
    // One record for all six, from the first; the rest wait for the next report period.
    size_t reports = 0;
    // Counts every refusal record in the captured text.
    for (size_t at = recs.find("[WARN][Softdbg refused "); at != std::string::npos;
         at = recs.find("[WARN][Softdbg refused ", at + 1)) {
        ++reports;
    }
    EXPECT_EQ(reports, 1u) << recs;
    // The single report counts only the first refused datagram and names the sender's uid, 65534,
    // and the owner's uid, 0.
    EXPECT_NE(recs.find("[WARN][Softdbg refused 1 datagram(s), the last from 127.0.0.1:"), std::string::npos) << recs;
    EXPECT_NE(recs.find(" of uid 65534: the channel belongs to uid 0.]"), std::string::npos) << recs;
}

TEST(SoftdbgSenderUidTest, KernelNamesTheOwnerOfTheSendingSocket)
{
    // Binds fd to a kernel-chosen loopback port and returns the bound address.
    const auto bound = [](int fd) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(a);
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
        EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len), 0);
        return a;
    };
    const int server = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int client = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(server, 0);
    ASSERT_GE(client, 0);
    const sockaddr_in local = bound(server);
    const sockaddr_in peer = bound(client);
    // Preset to a value that each successful call must overwrite with the effective uid.
    u32 uid = 12345;
    // Unconnected, then connected to the server: both are the socket a reply would reach.
    EXPECT_EQ(_SCK_GetUdpSenderUid(&local, &peer, &uid), DF_OK);
    EXPECT_EQ(uid, static_cast<u32>(geteuid()));
    ASSERT_EQ(connect(client, reinterpret_cast<const sockaddr *>(&local), sizeof(local)), 0);
    uid = 12345;
    EXPECT_EQ(_SCK_GetUdpSenderUid(&local, &peer, &uid), DF_OK);
    EXPECT_EQ(uid, static_cast<u32>(geteuid()));
    // Gone: nobody can be named.
    (void)close(client);
    // With the sending socket closed no owner can be found, and a null peer is refused.
    EXPECT_EQ(_SCK_GetUdpSenderUid(&local, &peer, &uid), DF_ERR);
    EXPECT_EQ(_SCK_GetUdpSenderUid(&local, nullptr, &uid), DF_ERR);
    (void)close(server);
}

TEST_F(SoftdbgChannelThreadedTest, StopCommandClosesTheChannel)
{
    ASSERT_EQ(Open(), Text(DBG_RESULT_START_OK));
    {
        Client client(port_);
        ASSERT_TRUE(client.ok());
        EXPECT_EQ(client.Run("stop", 5), std::vector<std::string>{"Stop softdbg successful."});
    }
    // A stop from the client is also answered in the file, with the same STOP_OK a close request
    // gives.
    EXPECT_EQ(TakeAnswer(), Text(DBG_RESULT_STOP_OK));
    // Closed means descriptor -1 and state 1.
    EXPECT_TRUE(arbtest::WaitFor([] { return g_iSocketFd.load() == -1 && g_uiSoftdbg.load() == 1; }, kDeadline));
    ASSERT_EQ(Open(), Text(DBG_RESULT_START_OK)) << "a later open is accepted";
}

TEST_F(SoftdbgChannelThreadedTest, IdleChannelClosesItselfWithoutAnAnswer)
{
    // A 1-second idle limit makes the channel close itself within the deadline. No answer file is
    // written, and the limit is restored before the reopen.
    _DBG_SetIdleLimitForTest(1);
    ASSERT_EQ(Open(), Text(DBG_RESULT_START_OK));
    EXPECT_TRUE(arbtest::WaitFor([] { return g_iSocketFd.load() == -1 && g_uiSoftdbg.load() == 1; }, kDeadline));
    EXPECT_NE(access(AnswerPath().c_str(), F_OK), 0);
    _DBG_SetIdleLimitForTest(DBG_IDLE_LIMIT_SEC);
    ASSERT_EQ(Open(), Text(DBG_RESULT_START_OK)) << "a later open is accepted";
}

TEST_F(SoftdbgChannelThreadedTest, HostileDatagramsAreDroppedAndTheChannelStaysUsable)
{
    ASSERT_EQ(Open(), Text(DBG_RESULT_START_OK));
    Client client(port_);
    ASSERT_TRUE(client.ok());
    std::vector<std::vector<u8>> hostile;
    const std::string eleven = "a b c d e f g h i j k";
    // Every prefix shorter than the header of an eleven-word command.
    for (u32 len = 0; len < SCK_MSG_HEAD_LEN; ++len) {
        std::vector<u8> b = Request(SCK_MSG_COMMAND, &eleven, 1);
        b.resize(len);
        hostile.push_back(b);
    }
    // Each lie goes into the command TLV's length at offset 12, after the 8-byte header and the
    // TLV type, and into a probe's totallength at offset 4. The probe is used only when the lie
    // exceeds the header plus the sequence TLV.
    for (u32 lie : {0u, 9u, 1025u, 0xFFFFFFFFu}) {
        std::vector<u8> b = Request(SCK_MSG_COMMAND, &eleven, 1);
        std::memcpy(b.data() + 12, &lie, 4); // the command TLV's length
        hostile.push_back(b);
        b = Request(SCK_MSG_PROBE, nullptr, 1);
        std::memcpy(b.data() + 4, &lie, 4); // totallength
        if (lie > SCK_MSG_HEAD_LEN + SCK_SEQ_TLV_LEN) {
            hostile.push_back(b);
        }
    }
    hostile.push_back(std::vector<u8>(4000, 0xEE)); // longer than any message
    std::mt19937 rng(99);
    for (int i = 0; i < 200; ++i) {
        std::vector<u8> b(1 + rng() % 1100);
        for (u8 &x : b) {
            x = static_cast<u8>(rng());
        }
        b[0] = 0xEE; // never a valid type, so nothing may come back
        hostile.push_back(b);
    }
    for (size_t i = 0; i < hostile.size(); ++i) {
        ASSERT_TRUE(client.Send(hostile[i]) || hostile[i].empty());
        if (i % 50 == 49) {
            // Let the task catch up and keep the log ring from filling.
            EXPECT_EQ(client.Run("echo ok", static_cast<int>(100 + i / 50)), std::vector<std::string>{"echo|ok"});
            (void)log_->Take();
        }
    }
    // After all the hostile input, the full eleven-word command is still split and answered
    // correctly.
    EXPECT_EQ(client.Run(eleven, 7), std::vector<std::string>{"a|b|c|d|e|f|g|h|i|j k"});
    // At least one of the decoder's rejections shows up in the captured log.
    EXPECT_TRUE(log_->Contains("TLV is invalid"));
}

} // namespace

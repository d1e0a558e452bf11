// The management-service simulator as a separate process, reached through the message library
// from this test, which plays the agent (process id 640).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "harness/test_util.h"
#include "msg_agent.h"
#include "omm_agent.h"
#include "omm_agent_testing.h"

namespace {

// Passes the caller's function and line, which every *Sub message-library call here takes as its
// last two arguments.
#define AT __func__, __LINE__

using namespace std::chrono_literals;

// This test registers as 640 and addresses requests to 270, the pid the simulator announces in its
// ready line.
constexpr u32 kAgent = 640;
constexpr u32 kService = 270;
constexpr auto kDeadline = 5000ms;

std::string SimBinary()
{
    return std::string(ARB_TOOLS_DIR) + "/arb_mgmt_sim";
}

// One child process with its standard input and output on pipes.
class SimProcess {
public:
    SimProcess() = default;
    ~SimProcess() { Stop(); }
    SimProcess(const SimProcess &) = delete;
    SimProcess &operator=(const SimProcess &) = delete;

    // Output comes back through a non-blocking pipe into output_, so a wait sees it only as Drain
    // pulls it in.
    bool Start(const std::vector<std::string> &args)
    {
        std::vector<std::string> storage{SimBinary()};
        storage.insert(storage.end(), args.begin(), args.end());
        std::vector<char *> argv;
        for (std::string &s : storage) {
            argv.push_back(s.data());
        }
        argv.push_back(nullptr);
        int in[2], out[2];
        // Both pipes are close-on-exec, but dup2 clears that flag on the copies at 0, 1 and 2, so
        // the simulator keeps only its standard streams.
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
            return false;
        }
        pid_ = fork();
        if (pid_ == 0) {
            (void)dup2(in[0], STDIN_FILENO);
            (void)dup2(out[1], STDOUT_FILENO);
            (void)dup2(out[1], STDERR_FILENO);
            execv(argv[0], argv.data());
            // Reached only when execv fails; WaitExit then reports 127.
            _exit(127);
        }
        (void)close(in[0]);
        (void)close(out[1]);
        toChild_ = in[1];
        fromChild_ = out[0];
        (void)fcntl(fromChild_, F_SETFL, O_NONBLOCK);
        return pid_ > 0;
    }

    bool Send(const std::string &line) const
    {
        const std::string text = line + "\n";
        return write(toChild_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }

    // Waits until the output after the mark contains text; moves the mark past it.
    bool WaitOutput(const std::string &text, std::chrono::milliseconds deadline = kDeadline)
    {
        const bool found = arbtest::WaitFor(
            [&] {
                Drain();
                // The search starts at mark_, so text matched by an earlier wait is not found
                // again.
                return output_.find(text, mark_) != std::string::npos;
            },
            deadline);
        if (found) {
            // The mark moves past this match, so a line printed twice needs two waits to consume
            // both copies.
            mark_ = output_.find(text, mark_) + text.size();
        }
        return found;
    }

    int WaitExit(std::chrono::milliseconds deadline)
    {
        int raw = 0;
        // WNOHANG keeps each poll from blocking. A pid_ already cleared ends the wait at once with
        // raw 0, which reads as exit status 0.
        const bool done = arbtest::WaitFor([&] { return pid_ <= 0 || waitpid(pid_, &raw, WNOHANG) == pid_; }, deadline);
        if (!done) {
            return -1;
        }
        pid_ = -1;
        // Draining after the exit picks up what the simulator wrote before ending, such as its
        // usage text.
        Drain();
        // A child killed by SIGKILL, for example, gives 128 + 9 = 137.
        return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    }

    const std::string &Output()
    {
        Drain();
        return output_;
    }

    void Stop()
    {
        // SIGKILL followed by a blocking waitpid ensures no child outlives the object or stays
        // unreaped.
        if (pid_ > 0) {
            (void)kill(pid_, SIGKILL);
            (void)waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
        for (int *fd : {&toChild_, &fromChild_}) {
            if (*fd >= 0) {
                (void)close(*fd);
                *fd = -1;
            }
        }
    }

private:
    void Drain()
    {
        char buf[4096];
        // At most 64 reads of 4096 bytes per call, so one poll cannot loop forever on a flooding
        // child. A result of 0 (end of output) or −1 (nothing yet) ends the loop.
        for (int i = 0; i < 64 && fromChild_ >= 0; ++i) {
            const ssize_t n = read(fromChild_, buf, sizeof(buf));
            if (n <= 0) {
                return;
            }
            output_.append(buf, static_cast<size_t>(n));
        }
    }

    pid_t pid_ = -1;
    int toChild_ = -1;
    int fromChild_ = -1;
    std::string output_;
    size_t mark_ = 0;
};

struct ObjDeleter {
    void operator()(MSGOBJ_S *obj) const { MSGOBJ_DestroySub(obj, AT); }
};
using ObjPtr = std::unique_ptr<MSGOBJ_S, ObjDeleter>;

std::mutex s_reportsMu;
// The test reads these reports while the handler may be appending to them, hence the mutex around
// every access.
std::vector<std::pair<MSG_INFO_S, std::vector<u8>>> s_reports;

i32 AgentHandler(void *msg)
{
    MSG_INFO_S info{};
    if (MSG_GetMsgInfoSub(msg, &info, AT) != MSG_OK) {
        return -1;
    }
    // The body is taken to start at msg itself, and info.bodySize bytes of it are copied out
    // before the handler returns.
    const u8 *body = static_cast<const u8 *>(msg);
    std::lock_guard<std::mutex> lock(s_reportsMu);
    s_reports.emplace_back(info, std::vector<u8>(body, body + info.bodySize));
    return 0;
}

size_t ReportCount()
{
    std::lock_guard<std::mutex> lock(s_reportsMu);
    return s_reports.size();
}

// Sends the request with record opcode op (item 0 = 3, item 1 = 0 for the fetch) to the
// service and returns the decoded answer, or null.
ObjPtr Ask(u64 op)
{
    ObjPtr req(MSGOBJ_CreateSub(1, 14, kAgent, AT));
    (void)MSGOBJ_SetRecordOpcodeSub(req.get(), 0, op, AT);
    (void)MSGOBJ_SetItemUnsignedSub(req.get(), 0, 0, 3, 4, MSGOBJ_ITEM_UNSIGNED, AT);
    // Only the fetch record 20495 carries item 1; every other record sends item 0 alone.
    if (op == 20495) {
        (void)MSGOBJ_SetItemUnsignedSub(req.get(), 0, 1, 0, 4, MSGOBJ_ITEM_UNSIGNED, AT);
    }
    // The object is sized first, so the message buffer fits its encoding exactly.
    u32 size = 0;
    EXPECT_EQ(MSGOBJ_GetObjInfoSub(req.get(), &size, nullptr, nullptr, AT), MSG_OK);
    void *msg = MSG_AllocMsgSub(size, kAgent, AT);
    EXPECT_EQ(MSGOBJ_EncodeSub(req.get(), msg, size, AT), MSG_OK);
    MSG_INFO_S info{};
    MSG_InitMsgInfo(&info);
    info.sendPid = kAgent;
    info.dstPid = kService;
    info.bodySize = size;
    info.msgType = MSG_TYPE_REQUEST;
    // Header opcode 259 marks a request; the record opcode inside the body selects the operation.
    info.opcode = 259;
    void *ack = nullptr;
    const u32 rc = MSG_SendSyncMsg(msg, &info, &ack);
    EXPECT_EQ(rc, MSG_OK);
    if (rc != MSG_OK) {
        return nullptr;
    }
    MSG_INFO_S ackInfo{};
    EXPECT_EQ(MSG_GetMsgInfoSub(ack, &ackInfo, AT), MSG_OK);
    // The answer in ack is decoded into its own object, so ack can be freed straight away.
    ObjPtr answer(MSGOBJ_DecodeSub(ack, ackInfo.bodySize, kAgent, AT));
    (void)MSG_FreeMsg(ack);
    return answer;
}

u32 ResultOf(MSGOBJ_S *answer)
{
    // 0xDEAD marks an answer whose result item 4095 could not be read.
    u32 result = 0xDEAD;
    EXPECT_EQ(MSGOBJ_GetItemUnsignedSub(answer, 0, 4095, &result, 4, AT), MSG_OK);
    return result;
}

std::string StringItem(MSGOBJ_S *answer, u32 item)
{
    char *s = nullptr;
    (void)MSGOBJ_GetItemStringSub(answer, 0, item, &s, AT);
    // "<absent>" tells a missing item apart from an empty string in the comparisons.
    return s == nullptr ? "<absent>" : s;
}

class MgmtSimThreadedTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        {
            std::lock_guard<std::mutex> lock(s_reportsMu);
            // Reports from an earlier test are cleared, because the event test indexes s_reports
            // from 0.
            s_reports.clear();
        }
        std::ofstream(dir_.file("pw")) << "s3cret\n";
        ASSERT_EQ(mkdir(dir_.file("run").c_str(), 0700), 0);
        // Only -d and -p get full paths; the key, certificate, CA and CRL names are passed as
        // given, and the fetch test expects them back unchanged.
        ASSERT_TRUE(sim_.Start({"-d", dir_.file("run"), "-n", "0", "-k", "key.pem", "-c", "cert.pem", "-a", "ca.pem",
                                "-r", "crl.pem", "-p", dir_.file("pw")}));
        // The ready line must appear before the client is set up on the same run folder.
        ASSERT_TRUE(sim_.WaitOutput("ready node=0 pid=270")) << sim_.Output();
        ASSERT_EQ(MSG_SetRuntimeDir(dir_.file("run").c_str()), MSG_OK);
        ASSERT_EQ(MSG_ClientInit("MSG_CLIENT_ARB"), MSG_OK);
        ASSERT_EQ(MSG_RegisterPID(kAgent, AgentHandler), MSG_OK);
    }
    void TearDown() override
    {
        EXPECT_EQ(MSG_ClientExit(), MSG_OK);
        OMM_AgentResetForTest();
    }

    arbtest::TempDir dir_;
    SimProcess sim_;
};

TEST_F(MgmtSimThreadedTest, FetchIsAnsweredWithTheFileNamesFromTheCommandLine)
{
    ObjPtr answer = Ask(20495);
    ASSERT_NE(answer, nullptr);
    u64 op = 0;
    EXPECT_EQ(MSGOBJ_GetRecordOpcodeSub(answer.get(), 0, &op, AT), MSG_OK);
    EXPECT_EQ(op, 20495u);
    // Item 3 carries the password read from the pw file, without its trailing newline.
    EXPECT_EQ(StringItem(answer.get(), 3), "s3cret");
    EXPECT_EQ(StringItem(answer.get(), 4), "key.pem");
    EXPECT_EQ(StringItem(answer.get(), 5), "cert.pem");
    EXPECT_EQ(StringItem(answer.get(), 6), "ca.pem");
    EXPECT_EQ(StringItem(answer.get(), 11), "crl.pem");
    EXPECT_EQ(ResultOf(answer.get()), 0u);
    EXPECT_TRUE(sim_.WaitOutput("recv request opcode=259 record=20495 from node=0 pid=640 items: 0=3 1=0"));
    EXPECT_TRUE(sim_.WaitOutput("answer record=20495 result=0x0 to node=0 pid=640: sent"));

    ObjPtr deleted = Ask(20496);
    ASSERT_NE(deleted, nullptr);
    EXPECT_EQ(ResultOf(deleted.get()), 0u);
    EXPECT_TRUE(sim_.WaitOutput("answer record=20496 result=0x0"));

    // The key password is answered but never printed.
    EXPECT_EQ(sim_.Output().find("s3cret"), std::string::npos);
    // After quit, the child must exit 0 on its own before the destructor's SIGKILL would give 137.
    ASSERT_TRUE(sim_.Send("quit"));
    EXPECT_EQ(sim_.WaitExit(kDeadline), 0);
    EXPECT_NE(sim_.Output().find("stopped"), std::string::npos);
}

TEST_F(MgmtSimThreadedTest, ChosenResultCodesAndOmittedItemsAreAnswered)
{
    struct Row {
        const char *command;
        u64 op;
        u32 result;
        u32 absentItem; // 0: the file names are all there
    };
    // The rows run in order against one simulator, so each row's expectations depend on the
    // settings left by the rows before it.
    const Row rows[] = {
        {"fetch-result 5", 20495, 5, 4},
        {"fetch-result 0x3000003", 20495, 0x3000003u, 4},
        {"fetch-result 0x80008701", 20495, 0x80008701u, 5},
        {"delete-result 5", 20496, 5, 0},
        {"fetch-result 0", 20495, 0, 0},
        {"omit 6", 20495, 0, 6},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.command);
        ASSERT_TRUE(sim_.Send(row.command));
        // Commands starting with 'o' print a different confirmation, so the wait text is chosen by
        // the first letter.
        ASSERT_TRUE(sim_.WaitOutput(row.command[0] == 'o' ? "omitted items: 6" : "answers now carry result"));
        ObjPtr answer = Ask(row.op);
        ASSERT_NE(answer, nullptr);
        EXPECT_EQ(ResultOf(answer.get()), row.result);
        if (row.absentItem != 0) {
            // Only the absent item is checked here; the file names that remain are not compared.
            EXPECT_EQ(MSGOBJ_GetItemTypeSub(answer.get(), 0, row.absentItem, AT), MSGOBJ_ITEM_NONE);
        }
    }
}

TEST_F(MgmtSimThreadedTest, EventReportsCarryTheirHeaderOpcodeAndMap)
{
    struct Row {
        const char *command;
        u32 headerOp;
        u64 record;
        u32 event;
        bool hasMap;
        u32 map;
    };
    // Header opcode 259 is expected for an event without a map and 260 for one with a map; the
    // record is 20497 unless record= gives another.
    const Row rows[] = {
        {"event 0", 259, 20497, 0, false, 0},
        {"event 1 map=20", 260, 20497, 1, true, 20},
        {"event 2 map=0xFFFFFFFF", 260, 20497, 2, true, 0xFFFFFFFFu},
        {"event 0 record=20498", 259, 20498, 0, false, 0},
    };
    for (size_t i = 0; i < std::size(rows); ++i) {
        const Row &row = rows[i];
        SCOPED_TRACE(row.command);
        ASSERT_TRUE(sim_.Send(row.command));
        // Reports accumulate across rows, so row i waits for the count to reach i + 1 and then
        // reads entry i.
        ASSERT_TRUE(arbtest::WaitFor([i] { return ReportCount() == i + 1; }, kDeadline)) << sim_.Output();
        std::pair<MSG_INFO_S, std::vector<u8>> got;
        {
            std::lock_guard<std::mutex> lock(s_reportsMu);
            // The pair is copied under the lock, because the handler may append to the vector and
            // reallocate it meanwhile.
            got = s_reports[i];
        }
        EXPECT_EQ(got.first.msgType, MSG_TYPE_REPORT);
        EXPECT_EQ(got.first.sendPid, kService);
        EXPECT_EQ(got.first.opcode, row.headerOp);
        ObjPtr obj(MSGOBJ_DecodeSub(got.second.data(), static_cast<u32>(got.second.size()), kAgent, AT));
        ASSERT_NE(obj, nullptr);
        u64 op = 0;
        u32 event = 0xFF, map = 0;
        EXPECT_EQ(MSGOBJ_GetRecordOpcodeSub(obj.get(), 0, &op, AT), MSG_OK);
        EXPECT_EQ(op, row.record);
        EXPECT_EQ(MSGOBJ_GetItemUnsignedSub(obj.get(), 0, 7, &event, 4, AT), MSG_OK);
        EXPECT_EQ(event, row.event);
        // Item 88 is compared only when a map was sent; for the other rows, the read itself must
        // fail.
        EXPECT_EQ(MSGOBJ_GetItemUnsignedSub(obj.get(), 0, 88, &map, 4, AT) == MSG_OK, row.hasMap);
        if (row.hasMap) {
            EXPECT_EQ(map, row.map);
        }
        // The simulator's own line confirms delivery to the agent before the next row is sent.
        EXPECT_TRUE(sim_.WaitOutput("to node=0 pid=640: ok"));
    }
}

// Each row starts a fresh simulator that must exit by itself and print its usage. The status is 0
// for -h and 2 for missing, out-of-range (node 65536), non-numeric or extra arguments.
TEST(MgmtSimProcessTest, UsageIsShownOnRequestAndOnBadArguments)
{
    struct Row {
        std::vector<std::string> args;
        int status;
    };
    const Row rows[] = {
        {{"-h"}, 0},
        {{}, 2},
        {{"-k", "k", "-c", "c"}, 2},
        {{"-k", "k", "-c", "c", "-a", "a", "-n", "65536"}, 2},
        {{"-k", "k", "-c", "c", "-a", "a", "-f", "five"}, 2},
        {{"-k", "k", "-c", "c", "-a", "a", "extra"}, 2},
    };
    for (const Row &row : rows) {
        SimProcess sim;
        ASSERT_TRUE(sim.Start(row.args));
        // A child that waits for input instead of exiting gives −1 after the deadline.
        EXPECT_EQ(sim.WaitExit(kDeadline), row.status);
        EXPECT_NE(sim.Output().find("usage: arb_mgmt_sim"), std::string::npos);
    }
}

} // namespace

// The message transport inside one process: two registered process ids talk over the runtime
// folder's sockets, each with its own receive thread.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "harness/test_util.h"
#include "msg_agent.h"
#include "msg_internal.h"
#include "omm_agent.h"
#include "msg_agent_testing.h"
#include "omm_agent_testing.h"

namespace {

// Expands to the calling function's name and line, the two trailing arguments that every *Sub call
// below takes.
#define AT __func__, __LINE__

using Bytes = std::vector<u8>;
using namespace std::chrono_literals;

// kAgent and kService are the two process ids that register in this one process. kAgent's socket
// file appears as "n0_p640.sock" in the raw-datagram test.
constexpr u32 kAgent = 640;
constexpr u32 kService = 270;
// Bounds every WaitFor on work done by a receive thread, so a lost message fails the test instead
// of hanging it.
constexpr auto kDeadline = 5000ms;

// One delivered message as seen by a handler: its decoded header, a copy of its body bytes, and
// the id of the thread the handler ran on.
struct Received {
    MSG_INFO_S info;
    Bytes body;
    std::thread::id thread;
};

// Handlers push on receive threads while the test thread polls, so every member takes mu_.
class Inbox {
public:
    // The message pointer is treated as the start of its body. bodySize bytes from it are copied,
    // which is how the raw-datagram test sees its eight 0x11 bytes.
    void Push(void *msg)
    {
        Received r{};
        EXPECT_EQ(MSG_GetMsgInfoSub(msg, &r.info, AT), MSG_OK);
        const u8 *body = static_cast<const u8 *>(msg);
        r.body.assign(body, body + r.info.bodySize);
        r.thread = std::this_thread::get_id();
        std::lock_guard<std::mutex> lock(mu_);
        got_.push_back(std::move(r));
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> lock(mu_);
        return got_.size();
    }
    // Returns a copy, so the caller keeps nothing that points into a vector a later Push may
    // reallocate. vector::at throws on an index past Count.
    Received At(size_t i)
    {
        std::lock_guard<std::mutex> lock(mu_);
        return got_.at(i);
    }
    void Clear()
    {
        std::lock_guard<std::mutex> lock(mu_);
        got_.clear();
    }

private:
    std::mutex mu_;
    std::vector<Received> got_;
};

// The handlers are plain function pointers with no context argument, so what they record and the
// silent switch live in globals that SetUp resets.
Inbox s_agentInbox;
Inbox s_serviceInbox;
// When set, ServiceHandler still records each request but sends no answer. The failure test uses
// this for its timeout row.
std::atomic<bool> s_serviceSilent{false};

// Lent threads, joined by the fixture once the library has stopped them.
std::mutex s_lentMu;
// A std::thread destroyed while joinable terminates the process, so these stay here until TearDown
// joins them.
std::vector<std::thread> s_lent;
std::set<std::thread::id> s_lentIds;

// Stands in for the host's thread-creation service registered with OMM_AgentRegSysInfo. It runs
// entry(argument) on a new std::thread and reports a 1-based task id equal to the number of
// threads lent so far.
i32 LendThread(OmmThreadEntry entry, void *argument, u32 *taskId)
{
    std::lock_guard<std::mutex> lock(s_lentMu);
    s_lent.emplace_back([entry, argument] { (void)entry(argument); });
    // The id is stored under the same lock the test reads it with, so the handler-thread check
    // finds it even when the lent thread has already run its handler.
    s_lentIds.insert(s_lent.back().get_id());
    if (taskId != nullptr) {
        *taskId = static_cast<u32>(s_lent.size());
    }
    return 0;
}

// Lets ObjPtr destroy an object with MSGOBJ_DestroySub on every return path, including a failed
// ASSERT that leaves the test early.
struct ObjDeleter {
    void operator()(MSGOBJ_S *obj) const { MSGOBJ_DestroySub(obj, AT); }
};
using ObjPtr = std::unique_ptr<MSGOBJ_S, ObjDeleter>;

// A message holding obj's encoding; its size in *size.
void *ToMsg(MSGOBJ_S *obj, u32 pid, u32 *size)
{
    // The size query comes first: the encoded size it fills both sizes the allocation and bounds
    // the encode. pid becomes the allocating owner of the message.
    EXPECT_EQ(MSGOBJ_GetObjInfoSub(obj, size, nullptr, nullptr, AT), MSG_OK);
    void *msg = MSG_AllocMsgSub(*size, pid, AT);
    EXPECT_NE(msg, nullptr);
    EXPECT_EQ(MSGOBJ_EncodeSub(obj, msg, *size, AT), MSG_OK);
    return msg;
}

// Builds one record with the given opcode, item 0 = 3 and item 1 = 0, each four bytes unsigned.
// Callers pass Request(...).get() straight into ToMsg; the temporary lives until that full
// expression ends, so the encode finishes first.
ObjPtr Request(u64 recordOp)
{
    ObjPtr obj(MSGOBJ_CreateSub(1, 14, kAgent, AT));
    (void)MSGOBJ_SetRecordOpcodeSub(obj.get(), 0, recordOp, AT);
    (void)MSGOBJ_SetItemUnsignedSub(obj.get(), 0, 0, 3, 4, MSGOBJ_ITEM_UNSIGNED, AT);
    (void)MSGOBJ_SetItemUnsignedSub(obj.get(), 0, 1, 0, 4, MSGOBJ_ITEM_UNSIGNED, AT);
    return obj;
}

i32 AgentHandler(void *msg)
{
    // The agent only records. Answers to its own sync requests are expected to reach the waiting
    // sender, not this handler.
    s_agentInbox.Push(msg);
    return 0;
}

// Answers every request with its record opcode, item 5 = "cert.pem" and result 0.
i32 ServiceHandler(void *msg)
{
    // Recorded before any check, so silent mode and undecodable requests still show up in the
    // inbox.
    s_serviceInbox.Push(msg);
    MSG_INFO_S info{};
    // Only a decodable REQUEST in non-silent mode gets a reply. Reports, acks and failed header
    // reads return 0 without one.
    if (MSG_GetMsgInfoSub(msg, &info, AT) != MSG_OK || info.msgType != MSG_TYPE_REQUEST || s_serviceSilent) {
        return 0;
    }
    ObjPtr req(MSGOBJ_DecodeSub(msg, info.bodySize, kService, AT));
    u64 op = 0;
    if (req == nullptr || MSGOBJ_GetRecordOpcodeSub(req.get(), 0, &op, AT) != MSG_OK) {
        return -1;
    }
    // The answer echoes the request's record opcode. Item 4095 is the result field mentioned
    // above.
    ObjPtr ans(MSGOBJ_CreateSub(1, 14, kService, AT));
    (void)MSGOBJ_SetRecordOpcodeSub(ans.get(), 0, op, AT);
    (void)MSGOBJ_SetItemStringSub(ans.get(), 0, 5, "cert.pem", AT);
    (void)MSGOBJ_SetItemUnsignedSub(ans.get(), 0, 4095, 0, 4, MSGOBJ_ITEM_UNSIGNED, AT);
    u32 size = 0;
    void *ack = ToMsg(ans.get(), kService, &size);
    MSG_INFO_S ackInfo{};
    // MSG_InitMsgInfo sets the defaults, and then only opcode and bodySize are filled in.
    // Addressing is left to MSG_SendAckMsg, given the request. The sync test expects sendPid
    // kService, dstPid kAgent and the request's seqNo on the ack.
    MSG_InitMsgInfo(&ackInfo);
    ackInfo.opcode = info.opcode;
    ackInfo.bodySize = size;
    EXPECT_EQ(MSG_SendAckMsg(msg, ack, &ackInfo), MSG_OK);
    return 0;
}

// Both process ids are narrowed to the 16-bit header fields. The opcode is always 259 here; the
// report test overrides it to 260 afterwards.
MSG_INFO_S Header(u32 from, u32 to, u16 type, u32 bodySize)
{
    MSG_INFO_S info{};
    MSG_InitMsgInfo(&info);
    info.sendPid = static_cast<u16>(from);
    info.dstPid = static_cast<u16>(to);
    info.msgType = type;
    info.opcode = 259;
    info.bodySize = bodySize;
    return info;
}

class MsgTransportThreadedTest : public ::testing::Test {
protected:
    // Each test starts with empty inboxes and an answering service. A fresh temporary runtime
    // folder is set before MSG_ClientInit, so socket files from one test never meet another.
    void SetUp() override
    {
        s_agentInbox.Clear();
        s_serviceInbox.Clear();
        s_serviceSilent = false;
        ASSERT_EQ(MSG_SetRuntimeDir(dir_.path().c_str()), MSG_OK);
        ASSERT_EQ(MSG_ClientInit("MSG_CLIENT_ARB"), MSG_OK);
    }
    void TearDown() override
    {
        EXPECT_EQ(MSG_ClientExit(), MSG_OK);
        OMM_AgentResetForTest();
        std::lock_guard<std::mutex> lock(s_lentMu);
        for (std::thread &t : s_lent) {
            t.join();
        }
        // Emptying both containers keeps one test's lent threads out of the next test's check that
        // exactly two were lent.
        s_lent.clear();
        s_lentIds.clear();
    }
    void RegisterBoth()
    {
        // Each registration gets its own receive thread. With LendThread registered, the lending
        // test counts exactly two lent threads after this call.
        ASSERT_EQ(MSG_RegisterPID(kAgent, AgentHandler), MSG_OK);
        ASSERT_EQ(MSG_RegisterPID(kService, ServiceHandler), MSG_OK);
    }
    std::string SockPath(const char *name) const { return dir_.file(name); }

    arbtest::TempDir dir_;
};

TEST_F(MsgTransportThreadedTest, SyncRequestIsAnsweredByTheOtherProcessId)
{
    RegisterBoth();
    u32 size = 0;
    void *msg = ToMsg(Request(20495).get(), kAgent, &size);
    MSG_INFO_S info = Header(kAgent, kService, MSG_TYPE_REQUEST, size);
    void *ack = nullptr;
    // Blocks until the answer arrives. The ack is a library message the caller owns, freed with
    // MSG_FreeMsg once it is decoded.
    ASSERT_EQ(MSG_SendSyncMsg(msg, &info, &ack), MSG_OK);
    ASSERT_NE(ack, nullptr);

    MSG_INFO_S ackInfo{};
    ASSERT_EQ(MSG_GetMsgInfoSub(ack, &ackInfo, AT), MSG_OK);
    EXPECT_EQ(ackInfo.msgType, MSG_TYPE_ACK);
    EXPECT_EQ(ackInfo.sendPid, kService);
    EXPECT_EQ(ackInfo.dstPid, kAgent);
    // info.seqNo is read after the send, so MSG_SendSyncMsg is expected to write the sequence
    // number it used back into info.
    EXPECT_EQ(ackInfo.seqNo, info.seqNo);
    EXPECT_EQ(ackInfo.opcode, 259u);
    ObjPtr answer(MSGOBJ_DecodeSub(ack, ackInfo.bodySize, kAgent, AT));
    EXPECT_EQ(MSG_FreeMsg(ack), MSG_OK);
    ASSERT_NE(answer, nullptr);
    char *cert = nullptr;
    ASSERT_EQ(MSGOBJ_GetItemStringSub(answer.get(), 0, 5, &cert, AT), MSG_OK);
    EXPECT_STREQ(cert, "cert.pem");

    // Exactly one request reached the service, and none reached the agent's handler, because the
    // ack goes to the blocked sender.
    ASSERT_EQ(s_serviceInbox.Count(), 1u);
    const Received req = s_serviceInbox.At(0);
    EXPECT_EQ(req.info.sendPid, kAgent);
    EXPECT_EQ(req.info.msgType, MSG_TYPE_REQUEST);
    // The recorded body is decoded again on the test thread to prove the request's items crossed
    // intact. Item 0 was set to 3 by Request.
    ObjPtr reqObj(MSGOBJ_DecodeSub(req.body.data(), static_cast<u32>(req.body.size()), kService, AT));
    u32 item0 = 0;
    ASSERT_NE(reqObj, nullptr);
    EXPECT_EQ(MSGOBJ_GetItemUnsignedSub(reqObj.get(), 0, 0, &item0, 4, AT), MSG_OK);
    EXPECT_EQ(item0, 3u);
    EXPECT_EQ(s_agentInbox.Count(), 0u);
}

struct SyncFailRow {
    const char *name;
    u32 sender;
    u32 destination;
    // For example, a message of size 40 with extraBody 1 claims a body of 41 bytes, which is
    // expected to give MSG_ERR_PARAM.
    u32 extraBody; // added to bodySize beyond the message's size
    u32 expected;
};

TEST_F(MsgTransportThreadedTest, SyncRequestsThatCannotBeAnsweredFail)
{
    RegisterBoth();
    s_serviceSilent = true;
    // A short wait limit keeps the silent-destination row from waiting long before it reports
    // MSG_ERR_TIMEOUT.
    MSG_SetSyncWaitLimit(200);
    const SyncFailRow rows[] = {
        {"destination silent", kAgent, kService, 0, MSG_ERR_TIMEOUT},
        {"destination absent", kAgent, 271, 0, MSG_ERR_SEND},
        {"sender not registered here", 641, kService, 0, MSG_ERR_NOT_INIT},
        {"body beyond the message", kAgent, kService, 1, MSG_ERR_PARAM},
    };
    for (const SyncFailRow &row : rows) {
        SCOPED_TRACE(row.name);
        u32 size = 0;
        void *msg = ToMsg(Request(20496).get(), kAgent, &size);
        MSG_INFO_S info = Header(row.sender, row.destination, MSG_TYPE_REQUEST, size + row.extraBody);
        // ack starts non-null, so the check below proves that every failure path clears it.
        void *ack = reinterpret_cast<void *>(1);
        EXPECT_EQ(MSG_SendSyncMsg(msg, &info, &ack), row.expected);
        EXPECT_EQ(ack, nullptr);
    }
}

TEST_F(MsgTransportThreadedTest, HandlerRunsOnAThreadLentByTheHost)
{
    // Registered before RegisterBoth, so the receive threads for both process ids are asked of
    // LendThread.
    ASSERT_EQ(OMM_AgentRegSysInfo(OMM_SYS_CREATE_THREAD, LendThread), 0);
    RegisterBoth();
    {
        std::lock_guard<std::mutex> lock(s_lentMu);
        ASSERT_EQ(s_lent.size(), 2u);
    }
    u32 size = 0;
    void *msg = ToMsg(Request(20497).get(), kService, &size);
    MSG_INFO_S info = Header(kService, kAgent, MSG_TYPE_REPORT, size);
    // A REPORT from the service to the agent, posted with no answer pointer. AgentHandler must
    // then run on one of the lent threads, never on the test thread.
    ASSERT_EQ(MSG_PostAsyncMsg(msg, &info, nullptr), MSG_OK);
    ASSERT_TRUE(arbtest::WaitFor([] { return s_agentInbox.Count() == 1; }, kDeadline));
    const std::thread::id handlerThread = s_agentInbox.At(0).thread;
    EXPECT_NE(handlerThread, std::this_thread::get_id());
    std::lock_guard<std::mutex> lock(s_lentMu);
    EXPECT_EQ(s_lentIds.count(handlerThread), 1u);
}

TEST_F(MsgTransportThreadedTest, AsyncReportsArriveInOrderWithTheirHeaders)
{
    RegisterBoth();
    constexpr u32 kReports = 20;
    for (u32 event = 0; event < kReports; ++event) {
        // Every report carries its index in item 7, so the order of arrival can be checked against
        // the order of posting.
        ObjPtr obj(MSGOBJ_CreateSub(1, 14, kAgent, AT));
        (void)MSGOBJ_SetRecordOpcodeSub(obj.get(), 0, 20497, AT);
        (void)MSGOBJ_SetItemUnsignedSub(obj.get(), 0, 7, event, 4, MSGOBJ_ITEM_UNSIGNED, AT);
        u32 size = 0;
        void *msg = ToMsg(obj.get(), kAgent, &size);
        MSG_INFO_S info = Header(kAgent, kService, MSG_TYPE_REPORT, size);
        info.opcode = 260;
        ASSERT_EQ(MSG_PostAsyncMsg(msg, &info, nullptr), MSG_OK);
    }
    ASSERT_TRUE(arbtest::WaitFor([] { return s_serviceInbox.Count() == kReports; }, kDeadline));
    for (u32 event = 0; event < kReports; ++event) {
        const Received r = s_serviceInbox.At(event);
        EXPECT_EQ(r.info.msgType, MSG_TYPE_REPORT);
        EXPECT_EQ(r.info.opcode, 260u);
        EXPECT_EQ(r.info.sendPid, kAgent);
        // A post leaves waitSec at the default that MSG_InitMsgInfo set.
        EXPECT_EQ(r.info.waitSec, MSG_DEFAULT_WAIT_SEC);
        ObjPtr obj(MSGOBJ_DecodeSub(r.body.data(), static_cast<u32>(r.body.size()), kService, AT));
        // Starts outside the range 0..19, so a read that leaves it untouched cannot match any
        // event.
        u32 got = 0xFFFF;
        ASSERT_NE(obj, nullptr);
        EXPECT_EQ(MSGOBJ_GetItemUnsignedSub(obj.get(), 0, 7, &got, 4, AT), MSG_OK);
        EXPECT_EQ(got, event);
    }
    // An answer cannot be posted, and a post hands nothing back.
    u32 size = 0;
    void *msg = ToMsg(Request(20497).get(), kAgent, &size);
    MSG_INFO_S info = Header(kAgent, kService, MSG_TYPE_ACK, size);
    // A header typed ACK is refused by the post itself with MSG_ERR_PARAM.
    EXPECT_EQ(MSG_PostAsyncMsg(msg, &info, nullptr), MSG_ERR_PARAM);
}

// A raw datagram socket in the runtime folder, bound to name (unbound when name is empty).
class RawPeer {
public:
    // A bound name lets the receiver see the sender's socket path. An empty name leaves the socket
    // unbound, so its datagrams arrive with no sender name.
    RawPeer(const std::string &dir, const char *name)
    {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (*name != '\0') {
            path_ = dir + "/" + name;
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            // addr is zeroed and the copy stops one byte short, so sun_path always ends in a NUL.
            std::strncpy(addr.sun_path, path_.c_str(), sizeof(addr.sun_path) - 1);
            EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
        }
    }
    // Unlinking the bound file lets the next row bind the same name again.
    ~RawPeer()
    {
        (void)close(fd_);
        if (!path_.empty()) {
            (void)unlink(path_.c_str());
        }
    }
    RawPeer(const RawPeer &) = delete;
    RawPeer &operator=(const RawPeer &) = delete;
    // True only when the whole datagram went out in one call.
    bool SendTo(const std::string &path, const Bytes &bytes) const
    {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
        return sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) ==
               static_cast<ssize_t>(bytes.size());
    }
    int fd() const { return fd_; }

private:
    int fd_ = -1;
    std::string path_;
};

// The header is encoded over the first MSG_FRAME_HEAD_LEN bytes and the body is filled with 0x11.
// bodyLen may differ from info.bodySize, which is how rows build cut frames.
Bytes RawFrame(MSG_INFO_S info, size_t bodyLen)
{
    Bytes b(MSG_FRAME_HEAD_LEN + bodyLen, 0x11);
    MsgEncodeFrameHead(&info, b.data());
    return b;
}

struct RawRow {
    const char *name;
    const char *peerName; // the sending socket's name in the folder, "" for none
    Bytes (*frame)();
};

TEST_F(MsgTransportThreadedTest, MalformedOrMisaddressedDatagramsAreRefusedAndTheReceiverGoesOn)
{
    // The configuration and the 2048 limit are registered before the process id, so its receive
    // thread already has them when the rows arrive.
    const MSG_CFG_S cfg{5005, 1, {128, 128, 128, 128}};
    const u32 limit = 2048;
    ASSERT_EQ(Msg_RegisterCfgFunc(&cfg, &limit), MSG_OK);
    ASSERT_EQ(MSG_RegisterPID(kAgent, AgentHandler), MSG_OK);
    const std::string target = SockPath("n0_p640.sock");
    // A well-formed 8-byte report from pid 900 to the agent. Each row changes one thing about it:
    // a field, the frame length or the sender's socket name.
    static const auto good = [] { return Header(900, kAgent, MSG_TYPE_REPORT, 8); };
    const RawRow rows[] = {
        {"shorter than a header", "n0_p900.sock", [] { Bytes b = RawFrame(good(), 8); b.resize(20); return b; }},
        {"body cut", "n0_p900.sock", [] { Bytes b = RawFrame(good(), 8); b.resize(40); return b; }},
        {"above the configured size", "n0_p900.sock",
         [] {
             MSG_INFO_S i = good();
             i.bodySize = 3000;
             return RawFrame(i, 3000);
         }},
        {"above the library's size", "n0_p900.sock",
         [] {
             MSG_INFO_S i = good();
             i.bodySize = MSG_MAX_BODY_SIZE + 8;
             return RawFrame(i, MSG_MAX_BODY_SIZE + 8);
         }},
        {"unknown type", "n0_p900.sock", [] { MSG_INFO_S i = good(); i.msgType = 9; return RawFrame(i, 8); }},
        {"answer nobody waits for", "n0_p900.sock", [] { MSG_INFO_S i = good(); i.msgType = MSG_TYPE_ACK; return RawFrame(i, 8); }},
        {"for another process id", "n0_p900.sock", [] { MSG_INFO_S i = good(); i.dstPid = 641; return RawFrame(i, 8); }},
        {"for another node", "n0_p900.sock", [] { MSG_INFO_S i = good(); i.dstNodeId = 1; return RawFrame(i, 8); }},
        {"claims another sender", "n0_p900.sock", [] { MSG_INFO_S i = good(); i.sendPid = kService; return RawFrame(i, 8); }},
        {"claims another node", "n0_p900.sock", [] { MSG_INFO_S i = good(); i.srcNodeId = 2; return RawFrame(i, 8); }},
        {"sender without a name", "", [] { return RawFrame(good(), 8); }},
        {"sender with a foreign name", "x.sock", [] { return RawFrame(good(), 8); }},
    };
    for (const RawRow &row : rows) {
        SCOPED_TRACE(row.name);
        // Each row must raise the drop count by exactly one and deliver nothing. Waiting on the
        // count also keeps one row's datagram from being judged by the next row.
        const u32 before = MSG_GetDropCountForTest();
        RawPeer peer(dir_.path(), row.peerName);
        ASSERT_TRUE(peer.SendTo(target, row.frame()));
        ASSERT_TRUE(arbtest::WaitFor([before] { return MSG_GetDropCountForTest() == before + 1; }, kDeadline));
        EXPECT_EQ(s_agentInbox.Count(), 0u);
    }
    // After all the refusals, a good frame from the same sender name is delivered, which shows the
    // receive thread kept running.
    RawPeer peer(dir_.path(), "n0_p900.sock");
    ASSERT_TRUE(peer.SendTo(target, RawFrame(good(), 8)));
    ASSERT_TRUE(arbtest::WaitFor([] { return s_agentInbox.Count() == 1; }, kDeadline));
    const Received r = s_agentInbox.At(0);
    EXPECT_EQ(r.info.sendPid, 900);
    EXPECT_EQ(r.body, Bytes(8, 0x11));
}

TEST_F(MsgTransportThreadedTest, AProcessIdHasOneOwner)
{
    ASSERT_EQ(MSG_RegisterPID(kAgent, AgentHandler), MSG_OK);
    // A second registration of the same id is refused.
    EXPECT_EQ(MSG_RegisterPID(kAgent, AgentHandler), MSG_ERR_EXIST);
    // 0x10000 does not fit the 16-bit pid fields and is refused as a parameter error.
    EXPECT_EQ(MSG_RegisterPID(0x10000, AgentHandler), MSG_ERR_PARAM);
    EXPECT_EQ(MSG_RegisterPID(kService, nullptr), MSG_ERR_PARAM);
    {
        // Another live owner of the socket keeps it.
        RawPeer owner(dir_.path(), "n0_p500.sock");
        // A bound socket at pid 500's path belongs to a live owner, so the registration is refused
        // with MSG_ERR_EXIST.
        EXPECT_EQ(MSG_RegisterPID(500, AgentHandler), MSG_ERR_EXIST);
    }
    // A file left by an owner that is gone is taken over.
    const int gone = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, SockPath("n0_p501.sock").c_str(), sizeof(addr.sun_path) - 1);
    // Binding and then closing leaves the socket file on disk with nothing behind it.
    ASSERT_EQ(bind(gone, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
    (void)close(gone);
    EXPECT_EQ(MSG_RegisterPID(501, AgentHandler), MSG_OK);
}

// A plain test, not the fixture, so no client is initialised when it starts.
TEST(MsgClientTest, NothingWorksBeforeInitAndAnUnsafeFolderIsRefused)
{
    EXPECT_EQ(MSG_RegisterPID(kAgent, AgentHandler), MSG_ERR_NOT_INIT);
    u32 size = 0;
    void *msg = ToMsg(Request(20497).get(), kAgent, &size);
    MSG_INFO_S info = Header(kAgent, kService, MSG_TYPE_REPORT, size);
    EXPECT_EQ(MSG_PostAsyncMsg(msg, &info, nullptr), MSG_ERR_NOT_INIT);

    arbtest::TempDir dir;
    // A world-writable folder makes MSG_ClientInit fail with MSG_ERR_SYS, even though
    // MSG_SetRuntimeDir accepted the path.
    ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
    ASSERT_EQ(MSG_SetRuntimeDir(dir.path().c_str()), MSG_OK);
    EXPECT_EQ(MSG_ClientInit("MSG_CLIENT_ARB"), MSG_ERR_SYS);
    // A relative path is likewise stored but refused at init.
    ASSERT_EQ(MSG_SetRuntimeDir("relative/dir"), MSG_OK);
    EXPECT_EQ(MSG_ClientInit("MSG_CLIENT_ARB"), MSG_ERR_SYS);
    // MSG_ClientExit is expected to return MSG_OK even after every init here failed.
    EXPECT_EQ(MSG_ClientExit(), MSG_OK);
}

} // namespace

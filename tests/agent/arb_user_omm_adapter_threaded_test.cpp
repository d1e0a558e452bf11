// The management-plane side of the agent running for real in-process: the bridge sub-module
// against a kernel endpoint the test plays, the message library under a runtime folder of the
// test, the management service played as PID 270 of this process, and the agents of the other
// nodes played by plain datagram sockets bound where the library addresses them.
//
// The certificate thread is set up but never started, so each event the handler passes on stays
// in its queue, where the test reads it.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent_test_util.h"
#include "arb_user_certificate.h"
#include "arb_user_conf_root.h"
#include "arb_user_omm_adapter.h"
#include "fake_kernel.h"
#include "fake_mgmt_service.h"
#include "msg_agent.h"
#include "omm_agent.h"
#include "msg_agent_testing.h"
#include "omm_agent_testing.h"

namespace {

using agenttest::AgentTest;
using agenttest::Bytes;
using agenttest::FakeKernel;
using agenttest::ServiceRequest;
using Service = agenttest::FakeMgmtService;
using agenttest::HeaderOf;
using tasktest::kDeadline;
using namespace std::chrono_literals;

// The local node's id; the agent under test registers as node 1.
constexpr u32 kLocalNid = 1;
// The bitmap's bits are node ids: 0x7 sets bits 0 to 2, and after registration the agent forwards
// to every node of the bitmap other than itself.
constexpr u32 kClusterBmp = 0x7; // nodes 0, 1 and 2
// Marks an absent value: no map item in a case, or an event that could not be decoded.
constexpr u32 kNoValue = 0xFFFFFFFFu;

// ---------------------------------------------------------------------------------------------
// Message objects as the peers build them

struct Item {
    // The item id inside the object.
    u32 id;
    u32 value;             // unsigned items
    const char *text;      // string items when not null
};

// Builds a one-record object as the agent's PID would, with the given record opcode and items. The
// setters' own returns are ignored; the last-error check below catches any of their failures. The
// result is empty bytes on any failure, and the object is destroyed in every case once created.
Bytes EncodeObj(u64 recordOpcode, const std::vector<Item> &items)
{
    MSGOBJ_S *obj = MSGOBJ_CreateSub(1, ARB_OMM_OBJ_TYPE, ARB_OMM_AGENT_PID, __func__, __LINE__);
    if (obj == nullptr) {
        return {};
    }
    (void)MSGOBJ_SetRecordOpcodeSub(obj, 0, recordOpcode, __func__, __LINE__);
    for (const Item &item : items) {
        if (item.text != nullptr) {
            (void)MSGOBJ_SetItemStringSub(obj, 0, item.id, item.text, __func__, __LINE__);
        } else {
            (void)MSGOBJ_SetItemUnsignedSub(obj, 0, item.id, item.value, 4, MSGOBJ_ITEM_UNSIGNED, __func__, __LINE__);
        }
    }
    // The encoded size is asked for first, so the object is encoded into a buffer of exactly that
    // size.
    u32 size = 0;
    Bytes out;
    if (MSGOBJ_GetLastErrorSub(obj, __func__, __LINE__) == MSG_OK &&
        MSGOBJ_GetObjInfoSub(obj, &size, nullptr, nullptr, __func__, __LINE__) == MSG_OK) {
        out.resize(size);
        if (MSGOBJ_EncodeSub(obj, out.data(), size, __func__, __LINE__) != MSG_OK) {
            out.clear();
        }
    }
    MSGOBJ_DestroySub(obj, __func__, __LINE__);
    return out;
}

// The defaults stay in place when decoding or an item lookup fails, so a missing event shows up as
// kNoValue.
struct Decoded {
    u64 opcode = 0;
    u32 event = kNoValue;
};

// Decodes a forwarded report and pulls out only its record opcode and its event item, which are
// what the tests compare.
Decoded DecodeReport(const Bytes &body)
{
    Decoded out;
    MSGOBJ_S *obj = MSGOBJ_DecodeSub(body.data(), static_cast<u32>(body.size()), ARB_OMM_AGENT_PID, __func__, __LINE__);
    if (obj != nullptr) {
        (void)MSGOBJ_GetRecordOpcodeSub(obj, 0, &out.opcode, __func__, __LINE__);
        (void)MSGOBJ_GetItemUnsignedSub(obj, 0, ARB_OMM_ITEM_EVENT, &out.event, 4, __func__, __LINE__);
        MSGOBJ_DestroySub(obj, __func__, __LINE__);
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// A peer process of the runtime folder: a datagram socket bound as "n<node>_p<pid>.sock". The
// header goes on the wire field by field in little-endian order, which is the host's layout.

class PeerSocket {
public:
    // Binds at the same path the message library addresses for this node and PID, so the agent's
    // sends to that peer arrive here. If binding fails, fd_ becomes -1 and Ok() turns false.
    PeerSocket(const std::string &dir, u32 node, u32 pid)
        : dir_(dir), path_(SockPath(dir, node, pid)), node_(node), pid_(pid)
    {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr = Addr(path_);
        if (::bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
            (void)::close(fd_);
            fd_ = -1;
        }
    }
    // The socket file is unlinked only when the bind succeeded, so the next test can bind the same
    // path again.
    ~PeerSocket()
    {
        if (fd_ >= 0) {
            (void)::close(fd_);
            (void)::unlink(path_.c_str());
        }
    }
    // The object owns a descriptor and a bound path, so copying it would close and unlink them
    // twice.
    PeerSocket(const PeerSocket &) = delete;
    PeerSocket &operator=(const PeerSocket &) = delete;

    static std::string SockPath(const std::string &dir, u32 node, u32 pid)
    {
        // For example, dir "/tmp/x", node 2 and pid 7 give "/tmp/x/n2_p7.sock".
        return dir + "/n" + std::to_string(node) + "_p" + std::to_string(pid) + ".sock";
    }

    bool Ok() const { return fd_ >= 0; }

    // A message to the local agent (node 1, PID 640).
    bool Send(u16 msgType, u32 opcode, const Bytes &body)
    {
        // The frame is the raw header struct followed by the body, all in one datagram addressed
        // to the local agent's socket.
        MSG_INFO_S info{};
        info.srcNodeId = static_cast<u16>(node_);
        info.sendPid = static_cast<u16>(pid_);
        info.dstNodeId = static_cast<u16>(kLocalNid);
        info.dstPid = static_cast<u16>(ARB_OMM_AGENT_PID);
        info.bodySize = static_cast<u32>(body.size());
        info.msgType = msgType;
        info.opcode = opcode;
        info.waitSec = ARB_OMM_MSG_WAIT_SEC;
        Bytes frame(sizeof(info));
        std::memcpy(frame.data(), &info, sizeof(info));
        frame.insert(frame.end(), body.begin(), body.end());
        sockaddr_un dst = Addr(SockPath(dir_, kLocalNid, ARB_OMM_AGENT_PID));
        // A send counts as done only if the whole frame went out in one go.
        return ::sendto(fd_, frame.data(), frame.size(), 0, reinterpret_cast<sockaddr *>(&dst), sizeof(dst)) ==
               static_cast<ssize_t>(frame.size());
    }

    // The next datagram: its header and body; nothing before the deadline.
    std::optional<std::pair<MSG_INFO_S, Bytes>> Receive(std::chrono::milliseconds deadline)
    {
        // A deadline of 0ms polls without waiting, which tests use to check that nothing has
        // arrived.
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(deadline.count())) != 1) {
            return std::nullopt;
        }
        // Room for a header and the largest body the library allows; anything longer would be
        // truncated by recv.
        Bytes buf(sizeof(MSG_INFO_S) + MSG_MAX_BODY_SIZE);
        const ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
        // A datagram shorter than the header counts as nothing received.
        if (n < static_cast<ssize_t>(sizeof(MSG_INFO_S))) {
            return std::nullopt;
        }
        MSG_INFO_S info{};
        std::memcpy(&info, buf.data(), sizeof(info));
        return std::make_pair(info, Bytes(buf.begin() + sizeof(info), buf.begin() + n));
    }

private:
    static sockaddr_un Addr(const std::string &path)
    {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // Copies at most one byte less than the field, so the zero left by value-initialisation
        // ends the path.
        std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
        return addr;
    }

    std::string dir_;
    std::string path_;
    u32 node_;
    u32 pid_;
    int fd_ = -1;
};

// ---------------------------------------------------------------------------------------------

// A certificate event report from the management service (PID 270) to the agent of this node.
bool PostServiceReport(const Bytes &body, u32 hdrOpcode)
{
    // The body is allocated from the library's message memory on the service PID's behalf, the
    // memory MSG_PostAsyncMsg expects to take over.
    void *msg = MSG_AllocMsgSub(static_cast<u32>(body.size()), ARB_OMM_SERVICE_PID, __func__, __LINE__);
    if (msg == nullptr) {
        return false;
    }
    std::memcpy(msg, body.data(), body.size());
    MSG_INFO_S info{};
    // The library's defaults are set first; only the sender, receiver, size, type and opcode are
    // overridden.
    MSG_InitMsgInfo(&info);
    info.sendPid = static_cast<u16>(ARB_OMM_SERVICE_PID);
    info.dstPid = static_cast<u16>(ARB_OMM_AGENT_PID);
    info.bodySize = static_cast<u32>(body.size());
    info.msgType = MSG_TYPE_REPORT;
    info.opcode = hdrOpcode;
    return MSG_PostAsyncMsg(msg, &info, nullptr) == MSG_OK; // takes msg
}

class ArbOmmThreadedTest : public AgentTest {
protected:
    // SetUp order matters. The comm module's pools come before the certificate partition. The
    // certificate thread is set up but never run, and the event sink is installed. The runtime
    // folder is set before anything registers, the wait for node ids is bounded at 200, and the
    // played service is cleared.
    void SetUp() override
    {
        AgentTest::SetUp();
        ASSERT_EQ(commModuleInit(), 0);
        ASSERT_EQ(createRepMemPartition("ARB_USER_CERT", ARB_MEM_ID_CERT, ARB_MEM_CERT_POOL_SIZE), 0);
        // Set up, never started: events stay queued for the test to read.
        initTaskThread(&g_arbCertTaskThread, "ARB_USER_CERT_THREAD", arbCertTaskHandler);
        arbOmmSetCertEventSink(receiveCertificateEvent);
        ASSERT_EQ(MSG_SetRuntimeDir(dir_.path().c_str()), MSG_OK);
        // Bounds the agent's wait for the kernel's node ids; one test below lowers it to 20 to
        // force the timeout.
        _arbOmmSetNodesWaitForTest(200);
        Service::Get().Reset();
    }

    // The client exits first so that no handler runs while the queue is drained. Then every
    // leftover context is released, the thread's name is cleared, and both the management agent's
    // and the adapter's state are reset for the next test.
    void TearDown() override
    {
        EXPECT_EQ(MSG_ClientExit(), MSG_OK);
        DrainCertQueue();
        g_arbCertTaskThread.name = nullptr;
        OMM_AgentResetForTest();
        arbOmmState().Reset();
        AgentTest::TearDown();
    }

    // The bridge up towards the test's kernel.
    void StartBridge()
    {
        // The bridge init starts its task, ReleaseBodies lets it run, and the kernel then accepts
        // its connection. Only once the link has an id can messages flow.
        PointBridgeAt(kernel_.Port());
        ASSERT_EQ(bridgeModuleInit(), 0);
        tasktest::ReleaseBodies();
        ASSERT_TRUE(kernel_.Accept());
        ASSERT_TRUE(arbtest::WaitFor([] { return arbGetBridgeLinkId() != ARB_INVALID_LINK_ID; }, kDeadline));
    }

    // A bare bridge header with the node-ids opcode and no link. The agent reads the local node
    // and the bitmap from it.
    void SendNids(u32 localNid, u32 bmp)
    {
        ArbBridgeMsgHdr hdr{};
        hdr.opCode = ARB_OP_NIDS;
        hdr.magic = ARB_BRIDGE_MSG_MAGIC;
        hdr.linkId = ARB_INVALID_LINK_ID;
        hdr.localNid = localNid;
        hdr.nodesBmp = bmp;
        Bytes msg(sizeof(hdr));
        std::memcpy(msg.data(), &hdr, sizeof(hdr));
        ASSERT_TRUE(kernel_.Send(msg));
    }

    // The agent registered through the kernel's first operation 13, and the service up.
    void StartRegistered()
    {
        // The first node ids after the bridge is up make the agent register with the message
        // library; the played service is registered only after that.
        StartBridge();
        SendNids(kLocalNid, kClusterBmp);
        ASSERT_TRUE(arbtest::WaitFor([] { return arbGetRegisterStatus(); }, kDeadline));
        StartService();
    }

    void StartService() { ASSERT_EQ(MSG_RegisterPID(ARB_OMM_SERVICE_PID, Service::Handler), MSG_OK); }

    // Registration without the bridge, for the requests of the certificate handling.
    void RegisterDirect()
    {
        // Sets the local node and brings up the message interface directly, with no kernel
        // involved; enough for the certificate requests.
        arbSetLocalNid(kLocalNid);
        ASSERT_EQ(initMsgIntf(), 0);
        tasktest::ReleaseBodies();
        StartService();
    }

    // Work opcodes queued for the certificate thread, oldest first.
    std::vector<u32> DrainCertQueue()
    {
        std::vector<u32> ops;
        // The 64-entry cap stops the loop even if the queue keeps refilling; each context is
        // released once its opcode has been read.
        for (ArbUserContext *c = getThreadTask(&g_arbCertTaskThread); c != nullptr && ops.size() < 64;
             c = getThreadTask(&g_arbCertTaskThread)) {
            ops.push_back(c->opCode);
            releaseArbContext(c);
        }
        return ops;
    }

    // Waits until the certificate queue holds something, then takes all of it.
    std::vector<u32> WaitCertQueue()
    {
        // WaitFor's result is ignored: on timeout an empty list comes back, and the caller's
        // comparison reports it.
        std::vector<u32> ops;
        (void)arbtest::WaitFor(
            [&] {
                const std::vector<u32> more = DrainCertQueue();
                ops.insert(ops.end(), more.begin(), more.end());
                return !ops.empty();
            },
            kDeadline);
        return ops;
    }

    bool WaitLogged(const char *level, const std::string &msg)
    {
        return arbtest::WaitFor([&] { return Logged(level, msg); }, kDeadline);
    }

    arbtest::TempDir dir_;
    FakeKernel kernel_;
};

TEST_F(ArbOmmThreadedTest, FirstNodeIdsRegisterAndLaterOnesAnswerTheRequest)
{
    StartBridge();
    SendNids(kLocalNid, kClusterBmp);
    ASSERT_TRUE(arbtest::WaitFor([] { return arbGetRegisterStatus(); }, kDeadline));
    EXPECT_FALSE(arbGetUpdateStatus());
    EXPECT_EQ(arbGetLocalNid(), kLocalNid);
    EXPECT_EQ(arbGetNodesBmp(), kClusterBmp);
    EXPECT_TRUE(Logged("INFO", "get node info, localNid(1), nodesBmp(7), isReg(0)."));
    MSG_CFG_S cfg{};
    u32 size = 0;
    ASSERT_EQ(MSG_GetCfgForTest(&cfg, &size), MSG_OK);
    // The agent registers with the library under module 5005, version 1, queues 128 deep, and a
    // configuration size of 2048.
    EXPECT_EQ(cfg.moduleId, 5005);
    EXPECT_EQ(cfg.version, 1u);
    for (u32 depth : cfg.queueDepth) {
        EXPECT_EQ(depth, 128u);
    }
    EXPECT_EQ(size, 2048u);
    // Registration has bound the local agent's socket inside the test's runtime folder.
    EXPECT_EQ(::access(PeerSocket::SockPath(dir_.path(), kLocalNid, ARB_OMM_AGENT_PID).c_str(), F_OK), 0);

    // Node ids arriving after registration only update the bitmap and mark the update; the log's
    // isReg(1) shows no second registration.
    SendNids(kLocalNid, 0x3);
    ASSERT_TRUE(arbtest::WaitFor([] { return arbGetUpdateStatus(); }, kDeadline));
    EXPECT_EQ(arbGetNodesBmp(), 0x3u);
    EXPECT_TRUE(Logged("INFO", "get node info, localNid(1), nodesBmp(3), isReg(1)."));
    EXPECT_FALSE(AnyError());
}

// A report from the service is forwarded to the agent of every other node before it is queued
// here; a report from another node's agent is only queued.
TEST_F(ArbOmmThreadedTest, ServiceReportsAreForwardedToTheOtherNodesThenQueued)
{
    // Only the peers at nodes 0 and 2 are played; node 1 is the agent itself, which never forwards
    // to its own node.
    StartRegistered();
    PeerSocket node0(dir_.path(), 0, ARB_OMM_AGENT_PID);
    PeerSocket node2(dir_.path(), 2, ARB_OMM_AGENT_PID);
    ASSERT_TRUE(node0.Ok() && node2.Ok());
    // The cases run in order and share the cipher map: a case without a map item expects the map
    // the case before it left.
    struct Case {
        const char *name;
        bool fromService;
        u32 hdrOpcode;
        u32 event;
        u32 map; // kNoValue: no map item
        u32 queuedOp;
        u32 mapAfter;
    } const cases[] = {
        {"service, event 0", true, ARB_OMM_HDR_OPCODE, 0, kNoValue, ARB_CERT_OP_UPDATE, ARB_CIPHER_MAP_ALL},
        {"service, event 1 with a map", true, ARB_OMM_HDR_OPCODE_CIPHER, 1, 0x14, ARB_CERT_OP_INVALID, 0x14},
        {"peer agent, event 2", false, ARB_OMM_HDR_OPCODE, 2, kNoValue, ARB_CERT_OP_INVALID, 0x14},
        {"peer agent, map ignored under 259", false, ARB_OMM_HDR_OPCODE, 0, 0x1, ARB_CERT_OP_UPDATE, 0x14},
    };
    // Event 0 queues an update and event 1 or 2 an invalidation. Under the cipher header opcode,
    // the map item replaces the map; a service event 0 without a map resets it to all suites. A
    // peer's map under the plain opcode is ignored.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        (void)log_.Take();
        std::vector<Item> items{{ARB_OMM_ITEM_EVENT, c.event, nullptr}};
        if (c.map != kNoValue) {
            items.push_back({ARB_OMM_ITEM_CIPHER_MAP, c.map, nullptr});
        }
        const Bytes body = EncodeObj(ARB_OMM_OP_CERT_EVENT, items);
        if (c.fromService) {
            ASSERT_TRUE(PostServiceReport(body, c.hdrOpcode));
            // The agent asks the kernel for fresh node ids and waits for them.
            const std::optional<Bytes> request = kernel_.ReceiveOp(ARB_OP_NIDS_REQUEST);
            ASSERT_TRUE(request.has_value());
            SendNids(kLocalNid, kClusterBmp);
        } else {
            ASSERT_TRUE(node0.Send(MSG_TYPE_REPORT, c.hdrOpcode, body));
        }
        EXPECT_EQ(WaitCertQueue(), std::vector<u32>{c.queuedOp});
        EXPECT_EQ(g_arbCipherSuitesMap.load(), c.mapAfter);
        // Forwarding happens before the event is queued, so by now every forwarded report waits
        // in its peer's socket.
        for (PeerSocket *peer : {&node0, &node2}) {
            // A zero wait is enough, since forwarding has already finished by the time the event
            // reaches the queue.
            auto got = peer->Receive(0ms);
            ASSERT_EQ(got.has_value(), c.fromService);
            if (!got) {
                continue;
            }
            const MSG_INFO_S &info = got->first;
            EXPECT_EQ(info.srcNodeId, kLocalNid);
            EXPECT_EQ(info.sendPid, ARB_OMM_AGENT_PID);
            EXPECT_EQ(info.dstNodeId, peer == &node0 ? 0 : 2);
            EXPECT_EQ(info.dstPid, ARB_OMM_AGENT_PID);
            EXPECT_EQ(info.msgType, MSG_TYPE_REPORT);
            EXPECT_EQ(info.opcode, ARB_OMM_HDR_OPCODE);
            EXPECT_EQ(info.waitSec, ARB_OMM_MSG_WAIT_SEC);
            const Decoded report = DecodeReport(got->second);
            EXPECT_EQ(report.opcode, ARB_OMM_OP_CERT_EVENT);
            EXPECT_EQ(report.event, c.event);
        }
        const std::string text = log_.Take();
        // The record with 12 marks the request for node ids sent to the kernel, which only service
        // reports cause.
        EXPECT_EQ(text.find("Notify kernel push nids start: 12.") != std::string::npos, c.fromService);
        EXPECT_EQ(text.find("[ERROR]"), std::string::npos) << text;
    }
}

TEST_F(ArbOmmThreadedTest, WithoutTheKernelsAnswerTheEventIsOnlyHandledHere)
{
    // A short wait makes the unanswered request time out quickly. The event is still queued here,
    // but no other node receives it.
    _arbOmmSetNodesWaitForTest(20);
    StartRegistered();
    PeerSocket node0(dir_.path(), 0, ARB_OMM_AGENT_PID);
    PeerSocket node2(dir_.path(), 2, ARB_OMM_AGENT_PID);
    const Bytes body = EncodeObj(ARB_OMM_OP_CERT_EVENT, {{ARB_OMM_ITEM_EVENT, 0, nullptr}});
    ASSERT_TRUE(PostServiceReport(body, ARB_OMM_HDR_OPCODE));
    ASSERT_TRUE(kernel_.ReceiveOp(ARB_OP_NIDS_REQUEST).has_value()); // asked, never answered
    EXPECT_EQ(WaitCertQueue(), std::vector<u32>{ARB_CERT_OP_UPDATE});
    EXPECT_TRUE(Logged("ERROR", "wait update nodes info timeout."));
    EXPECT_FALSE(node0.Receive(0ms).has_value());
    EXPECT_FALSE(node2.Receive(0ms).has_value());
}

TEST_F(ArbOmmThreadedTest, MalformedReportsAreRefusedWithTheirRecords)
{
    StartRegistered();
    PeerSocket node0(dir_.path(), 0, ARB_OMM_AGENT_PID);
    ASSERT_TRUE(node0.Ok());
    const Bytes validEvent0 = EncodeObj(ARB_OMM_OP_CERT_EVENT, {{ARB_OMM_ITEM_EVENT, 0, nullptr}});
    struct Case {
        const char *name;
        u16 msgType;
        u32 hdrOpcode;
        Bytes body;
        const char *level;
        const char *record;
        std::vector<u32> queued; // before the sentinel's own update
    } const cases[] = {
        {"record opcode 20498", MSG_TYPE_REPORT, ARB_OMM_HDR_OPCODE,
         EncodeObj(20498, {{ARB_OMM_ITEM_EVENT, 0, nullptr}}), "ERROR", "Msg opcode is invalid. opCode: 20498.", {}},
        {"no event item", MSG_TYPE_REPORT, ARB_OMM_HDR_OPCODE, EncodeObj(ARB_OMM_OP_CERT_EVENT, {}), "ERROR",
         "Get report msg param failed.", {}},
        {"event as a string", MSG_TYPE_REPORT, ARB_OMM_HDR_OPCODE,
         EncodeObj(ARB_OMM_OP_CERT_EVENT, {{ARB_OMM_ITEM_EVENT, 0, "0"}}), "ERROR", "Get report msg param failed.",
         {}},
        {"header opcode 261", MSG_TYPE_REPORT, 261, validEvent0, "ERROR", "Invalid msg opcode: 261.", {}},
        {"a request", MSG_TYPE_REQUEST, ARB_OMM_HDR_OPCODE, validEvent0, "ERROR", "Invalid msg type: 1.", {}},
        {"body not an object", MSG_TYPE_REPORT, ARB_OMM_HDR_OPCODE, Bytes(40, 0x5A), "ERROR", "Decode msg failed.",
         {}},
        {"event 3", MSG_TYPE_REPORT, ARB_OMM_HDR_OPCODE, EncodeObj(ARB_OMM_OP_CERT_EVENT, {{ARB_OMM_ITEM_EVENT, 3, nullptr}}),
         "ERROR", "Invalid certificate event: 3.", {}},
        {"260 without a map", MSG_TYPE_REPORT, ARB_OMM_HDR_OPCODE_CIPHER,
         EncodeObj(ARB_OMM_OP_CERT_EVENT, {{ARB_OMM_ITEM_EVENT, 1, nullptr}}), "ERROR", "Get cipher list map failed.",
         {ARB_CERT_OP_INVALID}},
    };
    // Each malformed report is followed by a valid event 0. Since reports are handled in order,
    // that sentinel's update in the queue proves the malformed one was dealt with. A report under
    // 260 whose map is missing still queues its invalidation before the map read fails.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(node0.Send(c.msgType, c.hdrOpcode, c.body));
        // Reports are handled one at a time: once the valid one behind it is queued, the case has
        // been dealt with.
        ASSERT_TRUE(node0.Send(MSG_TYPE_REPORT, ARB_OMM_HDR_OPCODE, validEvent0));
        std::vector<u32> expected = c.queued;
        expected.push_back(ARB_CERT_OP_UPDATE);
        std::vector<u32> ops;
        ASSERT_TRUE(arbtest::WaitFor(
            [&] {
                const std::vector<u32> more = DrainCertQueue();
                ops.insert(ops.end(), more.begin(), more.end());
                return ops.size() >= expected.size();
            },
            kDeadline));
        EXPECT_EQ(ops, expected);
        EXPECT_TRUE(Logged(c.level, c.record));
    }
    // No malformed report changed the cipher map, and none undid the registration.
    EXPECT_EQ(g_arbCipherSuitesMap.load(), ARB_CIPHER_MAP_ALL);
    EXPECT_TRUE(arbGetRegisterStatus());
}

// The fetch of the certificate information, against the answers the service may give.
TEST_F(ArbOmmThreadedTest, CertificateInfoIsTakenFromTheServicesAnswer)
{
    // A sync wait limit of 300 keeps the "no answer" case short.
    RegisterDirect();
    MSG_SetSyncWaitLimit(300);
    // Each certificate file is expected at the configuration root's conf folder joined with the
    // name the service gave.
    const std::string conf = std::string(arbQsdRoot()) + "/conf/";
    const std::string password = "pw-Secret-7781";
    const std::map<u32, std::string> full = {
        {ARB_OMM_ITEM_KEY_PASSWD, password}, {ARB_OMM_ITEM_KEY_FILE, "key.pem"}, {ARB_OMM_ITEM_CERT_FILE, "cert.pem"},
        {ARB_OMM_ITEM_CA_FILE, "ca.pem"},    {ARB_OMM_ITEM_CRL_FILE, "crl.pem"},
    };
    // Builds the full answer with one string item removed.
    auto without = [&](u32 item) {
        std::map<u32, std::string> m = full;
        m.erase(item);
        return m;
    };
    // Builds the full answer with one string item replaced.
    auto with = [&](u32 item, const char *text) {
        std::map<u32, std::string> m = full;
        m[item] = text;
        return m;
    };
    struct Case {
        const char *name;
        std::map<u32, std::string> strings;
        std::optional<u32> result;
        bool answer;
        u32 expected;
        const char *crl;    // the CRL path expected on success ("" for none)
        const char *record; // an ERROR record expected, or null
    } const cases[] = {
        {"everything", full, std::nullopt, true, 0, "crl.pem", nullptr},
        {"result 0", full, 0u, true, 0, "crl.pem", nullptr},
        {"no CRL name", without(ARB_OMM_ITEM_CRL_FILE), std::nullopt, true, 0, "", nullptr},
        {"no CA name", without(ARB_OMM_ITEM_CA_FILE), std::nullopt, true, ARB_OMM_RESULT_FAILED, "",
         "Get cert info failed."},
        {"no password", without(ARB_OMM_ITEM_KEY_PASSWD), std::nullopt, true, ARB_OMM_RESULT_FAILED, "",
         "Get cert info failed."},
        {"certificate name climbs out", with(ARB_OMM_ITEM_CERT_FILE, "../x"), std::nullopt, true,
         ARB_OMM_RESULT_FAILED, "", "Cert file name of item 5 refused: (../x)."},
        {"key name with a folder", with(ARB_OMM_ITEM_KEY_FILE, "a/b"), std::nullopt, true, ARB_OMM_RESULT_FAILED, "",
         "Cert file name of item 4 refused: (a/b)."},
        {"CRL name ..", with(ARB_OMM_ITEM_CRL_FILE, ".."), std::nullopt, true, ARB_OMM_RESULT_FAILED, "",
         "Cert file name of item 11 refused: (..)."},
        {"empty CA name", with(ARB_OMM_ITEM_CA_FILE, ""), std::nullopt, true, ARB_OMM_RESULT_FAILED, "",
         "Cert file name of item 6 refused: ()."},
        {"result 5", full, 5u, true, 5, "", "Send sync msg failed. result: 5."},
        {"result invalid", full, ARB_CERT_RESULT_INVALID_2, true, ARB_CERT_RESULT_INVALID_2, "", nullptr},
        {"no answer", full, std::nullopt, false, ARB_OMM_RESULT_FAILED, "", "Send sync msg failed."},
    };
    g_arbCipherSuitesMap.store(0x14);
    Service &service = Service::Get();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Failure records are rate-limited, so the state is reset each time; otherwise a record
        // repeated from an earlier case could be left out of the log.
        arbOmmState().Reset(); // the failure records are rate-limited
        arbSetLocalNid(kLocalNid);
        // Map 0x14 selects the two suites that the expected cipher list names.
        g_arbCipherSuitesMap.store(0x14);
        service.Set(c.strings, c.result, c.answer);
        TcpTlsCertInfo info{};
        // Poisoning the struct with 'A' bytes shows that every field checked on success was
        // written by the call.
        std::memset(&info, 0x41, sizeof(info));
        info.caFile[sizeof(info.caFile) - 1] = '\0';
        EXPECT_EQ(getCertificateInfo(&info), c.expected);
        const std::vector<ServiceRequest> requests = service.Requests();
        // Each call sends exactly one request, whatever the service answers and whether the answer
        // is then refused.
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].opcode, ARB_OMM_OP_GET_CERT);
        EXPECT_EQ(requests[0].item0, ARB_OMM_CERT_KIND);
        EXPECT_EQ(requests[0].item1, 0u);
        EXPECT_EQ(requests[0].info.sendPid, ARB_OMM_AGENT_PID);
        EXPECT_EQ(requests[0].info.dstPid, ARB_OMM_SERVICE_PID);
        EXPECT_EQ(requests[0].info.opcode, ARB_OMM_HDR_OPCODE);
        EXPECT_EQ(requests[0].info.waitSec, ARB_OMM_MSG_WAIT_SEC);
        if (c.expected == 0) {
            EXPECT_EQ(std::string(info.caFile), conf + "ca.pem");
            EXPECT_EQ(std::string(info.certFile), conf + "cert.pem");
            EXPECT_EQ(std::string(info.keyFile), conf + "key.pem");
            EXPECT_EQ(std::string(info.keyPasswd), password);
            EXPECT_EQ(std::string(info.cipherList), "AES256+RSA+SHA256:AES128-GCM-SHA256:@STRENGTH");
            // A missing CRL name still succeeds and leaves the CRL path empty.
            EXPECT_EQ(std::string(info.crlFile), *c.crl == '\0' ? std::string() : conf + c.crl);
            EXPECT_EQ(info.type, 0u);
        }
        if (c.record != nullptr) {
            EXPECT_TRUE(Logged("ERROR", c.record));
        }
    }
    // The key password must never reach the log, in any case.
    EXPECT_FALSE(log_.Contains(password));
}

TEST_F(ArbOmmThreadedTest, DeleteAsksTheServiceOnce)
{
    RegisterDirect();
    struct Case {
        std::optional<u32> result;
        bool error;
    } const cases[] = {{std::nullopt, false}, {0u, false}, {5u, true}};
    Service &service = Service::Get();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.result.value_or(kNoValue));
        (void)log_.Take();
        service.Set({}, c.result);
        deleteCertificate();
        const std::vector<ServiceRequest> requests = service.Requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].opcode, ARB_OMM_OP_DEL_CERT);
        EXPECT_EQ(requests[0].item0, ARB_OMM_CERT_KIND);
        EXPECT_EQ(requests[0].info.msgType, MSG_TYPE_REQUEST);
        EXPECT_EQ(log_.Take().find("[ERROR][Send sync msg failed.]") != std::string::npos, c.error);
    }
}

TEST_F(ArbOmmThreadedTest, CipherListFollowsTheMap)
{
    // Each map bit picks the suite at that index of a five-entry table, and the list ends with
    // ":@STRENGTH". For example, 0x14 sets bits 2 and 4, which select AES256+RSA+SHA256 and
    // AES128-GCM-SHA256; 0x20 sets bit 5, which lies past the table.
    struct Case {
        u32 map;
        const char *list;
    } const cases[] = {
        {0, "@STRENGTH"},
        {0x14, "AES256+RSA+SHA256:AES128-GCM-SHA256:@STRENGTH"},
        {0x1, "ECDHE-ECDSA-AES256-GCM-SHA384:@STRENGTH"},
        {0x20, "@STRENGTH"}, // bits past the table select nothing
        {ARB_CIPHER_MAP_ALL,
         "ECDHE-ECDSA-AES256-GCM-SHA384:AES256+RSA+SHA:AES256+RSA+SHA256:AES256-GCM-SHA384:AES128-GCM-SHA256:@STRENGTH"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.map);
        char list[ARB_CIPHER_LIST_LEN];
        // Filled with 'x', so the string comparison passes only if the call wrote a terminated
        // list.
        std::memset(list, 'x', sizeof(list));
        ASSERT_EQ(arbGetCipherSuitInfo(list, c.map), 0);
        EXPECT_EQ(std::string(list), c.list);
        EXPECT_TRUE(Logged("INFO", std::string("Cipher list: ") + c.list + "."));
    }
    // A null buffer is refused with -1, and a null certificate struct is refused with the failure
    // result.
    EXPECT_EQ(arbGetCipherSuitInfo(nullptr, 0), -1);
    EXPECT_TRUE(Logged("ERROR", "Arb cert info is null."));
    EXPECT_EQ(getCertificateInfo(nullptr), ARB_OMM_RESULT_FAILED);
}

TEST_F(ArbOmmThreadedTest, HandlerRefusesWhatIsNoMessage)
{
    EXPECT_EQ(msgHandler(nullptr), -1);
    EXPECT_TRUE(Logged("ERROR", "Msg pointer is null."));
    std::vector<u8> notAMessage(4096, 0);
    // The pointer sits in the middle of a zeroed buffer, so the library's look at the header in
    // front of it stays inside the vector, yet finds no message there.
    EXPECT_EQ(msgHandler(notAMessage.data() + 2048), -1);
    EXPECT_TRUE(Logged("ERROR", "Get msg info failed."));
    EXPECT_EQ(sendSyncMsg(nullptr, nullptr), ARB_OMM_RESULT_FAILED);
    // Event 5 is refused by the node-id request, and nothing is queued for the certificate thread.
    arbGetNidsFromKernel(5);
    EXPECT_TRUE(Logged("ERROR", "event is err: 5."));
    EXPECT_TRUE(DrainCertQueue().empty());
}

} // namespace

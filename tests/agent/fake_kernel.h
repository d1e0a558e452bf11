// The kernel's end of the bridge link as a test drives it in-process: a listening socket on a
// free loopback port, one accepted connection, whole bridge messages read and written with
// deadlines. Also builders of bridge and arbitration data messages.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "arb_agent_wire.h"

namespace agenttest {

using Bytes = std::vector<u8>;

inline void Put32(Bytes &out, u32 v)
{
    const auto *p = reinterpret_cast<const u8 *>(&v);
    out.insert(out.end(), p, p + sizeof(v));
}

// A TLV item of tlvLen bytes of value.
inline Bytes Tlv(u32 type, u32 tlvLen)
{
    Bytes out;
    Put32(out, type);
    Put32(out, tlvLen);
    out.resize(out.size() + tlvLen, 0x11);
    return out;
}

// An arbitration data message: header, then the area (whose length becomes dataLen).
inline Bytes DataMsg(u32 op, u32 msgSn, const Bytes &area)
{
    ArbDataMsgHdr hdr{};
    hdr.ver = 1;
    hdr.cmdType = 1;
    hdr.op = op;
    hdr.hdrLen = ARB_DATA_HDR_LEN;
    hdr.msgSn = msgSn;
    hdr.dataLen = static_cast<u32>(area.size());
    Bytes out(sizeof(hdr));
    std::memcpy(out.data(), &hdr, sizeof(hdr));
    out.insert(out.end(), area.begin(), area.end());
    return out;
}

// A data message the validation accepts: an array ESN and a CPS serial number.
inline Bytes ValidDataMsg(u32 msgSn)
{
    Bytes area = Tlv(ARB_TLV_ARRAY_ESN, ARB_TLV_ARRAY_ESN_LEN);
    const Bytes sn = Tlv(ARB_TLV_CPS_SN, ARB_TLV_CPS_SN_LEN);
    area.insert(area.end(), sn.begin(), sn.end());
    return DataMsg(1, msgSn, area);
}

inline TcpLinkAddr Addr(const char *text, u16 port)
{
    TcpLinkAddr addr{};
    addr.family = TCP_LINK_FAMILY_INET;
    std::strncpy(addr.addr, text, sizeof(addr.addr) - 1);
    addr.port = port;
    return addr;
}

// A bridge message: header with the given fields, then payload.
inline Bytes BridgeMsg(u32 opCode, u32 linkId, const Bytes &payload = {}, const TcpLinkAddr &local = {},
                       const TcpLinkAddr &remote = {})
{
    ArbBridgeMsgHdr hdr{};
    hdr.opCode = opCode;
    hdr.magic = ARB_BRIDGE_MSG_MAGIC;
    hdr.dataLen = static_cast<u32>(payload.size());
    hdr.linkId = linkId;
    hdr.linkInfo.role = TCP_LINK_ROLE_CLIENT;
    hdr.linkInfo.local = local;
    hdr.linkInfo.remote = remote;
    Bytes out(sizeof(hdr));
    std::memcpy(out.data(), &hdr, sizeof(hdr));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

inline ArbBridgeMsgHdr HeaderOf(const Bytes &msg)
{
    ArbBridgeMsgHdr hdr{};
    std::memcpy(&hdr, msg.data(), std::min(msg.size(), sizeof(hdr)));
    return hdr;
}

class FakeKernel {
public:
    FakeKernel()
    {
        listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        (void)::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sa.sin_port = 0;
        if (::bind(listenFd_, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) == 0 && ::listen(listenFd_, 8) == 0) {
            socklen_t len = sizeof(sa);
            (void)::getsockname(listenFd_, reinterpret_cast<sockaddr *>(&sa), &len);
            port_ = ntohs(sa.sin_port);
        }
    }
    ~FakeKernel()
    {
        Drop();
        if (listenFd_ >= 0) {
            (void)::close(listenFd_);
        }
    }
    FakeKernel(const FakeKernel &) = delete;
    FakeKernel &operator=(const FakeKernel &) = delete;

    u16 Port() const { return port_; }
    bool Connected() const { return connFd_ >= 0; }

    // Waits for the agent to connect; the previous connection, if any, is dropped.
    bool Accept(std::chrono::milliseconds deadline = std::chrono::seconds(10))
    {
        pollfd p{listenFd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(deadline.count())) != 1) {
            return false;
        }
        Drop();
        connFd_ = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        return connFd_ >= 0;
    }

    // Hands the connection to the caller, who closes it; the next Accept takes a new one and
    // leaves this one open.
    int Release()
    {
        const int fd = connFd_;
        connFd_ = -1;
        return fd;
    }

    // Closes the connection as a kernel endpoint that went away would.
    void Drop()
    {
        if (connFd_ >= 0) {
            (void)::close(connFd_);
            connFd_ = -1;
        }
    }

    // The agent closed the connection: reads reach the end of the stream before the deadline
    // (bytes still on their way are skipped).
    bool WaitClosed(std::chrono::milliseconds deadline = std::chrono::seconds(10))
    {
        const auto end = std::chrono::steady_clock::now() + deadline;
        u8 sink[512];
        for (int i = 0; i < 100000 && connFd_ >= 0; ++i) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
            pollfd p{connFd_, POLLIN, 0};
            if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) != 1) {
                return false;
            }
            const ssize_t n = ::recv(connFd_, sink, sizeof(sink), 0);
            if (n == 0 || (n < 0 && errno == ECONNRESET)) {
                return true;
            }
        }
        return false;
    }

    bool Send(const Bytes &bytes)
    {
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::send(connFd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) {
                return false;
            }
            done += static_cast<size_t>(n);
        }
        return true;
    }

    // The next whole bridge message, or nothing when none arrives before the deadline.
    std::optional<Bytes> Receive(std::chrono::milliseconds deadline = std::chrono::seconds(10))
    {
        const auto end = std::chrono::steady_clock::now() + deadline;
        Bytes msg(ARB_BRIDGE_HDR_LEN);
        if (!ReadExact(msg.data(), msg.size(), end)) {
            return std::nullopt;
        }
        const ArbBridgeMsgHdr hdr = HeaderOf(msg);
        if (hdr.dataLen > (1u << 20)) {
            return std::nullopt;
        }
        msg.resize(ARB_BRIDGE_HDR_LEN + hdr.dataLen);
        if (!ReadExact(msg.data() + ARB_BRIDGE_HDR_LEN, hdr.dataLen, end)) {
            return std::nullopt;
        }
        return msg;
    }

    // The next message with this opcode, skipping others; nothing before the deadline.
    std::optional<Bytes> ReceiveOp(u32 opCode, std::chrono::milliseconds deadline = std::chrono::seconds(10))
    {
        const auto end = std::chrono::steady_clock::now() + deadline;
        for (int i = 0; i < 1000; ++i) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return std::nullopt;
            }
            std::optional<Bytes> msg = Receive(left);
            if (!msg) {
                return std::nullopt;
            }
            if (HeaderOf(*msg).opCode == opCode) {
                return msg;
            }
        }
        return std::nullopt;
    }

private:
    bool ReadExact(u8 *out, size_t len, std::chrono::steady_clock::time_point end)
    {
        size_t done = 0;
        while (done < len) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
            if (left <= 0 || connFd_ < 0) {
                return false;
            }
            pollfd p{connFd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left)) != 1) {
                return false;
            }
            const ssize_t n = ::recv(connFd_, out + done, len - done, 0);
            if (n <= 0) {
                return false;
            }
            done += static_cast<size_t>(n);
        }
        return true;
    }

    int listenFd_ = -1;
    int connFd_ = -1;
    u16 port_ = 0;
};

} // namespace agenttest

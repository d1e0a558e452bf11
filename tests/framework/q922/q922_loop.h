// Two link-procedure engines in one thread, joined by an in-memory wire that a proxy may make
// lossy: it drops, duplicates, reorders and corrupts frames at set rates (per mille, from a
// seeded generator, so a failing case replays), and can cut either direction. Time is a tick
// counter the test moves. Frames sent during one step arrive at the next.
//
// Engine A owns link 1, engine B link 2; each is the other's only peer. Messages delivered by an
// engine are copied out and freed at once.
//
// With StartUdp the frames that pass the proxy travel as datagrams between two UDP sockets on
// 127.0.0.1 (ephemeral ports) instead of in memory; a datagram from any other address is a
// source without a link.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "msg/df_msg.h"
#include "q922/df_q922_frame.h"
#include "q922/df_q922_proc.h"
#include "q922/df_q922_proc_testing.h"

namespace q922test {

inline constexpr u32 kMaxLinks = 3;
inline constexpr u32 kAppTid = 77;
inline constexpr u32 kStepTicks = 5;   // the fast timer's 50 ms
inline constexpr u32 kSlowEvery = 20;  // steps per slow-timer run (1 s)

struct Delivered {
    DF_MSG_HEAD_S head;
    std::vector<u8> data;
};

struct ProxyRates {
    u32 drop = 0;
    u32 dup = 0;
    u32 reorder = 0;
    u32 corrupt = 0;
};

class Loop;

struct Side {
    Loop *loop = nullptr;
    u32 index = 0;
    u16 link = 0;
    LC_CORE_S core;
    std::vector<Delivered> got;
    u32 replies = 0;
};

class Loop {
public:
    // opt: layer options of both engines (LC_OPT_CRC ...); seed for the proxy.
    bool Start(u32 opt, u32 seed = 1)
    {
        rng_.seed(seed);
        for (u32 i = 0; i < 2; ++i) {
            Side &s = side_[i];
            s.loop = this;
            s.index = i;
            s.link = static_cast<u16>(i + 1);
            const LC_XPORT_S x{&s, Now, SendFrame, FindLink, Reply, Deliver, nullptr, nullptr, nullptr};
            const LC_CORE_CFG_S cfg{kMaxLinks, nullptr, nullptr, nullptr, opt, nullptr, 1};
            if (_LC_ProcInit(&s.core, &x, &cfg) != DF_OK || _LC_ProcLinkOpenForTest(&s.core, s.link, 0, 0) != DF_OK) {
                return false;
            }
        }
        started_ = true;
        return true;
    }

    // The same over UDP on loopback; false when the sockets cannot be had.
    bool StartUdp(u32 opt, u32 seed = 1)
    {
        for (u32 i = 0; i < 2; ++i) {
            sock_[i] = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t alen = sizeof(a);
            const int big = 4 << 20;
            if (sock_[i] < 0 || bind(sock_[i], reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 ||
                getsockname(sock_[i], reinterpret_cast<sockaddr *>(&a), &alen) != 0) {
                CloseSockets();
                return false;
            }
            (void)setsockopt(sock_[i], SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
            (void)setsockopt(sock_[i], SOL_SOCKET, SO_SNDBUF, &big, sizeof(big));
            addr_[i] = a;
        }
        udp_ = true;
        return Start(opt, seed);
    }

    int Socket(u32 i) const { return sock_[i]; }
    const sockaddr_in &Address(u32 i) const { return addr_[i]; }

    void Stop()
    {
        CloseSockets();
        if (!started_) {
            return;
        }
        for (Side &s : side_) {
            _LC_ProcFini(&s.core);
        }
        for (auto &q : wire_) {
            q.clear();
        }
        started_ = false;
    }

    ~Loop() { Stop(); }

    Side &A() { return side_[0]; }
    Side &B() { return side_[1]; }
    LC_LINK_CB_S &LinkA() { return *_LC_ProcLinkForTest(&side_[0].core, 1); }
    LC_LINK_CB_S &LinkB() { return *_LC_ProcLinkForTest(&side_[1].core, 2); }

    u32 now = 1000;
    ProxyRates rates;
    bool cut[2] = {false, false}; // index: the sending side
    // Frames for which this returns true are dropped (after the rates are applied).
    std::function<bool(u32 from, const LC_FRAME_HDR_S &, u32 len)> filter;
    // Every frame as sent, before the proxy: sender, header, length.
    std::function<void(u32 from, const LC_FRAME_HDR_S &, u32 len)> spy;
    u32 corrupted = 0;

    // An application message of len bytes from side `from`: bytes are a pattern of seq. Returns
    // whether the engine took it.
    bool Send(Side &from, u32 len, u32 seq, u32 service = LC_SERVICE_RELIABLE)
    {
        u8 *m = static_cast<u8 *>(DF_AllocMsg(len));
        if (m == nullptr) {
            return false;
        }
        Fill(m, len, seq);
        DF_MSG_HEAD_S h{service, 40, from.link, kAppTid, len};
        (void)DF_SetMsgHeader(m, &h);
        if (_LC_ProcAppMsg(&from.core, m) == 1) {
            return true;
        }
        (void)DF_FreeMsg(m);
        return false;
    }

    static void Fill(u8 *p, u32 len, u32 seq)
    {
        for (u32 i = 0; i < len; ++i) {
            p[i] = static_cast<u8>(seq * 31 + i * 7 + (i >> 8));
        }
        if (len >= 4) {
            std::memcpy(p, &seq, 4);
        }
    }

    static bool Matches(const Delivered &d, u32 len, u32 seq)
    {
        if (d.data.size() != len) {
            return false;
        }
        std::vector<u8> want(len);
        Fill(want.data(), len, seq);
        return d.data == want;
    }

    // Delivers what is on the wire (frames sent meanwhile wait for the next call).
    void Pump()
    {
        std::deque<std::vector<u8>> batch[2];
        batch[0].swap(wire_[0]);
        batch[1].swap(wire_[1]);
        if (udp_) {
            for (u32 to = 0; to < 2; ++to) {
                ThroughSockets(to, batch[to]);
            }
            return;
        }
        for (u32 to = 0; to < 2; ++to) {
            for (std::vector<u8> &f : batch[to]) {
                Receive(side_[to], f, &side_[1 - to]);
            }
        }
    }

    // Feeds one frame to a side as a port would: the header apart, the data in a message.
    static void Receive(Side &to, const std::vector<u8> &f, const void *src)
    {
        LC_FRAME_HDR_S h{};
        if (__LC_ReadHdr(f.data(), static_cast<u32>(f.size()), &h) != DF_OK) {
            return;
        }
        void *msg = nullptr;
        if (f.size() > LC_HDR_LEN) {
            msg = DF_AllocMsg(static_cast<u32>(f.size() - LC_HDR_LEN));
            if (msg == nullptr) {
                return;
            }
            std::memcpy(msg, f.data() + LC_HDR_LEN, f.size() - LC_HDR_LEN);
        }
        if (_LC_ProcRecv(&to.core, &h, static_cast<u32>(f.size()), msg, src) != 1 && msg != nullptr) {
            (void)DF_FreeMsg(msg);
        }
    }

    // One step: the wire, then the clock by 50 ms and the fast timers (and every second the slow).
    void Step()
    {
        Pump();
        now += kStepTicks;
        ++steps_;
        for (Side &s : side_) {
            _LC_ProcFastTimer(&s.core);
            if (steps_ % kSlowEvery == 0) {
                _LC_ProcSlowTimer(&s.core);
            }
        }
    }

    // Steps until done() holds, at most maxSteps; whether it held.
    bool RunUntil(const std::function<bool()> &done, u32 maxSteps)
    {
        for (u32 i = 0; i < maxSteps; ++i) {
            if (done()) {
                return true;
            }
            Step();
        }
        return done();
    }

    bool Idle()
    {
        return wire_[0].empty() && wire_[1].empty() && LinkA().stWin.usCount == 0 && LinkB().stWin.usCount == 0 &&
               LinkA().stIQ.usCount == 0 && LinkB().stIQ.usCount == 0;
    }

    // Hands a control frame (46 bytes) straight to a side as if its peer had sent it.
    void InjectCtrl(Side &to, const LC_FRAME_HDR_S &h)
    {
        std::vector<u8> f(LC_SHORT_FRAME_LEN);
        std::memcpy(f.data(), &h, LC_SHORT_FRAME_LEN);
        Receive(to, f, &side_[1 - to.index]);
    }

    // Hands a frame straight to a side as if its peer had sent it.
    void Inject(Side &to, const LC_FRAME_HDR_S &h, const void *data, u32 len)
    {
        std::vector<u8> f(LC_HDR_LEN + len);
        std::memcpy(f.data(), &h, LC_HDR_LEN);
        if (len != 0) {
            std::memcpy(f.data() + LC_HDR_LEN, data, len);
        }
        Receive(to, f, &side_[1 - to.index]);
    }

    // Everything waiting on side `to`'s socket, handed to its engine; the frames received.
    u32 DrainSocket(u32 to)
    {
        u32 n = 0;
        std::vector<u8> buf(LC_BIG_FRAME_LIMIT);
        for (u32 i = 0; i < 4096; ++i) {
            sockaddr_in from{};
            socklen_t flen = sizeof(from);
            const ssize_t got = recvfrom(sock_[to], buf.data(), buf.size(), MSG_DONTWAIT,
                                         reinterpret_cast<sockaddr *>(&from), &flen);
            if (got < 0) {
                break;
            }
            const bool peer = from.sin_port == addr_[1 - to].sin_port && from.sin_addr.s_addr == addr_[1 - to].sin_addr.s_addr;
            Receive(side_[to], std::vector<u8>(buf.begin(), buf.begin() + got), peer ? &side_[1 - to] : &stranger_);
            ++n;
        }
        return n;
    }

private:
    void CloseSockets()
    {
        for (int &fd : sock_) {
            if (fd >= 0) {
                (void)close(fd);
                fd = -1;
            }
        }
        udp_ = false;
    }

    // Sends the frames for side `to` from its peer's socket, then hands on what arrived.
    void ThroughSockets(u32 to, const std::deque<std::vector<u8>> &frames)
    {
        for (const std::vector<u8> &f : frames) {
            (void)sendto(sock_[1 - to], f.data(), f.size(), 0, reinterpret_cast<const sockaddr *>(&addr_[to]),
                         sizeof(addr_[to]));
        }
        (void)DrainSocket(to);
    }

    static u32 Now(void *ctx) { return static_cast<Side *>(ctx)->loop->now; }

    u32 Roll() { return static_cast<u32>(rng_() % 1000); }

    static bool Numbered(const std::vector<u8> &f) { return f.size() > 4 && f[4] <= LC_FRAME_REJ; }

    static i32 SendFrame(void *ctx, u16, const void *hdr, u32 hdrLen, const void *data, u32 dataLen)
    {
        Side &s = *static_cast<Side *>(ctx);
        Loop &l = *s.loop;
        std::vector<u8> f(hdrLen + dataLen);
        std::memcpy(f.data(), hdr, hdrLen);
        if (dataLen != 0) {
            std::memcpy(f.data() + hdrLen, data, dataLen);
        }
        LC_FRAME_HDR_S h{};
        (void)__LC_ReadHdr(f.data(), static_cast<u32>(f.size()), &h);
        if (l.spy) {
            l.spy(s.index, h, static_cast<u32>(f.size()));
        }
        if (l.cut[s.index] || l.Roll() < l.rates.drop || (l.filter && l.filter(s.index, h, static_cast<u32>(f.size())))) {
            return DF_OK;
        }
        if (l.Roll() < l.rates.corrupt) {
            f[l.rng_() % f.size()] ^= static_cast<u8>(1u << (l.rng_() % 8));
            ++l.corrupted;
        }
        std::deque<std::vector<u8>> &q = l.wire_[1 - s.index];
        // Duplicates and reordering touch only numbered frames: a set-up frame that arrives again
        // after data has flowed restarts the peer's numbering by the procedures' own rule.
        const bool numbered = Numbered(f);
        if (numbered && l.Roll() < l.rates.dup) {
            q.push_back(f);
        }
        if (numbered && !q.empty() && Numbered(q.back()) && l.Roll() < l.rates.reorder) {
            q.insert(q.end() - 1, f);
        } else {
            q.push_back(f);
        }
        return DF_OK;
    }

    static u16 FindLink(void *ctx, const LC_FRAME_HDR_S *hdr, const void *src)
    {
        Side &s = *static_cast<Side *>(ctx);
        if (src != &s.loop->side_[1 - s.index]) {
            return 0;
        }
        if (hdr->usRcvLink != 0) {
            return hdr->usRcvLink == s.link ? s.link : 0;
        }
        return (hdr->ucType == LC_FRAME_SABME || hdr->ucType == LC_FRAME_UI) ? s.link : 0;
    }

    static i32 Reply(void *ctx, const void *, const void *, u32)
    {
        ++static_cast<Side *>(ctx)->replies;
        return DF_OK;
    }

    static i32 Deliver(void *ctx, void *msg)
    {
        Side &s = *static_cast<Side *>(ctx);
        Delivered d{};
        if (DF_GetMsgHeader(msg, &d.head) != DF_OK) {
            return DF_ERR;
        }
        const u8 *p = static_cast<const u8 *>(msg);
        d.data.assign(p, p + d.head.Length);
        s.got.push_back(std::move(d));
        (void)DF_FreeMsg(msg);
        return DF_OK;
    }

    Side side_[2];
    Side stranger_; // the source of datagrams from anyone else
    std::deque<std::vector<u8>> wire_[2];
    int sock_[2] = {-1, -1};
    sockaddr_in addr_[2] = {};
    bool udp_ = false;
    std::mt19937 rng_;
    u32 steps_ = 0;
    bool started_ = false;
};

} // namespace q922test

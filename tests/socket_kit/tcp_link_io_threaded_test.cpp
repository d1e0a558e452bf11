// Several links send and receive over real sockets at once while other links are added,
// fail to connect and are deleted. Every send entry must be answered exactly once, every
// message must arrive whole, and no slot may be left behind.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>
#include <unistd.h>

#include "harness/test_util.h"
#include "kit_test_host.h"

namespace kittest {
namespace {

using std::chrono::seconds;
constexpr u32 kCapacity = 16;
constexpr u32 kHdr = 8;
constexpr u32 kWorkers = 4;
constexpr u32 kRounds = 4;
constexpr u32 kMessages = 16;
constexpr u32 kExtra = 8; // queued right before a delete
constexpr auto kDeadline = seconds(20);

class TcpLinkIoThreadedTest : public KitTest {
protected:
    void SetUp() override
    {
        KitTest::SetUp();
        ASSERT_TRUE(Create(kCapacity));
        host_.SetFramed(kCapacity, 1u << 16);
        host_.keepLogs.store(false);
        ASSERT_EQ(tcpLinkMasterRun(), 0);
    }

    static uintptr_t Tag(u32 worker, u32 round, u32 k) { return (worker * 1000 + round) * 100 + k + 1; }

    // One link from add to end; false on the first thing that does not happen in time.
    bool OneLink(u32 worker, u32 round, std::vector<std::vector<u8>> &keep)
    {
        const bool v6 = (worker + round) % 2 == 1;
        LoopbackServer server(v6);
        const TcpLinkAddr remote = LinkAddr(v6, server.Port());
        const TcpLinkIntf intf = host_.LinkIntf(kHdr);
        // The pool may be full of links still being released: try again until a slot is free.
        if (!arbtest::WaitFor([&] { return tcpLinkAddViaIp(&remote, nullptr, &intf) == 0; }, kDeadline)) {
            return false;
        }
        const int peer = server.Accept(kDeadline);
        if (peer < 0) {
            return false;
        }
        const u16 port = PeerPort(peer);
        u32 id = 0;
        if (!arbtest::WaitFor([&] { return (id = host_.UpIdByLocalPort(port)) != 0; }, kDeadline)) {
            close(peer);
            return false;
        }
        bool ok = true;
        // Kit to peer, while the peer writes to the kit.
        std::vector<u8> expectOut;
        for (u32 k = 0; k < kMessages; ++k) {
            keep.push_back(Frame(kHdr, Pattern(100 + k * 37, static_cast<u32>(Tag(worker, round, k)))));
            expectOut.insert(expectOut.end(), keep.back().begin(), keep.back().end());
            const TcpLinkSndEntry e = Entry(static_cast<u32>(Tag(worker, round, k)), keep.back().data(),
                                            static_cast<u32>(keep.back().size()));
            tcpLinkSndBuf(id, &e);
        }
        std::vector<u8> in;
        for (u32 k = 0; k < kMessages; ++k) {
            const std::vector<u8> f = Frame(kHdr, Pattern(50 + k, 7 * k + worker));
            in.insert(in.end(), f.begin(), f.end());
        }
        ok = ok && WriteAll(peer, in.data(), in.size(), kDeadline);
        std::vector<u8> got(expectOut.size());
        ok = ok && ReadExact(peer, got.data(), got.size(), kDeadline) && got == expectOut;
        ok = ok && arbtest::WaitFor(
                       [&] {
                           u32 n = 0;
                           for (const Delivered &d : host_.DeliveredMessages()) {
                               n += d.linkId == id && d.len >= 0 ? 1 : 0;
                           }
                           return n == kMessages;
                       },
                       kDeadline);
        if (round % 2 == 0) {
            // Entries still queued when the host deletes the link are answered too.
            for (u32 k = kMessages; k < kMessages + kExtra; ++k) {
                keep.push_back(Frame(kHdr, Pattern(4000, k)));
                const TcpLinkSndEntry e = Entry(static_cast<u32>(Tag(worker, round, k)), keep.back().data(),
                                                static_cast<u32>(keep.back().size()));
                tcpLinkSndBuf(id, &e);
            }
            tcpLinkDelViaId(id);
            ok = ok && WaitEof(peer, kDeadline);
            close(peer);
        } else {
            close(peer);
        }
        ok = ok && arbtest::WaitFor([&] { return isTcpLinkExistPatch(id) == 0; }, kDeadline);
        return ok;
    }
};

TEST_F(TcpLinkIoThreadedTest, ConcurrentLinksCarryTheirMessagesAndAnswerEveryEntryOnce)
{
    std::atomic<u32> failures{0};
    std::atomic<bool> stop{false};
    std::vector<std::vector<std::vector<u8>>> keep(kWorkers);
    std::vector<std::thread> threads;
    for (u32 w = 0; w < kWorkers; ++w) {
        threads.emplace_back([&, w] {
            for (u32 r = 0; r < kRounds; ++r) {
                if (!OneLink(w, r, keep[w])) {
                    failures.fetch_add(1);
                }
            }
        });
    }
    // Connects that fail, and lookups, alongside.
    std::atomic<u32> failedConnects{0};
    threads.emplace_back([&] {
        const TcpLinkIntf intf = host_.LinkIntf(kHdr);
        const RefusingPort refuse4(false);
        const RefusingPort refuse6(true);
        for (u32 i = 0; i < 200 && !stop.load(); ++i) {
            const TcpLinkAddr remote = LinkAddr(i % 2 == 1, i % 2 == 1 ? refuse6.Port() : refuse4.Port());
            if (tcpLinkAddViaIp(&remote, nullptr, &intf) == 0) {
                failedConnects.fetch_add(1);
            }
            TcpLinkInfo info{};
            (void)tcpLinkQueryById(static_cast<u32>(i % kCapacity) + 1, &info);
            (void)arbtest::WaitFor([] { return false; }, std::chrono::milliseconds(2));
        }
    });
    for (u32 w = 0; w < kWorkers; ++w) {
        threads[w].join();
    }
    stop.store(true);
    threads.back().join();
    EXPECT_EQ(failures.load(), 0u);

    // Every slot comes free, and only then is every answer in.
    ASSERT_TRUE(arbtest::WaitFor(
        [] {
            TcpLinkMaster *m = linkMasterGet();
            for (u32 i = 0; i < m->capacity; ++i) {
                TcpLink *link = &m->linkPool[i];
                TcpLinkGuard guard(link, TcpLinkLockKind::Link);
                if (!tcpLinkSlotIsFree(link)) {
                    return false;
                }
            }
            return true;
        },
        kDeadline));
    std::map<uintptr_t, u32> answers;
    for (const SendResult &s : host_.Sends()) {
        ++answers[s.tag];
    }
    u32 expected = 0;
    for (u32 w = 0; w < kWorkers; ++w) {
        for (u32 r = 0; r < kRounds; ++r) {
            const u32 n = kMessages + (r % 2 == 0 ? kExtra : 0);
            for (u32 k = 0; k < n; ++k) {
                ++expected;
                EXPECT_EQ(answers[Tag(w, r, k)], 1u) << Tag(w, r, k);
            }
        }
    }
    EXPECT_EQ(answers.size(), expected);
    u32 connectFails = 0;
    for (const auto &[id, ev] : host_.Events()) {
        connectFails += id == TCP_LINK_ID_NONE && ev.event == TCP_LINK_EVENT_CONNECT_FAIL ? 1 : 0;
    }
    // A connect refused at once is reported too, so there may be more events than adds.
    EXPECT_GE(connectFails, failedConnects.load());
    EXPECT_EQ(host_.UpCount(), host_.DownCount());
}

} // namespace
} // namespace kittest

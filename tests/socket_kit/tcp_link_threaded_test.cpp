#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include "harness/test_util.h"
#include "kit_test_host.h"

namespace kittest {
namespace {

using std::chrono::seconds;

constexpr u32 kCapacity = 16;
constexpr u32 kWorkers = 4;
constexpr u32 kRounds = 40;
constexpr u32 kEntriesPerLink = 2;

// Links are added, brought up, fed, looked up and deleted from several threads at once while
// the executor runs every deferred step and a stand-in send worker takes entries. The lock
// rules are checked on every acquisition (TearDown fails on a broken one) and ThreadSanitizer
// watches for races and lock-order inversions.
class TcpLinkThreadedTest : public KitTest {
protected:
    void SetUp() override
    {
        KitTest::SetUp();
        ASSERT_TRUE(Create(kCapacity));
        host_.keepLogs.store(false);
    }

    // One link from claim to release, as a client add, a connect and a host delete would drive it.
    bool OneLink(u32 worker, u32 round)
    {
        TcpLink *link = nullptr;
        if (!arbtest::WaitFor([&] { return (link = Claim()) != nullptr; }, seconds(10))) {
            return false;
        }
        const u32 id = link->linkId.load();
        // A real descriptor, since the receive start watches it (nothing fetches here); the
        // release closes it.
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
            return false;
        }
        (void)close(sv[1]);
        {
            TcpLinkGuard guard(link, TcpLinkLockKind::Link);
            link->fd.store(sv[0]);
            tcpLinkEventDrv(link, LINK_EV_CLIENT_START);
        }
        TcpLinkAsync *exec = &linkMasterGet()->asyncExec;
        if (tcpLinkAsyncExec(exec, rcvStateInit, link) != 0 || tcpLinkAsyncExec(exec, sndStateInit, link) != 0) {
            return false;
        }
        {
            TcpLinkGuard guard(link, TcpLinkLockKind::Link);
            tcpLinkEventDrv(link, LINK_EV_CONNECTED);
        }
        if (!arbtest::WaitFor([&] { return link->linkState.load() == LINK_STATE_READY; }, seconds(10))) {
            return false;
        }
        for (u32 k = 0; k < kEntriesPerLink; ++k) {
            const TcpLinkSndEntry entry = Entry(Tag(worker, round, k));
            TcpLinkGuard guard(link, TcpLinkLockKind::Link);
            if (kitFifoEnque(&entry, &link->sndFifo) != 0) {
                return false;
            }
        }
        if (tcpLinkFindByLinkId(id) != link) {
            return false;
        }
        tcpLinkDelViaId(id);
        return arbtest::WaitFor([&] { return link->linkId.load() != id; }, seconds(10));
    }

    static u32 Tag(u32 worker, u32 round, u32 k) { return (worker * 1000 + round) * 10 + k + 1; }

    std::atomic<bool> done_{false};
};

TEST_F(TcpLinkThreadedTest, AddDeleteAndLookupKeepTheLockRules)
{
    std::atomic<u32> failures{0};
    std::vector<std::thread> threads;
    for (u32 w = 0; w < kWorkers; ++w) {
        threads.emplace_back([this, w, &failures] {
            for (u32 r = 0; r < kRounds; ++r) {
                if (!OneLink(w, r)) {
                    failures.fetch_add(1);
                    return;
                }
            }
        });
    }
    std::vector<std::thread> helpers;
    // Lookups of every slot's current id, racing with claims and releases.
    for (u32 l = 0; l < 2; ++l) {
        helpers.emplace_back([this] {
            while (!done_.load()) {
                for (u32 i = 0; i < kCapacity; ++i) {
                    (void)tcpLinkFindByLinkId(linkMasterGet()->linkPool[i].linkId.load());
                }
            }
        });
    }
    // A stand-in send worker: one entry per link per pass, under the send lock only.
    helpers.emplace_back([this] {
        while (!done_.load()) {
            for (u32 i = 0; i < kCapacity; ++i) {
                TcpLink *link = &linkMasterGet()->linkPool[i];
                TcpLinkGuard guard(link, TcpLinkLockKind::Snd);
                if (link->sndState.load() == SND_STATE_IDLE && kitIsFifoEmpty(&link->sndFifo) == 0) {
                    tcpLinkSndEventDrv(link, SND_EV_SEND);
                    tcpLinkSndEventDrv(link, SND_EV_DONE);
                }
            }
        }
    });
    for (std::thread &t : threads) {
        t.join();
    }
    done_.store(true);
    for (std::thread &t : helpers) {
        t.join();
    }
    ASSERT_EQ(failures.load(), 0u);

    constexpr u32 kLinks = kWorkers * kRounds;
    EXPECT_EQ(host_.UpCount(), kLinks);
    EXPECT_EQ(host_.DownCount(), kLinks);
    // Every entry was reported exactly once: sent (0) or drained when its link closed (-1).
    std::map<std::string, int> perTag;
    for (const std::string &call : host_.Calls()) {
        if (call.rfind("send(", 0) == 0) {
            const size_t first = call.find(',');
            const size_t second = call.find(',', first + 1);
            ++perTag[call.substr(first + 1, second - first - 1)];
        }
    }
    EXPECT_EQ(perTag.size(), kLinks * kEntriesPerLink);
    for (const auto &[tag, n] : perTag) {
        EXPECT_EQ(n, 1) << "entry " << tag;
    }
    for (u32 i = 0; i < kCapacity; ++i) {
        TcpLink *link = &linkMasterGet()->linkPool[i];
        TcpLinkGuard guard(link, TcpLinkLockKind::Link);
        EXPECT_TRUE(tcpLinkSlotIsFree(link)) << "slot " << i;
    }
}

} // namespace
} // namespace kittest

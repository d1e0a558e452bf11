// Several links send and receive over real sockets at once while other links are added,
// fail to connect and are deleted. Every send entry must be answered exactly once, every
// message must arrive whole, and no slot may be left behind.
#include <gtest/gtest.h>

#include <atomic>
#include <algorithm>
#include <cstring>
#include <map>
#include <poll.h>
#include <sys/socket.h>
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

// Host threads that queue entries write them out themselves while the send side is idle; the
// send worker takes over when a write would block. Several producers on one link race each
// other and the worker; a deletion can come in the middle.
class TcpLinkDirectSendTest : public TcpLinkIoThreadedTest {
protected:
    static constexpr u32 kProducers = 3;

    // One up link to a fresh peer: its id and the peer's socket, or 0.
    u32 UpLink(LoopbackServer &server, bool v6, int *peer)
    {
        const TcpLinkAddr remote = LinkAddr(v6, server.Port());
        const TcpLinkIntf intf = host_.LinkIntf(kHdr);
        if (tcpLinkAddViaIp(&remote, nullptr, &intf) != 0) {
            return 0;
        }
        *peer = server.Accept(kDeadline);
        if (*peer < 0) {
            return 0;
        }
        const u16 port = PeerPort(*peer);
        u32 id = 0;
        (void)arbtest::WaitFor([&] { return (id = host_.UpIdByLocalPort(port)) != 0; }, kDeadline);
        return id;
    }

    // A frame whose body starts with its tag.
    static std::vector<u8> TaggedFrame(u32 tag, size_t len)
    {
        std::vector<u8> body = Pattern(len, tag);
        std::memcpy(body.data(), &tag, sizeof(tag));
        return Frame(kHdr, body);
    }

    static u32 Tag(u32 producer, u32 k) { return (producer + 1) * 100000 + k; }

    std::map<uintptr_t, std::vector<i32>> Answers()
    {
        std::map<uintptr_t, std::vector<i32>> out;
        for (const SendResult &r : host_.Sends()) {
            out[r.tag].push_back(r.result);
        }
        return out;
    }
};

TEST_F(TcpLinkDirectSendTest, ProducersAndTheSendWorkerKeepEveryEntryWholeAndInOrder)
{
    LoopbackServer server(false);
    int peer = -1;
    const u32 id = UpLink(server, false, &peer);
    ASSERT_NE(id, 0u);
    constexpr u32 kPer = 120;
    // Sizes from a few bytes to more than the socket takes at once, so that some writes block
    // and the worker finishes them while producers keep queuing.
    std::vector<std::vector<std::vector<u8>>> frames(kProducers);
    size_t total = 0;
    for (u32 p = 0; p < kProducers; ++p) {
        for (u32 k = 0; k < kPer; ++k) {
            frames[p].push_back(TaggedFrame(Tag(p, k), 8 + (k * 7919 + p * 104729) % 300000));
            total += frames[p].back().size();
        }
    }
    std::vector<u8> got(total);
    std::atomic<bool> readOk{false};
    std::thread reader([&] { readOk.store(ReadExact(peer, got.data(), got.size(), kDeadline * 3)); });
    std::vector<std::thread> producers;
    std::atomic<size_t> queued{0};
    for (u32 p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            for (u32 k = 0; k < kPer; ++k) {
                // A full FIFO would refuse: wait while many entries are still unanswered.
                (void)arbtest::WaitFor([&] { return queued.load() < host_.Sends().size() + 256; }, kDeadline);
                const TcpLinkSndEntry e =
                    Entry(Tag(p, k), frames[p][k].data(), static_cast<u32>(frames[p][k].size()));
                queued.fetch_add(1);
                tcpLinkSndBuf(id, &e);
            }
        });
    }
    for (std::thread &t : producers) {
        t.join();
    }
    reader.join();
    ASSERT_TRUE(readOk.load());
    // The byte stream splits into whole frames; each producer's frames come in its order.
    std::vector<u32> next(kProducers, 0);
    size_t at = 0;
    u32 frameCount = 0;
    while (at < got.size()) {
        ASSERT_LE(at + kHdr + 4, got.size());
        const u32 len = (u32{got[at]} << 24) | (u32{got[at + 1]} << 16) | (u32{got[at + 2]} << 8) | got[at + 3];
        u32 tag = 0;
        std::memcpy(&tag, &got[at + kHdr], sizeof(tag));
        const u32 p = tag / 100000 - 1;
        ASSERT_LT(p, kProducers);
        const u32 k = tag % 100000;
        ASSERT_EQ(k, next[p]) << "producer " << p;
        ++next[p];
        ASSERT_EQ(len + kHdr, frames[p][k].size());
        ASSERT_TRUE(std::equal(frames[p][k].begin(), frames[p][k].end(), got.begin() + static_cast<long>(at)));
        at += frames[p][k].size();
        ++frameCount;
    }
    EXPECT_EQ(frameCount, kProducers * kPer);
    ASSERT_TRUE(arbtest::WaitFor([&] { return host_.Sends().size() == kProducers * kPer; }, kDeadline));
    for (const auto &[tag, results] : Answers()) {
        EXPECT_EQ(results, std::vector<i32>{0}) << tag;
    }
    tcpLinkDelViaId(id);
    EXPECT_TRUE(WaitEof(peer, kDeadline));
    close(peer);
    EXPECT_TRUE(arbtest::WaitFor([&] { return isTcpLinkExistPatch(id) == 0; }, kDeadline));
}

TEST_F(TcpLinkDirectSendTest, ALinkDeletedWhileProducersWriteAnswersEveryEntryOnce)
{
    for (u32 round = 0; round < 3; ++round) {
        host_.Clear();
        LoopbackServer server(round % 2 == 1);
        int peer = -1;
        const u32 id = UpLink(server, round % 2 == 1, &peer);
        ASSERT_NE(id, 0u);
        constexpr u32 kPer = 300;
        std::vector<std::vector<std::vector<u8>>> frames(kProducers);
        for (u32 p = 0; p < kProducers; ++p) {
            for (u32 k = 0; k < kPer; ++k) {
                frames[p].push_back(TaggedFrame(Tag(p, k), 16 + (k * 31 + round * 4099) % 20000));
            }
        }
        std::atomic<bool> stopReading{false};
        std::thread reader([&] {
            std::vector<u8> sink(1 << 16);
            pollfd pfd{peer, POLLIN, 0};
            for (u32 i = 0; i < 1000000 && !stopReading.load(); ++i) {
                if (poll(&pfd, 1, 50) > 0 && read(peer, sink.data(), sink.size()) <= 0) {
                    break;
                }
            }
        });
        std::vector<std::thread> producers;
        std::atomic<u32> queued{0};
        for (u32 p = 0; p < kProducers; ++p) {
            producers.emplace_back([&, p] {
                for (u32 k = 0; k < kPer; ++k) {
                    const TcpLinkSndEntry e =
                        Entry(Tag(p, k), frames[p][k].data(), static_cast<u32>(frames[p][k].size()));
                    tcpLinkSndBuf(id, &e);
                    queued.fetch_add(1);
                }
            });
        }
        // The deletion lands somewhere in the middle of the producers' work.
        ASSERT_TRUE(arbtest::WaitFor([&] { return queued.load() >= kProducers * kPer / 4; }, kDeadline));
        tcpLinkDelViaId(id);
        for (std::thread &t : producers) {
            t.join();
        }
        ASSERT_TRUE(arbtest::WaitFor([&] { return isTcpLinkExistPatch(id) == 0; }, kDeadline));
        ASSERT_TRUE(arbtest::WaitFor([&] { return host_.Sends().size() >= kProducers * kPer; }, kDeadline));
        stopReading.store(true);
        reader.join();
        close(peer);
        const auto answers = Answers();
        EXPECT_EQ(answers.size(), kProducers * kPer);
        u32 failed = 0;
        for (const auto &[tag, results] : answers) {
            ASSERT_EQ(results.size(), 1u) << tag;
            failed += results[0] != 0 ? 1 : 0;
        }
        EXPECT_GT(failed, 0u); // entries after the deletion cannot have gone out
        EXPECT_EQ(host_.Sends().size(), kProducers * kPer);
    }
}

// The registry alone, with a worker thread fetching and running handlers: a handler that reads
// one byte and registers again sees every byte exactly once, in order, while other threads add
// and remove registrations of other descriptors (whose numbers are reused) all the time.
class SockHandleThreadedTest : public KitTest {
protected:
    void SetUp() override
    {
        KitTest::SetUp();
        ASSERT_TRUE(Create(kCapacity));
        host_.keepLogs.store(false);
    }

    struct Reader {
        SockHandleMst *mst = nullptr;
        int fd = -1;
        std::vector<u8> got;
        std::atomic<u32> count{0};
    };

    static i32 ReadOne(const SockHandle *h)
    {
        auto *r = static_cast<Reader *>(h->context);
        u8 c = 0;
        const ssize_t n = read(h->fd, &c, 1);
        if (n == 1) {
            r->got.push_back(c);
            r->count.fetch_add(1);
        }
        // One byte per report: a byte still waiting must be reported again after re-arming.
        (void)sockHandleAddRead(r->mst, h->fd, ReadOne, r);
        return 0;
    }

    // Runs on a copy that may be stale by then (its descriptor removed, the number reused):
    // it touches nothing.
    static i32 Ignore(const SockHandle *h)
    {
        (void)h;
        return 0;
    }
};

TEST_F(SockHandleThreadedTest, RearmingHandlersSeeEveryByteOnceWhileRegistrationsComeAndGo)
{
    SockHandleMst *mst = &linkMasterGet()->sockMst;
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
    Reader reader;
    reader.mst = mst;
    reader.fd = sv[0];
    ASSERT_NE(sockHandleAddRead(mst, sv[0], ReadOne, &reader), nullptr);

    std::atomic<i32> running{1};
    std::thread worker([&] {
        SockHandle copy{};
        while (sockHandleFetch(mst, &copy, &running) != nullptr) {
            (void)sockHandleExec(&copy);
        }
    });
    std::atomic<bool> stop{false};
    std::vector<std::thread> churn;
    for (int t = 0; t < 2; ++t) {
        churn.emplace_back([&] {
            for (u32 i = 0; i < 2000 && !stop.load(); ++i) {
                int p[2];
                if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, p) != 0) {
                    continue;
                }
                (void)sockHandleAddRead(mst, p[0], Ignore, nullptr);
                (void)sockHandleAddWrite(mst, p[1], Ignore, nullptr);
                (void)!write(p[1], "x", 1);
                deleteFdFromList(p[0], mst);
                deleteFdFromList(p[1], mst);
                close(p[0]);
                close(p[1]);
            }
        });
    }
    constexpr u32 kBytes = 300;
    for (u32 i = 0; i < kBytes; ++i) {
        // Two at a time: the second waits for the re-registration made by the first's handler.
        const u8 two[2] = {static_cast<u8>(2 * i), static_cast<u8>(2 * i + 1)};
        ASSERT_EQ(write(sv[1], two, 2), 2);
        ASSERT_TRUE(arbtest::WaitFor([&] { return reader.count.load() == 2 * (i + 1); }, kDeadline)) << i;
    }
    stop.store(true);
    for (std::thread &t : churn) {
        t.join();
    }
    running.store(0);
    sockHandleWake(mst);
    worker.join();
    ASSERT_EQ(reader.got.size(), 2 * kBytes);
    for (u32 i = 0; i < 2 * kBytes; ++i) {
        EXPECT_EQ(reader.got[i], static_cast<u8>(i)) << i;
    }
    deleteFdFromList(sv[0], mst);
    close(sv[0]);
    close(sv[1]);
}

} // namespace
} // namespace kittest

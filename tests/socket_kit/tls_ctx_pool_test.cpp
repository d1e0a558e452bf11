/*
 * Tests the TLS context pool, whose slots each hold a client and a server SSL_CTX with a reference
 * count and a valid flag. Installing a pair sets the count to 1, which is the pool's own hold.
 * tcpTlsInitCtx takes a reference on the valid slot and returns the context for the role, and
 * tcpTlsExitCtx gives one back. Withdrawing a slot clears valid and drops the pool's hold, and the
 * pair is freed when the last reference goes. Replacing a pair withdraws the old one, then polls
 * with a pause hook between polls until the slot is free. Every context is tagged with ex-data, so
 * OpenSSL's free of it is counted.
 */
#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "harness/test_util.h"
#include "kit_test_host.h"
#include "tls_ctx.h"
#include "tls_ctx_pool.h"
#include "tls_link.h"
#include "tls_link_internal.h"
#include "tls_link_testing.h"

namespace {

// Counts the frees of the contexts it tags, through OpenSSL's own clean-up of extra data, so a
// test sees exactly when the pool lets a context go.
std::atomic<int> g_freed{0};

// OpenSSL runs this free callback for the registered index whenever a context is freed, tagged or
// not. Only a non-null stored pointer counts, so only contexts made by Tagged raise g_freed.
void CountFree(void *parent, void *ptr, CRYPTO_EX_DATA *ad, int idx, long argl, void *argp)
{
    (void)parent;
    (void)ad;
    (void)idx;
    (void)argl;
    (void)argp;
    if (ptr != nullptr) {
        g_freed.fetch_add(1);
    }
}

int FreeIndex()
{
    // The function-local static registers the index once for the whole process, so every test and
    // every context share one index.
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, CountFree);
    return index;
}

// A bare context tagged for counting; the pool owns it once installed.
SSL_CTX *Tagged()
{
    SSL_CTX *ctx = SSL_CTX_new(TLS_method());
    // The tag is static so the stored pointer stays valid for as long as any context lives. Only
    // its being non-null matters.
    static int tag = 1;
    if (ctx != nullptr) {
        (void)SSL_CTX_set_ex_data(ctx, FreeIndex(), &tag);
    }
    return ctx;
}

// Returns a copy of the slot's fields, taken through the test surface rather than by reaching into
// the pool.
TcpTlsCtxSlotView Slot(u32 index)
{
    TcpTlsCtxSlotView view{};
    tcpTlsCtxSlotGet(index, &view);
    return view;
}

// Stand-ins for the pause between the polls of a withdrawal.
std::atomic<int> g_pauses{0};
// The pause swaps this to nullptr, so only the first pause gives the link's reference back. Later
// pauses pass nullptr, which tcpTlsExitCtx ignores.
std::atomic<SSL_CTX *> g_releaseOnPause{nullptr};

void CountingPause()
{
    g_pauses.fetch_add(1);
}

// The link lets go of its context while the withdrawal waits.
void ReleasingPause()
{
    g_pauses.fetch_add(1);
    tcpTlsExitCtx(g_releaseOnPause.exchange(nullptr));
}

class TlsCtxPoolTest : public kittest::KitTest {
protected:
    void SetUp() override
    {
        KitTest::SetUp();
        ASSERT_TRUE(Create(4));
        ASSERT_EQ(tcpTlsCtxPoolInit(), 0);
        (void)FreeIndex();
        // These globals live across tests, so they are reset after the pool is fresh.
        g_freed.store(0);
        g_pauses.store(0);
        g_releaseOnPause.store(nullptr);
        host_.Clear();
    }
    void TearDown() override
    {
        // Resets the pool, so the next test starts with every slot empty.
        tcpTlsCtxPoolResetForTest();
        KitTest::TearDown();
    }

    // Installs a fresh pair into the slot of type.
    void Install(u32 type, SSL_CTX **client, SSL_CTX **server)
    {
        *client = Tagged();
        *server = Tagged();
        // A result of 1 means the pair went in with a count of 1, and from then on the pool owns
        // both contexts.
        ASSERT_EQ(tcpTlsPriCtxSetbyType(*client, *server, type), 1);
    }
};

class TlsCtxPoolThreadedTest : public TlsCtxPoolTest {};

// Before any install, no role gets a context and every slot reads as zeros.
TEST_F(TlsCtxPoolTest, EmptyPoolHandsOutNothing)
{
    EXPECT_EQ(tcpTlsInitCtx(TCP_TLS_ROLE_CLIENT), nullptr);
    EXPECT_EQ(tcpTlsInitCtx(TCP_TLS_ROLE_SERVER), nullptr);
    for (u32 i = 0; i < TCP_TLS_CTX_SLOT_NUM; ++i) {
        const TcpTlsCtxSlotView v = Slot(i);
        EXPECT_EQ(v.client, nullptr);
        EXPECT_EQ(v.server, nullptr);
        EXPECT_EQ(v.refCount, 0);
        EXPECT_EQ(v.valid, 0);
    }
    tcpTlsExitCtx(nullptr); // ignored
}

// Takes add one and gives take one away, whatever the role: 1 goes to 2, 3, 4, then back to 3, 2,
// 1. The last give leaves only the pool's hold, so nothing is freed.
TEST_F(TlsCtxPoolTest, LinksTakeAndGiveBackReferences)
{
    SSL_CTX *client = nullptr;
    SSL_CTX *server = nullptr;
    Install(0, &client, &server);
    EXPECT_EQ(host_.CountText("s_tlsCtxPool[0].refCount: 1."), 1u);

    struct Step {
        const char *what;
        int op; // +1 take client, +2 take server, -1 give client, -2 give server
        i32 refCount;
    };
    const Step steps[] = {
        {"take client", 1, 2}, {"take server", 2, 3}, {"take client again", 1, 4},
        {"give client", -1, 3}, {"give server", -2, 2}, {"give client", -1, 1},
    };
    for (const Step &s : steps) {
        if (s.op > 0) {
            SSL_CTX *got = tcpTlsInitCtx(s.op == 1 ? TCP_TLS_ROLE_CLIENT : TCP_TLS_ROLE_SERVER);
            EXPECT_EQ(got, s.op == 1 ? client : server) << s.what;
        } else {
            tcpTlsExitCtx(s.op == -1 ? client : server);
        }
        EXPECT_EQ(Slot(0).refCount, s.refCount) << s.what;
        EXPECT_EQ(Slot(0).valid, 1) << s.what;
    }
    EXPECT_EQ(g_freed.load(), 0) << "the pool's own hold keeps both";
}

// Roles 0 and 3 return nullptr and are logged, and the count stays at the pool's 1.
TEST_F(TlsCtxPoolTest, UnknownRoleTakesNoReference)
{
    SSL_CTX *client = nullptr;
    SSL_CTX *server = nullptr;
    Install(0, &client, &server);
    for (const u32 role : {0u, 3u}) {
        EXPECT_EQ(tcpTlsInitCtx(role), nullptr);
        EXPECT_EQ(host_.CountText("Unrecognise role(" + std::to_string(role) + ")."), 1u);
    }
    EXPECT_EQ(Slot(0).refCount, 1);
}

// Slot 1 is served first while it is valid. Withdrawing it with no holder frees both its contexts
// at once, and the next take falls back to slot 0.
TEST_F(TlsCtxPoolTest, SlotOneWinsWhileValid)
{
    SSL_CTX *c0 = nullptr;
    SSL_CTX *s0 = nullptr;
    SSL_CTX *c1 = nullptr;
    SSL_CTX *s1 = nullptr;
    Install(0, &c0, &s0);
    Install(7, &c1, &s1); // any type but 0 selects slot 1
    EXPECT_EQ(host_.CountText("s_tlsCtxPool[1].refCount: 1."), 1u);
    EXPECT_EQ(tcpTlsInitCtx(TCP_TLS_ROLE_SERVER), s1);
    EXPECT_EQ(Slot(1).refCount, 2);
    EXPECT_EQ(Slot(0).refCount, 1);
    tcpTlsExitCtx(s1);

    tcpTlsPriCtxSetInvalidByType(1);
    EXPECT_EQ(g_freed.load(), 2);
    EXPECT_EQ(tcpTlsInitCtx(TCP_TLS_ROLE_SERVER), s0);
    EXPECT_EQ(Slot(0).refCount, 2);
    tcpTlsExitCtx(s0);
}

TEST_F(TlsCtxPoolTest, WithdrawnSlotKeepsItsContextsForTheLinkThatHoldsThem)
{
    SSL_CTX *client = nullptr;
    SSL_CTX *server = nullptr;
    Install(0, &client, &server);
    ASSERT_EQ(tcpTlsInitCtx(TCP_TLS_ROLE_CLIENT), client);
    EXPECT_EQ(Slot(0).refCount, 2);

    // The count drops from 2 to 1 because the pool's hold goes. The link's reference keeps the
    // pair alive and usable, but valid is 0, so new takes get nothing.
    tcpTlsPriCtxSetInvalidByType(0);
    TcpTlsCtxSlotView v = Slot(0);
    EXPECT_EQ(v.refCount, 1);
    EXPECT_EQ(v.valid, 0);
    EXPECT_EQ(v.client, client);
    EXPECT_EQ(g_freed.load(), 0);
    // Still usable by the link that holds it.
    SSL *ssl = SSL_new(client);
    EXPECT_NE(ssl, nullptr);
    SSL_free(ssl);
    // New links get nothing.
    EXPECT_EQ(tcpTlsInitCtx(TCP_TLS_ROLE_CLIENT), nullptr);

    // Giving back the last reference frees both contexts and empties the slot, so a second
    // withdrawal has nothing left to withdraw.
    tcpTlsExitCtx(client);
    EXPECT_EQ(g_freed.load(), 2);
    v = Slot(0);
    EXPECT_EQ(v.client, nullptr);
    EXPECT_EQ(v.server, nullptr);
    EXPECT_EQ(v.refCount, 0);

    host_.Clear();
    tcpTlsPriCtxSetInvalidByType(0);
    EXPECT_EQ(host_.CountText("No need to set invalid ctx."), 1u);
}

// The call that does not wait returns 0 while the server context is held. The new pair stays the
// caller's to free, and those frees are the first 2. The slot was still withdrawn, since one
// give-back takes the count to 0 and frees the old pair, for 4.
TEST_F(TlsCtxPoolTest, InstallWithoutWaitingFailsWhileTheOldContextsAreHeld)
{
    SSL_CTX *client = nullptr;
    SSL_CTX *server = nullptr;
    Install(0, &client, &server);
    ASSERT_EQ(tcpTlsInitCtx(TCP_TLS_ROLE_SERVER), server);

    SSL_CTX *newClient = Tagged();
    SSL_CTX *newServer = Tagged();
    EXPECT_EQ(tcpTlsPriCtxSetbyType(newClient, newServer, 0), 0);
    EXPECT_EQ(host_.CountText("Set sslctx failed."), 1u);
    EXPECT_EQ(Slot(0).server, server);
    SSL_CTX_free(newClient); // not installed: still the caller's
    SSL_CTX_free(newServer);
    EXPECT_EQ(g_freed.load(), 2);

    tcpTlsExitCtx(server);
    EXPECT_EQ(g_freed.load(), 4);
    EXPECT_EQ(Slot(0).refCount, 0);
}

// At the first pause the link gives its reference back, so the next poll finds the slot free. The
// install then goes through after one pause, and the old pair is freed with that last reference.
TEST_F(TlsCtxPoolTest, ReplaceWaitsForTheLinkToLetGo)
{
    SSL_CTX *client = nullptr;
    SSL_CTX *server = nullptr;
    Install(0, &client, &server);
    ASSERT_EQ(tcpTlsInitCtx(TCP_TLS_ROLE_CLIENT), client);
    g_releaseOnPause.store(client);
    tcpTlsCtxPoolSetPauseForTest(ReleasingPause);

    SSL_CTX *newClient = Tagged();
    SSL_CTX *newServer = Tagged();
    EXPECT_EQ(tcpTlsPriCtxSet(newClient, newServer, 0), 1);
    EXPECT_EQ(g_pauses.load(), 1);
    EXPECT_EQ(g_freed.load(), 2) << "the old pair goes with its last reference";
    const TcpTlsCtxSlotView v = Slot(0);
    EXPECT_EQ(v.client, newClient);
    EXPECT_EQ(v.server, newServer);
    EXPECT_EQ(v.refCount, 1);
    EXPECT_EQ(v.valid, 1);
    EXPECT_EQ(tcpTlsInitCtx(TCP_TLS_ROLE_CLIENT), newClient);
    tcpTlsExitCtx(newClient);
}

// With nobody releasing, the wait stops after ten pauses and returns 0. The slot stays withdrawn
// with the old pair still held, and the new pair remains the caller's.
TEST_F(TlsCtxPoolTest, ReplaceGivesUpAfterTenPollsAndTheLastReleaseFrees)
{
    SSL_CTX *client = nullptr;
    SSL_CTX *server = nullptr;
    Install(0, &client, &server);
    ASSERT_EQ(tcpTlsInitCtx(TCP_TLS_ROLE_CLIENT), client);
    tcpTlsCtxPoolSetPauseForTest(CountingPause);

    SSL_CTX *newClient = Tagged();
    SSL_CTX *newServer = Tagged();
    EXPECT_EQ(tcpTlsPriCtxSet(newClient, newServer, 0), 0);
    EXPECT_EQ(g_pauses.load(), 10);
    EXPECT_EQ(g_freed.load(), 0);
    TcpTlsCtxSlotView v = Slot(0);
    EXPECT_EQ(v.client, client);
    EXPECT_EQ(v.refCount, 1);
    EXPECT_EQ(v.valid, 0);

    tcpTlsExitCtx(client);
    EXPECT_EQ(g_freed.load(), 2);
    // The slot is free again: the pair that waited goes in, without a pause.
    g_pauses.store(0);
    // The old pair is gone and the slot is empty, so the waiting pair installs on the first poll
    // and no pause is called.
    EXPECT_EQ(tcpTlsPriCtxSet(newClient, newServer, 0), 1);
    EXPECT_EQ(g_pauses.load(), 0);
    v = Slot(0);
    EXPECT_EQ(v.client, newClient);
    EXPECT_EQ(v.refCount, 1);
}

// A link's event during the delete walk stands for a connect that completes meanwhile and asks
// the pool for a context.
std::atomic<SSL_CTX *> g_takenDuringWalk{nullptr};
std::atomic<int> g_walkEvents{0};
// Runs as the link's event handler during the delete walk. It records how many events came and
// what a take got at that moment.
void TakeOnEvent(u32 linkId, const TcpLinkEvent *event)
{
    (void)linkId;
    (void)event;
    g_walkEvents.fetch_add(1);
    g_takenDuringWalk.store(tcpTlsInitCtx(TCP_TLS_ROLE_CLIENT));
}

// The one READY TLS link gets its event during the walk. Its take returns nullptr because the slot
// was withdrawn before the walk. With no new reference held, the install needs no pause and the
// old pair is freed.
TEST_F(TlsCtxPoolTest, ReplaceWithdrawsTheOldContextsBeforeItDeletesTheLinks)
{
    SSL_CTX *client = nullptr;
    SSL_CTX *server = nullptr;
    Install(0, &client, &server);
    TcpLink *link = Claim();
    ASSERT_NE(link, nullptr);
    {
        TcpLinkGuard guard(link, TcpLinkLockKind::Link);
        link->kind = TcpLinkKind::Tls;
        link->intf.linkEvent = TakeOnEvent;
        link->linkState.store(LINK_STATE_READY);
    }
    g_walkEvents.store(0);
    g_takenDuringWalk.store(nullptr);
    tcpTlsCtxPoolSetPauseForTest(CountingPause);
    SSL_CTX *newClient = Tagged();
    SSL_CTX *newServer = Tagged();
    // Nothing taken during the walk can hold the install off.
    EXPECT_EQ(tcpTlsPriCtxSet(newClient, newServer, 0), 1);
    EXPECT_EQ(g_walkEvents.load(), 1);
    EXPECT_EQ(g_takenDuringWalk.load(), nullptr);
    EXPECT_EQ(g_pauses.load(), 0);
    EXPECT_EQ(g_freed.load(), 2);
    EXPECT_EQ(Slot(0).client, newClient);
}

// With no link holding the pair, withdrawal frees both contexts at once without polling.
TEST_F(TlsCtxPoolTest, WithdrawWithoutLinksFreesAtOnce)
{
    SSL_CTX *client = nullptr;
    SSL_CTX *server = nullptr;
    Install(0, &client, &server);
    tcpTlsCtxPoolSetPauseForTest(CountingPause);
    tcpTlsPriCtxSetInvalid(0);
    EXPECT_EQ(g_pauses.load(), 0);
    EXPECT_EQ(g_freed.load(), 2);
    EXPECT_EQ(Slot(0).valid, 0);
    EXPECT_EQ(tcpTlsInitCtx(TCP_TLS_ROLE_CLIENT), nullptr);
}

// No pause hook is set here, so the replace waits with its real pauses. Meanwhile another thread
// watches for valid to become 0 and only then gives the server reference back.
TEST_F(TlsCtxPoolThreadedTest, ReplaceCompletesWhenALinkThreadReleases)
{
    SSL_CTX *client = nullptr;
    SSL_CTX *server = nullptr;
    Install(0, &client, &server);
    ASSERT_EQ(tcpTlsInitCtx(TCP_TLS_ROLE_SERVER), server);

    // The "link" lets go once it sees the slot withdrawn, as a link deleted by the withdrawal
    // would; the replace meanwhile waits with its real one-second pauses.
    std::atomic<bool> released{false};
    std::thread link([&] {
        if (arbtest::WaitFor([] { return Slot(0).valid == 0; }, std::chrono::seconds(5))) {
            tcpTlsExitCtx(server);
            released.store(true);
        }
    });
    SSL_CTX *newClient = Tagged();
    SSL_CTX *newServer = Tagged();
    const i32 installed = tcpTlsPriCtxSet(newClient, newServer, 0);
    link.join();
    ASSERT_TRUE(released.load());
    EXPECT_EQ(installed, 1);
    EXPECT_EQ(g_freed.load(), 2);
    EXPECT_EQ(Slot(0).server, newServer);
    // If the install failed, the new pair was never taken over and is freed here.
    if (installed != 1) {
        SSL_CTX_free(newClient);
        SSL_CTX_free(newServer);
    }
}

// Four threads, alternating client and server, each do 2000 take and give pairs. Every take must
// return the installed context. When they finish, the count is back to the pool's 1 and nothing
// has been freed.
TEST_F(TlsCtxPoolThreadedTest, ConcurrentTakesAndReleasesBalance)
{
    SSL_CTX *client = nullptr;
    SSL_CTX *server = nullptr;
    Install(0, &client, &server);
    constexpr int kThreads = 4;
    constexpr int kRounds = 2000;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const u32 role = (t % 2 == 0) ? TCP_TLS_ROLE_CLIENT : TCP_TLS_ROLE_SERVER;
            for (int i = 0; i < kRounds; ++i) {
                SSL_CTX *ctx = tcpTlsInitCtx(role);
                if (ctx != (role == TCP_TLS_ROLE_CLIENT ? client : server)) {
                    wrong.fetch_add(1);
                }
                tcpTlsExitCtx(ctx);
            }
        });
    }
    for (std::thread &th : threads) {
        th.join();
    }
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(Slot(0).refCount, 1);
    EXPECT_EQ(g_freed.load(), 0);
}

} // namespace

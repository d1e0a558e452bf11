// Chunk allocator: creation bounds, top and dv rules, damage found in every place a chunk is
// reached, and a randomised run checked against the region's structure after every step.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "harness/log_capture.h"
#include "mem/dlmem/df_dlmalloc.h"
#include "mem_test_util.h"

namespace {

using memtest::Err;
using memtest::Mapped;

// Maps a pointer handed out by mspace_malloc back to its chunk, whose header lies DLM_CHUNK_HDR
// bytes before it.
DLM_CHUNK_S *ChunkOf(void *mem)
{
    return reinterpret_cast<DLM_CHUNK_S *>(static_cast<u8 *>(mem) - DLM_CHUNK_HDR);
}

u64 SizeOf(const DLM_CHUNK_S *c)
{
    // The three low bits of head carry flags such as DLM_CINUSE and DLM_PINUSE; masking them off
    // leaves the size, which is a multiple of 8.
    return c->head & ~u64{7};
}

DLM_CHUNK_S *Next(DLM_CHUNK_S *c)
{
    // Chunks lie back to back, so the next one starts size bytes further on.
    return reinterpret_cast<DLM_CHUNK_S *>(reinterpret_cast<u8 *>(c) + SizeOf(c));
}

// Bytes a request of n needs, and the request that needs exactly nb bytes.
u64 Need(u64 n)
{
    // The test's model is the request plus 64 bytes, rounded up to 8, with 256 at least. For
    // example, n = 1 gives 72, raised to 256, and n = 1000 gives 1064.
    return std::max<u64>((n + 71) & ~u64{7}, 256);
}
u64 ReqFor(u64 nb)
{
    // This is the inverse for chunk sizes that are multiples of 8 and at least 256. ReqFor(4096) =
    // 4032, and Need(4032) = 4103 & ~7 = 4096.
    return nb - 64;
}

// Walks the region and the tree bins and checks that they tell the same story.
::testing::AssertionResult Consistent(void *msp)
{
    auto *m = static_cast<DLM_MSTATE_S *>(msp);
    // The walk starts at the first chunk after the state chunk and follows sizes up to the top.
    auto *c = reinterpret_cast<DLM_CHUNK_S *>(m->least_addr + DLM_STATE_CHUNK);
    u64 freeBytes = 0;
    bool prevFree = false;
    for (u32 n = 0; c != m->top; ++n) {
        // The counter stops a loop that a damaged size could cause; every chunk must carry the
        // magic and be at least 256 bytes.
        if (n > 1000000 || c->uiMagic != DLM_CHUNK_MAGIC || SizeOf(c) < 256) {
            return ::testing::AssertionFailure() << "bad chunk at " << c;
        }
        const bool isFree = (c->head & DLM_CINUSE) == 0;
        DLM_CHUNK_S *next = Next(c);
        // The next chunk's PINUSE bit must be set exactly when this chunk is in use.
        if (((next->head & DLM_PINUSE) != 0) == isFree) {
            return ::testing::AssertionFailure() << "next's PINUSE disagrees at " << c;
        }
        if (isFree) {
            // Two free chunks next to each other would mean a free that did not coalesce.
            if (prevFree) {
                return ::testing::AssertionFailure() << "two free chunks side by side at " << c;
            }
            // A free chunk's size is repeated in the next chunk's prev_foot; this is how a later
            // free finds its previous neighbour.
            if (next->prev_foot != SizeOf(c)) {
                return ::testing::AssertionFailure() << "foot disagrees at " << c;
            }
            // The dv is free but is kept out of the tree bins, so its bytes stay out of the
            // comparison with the trees.
            if (c != m->dv) {
                freeBytes += SizeOf(c);
            }
        }
        prevFree = isFree;
        c = next;
    }
    // A free chunk just below the top should have been merged into it.
    if (prevFree) {
        return ::testing::AssertionFailure() << "a free chunk before the top";
    }
    u64 treeBytes = 0;
    // Each tree node heads a circular fd/bk list of free chunks. Every member must be free and
    // linked back, and the node must carry its bin's index; the walk then recurses into both
    // children.
    std::function<bool(DLM_CHUNK_S *, u32)> walk = [&](DLM_CHUNK_S *t, u32 bin) -> bool {
        if (t == nullptr) {
            return true;
        }
        if (t->index != bin) {
            return false;
        }
        DLM_CHUNK_S *x = t;
        do {
            if ((x->head & DLM_CINUSE) != 0 || x->fd->bk != x) {
                return false;
            }
            treeBytes += SizeOf(x);
            x = x->fd;
        } while (x != t);
        return walk(t->child[0], bin) && walk(t->child[1], bin);
    };
    for (u32 i = 0; i < DLM_TREEBIN_NUM; ++i) {
        // Bit i of treemap must be set exactly when bin i has a tree.
        if ((m->treebins[i] != nullptr) != ((m->treemap >> i) & 1u)) {
            return ::testing::AssertionFailure() << "treemap disagrees for bin " << i;
        }
        if (!walk(m->treebins[i], i)) {
            return ::testing::AssertionFailure() << "tree of bin " << i << " is broken";
        }
    }
    // Comparing byte totals checks that each free chunk other than the dv sits in some tree.
    if (treeBytes != freeBytes) {
        return ::testing::AssertionFailure() << "tree holds " << treeBytes << " free bytes, region " << freeBytes;
    }
    return ::testing::AssertionSuccess();
}

class MemChunkTest : public ::testing::Test {
protected:
    // Each test gets a fresh mspace over the 1 MiB region; top0_ records the top size before any
    // allocation. Taking the log drops the records of creation, so a test sees only its own
    // records.
    void SetUp() override
    {
        ASSERT_NE(region_.get(), nullptr);
        msp_ = create_mspace_with_base(region_.get(), region_.size());
        ASSERT_NE(msp_, nullptr);
        top0_ = Stat().ulTopSize;
        (void)log_.Take();
    }
    DLM_MSPACE_STAT_S Stat()
    {
        DLM_MSPACE_STAT_S s{};
        _DLM_MspaceStat(msp_, &s);
        return s;
    }
    DLM_MSTATE_S *State() { return static_cast<DLM_MSTATE_S *>(msp_); }
    // Tests think in chunk sizes: a request made with ReqFor(nb) yields a chunk of exactly nb
    // bytes.
    void *Malloc(u64 nb) { return mspace_malloc(msp_, ReqFor(nb)); }

    // A free chunk of nb bytes in the tree bins, kept off the top by an allocated guard.
    void *FreeChunkInTree(u64 nb)
    {
        void *a = Malloc(nb);
        guards_.push_back(Malloc(512)); // taken before a is free, so it cannot be cut from a
        EXPECT_EQ(mspace_free(msp_, a), 0);
        return a;
    }

    arbtest::LogCapture log_;
    Mapped region_{1u << 20};
    void *msp_ = nullptr;
    u64 top0_ = 0;
    std::vector<void *> guards_;
};

// 1064 is 944 + 120, the state chunk plus the top foot; a capacity must leave at least one byte
// beyond that. A null base and a zero capacity are refused, and so is a capacity near UINT64_MAX.
TEST(MemChunkCreate, CapacityBounds)
{
    Mapped region(8192);
    struct Case {
        void *base;
        u64 capacity;
        bool ok;
    };
    const Case cases[] = {
        {region.get(), 0, false},
        {region.get(), 1064, false},
        {region.get(), 1065, true},
        {region.get(), 8192, true},
        {nullptr, 8192, false},
        {region.get(), UINT64_MAX - 4096 - 1064, false},
    };
    for (const Case &c : cases) {
        void *msp = create_mspace_with_base(c.base, c.capacity);
        EXPECT_EQ(msp != nullptr, c.ok) << c.capacity;
    }
    // The state chunk and the top foot take 944 + 120 bytes; the rest is the top.
    void *msp = create_mspace_with_base(region.get(), 8192);
    auto *m = static_cast<DLM_MSTATE_S *>(msp);
    EXPECT_EQ(reinterpret_cast<u8 *>(m), region.get() + DLM_CHUNK_HDR);
    // 8192 - 944 - 120 leaves a top of 7128 bytes, which starts at base + 944, right after the
    // state chunk.
    EXPECT_EQ(m->topsize, 8192u - 944 - 120);
    EXPECT_EQ(reinterpret_cast<u8 *>(m->top), region.get() + 944);
}

TEST_F(MemChunkTest, TopServesRequestsSmallerThanItselfAndNeverGrows)
{
    // A request for the whole top is refused, while one 8 bytes smaller is served. After that
    // nothing is left for a 256-byte chunk, and the region never grows.
    EXPECT_EQ(Malloc(top0_), nullptr);
    void *p = Malloc(top0_ - 8);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(mspace_chunk_size(p), top0_ - 8);
    EXPECT_EQ(Malloc(256), nullptr);
    EXPECT_EQ(mspace_free(msp_, p), 0);
    EXPECT_EQ(Stat().ulTopSize, top0_);
    // A request of 2^63 is refused, and the refusal is logged with this code.
    EXPECT_EQ(mspace_malloc(msp_, u64{1} << 63), nullptr);
    EXPECT_TRUE(log_.Contains(Err(0x20030096)));
}

TEST_F(MemChunkTest, RemainderBelow256IsHandedOutAndFrom256ItIsKept)
{
    struct Case {
        u64 remainder;
        bool split;
    };
    // A 248-byte remainder is below the 256-byte minimum chunk, so the whole chunk is handed out.
    // For example, asking for 3848 returns 4096. A 256-byte remainder is split off and kept.
    for (const Case &c : {Case{248, false}, Case{256, true}}) {
        // From the tree bins: the remainder becomes the dv.
        void *a = FreeChunkInTree(4096);
        void *p = Malloc(4096 - c.remainder);
        EXPECT_EQ(p, a);
        EXPECT_EQ(mspace_chunk_size(p), c.split ? 4096 - c.remainder : 4096) << c.remainder;
        EXPECT_EQ(State()->dvsize, c.split ? c.remainder : 0) << c.remainder;
        EXPECT_TRUE(Consistent(msp_));
        EXPECT_EQ(mspace_free(msp_, p), 0);
        EXPECT_TRUE(Consistent(msp_));
        // From the dv: a 3072-byte dv split by requests that leave 248 or 256 bytes.
        void *b = FreeChunkInTree(4096);
        // Cutting 1024 bytes from the freed 4096-byte chunk leaves a 3072-byte remainder, which
        // becomes the dv.
        void *q = Malloc(1024);
        ASSERT_EQ(q, b);
        ASSERT_EQ(State()->dvsize, 3072u);
        // 3072 - 248 = 2824 takes the whole dv and leaves dvsize at 0; 3072 - 256 = 2816 leaves a
        // dv of 256.
        void *r = Malloc(3072 - c.remainder);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(mspace_chunk_size(r), c.split ? 3072 - c.remainder : 3072) << c.remainder;
        EXPECT_EQ(State()->dvsize, c.split ? c.remainder : 0) << c.remainder;
        EXPECT_TRUE(Consistent(msp_));
        EXPECT_EQ(mspace_free(msp_, q), 0);
        EXPECT_EQ(mspace_free(msp_, r), 0);
        EXPECT_TRUE(Consistent(msp_));
    }
}

TEST_F(MemChunkTest, AnOverwrittenMagicMakesFreeReturnOneAndTouchNothing)
{
    u8 *a = static_cast<u8 *>(Malloc(1024));
    u8 *b = static_cast<u8 *>(Malloc(1024));
    u8 *c = static_cast<u8 *>(Malloc(1024));
    ASSERT_NE(c, nullptr);
    // Only b's magic is damaged; a and c stay valid, so the test can check that free changes
    // nothing around b.
    ChunkOf(b)->uiMagic = 0x12345678;
    u8 *from = reinterpret_cast<u8 *>(ChunkOf(a));
    // The snapshot runs from a's header through the top's header, covering every field that
    // freeing b could change.
    u8 *to = reinterpret_cast<u8 *>(State()->top) + DLM_CHUNK_HDR;
    const std::vector<u8> before(from, to);
    const DLM_MSTATE_S state = *State();
    EXPECT_EQ(mspace_free(msp_, b), 1);
    EXPECT_TRUE(std::equal(before.begin(), before.end(), from));
    EXPECT_EQ(std::memcmp(&state, State(), sizeof(state)), 0);
    const std::string text = log_.Take();
    EXPECT_NE(text.find(Err(0x200300ab)), std::string::npos);
    EXPECT_NE(text.find(Err(0x200300ae)), std::string::npos);
    // Freeing null is also refused with 1.
    EXPECT_EQ(mspace_free(msp_, nullptr), 1);
}

TEST_F(MemChunkTest, FreeRefusesWhatIsNotAChunkInUse)
{
    u8 *a = static_cast<u8 *>(Malloc(1024));
    u8 *b = static_cast<u8 *>(Malloc(1024));
    ASSERT_EQ(mspace_free(msp_, a), 0);
    const DLM_MSTATE_S state = *State();
    struct Case {
        const char *name;
        void *mem;
    };
    // A stack variable, whose address lies outside the region.
    int outside = 0;
    const Case cases[] = {
        {"already free", a},
        {"interior", b + 64},
        {"unaligned", b + 1},
        {"outside the region", &outside},
        {"the top", reinterpret_cast<u8 *>(State()->top) + DLM_CHUNK_HDR},
        {"the state chunk", State()},
    };
    for (const Case &c : cases) {
        // Each bad pointer is refused with 1 and leaves the state byte for byte as it was.
        EXPECT_EQ(mspace_free(msp_, c.mem), 1) << c.name;
        EXPECT_EQ(std::memcmp(&state, State(), sizeof(state)), 0) << c.name;
    }
    EXPECT_TRUE(Consistent(msp_));
    // After all the refusals, b still frees normally and merges with the free a into the top,
    // which brings it back to top0_.
    EXPECT_EQ(mspace_free(msp_, b), 0);
    EXPECT_EQ(Stat().ulTopSize, top0_);
}

TEST_F(MemChunkTest, DamagedNeighboursAreNotMerged)
{
    // Previous neighbour free and damaged.
    u8 *a = static_cast<u8 *>(Malloc(1024));
    u8 *b = static_cast<u8 *>(Malloc(1024));
    u8 *c = static_cast<u8 *>(Malloc(1024));
    void *guard = Malloc(512);
    ASSERT_EQ(mspace_free(msp_, a), 0);
    // a is free and damaged, so freeing b must neither read nor rewrite a's head. b stays a
    // 1024-byte free chunk of its own.
    ChunkOf(a)->uiMagic = 0;
    const u64 aHead = ChunkOf(a)->head;
    EXPECT_EQ(mspace_free(msp_, b), 0);
    std::string text = log_.Take();
    EXPECT_NE(text.find(Err(0x200300ac)), std::string::npos);
    EXPECT_NE(text.find(Err(0x200300b0)), std::string::npos);
    EXPECT_EQ(ChunkOf(a)->head, aHead);
    EXPECT_EQ(SizeOf(ChunkOf(b)), 1024u); // freed alone
    // Next neighbour in use and damaged.
    u8 *d = static_cast<u8 *>(Malloc(1024));
    EXPECT_EQ(d, b);
    // c is in use and damaged; freeing d must leave c's head, flag bits included, untouched.
    ChunkOf(c)->uiMagic = 0;
    const u64 cHead = ChunkOf(c)->head;
    EXPECT_EQ(mspace_free(msp_, d), 0);
    text = log_.Take();
    EXPECT_NE(text.find(Err(0x200300ad)), std::string::npos);
    EXPECT_NE(text.find(Err(0x200300af)), std::string::npos);
    EXPECT_EQ(ChunkOf(c)->head, cHead);
    // The allocator keeps serving.
    void *e = Malloc(1024);
    // b's chunk is reused, so the free chunk left after the damage is still served.
    EXPECT_EQ(e, b);
    EXPECT_EQ(mspace_free(msp_, guard), 0);
}

TEST_F(MemChunkTest, ADamagedTreeRootAbandonsItsBinAndTheRequestIsServedElsewhere)
{
    // a is the only chunk in its bin. Its damage makes malloc drop the whole bin, so treemap ends
    // at 0, and the request is served from elsewhere.
    void *a = FreeChunkInTree(2048);
    ChunkOf(a)->uiMagic = 0;
    void *p = Malloc(2048);
    ASSERT_NE(p, nullptr);
    EXPECT_NE(p, a);
    const std::string text = log_.Take();
    EXPECT_NE(text.find(Err(0x20030095)), std::string::npos);
    EXPECT_NE(text.find(Err(0x20030097)), std::string::npos);
    EXPECT_EQ(State()->treemap, 0u);
}

TEST_F(MemChunkTest, ADamagedChildIsCutOffWhileSearching)
{
    // Two chunks in one bin (sizes 2048 and 2560 share bin 6); the larger becomes the child.
    void *a = Malloc(2048);
    guards_.push_back(Malloc(512));
    void *b = Malloc(2560);
    guards_.push_back(Malloc(512));
    ASSERT_EQ(mspace_free(msp_, a), 0);
    ASSERT_EQ(mspace_free(msp_, b), 0);
    DLM_CHUNK_S *root = State()->treebins[ChunkOf(a)->index];
    ASSERT_EQ(root, ChunkOf(a));
    ASSERT_EQ(ChunkOf(b)->parent, ChunkOf(a));
    ChunkOf(b)->uiMagic = 0;
    // A chunk for 2304 bytes is too big for the 2048-byte root, so the search reaches the damaged
    // b and cuts it off. The root is left with no children, and the request is served from
    // elsewhere.
    void *p = Malloc(2304); // only b would fit in this bin
    ASSERT_NE(p, nullptr);
    EXPECT_NE(p, b);
    EXPECT_NE(log_.Take().find(Err(0x20030095)), std::string::npos);
    EXPECT_EQ(root->child[0], nullptr);
    EXPECT_EQ(root->child[1], nullptr);
}

TEST_F(MemChunkTest, ADamagedDvIsForgotten)
{
    void *a = FreeChunkInTree(4096);
    // The 1024-byte request splits the 4096-byte free chunk, leaving a 3072-byte dv.
    ASSERT_EQ(Malloc(1024), a);
    ASSERT_EQ(State()->dvsize, 3072u);
    DLM_CHUNK_S *dv = State()->dv;
    dv->uiMagic = 0;
    // The damaged dv is not split; its size is set to 0, and the request is served from elsewhere.
    void *p = Malloc(1024);
    ASSERT_NE(p, nullptr);
    EXPECT_NE(ChunkOf(p), dv);
    const std::string text = log_.Take();
    EXPECT_NE(text.find(Err(0x20030098)), std::string::npos);
    EXPECT_NE(text.find(Err(0x20030099)), std::string::npos);
    EXPECT_EQ(State()->dvsize, 0u);
}

TEST_F(MemChunkTest, InsertingBehindADamagedRootRestartsTheBin)
{
    // a and b have equal sizes and share a bin. a is freed first and becomes the root, then is
    // damaged; freeing b finds the damaged root and starts the bin again with b as its root.
    void *a = Malloc(2048);
    guards_.push_back(Malloc(512));
    void *b = Malloc(2048);
    guards_.push_back(Malloc(512));
    ASSERT_EQ(mspace_free(msp_, a), 0);
    ChunkOf(a)->uiMagic = 0;
    EXPECT_EQ(mspace_free(msp_, b), 0);
    const std::string text = log_.Take();
    EXPECT_NE(text.find(Err(0x200300a5)), std::string::npos);
    EXPECT_NE(text.find(Err(0x200300a8)), std::string::npos);
    EXPECT_EQ(State()->treebins[ChunkOf(b)->index], ChunkOf(b));
    EXPECT_EQ(Malloc(2048), b);
}

TEST_F(MemChunkTest, InsertingBesideADamagedListNeighbourLinksPastIt)
{
    // Three chunks of one size: a becomes the root, and b joins a's list.
    void *a = Malloc(2048);
    guards_.push_back(Malloc(512));
    void *b = Malloc(2048);
    guards_.push_back(Malloc(512));
    void *c = Malloc(2048);
    guards_.push_back(Malloc(512));
    ASSERT_EQ(mspace_free(msp_, a), 0);
    ASSERT_EQ(mspace_free(msp_, b), 0); // joins a's list of equal size
    ASSERT_EQ(ChunkOf(a)->fd, ChunkOf(b));
    ChunkOf(b)->uiMagic = 0;
    EXPECT_EQ(mspace_free(msp_, c), 0);
    const std::string text = log_.Take();
    EXPECT_NE(text.find(Err(0x200300a7)), std::string::npos);
    EXPECT_NE(text.find(Err(0x200300aa)), std::string::npos);
    // c is linked in past the damaged b, so a's list holds a and c only.
    EXPECT_EQ(ChunkOf(a)->fd, ChunkOf(c));
    EXPECT_EQ(ChunkOf(a)->bk, ChunkOf(c));
    // The list serves a and c; the damaged chunk is never handed out.
    EXPECT_EQ(Malloc(2048), a);
    EXPECT_EQ(Malloc(2048), c);
    void *d = Malloc(2048);
    ASSERT_NE(d, nullptr);
    EXPECT_NE(d, b);
}

TEST_F(MemChunkTest, RandomisedRunKeepsTheRegionConsistentAndCoalescesBackToOneTop)
{
    // A fixed seed makes every run take the same steps.
    std::mt19937 rng(7);
    std::map<u8 *, std::pair<u64, u8>> live;
    for (u32 op = 0; op < 6000; ++op) {
        // The run allocates whenever nothing is live, and otherwise half the time while fewer than
        // 120 blocks are live. Sizes are usually up to 3000 bytes and sometimes up to 40000.
        if (live.empty() || (live.size() < 120 && rng() % 2 == 0)) {
            const u64 n = 1 + rng() % (rng() % 8 == 0 ? 40000 : 3000);
            auto *p = static_cast<u8 *>(mspace_malloc(msp_, n));
            // A refused request skips the rest of this step.
            if (p == nullptr) {
                continue;
            }
            // The chunk must be at least the model's size, and the block must not overlap the live
            // blocks on either side by address.
            ASSERT_GE(mspace_chunk_size(p), Need(n));
            auto next = live.lower_bound(p);
            if (next != live.end()) {
                ASSERT_LE(p + n, next->first);
            }
            if (next != live.begin()) {
                auto prev = std::prev(next);
                ASSERT_LE(prev->first + prev->second.first, p);
            }
            // Each block is filled with a random byte, which is checked again before its free, so
            // any write by the allocator into a live block is caught.
            const u8 fill = static_cast<u8>(rng());
            std::memset(p, fill, n);
            live.emplace(p, std::make_pair(n, fill));
        } else {
            // A random live block is chosen, and its fill is checked before it is freed.
            auto it = std::next(live.begin(), static_cast<long>(rng() % live.size()));
            for (u64 i = 0; i < it->second.first; ++i) {
                ASSERT_EQ(it->first[i], it->second.second);
            }
            ASSERT_EQ(mspace_free(msp_, it->first), 0);
            live.erase(it);
        }
        // The full consistency walk runs every 50 steps, starting at step 0.
        if (op % 50 == 0) {
            ASSERT_TRUE(Consistent(msp_)) << "after op " << op;
        }
    }
    // Once everything is freed, all chunks must have coalesced into one top of the first size,
    // with no dv, no tree chunks and no error logged.
    for (auto &[p, info] : live) {
        ASSERT_EQ(mspace_free(msp_, p), 0);
    }
    ASSERT_TRUE(Consistent(msp_));
    const DLM_MSPACE_STAT_S s = Stat();
    EXPECT_EQ(s.ulTopSize, top0_);
    EXPECT_EQ(s.ulDvSize, 0u);
    EXPECT_EQ(s.ulTreeChunks, 0u);
    EXPECT_EQ(log_.All().find("ErrNo"), std::string::npos);
}

} // namespace

// Chunk allocator: best-fit over tree bins, the designated victim and the top chunk, in one fixed
// region. Small requests never reach it (the partition serves them from pages), so it keeps only
// the large-request path of the classic boundary-tag design and adds a magic word to every chunk.
//
// Damage handling: every chunk is checked for its magic (and for lying inside the region) before
// it is dereferenced. A damaged tree root abandons its bin, a damaged child or list neighbour is
// cut off, a damaged dv is forgotten, and a chunk given to free that does not look like a chunk
// in use is left alone. Abandoned chunks are lost to allocation; nothing is ever repaired.
#include "mem/dlmem/df_dlmalloc.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>

#include "mem/df_memory_private.h"

namespace {

using Chunk = DLM_CHUNK_S;
using MState = DLM_MSTATE_S;

enum : u32 {
    kErrChunkDamage = 0x20030095,
    kErrChunkShortage = 0x20030096,
    kDumpChunkDamage = 0x20030097,
    kErrDvDamage = 0x20030098,
    kDumpDvDamage = 0x20030099,
    kErrFdDamage = 0x2003009a,
    kErrBkDamage = 0x2003009b,
    kErrSonDamage = 0x2003009c,
    kErrLeafDamage = 0x2003009d,
    kDumpFdDamage = 0x2003009e,
    kDumpBkDamage = 0x2003009f,
    kDumpSonDamage = 0x200300a0,
    kDumpLeafDamage = 0x200300a1,
    kErrInsRootDamage = 0x200300a5,
    kErrInsLeafDamage = 0x200300a6,
    kErrInsListDamage = 0x200300a7,
    kDumpInsRootDamage = 0x200300a8,
    kDumpInsLeafDamage = 0x200300a9,
    kDumpInsListDamage = 0x200300aa,
    kErrFreeDamage = 0x200300ab,
    kErrPrevDamage = 0x200300ac,
    kErrNextDamage = 0x200300ad,
    kDumpFreeDamage = 0x200300ae,
    kDumpNextDamage = 0x200300af,
    kDumpPrevDamage = 0x200300b0,
};

// Fixed parameters: the magic is constant so that a dump can be read by eye, and the granularity
// only bounds the capacity at creation.
struct DLM_PARAMS_S {
    u64 magic;
    u64 granularity;
};
constexpr DLM_PARAMS_S g_stDlmParams{DLM_CHUNK_MAGIC, 4096};

constexpr u64 kSizeMask = ~u64{7};
constexpr u64 kMinCapacity = DLM_STATE_CHUNK + DLM_TOP_FOOT;
constexpr u64 kMaxRequest = u64{1} << 62;
constexpr u64 kDumpBefore = 512;
constexpr u64 kDumpLen = 1024;
// A proper trie is no deeper than the bits of a size; more means a cycle made by damage.
constexpr u32 kMaxTreeDepth = 72;
constexpr u32 kTreeBinLast = DLM_TREEBIN_NUM - 1;

MState *StateOf(void *msp)
{
    return static_cast<MState *>(msp);
}

Chunk *MemToChunk(const void *mem)
{
    return reinterpret_cast<Chunk *>(reinterpret_cast<std::uintptr_t>(mem) - DLM_CHUNK_HDR);
}

void *ChunkToMem(Chunk *p)
{
    return reinterpret_cast<char *>(p) + DLM_CHUNK_HDR;
}

Chunk *PlusOffset(Chunk *p, u64 s)
{
    return reinterpret_cast<Chunk *>(reinterpret_cast<std::uintptr_t>(p) + s);
}

Chunk *MinusOffset(Chunk *p, u64 s)
{
    return reinterpret_cast<Chunk *>(reinterpret_cast<std::uintptr_t>(p) - s);
}

std::uintptr_t Addr(const void *p)
{
    return reinterpret_cast<std::uintptr_t>(p);
}

u64 ChunkSize(const Chunk *p)
{
    return p->head & kSizeMask;
}

bool CInUse(const Chunk *p)
{
    return (p->head & DLM_CINUSE) != 0;
}

bool PInUse(const Chunk *p)
{
    return (p->head & DLM_PINUSE) != 0;
}

std::uintptr_t RegionEnd(const MState *m)
{
    return Addr(m->seg_base) + m->seg_size;
}

Chunk *FirstChunk(const MState *m)
{
    return reinterpret_cast<Chunk *>(m->least_addr + DLM_STATE_CHUNK);
}

// Upper bound on the chunks the region can hold: bounds every list walk against damage cycles.
u64 MaxChunks(const MState *m)
{
    return m->seg_size / DLM_MIN_SPLIT + 2;
}

// Whether a chunk header may be read at p: aligned and wholly inside the region.
bool AddrOk(const MState *m, const Chunk *p)
{
    const std::uintptr_t a = Addr(p);
    return p != nullptr && (a & 7u) == 0 && a >= Addr(m->least_addr) && a <= RegionEnd(m) - sizeof(Chunk);
}

bool ChunkOk(const MState *m, const Chunk *p)
{
    return AddrOk(m, p) && p->uiMagic == g_stDlmParams.magic;
}

// Two reports: the damaged node's address, then the memory around it (kept inside the region).
void ReportDamage(const MState *m, const void *node, u32 code, u32 dumpCode)
{
    MEM_REPORT(DF_LOG_ERROR, code, node);
    const std::uintptr_t lo = Addr(m->seg_base);
    const std::uintptr_t hi = RegionEnd(m);
    const std::uintptr_t a = Addr(node);
    if (a < lo || a >= hi) {
        MEM_REPORT_DUMP(DF_LOG_ERROR, dumpCode, nullptr, 0);
        return;
    }
    const std::uintptr_t start = a - std::min<std::uintptr_t>(kDumpBefore, a - lo);
    const u64 len = std::min<u64>(kDumpLen, hi - start);
    MEM_REPORT_DUMP(DF_LOG_ERROR, dumpCode, reinterpret_cast<const void *>(start), static_cast<u32>(len));
}

u32 TreeIndex(u64 s)
{
    const u64 x = s >> DLM_TREEBIN_SHIFT;
    if (x == 0) {
        return 0;
    }
    if (x > 0xFFFF) {
        return kTreeBinLast;
    }
    const u32 k = 63u - static_cast<u32>(std::countl_zero(x));
    return (k << 1) + static_cast<u32>((s >> (k + (DLM_TREEBIN_SHIFT - 1))) & 1u);
}

u32 LeftShiftForTreeIndex(u32 i)
{
    return i == kTreeBinLast ? 0 : 63u - ((i >> 1) + DLM_TREEBIN_SHIFT - 2);
}

// The parent of a root is its bin slot, which is never dereferenced as a chunk.
Chunk *BinSlot(MState *m, u32 i)
{
    return reinterpret_cast<Chunk *>(&m->treebins[i]);
}

bool IsBinSlot(MState *m, const Chunk *p)
{
    const std::uintptr_t a = Addr(p);
    return a >= Addr(&m->treebins[0]) && a <= Addr(&m->treebins[kTreeBinLast]);
}

void MarkTree(MState *m, u32 i)
{
    m->treemap |= 1u << i;
}

void ClearTree(MState *m, u32 i)
{
    m->treemap &= ~(1u << i);
}

bool TreeMarked(const MState *m, u32 i)
{
    return (m->treemap & (1u << i)) != 0;
}

void AbandonBin(MState *m, u32 i)
{
    m->treebins[i] = nullptr;
    ClearTree(m, i);
}

void SetFoot(Chunk *p, u64 s)
{
    PlusOffset(p, s)->prev_foot = s;
}

void SetSizeAndPinuseOfFreeChunk(Chunk *p, u64 s)
{
    p->uiMagic = g_stDlmParams.magic;
    p->head = s | DLM_PINUSE;
    SetFoot(p, s);
}

// The neighbour's head is written atomically: the neighbour may be a chunk in use whose holder
// reads its own head without the lock (mspace_inuse_chunk_size).
void SetFreeWithPinuse(Chunk *p, u64 s, Chunk *next)
{
    (void)std::atomic_ref<u64>(next->head).fetch_and(~DLM_PINUSE, std::memory_order_relaxed);
    SetSizeAndPinuseOfFreeChunk(p, s);
}

void SetSizeAndPinuseOfInuseChunk(Chunk *p, u64 s)
{
    p->uiMagic = g_stDlmParams.magic;
    p->head = s | DLM_PINUSE | DLM_CINUSE;
}

void SetInuseAndPinuse(Chunk *p, u64 s)
{
    SetSizeAndPinuseOfInuseChunk(p, s);
    (void)std::atomic_ref<u64>(PlusOffset(p, s)->head).fetch_or(DLM_PINUSE, std::memory_order_relaxed);
}

// A child that may be followed: null, or checked. A damaged child is reported and its link cut,
// abandoning the subtree below it.
Chunk *CheckedChild(MState *m, Chunk *parent, u32 side, u32 code, u32 dumpCode)
{
    Chunk *c = parent->child[side];
    if (c == nullptr || ChunkOk(m, c)) {
        return c;
    }
    ReportDamage(m, c, code, dumpCode);
    parent->child[side] = nullptr;
    return nullptr;
}

Chunk *LeftmostChild(MState *m, Chunk *t)
{
    Chunk *c = CheckedChild(m, t, 0, kErrChunkDamage, kDumpChunkDamage);
    return c != nullptr ? c : CheckedChild(m, t, 1, kErrChunkDamage, kDumpChunkDamage);
}

void init_bins(MState *m)
{
    for (auto &bin : m->treebins) {
        bin = nullptr;
    }
    for (auto &bin : m->smallbins) {
        bin = nullptr;
    }
    m->treemap = 0;
    m->smallmap = 0;
}

void init_top(MState *m, Chunk *p, u64 psize)
{
    Chunk *fence = PlusOffset(p, psize);
    fence->uiMagic = g_stDlmParams.magic;
    fence->head = DLM_TOP_FOOT;
    m->top = p;
    m->topsize = psize;
    p->uiMagic = g_stDlmParams.magic;
    p->head = psize | DLM_PINUSE;
}

MState *init_user_mstate(void *base, u64 capacity, Chunk *msp)
{
    msp->prev_foot = 0;
    msp->uiMagic = g_stDlmParams.magic;
    msp->head = DLM_STATE_CHUNK | DLM_PINUSE | DLM_CINUSE;
    auto *m = static_cast<MState *>(ChunkToMem(msp));
    std::memset(static_cast<void *>(m), 0, sizeof(*m));
    m->least_addr = reinterpret_cast<char *>(msp);
    m->seg_base = static_cast<char *>(base);
    m->seg_size = capacity;
    m->magic = g_stDlmParams.magic;
    init_bins(m);
    return m;
}

// Finds the last good node reached from x by following one link direction (fd when forward),
// stopping before a damaged node or x itself; returns null when the first step is already bad.
Chunk *LastGoodAlong(MState *m, Chunk *x, bool forward)
{
    Chunk *good = nullptr;
    Chunk *cur = forward ? x->fd : x->bk;
    for (u64 n = 0; n < MaxChunks(m) && cur != x && ChunkOk(m, cur); ++n) {
        good = cur;
        cur = forward ? cur->fd : cur->bk;
    }
    return good;
}

void insert_large_chunk(MState *m, Chunk *x, u64 s)
{
    for (;;) {
        const u32 i = TreeIndex(s);
        Chunk **h = &m->treebins[i];
        x->index = i;
        x->child[0] = nullptr;
        x->child[1] = nullptr;
        if (!TreeMarked(m, i)) {
            MarkTree(m, i);
            *h = x;
            x->parent = BinSlot(m, i);
            x->fd = x;
            x->bk = x;
            return;
        }
        Chunk *t = *h;
        if (!ChunkOk(m, t)) {
            ReportDamage(m, t, kErrInsRootDamage, kDumpInsRootDamage);
            AbandonBin(m, i);
            continue;
        }
        u64 k = s << LeftShiftForTreeIndex(i);
        for (u32 depth = 0;; ++depth) {
            if (depth >= kMaxTreeDepth) {
                ReportDamage(m, t, kErrInsLeafDamage, kDumpInsLeafDamage);
                AbandonBin(m, i);
                break;
            }
            if (ChunkSize(t) != s) {
                Chunk **c = &t->child[(k >> 63) & 1u];
                k <<= 1;
                if (*c != nullptr && !ChunkOk(m, *c)) {
                    // The new chunk takes the damaged child's place as a leaf.
                    ReportDamage(m, *c, kErrInsLeafDamage, kDumpInsLeafDamage);
                    *c = nullptr;
                }
                if (*c != nullptr) {
                    t = *c;
                    continue;
                }
                *c = x;
                x->parent = t;
                x->fd = x;
                x->bk = x;
                return;
            }
            Chunk *f = t->fd;
            if (!ChunkOk(m, f)) {
                // Link after the last neighbour with a correct magic, seen from t backwards.
                ReportDamage(m, f, kErrInsListDamage, kDumpInsListDamage);
                Chunk *good = LastGoodAlong(m, t, false);
                f = good != nullptr ? good : t;
            }
            t->fd = x;
            f->bk = x;
            x->fd = f;
            x->bk = t;
            x->parent = nullptr;
            return;
        }
    }
}

// Finds the deepest child of x's subtree to take x's place, cutting damaged children off.
Chunk *TakeReplacementLeaf(MState *m, Chunk *x)
{
    Chunk **rp = &x->child[1];
    Chunk *r = CheckedChild(m, x, 1, kErrSonDamage, kDumpSonDamage);
    if (r == nullptr) {
        rp = &x->child[0];
        r = CheckedChild(m, x, 0, kErrSonDamage, kDumpSonDamage);
    }
    if (r == nullptr) {
        return nullptr;
    }
    for (u32 depth = 0; depth < kMaxTreeDepth; ++depth) {
        Chunk **cp = &r->child[1];
        Chunk *c = CheckedChild(m, r, 1, kErrLeafDamage, kDumpLeafDamage);
        if (c == nullptr) {
            cp = &r->child[0];
            c = CheckedChild(m, r, 0, kErrLeafDamage, kDumpLeafDamage);
        }
        if (c == nullptr) {
            break;
        }
        rp = cp;
        r = c;
    }
    *rp = nullptr;
    return r;
}

void unlink_large_chunk(MState *m, Chunk *x)
{
    Chunk *xp = x->parent;
    Chunk *r = nullptr;
    if (x->bk != x) {
        Chunk *f = x->fd;
        r = x->bk;
        if (!ChunkOk(m, f)) {
            ReportDamage(m, f, kErrFdDamage, kDumpFdDamage);
            f = LastGoodAlong(m, x, false);
        }
        if (!ChunkOk(m, r)) {
            ReportDamage(m, r, kErrBkDamage, kDumpBkDamage);
            r = LastGoodAlong(m, x, true);
        }
        if (f != nullptr && r != nullptr) {
            f->bk = r;
            r->fd = f;
        } else {
            // Nothing sound is left in the list: the tree node is replaced from its children.
            r = TakeReplacementLeaf(m, x);
        }
    } else {
        r = TakeReplacementLeaf(m, x);
    }
    if (xp == nullptr) {
        return; // a list member: the tree does not point at it
    }
    if (x->index >= DLM_TREEBIN_NUM) {
        ReportDamage(m, x, kErrSonDamage, kDumpSonDamage);
        return;
    }
    Chunk **h = &m->treebins[x->index];
    if (x == *h) {
        *h = r;
        if (r == nullptr) {
            ClearTree(m, static_cast<u32>(x->index));
        }
    } else if (!IsBinSlot(m, xp) && ChunkOk(m, xp) && (xp->child[0] == x || xp->child[1] == x)) {
        xp->child[xp->child[0] == x ? 0 : 1] = r;
    } else {
        // The tree does not lead here any more (its bin or parent was abandoned): nothing to fix.
        ReportDamage(m, x, kErrSonDamage, kDumpSonDamage);
        return;
    }
    if (r == nullptr) {
        return;
    }
    r->parent = xp;
    for (u32 side = 0; side < 2; ++side) {
        Chunk *c = CheckedChild(m, x, side, kErrSonDamage, kDumpSonDamage);
        if (c != nullptr && c != r) {
            r->child[side] = c;
            c->parent = r;
        }
    }
}

void replace_dv(MState *m, Chunk *r, u64 rsize)
{
    if (m->dvsize != 0) {
        if (ChunkOk(m, m->dv)) {
            insert_large_chunk(m, m->dv, m->dvsize);
        } else {
            ReportDamage(m, m->dv, kErrDvDamage, kDumpDvDamage);
        }
    }
    m->dv = r;
    m->dvsize = rsize;
}

// A bin root that may be used: checked, or the bin is abandoned and null returned.
bool RootOk(MState *m, u32 i)
{
    Chunk *t = m->treebins[i];
    if (t == nullptr || ChunkOk(m, t)) {
        return true;
    }
    ReportDamage(m, t, kErrChunkDamage, kDumpChunkDamage);
    AbandonBin(m, i);
    return false;
}

void *tmalloc_large(MState *m, u64 nb)
{
    for (;;) {
        Chunk *v = nullptr;
        u64 rsize = u64{0} - nb;
        const u32 idx = TreeIndex(nb);
        if (!RootOk(m, idx)) {
            continue;
        }
        Chunk *t = m->treebins[idx];
        if (t != nullptr) {
            u64 sizebits = nb << LeftShiftForTreeIndex(idx);
            Chunk *rst = nullptr;
            for (u32 depth = 0;; ++depth) {
                const u64 trem = ChunkSize(t) - nb;
                if (trem < rsize) {
                    v = t;
                    rsize = trem;
                    if (rsize == 0) {
                        break;
                    }
                }
                Chunk *rt = CheckedChild(m, t, 1, kErrChunkDamage, kDumpChunkDamage);
                const u32 dir = static_cast<u32>((sizebits >> 63) & 1u);
                Chunk *next = dir == 1 ? rt : CheckedChild(m, t, 0, kErrChunkDamage, kDumpChunkDamage);
                if (rt != nullptr && rt != next) {
                    rst = rt;
                }
                t = next;
                if (t == nullptr || depth >= kMaxTreeDepth) {
                    t = rst;
                    break;
                }
                sizebits <<= 1;
            }
        }
        if (t == nullptr && v == nullptr) {
            const u32 bit = 1u << idx;
            const u32 above = bit << 1;
            const u32 leftbits = (above == 0 ? 0u : ~(above - 1u)) & m->treemap;
            if (leftbits != 0) {
                const u32 i = static_cast<u32>(std::countr_zero(leftbits));
                if (!RootOk(m, i)) {
                    continue;
                }
                t = m->treebins[i];
            }
        }
        for (u32 depth = 0; t != nullptr && depth < kMaxTreeDepth; ++depth) {
            const u64 trem = ChunkSize(t) - nb;
            if (trem < rsize) {
                rsize = trem;
                v = t;
            }
            t = LeftmostChild(m, t);
        }
        if (v == nullptr || rsize >= m->dvsize - nb) {
            return nullptr; // the dv, if any, is the better fit
        }
        if (ChunkSize(v) != nb + rsize) {
            MEM_REPORT(DF_LOG_ERROR, DLM_NO_FIT);
        }
        unlink_large_chunk(m, v);
        if (rsize < DLM_MIN_SPLIT) {
            SetInuseAndPinuse(v, rsize + nb);
        } else {
            Chunk *r = PlusOffset(v, nb);
            SetSizeAndPinuseOfInuseChunk(v, nb);
            SetSizeAndPinuseOfFreeChunk(r, rsize);
            replace_dv(m, r, rsize);
        }
        return ChunkToMem(v);
    }
}

// Checks that p is a chunk in use that this allocator handed out, before anything is written.
bool InUseChunkOk(const MState *m, const Chunk *p)
{
    if (!ChunkOk(m, p)) {
        return false;
    }
    const std::uintptr_t a = Addr(p);
    const std::uintptr_t top = Addr(m->top);
    if (a < Addr(FirstChunk(m)) || a >= top || !CInUse(p)) {
        return false;
    }
    const u64 psize = ChunkSize(p);
    if (psize < DLM_MIN_SPLIT || psize > top - a) {
        return false;
    }
    return PInUse(PlusOffset(const_cast<Chunk *>(p), psize));
}

// The previous chunk, when p may be merged with it.
bool PrevMergeable(const MState *m, Chunk *p, Chunk **prevOut)
{
    const u64 prevsize = p->prev_foot;
    *prevOut = MinusOffset(p, prevsize);
    if ((prevsize & 7u) != 0 || prevsize < DLM_MIN_SPLIT || prevsize > Addr(p) - Addr(FirstChunk(m))) {
        return false;
    }
    Chunk *prev = *prevOut;
    return ChunkOk(m, prev) && ChunkSize(prev) == prevsize && !CInUse(prev);
}

} // namespace

void *create_mspace_with_base(void *base, u64 capacity)
{
    if (base == nullptr || capacity <= kMinCapacity || capacity >= UINT64_MAX - g_stDlmParams.granularity - kMinCapacity) {
        return nullptr;
    }
    const std::uintptr_t b = Addr(base);
    const std::uintptr_t aligned = (b + 7u) & ~std::uintptr_t{7};
    if (capacity - (aligned - b) <= kMinCapacity) {
        return nullptr;
    }
    auto *msp = reinterpret_cast<Chunk *>(aligned);
    MState *m = init_user_mstate(base, capacity, msp);
    Chunk *top = FirstChunk(m);
    const u64 topsize = (b + capacity - DLM_TOP_FOOT - Addr(top)) & kSizeMask;
    init_top(m, top, topsize);
    return m;
}

void *mspace_malloc(void *msp, u64 bytes)
{
    if (msp == nullptr) {
        return nullptr;
    }
    MState *m = StateOf(msp);
    if (bytes >= kMaxRequest) {
        MEM_REPORT(DF_LOG_INFO, kErrChunkShortage, bytes);
        return nullptr;
    }
    const u64 nb = mspace_request_chunk_size(bytes);
    for (;;) {
        if (m->treemap != 0) {
            void *mem = tmalloc_large(m, nb);
            if (mem != nullptr) {
                return mem;
            }
        }
        if (nb <= m->dvsize) {
            Chunk *p = m->dv;
            if (!ChunkOk(m, p)) {
                ReportDamage(m, p, kErrDvDamage, kDumpDvDamage);
                m->dv = nullptr;
                m->dvsize = 0;
                continue;
            }
            const u64 rsize = m->dvsize - nb;
            if (rsize < DLM_MIN_SPLIT) {
                const u64 dvs = m->dvsize;
                m->dv = nullptr;
                m->dvsize = 0;
                SetInuseAndPinuse(p, dvs);
            } else {
                Chunk *r = PlusOffset(p, nb);
                m->dv = r;
                m->dvsize = rsize;
                SetSizeAndPinuseOfFreeChunk(r, rsize);
                SetSizeAndPinuseOfInuseChunk(p, nb);
            }
            return ChunkToMem(p);
        }
        if (nb < m->topsize) {
            const u64 rsize = m->topsize -= nb;
            Chunk *p = m->top;
            Chunk *r = PlusOffset(p, nb);
            m->top = r;
            r->uiMagic = g_stDlmParams.magic;
            r->head = rsize | DLM_PINUSE;
            SetSizeAndPinuseOfInuseChunk(p, nb);
            return ChunkToMem(p);
        }
        return nullptr;
    }
}

i32 mspace_free(void *msp, void *mem)
{
    if (msp == nullptr || mem == nullptr) {
        return 1;
    }
    MState *m = StateOf(msp);
    Chunk *p = MemToChunk(mem);
    if (!InUseChunkOk(m, p)) {
        ReportDamage(m, p, kErrFreeDamage, kDumpFreeDamage);
        return 1;
    }
    u64 psize = ChunkSize(p);
    Chunk *next = PlusOffset(p, psize);
    if (!PInUse(p)) {
        Chunk *prev = nullptr;
        if (PrevMergeable(m, p, &prev)) {
            psize += ChunkSize(prev);
            p = prev;
            if (p != m->dv) {
                unlink_large_chunk(m, p);
            } else if (next != m->top && CInUse(next)) {
                m->dvsize = psize;
                SetFreeWithPinuse(p, psize, next);
                return 0;
            }
        } else {
            ReportDamage(m, prev, kErrPrevDamage, kDumpPrevDamage);
        }
    }
    if (next == m->top) {
        const u64 tsize = m->topsize += psize;
        m->top = p;
        p->uiMagic = g_stDlmParams.magic;
        p->head = tsize | DLM_PINUSE;
        if (p == m->dv) {
            m->dv = nullptr;
            m->dvsize = 0;
        }
        return 0;
    }
    if (!ChunkOk(m, next)) {
        // Keep the damaged neighbour out: p is freed alone and its head is not touched.
        ReportDamage(m, next, kErrNextDamage, kDumpNextDamage);
        SetSizeAndPinuseOfFreeChunk(p, psize);
    } else if (!CInUse(next)) {
        if (next == m->dv) {
            const u64 dsize = m->dvsize += psize;
            m->dv = p;
            SetSizeAndPinuseOfFreeChunk(p, dsize);
            return 0;
        }
        psize += ChunkSize(next);
        unlink_large_chunk(m, next);
        SetSizeAndPinuseOfFreeChunk(p, psize);
    } else {
        SetFreeWithPinuse(p, psize, next);
    }
    if (p == m->dv) {
        m->dvsize = psize;
        return 0;
    }
    insert_large_chunk(m, p, psize);
    return 0;
}

u64 mspace_request_chunk_size(u64 bytes)
{
    if (bytes >= kMaxRequest) {
        return 0;
    }
    // There are no small bins: every chunk is at least as large as the smallest tree bin.
    return std::max<u64>((bytes + DLM_CHUNK_HDR - 1) & kSizeMask, DLM_MIN_SPLIT);
}

u64 mspace_inuse_chunk_size(const void *msp, const void *mem)
{
    if (msp == nullptr || (Addr(mem) & 7u) != 0 || Addr(mem) < DLM_CHUNK_HDR) {
        return 0;
    }
    const auto *m = static_cast<const MState *>(msp);
    const Chunk *p = MemToChunk(mem);
    if (!AddrOk(m, p) || p->uiMagic != g_stDlmParams.magic) {
        return 0;
    }
    const u64 head = std::atomic_ref<u64>(const_cast<Chunk *>(p)->head).load(std::memory_order_relaxed);
    const u64 psize = head & kSizeMask;
    const std::uintptr_t a = Addr(p);
    if ((head & DLM_CINUSE) == 0 || a < Addr(FirstChunk(m)) || psize < DLM_MIN_SPLIT ||
        psize > RegionEnd(m) - a) {
        return 0;
    }
    return psize;
}

u64 mspace_chunk_size(const void *mem)
{
    return ChunkSize(MemToChunk(mem)) & ~u64{3};
}

void _DLM_MspaceStat(void *msp, DLM_MSPACE_STAT_S *stat)
{
    *stat = DLM_MSPACE_STAT_S{};
    if (msp == nullptr) {
        return;
    }
    MState *m = StateOf(msp);
    stat->ulDvSize = m->dvsize;
    stat->ulTopSize = m->topsize;
    Chunk *p = FirstChunk(m);
    for (u64 n = 0; n < MaxChunks(m) && p != m->top && ChunkOk(m, p); ++n) {
        const u64 s = ChunkSize(p);
        if (s == 0) {
            break;
        }
        if (!CInUse(p) && p != m->dv) {
            stat->ulTreeBytes += s;
            ++stat->ulTreeChunks;
        }
        p = PlusOffset(p, s);
    }
}

#include "q922_proc_fuzz_body.h"

#include <cstring>
#include <vector>

#include "framework/q922/q922_loop.h"
#include "msg/df_msg_testing.h"

namespace q922fuzz {

namespace {

void Check(bool ok)
{
    if (!ok) {
        __builtin_trap();
    }
}

class Reader {
public:
    Reader(const std::uint8_t *d, std::size_t n) : d_(d), n_(n) {}
    std::size_t Left() const { return n_ - at_; }
    // Past the end every read gives 0, so a short input still yields full fields.
    u8 U8() { return at_ < n_ ? d_[at_++] : 0; }
    u16 U16() { return static_cast<u16>(U8() | U8() << 8); }
    u32 U32() { return static_cast<u32>(U16() | static_cast<u32>(U16()) << 16); }
    // Hands out at most want bytes, fewer when the input ends first; got says how many, and the
    // pointer stays inside the input.
    const u8 *Take(std::size_t want, std::size_t *got)
    {
        *got = want < Left() ? want : Left();
        const u8 *p = d_ + at_;
        at_ += *got;
        return p;
    }

private:
    const std::uint8_t *d_;
    std::size_t n_;
    std::size_t at_ = 0;
};

// A pair of engines with the link up; the pool's free count before anything was taken.
struct Pair {
    q922test::Loop loop;
    u32 freeAtStart = 0;

    bool Up()
    {
        // Read before Start, so that Finish can demand that every unit taken for set-up, frames
        // and deliveries comes back.
        freeAtStart = _MSG_GetFreeUnitNum();
        if (!loop.Start(0) || !loop.Send(loop.A(), 8, 1)) {
            return false;
        }
        // The link counts as up once B holds the one message and neither side has frames queued or
        // unacknowledged.
        return loop.RunUntil([&] { return loop.B().got.size() == 1 && loop.Idle(); }, 100);
    }

    void InjectI(LC_FRAME_HDR_S h, const u8 *data, u32 len)
    {
        LC_LINK_CB_S &b = loop.LinkB();
        h.usSndLink = 1;
        h.usRcvLink = 2;
        h.ucType = LC_FRAME_I;
        h.ucFlags = 0;
        h.usNs = b.usVr;
        h.usNr = b.usVa;
        h.usVa = b.usVr;
        loop.Inject(loop.B(), h, data, len);
    }

    // Past every deadline, the slow timer over every link number, then the pool as it was.
    void Finish()
    {
        // Moves the clock past the reassembly deadline, so every reassembly still open on B can
        // time out on the runs below.
        loop.now += LC_SAR_TIMEOUT_TICKS + 1;
        for (u32 i = 0; i < q922test::kMaxLinks; ++i) {
            _LC_ProcSlowTimer(&loop.B().core);
        }
        // No reassembly may still be open on B once the deadline has passed.
        Check(loop.LinkB().stSar.usTotal == 0);
        for (const q922test::Delivered &d : loop.B().got) {
            // 131072 bytes is the largest delivered message this check allows.
            Check(d.data.size() == d.head.Length && d.data.size() <= 131072);
        }
        loop.Stop();
        Check(_MSG_GetFreeUnitNum() == freeAtStart);
    }
};

} // namespace

void RunReasm(const std::uint8_t *data, std::size_t size)
{
    Pair p;
    Check(p.Up());
    Reader r(data, size);
    // At most 300 frames, and only while a full fixed part of 14 bytes remains; the data after it
    // may come up short.
    for (u32 frames = 0; frames < 300 && r.Left() >= 14; ++frames) {
        LC_FRAME_HDR_S h{};
        const u8 kind = r.U8();
        // kind picks the SAR type from six values, its bits from 3 up give the flags masked to
        // LC_SAR_FLAG_EXPIRED, and bit 7 moves the clock after the frame.
        h.ucSarType = static_cast<u8>(kind % 6);
        h.ucSarFlags = static_cast<u8>((kind >> 3) & LC_SAR_FLAG_EXPIRED);
        h.usSarTotal = r.U16();
        h.usSarIndex = r.U16();
        h.usPieceLen = r.U16();
        // Only two message ids, 0 and 1.
        h.uiMsgId = r.U8() & 1;
        h.Length = r.U32();
        h.ReceiverTid = q922test::kAppTid;
        // The asked-for data length is capped at LC_MAX_DATA, and Take may give fewer bytes.
        const u16 want = r.U16() % (LC_MAX_DATA + 1);
        std::size_t got = 0;
        const u8 *bytes = r.Take(want, &got);
        p.InjectI(h, bytes, static_cast<u32>(got));
        if ((kind & 0x80) != 0) {
            // Half the deadline per flagged frame, so a single flagged frame does not reach it.
            p.loop.now += LC_SAR_TIMEOUT_TICKS / 2;
            _LC_ProcSlowTimer(&p.loop.B().core);
        }
    }
    p.Finish();
}

void RunUnpack(const std::uint8_t *data, std::size_t size)
{
    Pair p;
    Check(p.Up());
    Reader r(data, size);
    LC_FRAME_HDR_S h{};
    h.ucSarType = LC_SAR_PACKED;
    // The message count is a single byte, 0 to 255.
    h.usSarTotal = r.U8();
    h.usPieceLen = r.U16();
    const u8 lie = r.U8();
    // With the low bit of lie set, Length comes from the bytes and may disagree with the piece
    // length; otherwise the two are equal.
    h.Length = (lie & 1) != 0 ? r.U32() : h.usPieceLen;
    h.ReceiverTid = q922test::kAppTid;
    std::size_t got = 0;
    // The rest of the input, up to one frame's data, is the packed body with its sub-headers.
    const u8 *bytes = r.Take(LC_MAX_DATA, &got);
    p.InjectI(h, bytes, static_cast<u32>(got));
    p.Finish();
}

} // namespace q922fuzz

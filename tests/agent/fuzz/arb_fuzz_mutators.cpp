// The structure-aware mutators. Built without coverage instrumentation (see CMakeLists.txt): the
// fuzzer should steer by the code under test, not by the mutator's own branches.
#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "arb_agent_mgmt_wire.h"
#include "arb_agent_wire.h"
#include "arb_fuzz_bodies.h"
#include "msg_agent.h"
#include "msg_internal.h"

namespace arbfuzz {

namespace {

using Bytes = std::vector<std::uint8_t>;

// Reads through memcpy, so any offset in a byte vector can be read whatever its alignment. The
// value is in host byte order, whereas LoadLe, PutLe and StoreLe always use little-endian whatever
// the host.
u32 Load32(const u8 *p)
{
    u32 v = 0;
    std::memcpy(&v, p, sizeof(v));
    return v;
}

u16 Load16(const u8 *p)
{
    u16 v = 0;
    std::memcpy(&v, p, sizeof(v));
    return v;
}

void Store32(u8 *p, u32 v)
{
    std::memcpy(p, &v, sizeof(v));
}

void Store16(u8 *p, u16 v)
{
    std::memcpy(p, &v, sizeof(v));
}

// Builds the value from width bytes, lowest byte first, so width must be at most 8. Example: bytes
// 34 12 with width 2 give 0x1234.
u64 LoadLe(const u8 *p, size_t width)
{
    u64 v = 0;
    for (size_t i = 0; i < width; ++i) {
        v |= u64{p[i]} << (8 * i);
    }
    return v;
}

void PutLe(Bytes &out, u64 v, size_t width)
{
    for (size_t i = 0; i < width; ++i) {
        out.push_back(static_cast<u8>(v >> (8 * i)));
    }
}

void StoreLe(u8 *p, u64 v, size_t width)
{
    for (size_t i = 0; i < width; ++i) {
        p[i] = static_cast<u8>(v >> (8 * i));
    }
}

// Deterministic from libFuzzer's seed, so replaying a seed repeats the same mutation choices.
class Rng {
public:
    explicit Rng(unsigned seed) : rng_(seed) {}
    // Below(0) returns 0 rather than dividing by zero, which lets callers pass an empty
    // container's size. The modulo makes low values slightly more likely, which does not matter
    // here.
    u32 Below(u32 n) { return n == 0 ? 0 : static_cast<u32>(rng_() % n); }
    bool OneIn(u32 n) { return Below(n) == 0; }
    u32 Any() { return static_cast<u32>(rng_()); }

private:
    std::mt19937 rng_;
};

// Lets mutate change bytes in place, growing them by at most grow.
void MutateBytes(Bytes &bytes, size_t grow, ByteMutator mutate)
{
    if (bytes.empty()) {
        // The fuzzer's mutator needs a byte to start from.
        if (grow == 0) {
            return;
        }
        bytes.push_back(0);
        --grow;
    }
    const size_t size = bytes.size();
    // The extra room lets mutate grow the bytes up to size + grow. The returned size is clipped to
    // that room, so a mutator that reports more than maxSize cannot enlarge the vector past the
    // space it was given.
    bytes.resize(size + grow);
    const size_t n = mutate(bytes.data(), size, size + grow);
    bytes.resize(std::min(n, size + grow));
}

// Keeps a fixed-size part fixed-size.
void MutateFixed(Bytes &bytes, ByteMutator mutate)
{
    // Calls MutateBytes with no room to grow and then resizes back to the old size. A shrink is
    // padded with zeros, so a header keeps its width and the offsets behind it stay valid. An
    // empty part stays empty.
    const size_t size = bytes.size();
    MutateBytes(bytes, 0, mutate);
    bytes.resize(size);
}

// Copies at most maxSize bytes back into the fuzzer's buffer. A longer rebuild is cut there,
// possibly in the middle of a message, and the cut length is what gets returned.
size_t Emit(const Bytes &out, u8 *data, size_t maxSize)
{
    const size_t n = std::min(out.size(), maxSize);
    std::memcpy(data, out.data(), n);
    return n;
}

// ---------------------------------------------------------------------------------------------
// Bridge stream

struct BridgeMsg {
    Bytes hdr;
    Bytes body;
};

// Splits the stream the way the bridge reader frames it. An all-ones magic means the body is one
// data header of fixed length, whatever the length field says. Any other magic takes the length at
// offset 8. A body that runs past the end is cut short. Splitting stops at 64 messages or when
// fewer than a header's bytes remain, and those trailing bytes are dropped.
std::vector<BridgeMsg> SplitBridge(const u8 *data, size_t size)
{
    std::vector<BridgeMsg> out;
    size_t pos = 0;
    // pos never passes size, because each step takes at most what remains, so size - pos cannot
    // wrap.
    while (size - pos >= ARB_BRIDGE_HDR_LEN && out.size() < 64) {
        BridgeMsg m;
        m.hdr.assign(data + pos, data + pos + ARB_BRIDGE_HDR_LEN);
        pos += ARB_BRIDGE_HDR_LEN;
        const u32 magic = Load32(m.hdr.data() + 4);
        const size_t len = magic == ARB_BRIDGE_MAGIC_ALL_ONES ? ARB_DATA_HDR_LEN : Load32(m.hdr.data() + 8);
        const size_t take = std::min(len, size - pos);
        m.body.assign(data + pos, data + pos + take);
        pos += take;
        out.push_back(std::move(m));
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Quorum stream

struct DataMsg {
    Bytes hdr;   // 24 bytes
    Bytes area;  // the items (dataLen bytes)
    Bytes extra; // what follows the items (hdrLen - 24 bytes)
};

// Reads the header's 16-bit hdrLen at offset 8 and its 32-bit dataLen at offset 20. The area is
// capped at ARB_DATA_MAX_LEN and at what remains. The header's bytes beyond 24 follow the area as
// extra. Example: hdrLen 40 and dataLen 16 give 16 bytes of area followed by 16 bytes of extra.
std::vector<DataMsg> SplitQuorum(const u8 *data, size_t size)
{
    std::vector<DataMsg> out;
    size_t pos = 0;
    while (size - pos >= ARB_DATA_HDR_LEN && out.size() < 64) {
        DataMsg m;
        m.hdr.assign(data + pos, data + pos + ARB_DATA_HDR_LEN);
        pos += ARB_DATA_HDR_LEN;
        const u32 hdrLen = Load16(m.hdr.data() + 8);
        const u32 dataLen = Load32(m.hdr.data() + 20);
        const size_t areaLen = std::min<size_t>(std::min<u32>(dataLen, ARB_DATA_MAX_LEN), size - pos);
        m.area.assign(data + pos, data + pos + areaLen);
        pos += areaLen;
        const size_t extraLen = std::min<size_t>(hdrLen > ARB_DATA_HDR_LEN ? hdrLen - ARB_DATA_HDR_LEN : 0, size - pos);
        m.extra.assign(data + pos, data + pos + extraLen);
        pos += extraLen;
        out.push_back(std::move(m));
    }
    return out;
}

// An item the validator accepts for this version and operation.
void AppendValidItem(Bytes &area, u32 ver, u32 op, Rng &rng)
{
    // The type is drawn from 1 to 5. A draw that matches none of the named item types gets a
    // random length below 24. A draw of 5 is written as an id from 5 to 1004 so that unknown types
    // are exercised.
    const u32 type = 1 + rng.Below(5);
    u32 count = 0;
    u32 len = 0;
    switch (type) {
    case ARB_TLV_ARRAY_ESN:
        len = ARB_TLV_ARRAY_ESN_LEN;
        break;
    case ARB_TLV_REQ_LIST:
        count = rng.Below(ARB_TLV_REQ_LIST_MAX_COUNT + 1);
        // A fixed request list has one fixed length. Otherwise the length is count entries plus a
        // prefix of 4 bytes for versions 1 and 2, and 8 bytes for other versions. Example: count 3
        // at version 1 gives 3 * ARB_TLV_REQ_LIST_ENTRY_LEN + 4.
        len = op == ARB_DATA_OP_FIXED_REQ_LIST ? ARB_TLV_REQ_LIST_FIXED_LEN
                                               : count * ARB_TLV_REQ_LIST_ENTRY_LEN + ((ver == 1 || ver == 2) ? 4 : 8);
        break;
    case ARB_TLV_CPS_SN:
        len = ARB_TLV_CPS_SN_LEN;
        break;
    case ARB_TLV_VER_LIST:
        count = rng.Below(9);
        len = count * ARB_TLV_VER_LIST_ENTRY_LEN + 4;
        break;
    default:
        len = rng.Below(24);
        break;
    }
    const size_t at = area.size();
    area.resize(at + ARB_TLV_HDR_LEN + len);
    Store32(area.data() + at, type == 5 ? 5 + rng.Below(1000) : type);
    Store32(area.data() + at + 4, len);
    for (u32 i = 0; i < len; ++i) {
        area[at + ARB_TLV_HDR_LEN + i] = static_cast<u8>(rng.Any());
    }
    // The random value's first word is overwritten with count, so that the list's own count agrees
    // with the length chosen above.
    if ((type == ARB_TLV_REQ_LIST || type == ARB_TLV_VER_LIST) && len >= 4) {
        Store32(area.data() + at + ARB_TLV_HDR_LEN, count);
    }
}

// The start offsets of the items a walk of area finds.
std::vector<size_t> ItemStarts(const Bytes &area)
{
    // Each start is recorded before its length is checked, so the last start can belong to an item
    // whose value runs past the area's end. The sum is taken in 64 bits so that a length near 2^32
    // cannot wrap back into the area. The walk keeps at most 256 starts.
    std::vector<size_t> starts;
    size_t pos = 0;
    while (area.size() - pos >= ARB_TLV_HDR_LEN && starts.size() < 256) {
        starts.push_back(pos);
        const u64 next = u64{pos} + ARB_TLV_HDR_LEN + Load32(area.data() + pos + 4);
        if (next > area.size()) {
            break;
        }
        pos = static_cast<size_t>(next);
    }
    return starts;
}

// ---------------------------------------------------------------------------------------------
// Management datagram

constexpr size_t kObjHeadLen = 24;
// A record head is the 8-byte opcode, a 2-byte item count, 2 zero bytes and a 4-byte length of the
// record's items, as JoinMgmt writes it.
constexpr size_t kRecordHeadLen = 16;
// An item head is a 4-byte id, a type byte, a width byte and a 2-byte value length.
constexpr size_t kItemHeadLen = 8;
// Written little-endian at the start of the object head when JoinMgmt fixes up the datagram.
constexpr u32 kObjWireMagic = 0x4A424F4Du;

struct MgmtItem {
    u32 id = 0;
    u8 type = MSGOBJ_ITEM_UNSIGNED;
    u8 width = 4;
    Bytes value;
};

struct MgmtRecord {
    u64 opcode = 0;
    std::vector<MgmtItem> items;
};

// head holds MSG_FRAME_HEAD_LEN bytes and objHead holds kObjHeadLen bytes. Both are present even
// when the input was shorter.
struct MgmtDatagram {
    Bytes head;    // 36 bytes
    Bytes objHead; // 24 bytes
    std::vector<MgmtRecord> records;
};

// Reads what it can; whatever does not parse is dropped.
MgmtDatagram SplitMgmt(const u8 *data, size_t size)
{
    // Short input is zero-padded into head and objHead. The record count is read from objHead
    // offset 6 and capped at MSGOBJ_MAX_RECORDS. Each record's item count is capped at
    // MSGOBJ_MAX_ITEMS. A record's reserved field and its items length are not read, because
    // JoinMgmt recomputes them.
    MgmtDatagram d;
    d.head.assign(MSG_FRAME_HEAD_LEN, 0);
    d.objHead.assign(kObjHeadLen, 0);
    std::memcpy(d.head.data(), data, std::min(size, MSG_FRAME_HEAD_LEN));
    if (size <= MSG_FRAME_HEAD_LEN) {
        return d;
    }
    const u8 *body = data + MSG_FRAME_HEAD_LEN;
    const size_t bodyLen = size - MSG_FRAME_HEAD_LEN;
    std::memcpy(d.objHead.data(), body, std::min(bodyLen, kObjHeadLen));
    size_t pos = kObjHeadLen;
    const u32 recordNum = std::min<u32>(static_cast<u32>(LoadLe(d.objHead.data() + 6, 2)), MSGOBJ_MAX_RECORDS);
    for (u32 r = 0; r < recordNum && bodyLen >= pos + kRecordHeadLen; ++r) {
        MgmtRecord rec;
        rec.opcode = LoadLe(body + pos, 8);
        const u32 itemNum = std::min<u32>(static_cast<u32>(LoadLe(body + pos + 8, 2)), MSGOBJ_MAX_ITEMS);
        pos += kRecordHeadLen;
        for (u32 i = 0; i < itemNum && bodyLen >= pos + kItemHeadLen; ++i) {
            MgmtItem item;
            item.id = static_cast<u32>(LoadLe(body + pos, 4));
            item.type = body[pos + 4];
            item.width = body[pos + 5];
            // The loop condition keeps pos + kItemHeadLen within bodyLen, so this subtraction
            // cannot wrap. A value that claims more than remains is cut to the rest of the body.
            const size_t len = std::min<size_t>(LoadLe(body + pos + 6, 2), bodyLen - pos - kItemHeadLen);
            pos += kItemHeadLen;
            item.value.assign(body + pos, body + pos + len);
            pos += len;
            rec.items.push_back(std::move(item));
        }
        d.records.push_back(std::move(rec));
    }
    return d;
}

// Record and item heads are always rebuilt from the vectors, so their counts and lengths match.
// Without fixUp the object and frame heads are left as they are, which lets a wrong record count
// or a wrong body length through.
Bytes JoinMgmt(MgmtDatagram &d, bool fixUp)
{
    if (fixUp && d.records.size() > MSGOBJ_MAX_RECORDS) {
        d.records.resize(MSGOBJ_MAX_RECORDS);
    }
    Bytes body;
    body.insert(body.end(), d.objHead.begin(), d.objHead.end());
    for (MgmtRecord &rec : d.records) {
        if (fixUp) {
            // Item ids are 16 bits and unique within their record.
            std::vector<u32> seen;
            // Masks every id in place and then drops each later duplicate, keeping the first.
            // Example, with a 16-bit mask: ids 0x10005 and 5 both become 5, and the second item is
            // removed.
            std::erase_if(rec.items, [&seen](MgmtItem &item) {
                item.id &= MSGOBJ_MAX_ITEM_ID;
                if (std::find(seen.begin(), seen.end(), item.id) != seen.end()) {
                    return true;
                }
                seen.push_back(item.id);
                return false;
            });
            if (rec.items.size() > MSGOBJ_MAX_ITEMS) {
                rec.items.resize(MSGOBJ_MAX_ITEMS);
            }
        }
        Bytes items;
        for (MgmtItem &item : rec.items) {
            if (fixUp) {
                // An unsigned item gets a width of 1, 2, 4 or 8 (any other width becomes 4) and a
                // value of exactly that width, truncated or zero-padded. Every other type becomes
                // a string with no zero bytes, capped at MSGOBJ_MAX_STRING_LEN.
                if (item.type == MSGOBJ_ITEM_UNSIGNED) {
                    static constexpr u8 kWidths[] = {1, 2, 4, 8};
                    if (std::find(std::begin(kWidths), std::end(kWidths), item.width) == std::end(kWidths)) {
                        item.width = 4;
                    }
                    item.value.resize(item.width);
                } else {
                    item.type = MSGOBJ_ITEM_STRING;
                    item.width = 0;
                    std::replace(item.value.begin(), item.value.end(), u8{0}, u8{'x'});
                    item.value.resize(std::min<size_t>(item.value.size(), MSGOBJ_MAX_STRING_LEN));
                }
            }
            PutLe(items, item.id, 4);
            items.push_back(item.type);
            items.push_back(item.width);
            PutLe(items, item.value.size(), 2);
            items.insert(items.end(), item.value.begin(), item.value.end());
        }
        PutLe(body, rec.opcode, 8);
        PutLe(body, rec.items.size(), 2);
        PutLe(body, 0, 2);
        PutLe(body, items.size(), 4);
        body.insert(body.end(), items.begin(), items.end());
    }
    if (fixUp) {
        // The object head gets its magic, version 1 at offset 4, the record count at 6, the whole
        // body length at 16 (object head included) and zero at 20. The frame head gets the body
        // length at 8, zero at 14 and eight zero bytes at 28.
        StoreLe(body.data(), kObjWireMagic, 4);
        StoreLe(body.data() + 4, 1, 2);
        StoreLe(body.data() + 6, d.records.size(), 2);
        StoreLe(body.data() + 16, body.size(), 4);
        StoreLe(body.data() + 20, 0, 4);
        StoreLe(d.head.data() + 8, body.size(), 4);
        StoreLe(d.head.data() + 14, 0, 2);
        const u64 type = LoadLe(d.head.data() + 12, 2);
        // A message type outside the request-to-report range is replaced by report. Types inside
        // the range are kept.
        if (type < MSG_TYPE_REQUEST || type > MSG_TYPE_REPORT) {
            StoreLe(d.head.data() + 12, MSG_TYPE_REPORT, 2);
        }
        StoreLe(d.head.data() + 28, 0, 8);
    }
    Bytes out = d.head;
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Mutators

std::size_t MutateBridgeStream(std::uint8_t *data, std::size_t size, std::size_t maxSize, unsigned seed,
                               ByteMutator mutate)
{
    Rng rng(seed);
    // One seed in eight skips the structure and mutates raw bytes, so that broken framing still
    // reaches the reader.
    if (rng.OneIn(8)) {
        return mutate(data, size, maxSize);
    }
    std::vector<BridgeMsg> msgs = SplitBridge(data, size);
    // An input too short for one header is replaced by a single zeroed link-connect header. The
    // rejoin below gives it a magic and a length.
    if (msgs.empty()) {
        BridgeMsg m;
        m.hdr.assign(ARB_BRIDGE_HDR_LEN, 0);
        Store32(m.hdr.data(), ARB_OP_LINK_CONNECT);
        msgs.push_back(std::move(m));
    }
    // i names a position, not a message. After a swap, whichever message lands at i counts as
    // changed. Erasing the last message leaves no position equal to i, so every message is framed
    // properly.
    const size_t i = rng.Below(static_cast<u32>(msgs.size()));
    switch (rng.Below(6)) {
    case 0:
        MutateFixed(msgs[i].hdr, mutate);
        break;
    case 1:
        MutateBytes(msgs[i].body, 64, mutate);
        break;
    case 2:
        if (msgs.size() < 32) {
            msgs.insert(msgs.begin() + static_cast<std::ptrdiff_t>(i), msgs[i]);
        }
        break;
    case 3:
        if (msgs.size() > 1) {
            msgs.erase(msgs.begin() + static_cast<std::ptrdiff_t>(i));
        }
        break;
    case 4:
        // Sets an opcode from 1 to one past ARB_OP_KNOWN_ERROR, so the unknown-opcode path is also
        // drawn.
        Store32(msgs[i].hdr.data(), 1 + rng.Below(ARB_OP_KNOWN_ERROR + 1));
        break;
    default:
        std::swap(msgs[i], msgs[rng.Below(static_cast<u32>(msgs.size()))]);
        break;
    }
    // Only the changed message may keep a wrong magic or length; the others stay well framed,
    // so that the change is read where it was made.
    Bytes out;
    for (size_t k = 0; k < msgs.size(); ++k) {
        BridgeMsg &m = msgs[k];
        const bool changed = k == i;
        // Unchanged messages always get a good magic: all-ones if they had it, otherwise the
        // message magic. The changed message keeps its magic one time in eight and becomes
        // all-ones one time in sixteen. An all-ones body is resized to one data header, because
        // the reader takes that fixed length.
        if (!changed || !rng.OneIn(8)) {
            const bool knownError = Load32(m.hdr.data() + 4) == ARB_BRIDGE_MAGIC_ALL_ONES || (changed && rng.OneIn(16));
            Store32(m.hdr.data() + 4, knownError ? ARB_BRIDGE_MAGIC_ALL_ONES : ARB_BRIDGE_MSG_MAGIC);
            if (knownError) {
                m.body.resize(ARB_DATA_HDR_LEN);
            }
        }
        // The length field is set to the body size, except that one time in eight the changed
        // message keeps its stale length.
        if (!changed || !rng.OneIn(8)) {
            Store32(m.hdr.data() + 8, static_cast<u32>(m.body.size()));
        }
        out.insert(out.end(), m.hdr.begin(), m.hdr.end());
        out.insert(out.end(), m.body.begin(), m.body.end());
    }
    return Emit(out, data, maxSize);
}

std::size_t MutateQuorumStream(std::uint8_t *data, std::size_t size, std::size_t maxSize, unsigned seed,
                               ByteMutator mutate)
{
    Rng rng(seed);
    if (rng.OneIn(8)) {
        return mutate(data, size, maxSize);
    }
    std::vector<DataMsg> msgs = SplitQuorum(data, size);
    if (msgs.empty()) {
        DataMsg m;
        m.hdr.assign(ARB_DATA_HDR_LEN, 0);
        // The seed message is version 3 at offset 0 and op 1 at offset 4. The rejoin fills in both
        // length fields.
        Store16(m.hdr.data(), 3);
        Store32(m.hdr.data() + 4, 1);
        msgs.push_back(std::move(m));
    }
    const size_t i = rng.Below(static_cast<u32>(msgs.size()));
    // m is not touched after the insert or erase cases, which may move the vector's elements.
    DataMsg &m = msgs[i];
    // Read before any case changes the header, so that AppendValidItem sizes the item for the
    // header it is added under.
    const u32 ver = Load16(m.hdr.data());
    const u32 op = Load32(m.hdr.data() + 4);
    switch (rng.Below(9)) {
    case 0:
        MutateFixed(m.hdr, mutate);
        break;
    case 1:
        MutateBytes(m.area, 64, mutate);
        break;
    case 2:
        // An item is appended only while the area is more than 300 bytes under the maximum. The
        // rejoin still trims the area to ARB_DATA_MAX_LEN.
        if (m.area.size() < ARB_DATA_MAX_LEN - 300) {
            AppendValidItem(m.area, ver, op, rng);
        }
        break;
    case 3: {
        // One item's value, its fixed part left alone.
        const std::vector<size_t> starts = ItemStarts(m.area);
        if (!starts.empty()) {
            const size_t at = starts[rng.Below(static_cast<u32>(starts.size()))];
            // The length is clipped to what remains of the area, so the last item's value may be
            // shorter than its length field says. MutateFixed keeps the value's size, so the later
            // items do not move.
            const size_t len = std::min<size_t>(Load32(m.area.data() + at + 4), m.area.size() - at - ARB_TLV_HDR_LEN);
            Bytes value(m.area.begin() + static_cast<std::ptrdiff_t>(at + ARB_TLV_HDR_LEN),
                        m.area.begin() + static_cast<std::ptrdiff_t>(at + ARB_TLV_HDR_LEN + len));
            MutateFixed(value, mutate);
            std::copy(value.begin(), value.end(), m.area.begin() + static_cast<std::ptrdiff_t>(at + ARB_TLV_HDR_LEN));
        }
        break;
    }
    case 4: {
        // One item's length or count near its edges.
        const std::vector<size_t> starts = ItemStarts(m.area);
        if (!starts.empty()) {
            const size_t at = starts[rng.Below(static_cast<u32>(starts.size()))];
            // Steps either the length field at offset 4 or the first value word, which holds the
            // count for lists. The step is applied only when those 4 bytes lie inside the area.
            // The arithmetic is unsigned, so 0 minus 1 becomes 0xFFFFFFFF.
            const size_t field = at + (rng.OneIn(2) ? 4 : ARB_TLV_HDR_LEN);
            if (field + 4 <= m.area.size()) {
                static constexpr i32 kSteps[] = {-16, -4, -1, 1, 4, 16};
                Store32(m.area.data() + field, Load32(m.area.data() + field) + static_cast<u32>(kSteps[rng.Below(6)]));
            }
        }
        break;
    }
    case 5:
        // The op is mostly drawn from 0 to ARB_DATA_OP_MAX + 1, so one value past the top is
        // included, and one time in eight it is any 32-bit value. The version is drawn from 0 to
        // 4.
        Store32(m.hdr.data() + 4, rng.OneIn(8) ? rng.Any() : rng.Below(ARB_DATA_OP_MAX + 2));
        Store16(m.hdr.data(), static_cast<u16>(rng.Below(5)));
        break;
    case 6:
        MutateBytes(m.extra, 16, mutate);
        break;
    case 7:
        if (msgs.size() < 32) {
            msgs.insert(msgs.begin() + static_cast<std::ptrdiff_t>(i), msgs[i]);
        }
        break;
    default:
        if (msgs.size() > 1) {
            msgs.erase(msgs.begin() + static_cast<std::ptrdiff_t>(i));
        }
        break;
    }
    Bytes out;
    for (size_t k = 0; k < msgs.size(); ++k) {
        DataMsg &msg = msgs[k];
        const bool changed = k == i;
        // The area is trimmed before its length is written, so dataLen never claims more than
        // ARB_DATA_MAX_LEN.
        msg.area.resize(std::min<size_t>(msg.area.size(), ARB_DATA_MAX_LEN));
        if (!changed || !rng.OneIn(8)) {
            // hdrLen becomes 24 plus the extra's size and dataLen becomes the area's size. The
            // changed message keeps a stale value for each of them one time in eight.
            Store16(msg.hdr.data() + 8, static_cast<u16>(ARB_DATA_HDR_LEN + msg.extra.size()));
        }
        if (!changed || !rng.OneIn(8)) {
            Store32(msg.hdr.data() + 20, static_cast<u32>(msg.area.size()));
        }
        out.insert(out.end(), msg.hdr.begin(), msg.hdr.end());
        out.insert(out.end(), msg.area.begin(), msg.area.end());
        out.insert(out.end(), msg.extra.begin(), msg.extra.end());
    }
    return Emit(out, data, maxSize);
}

std::size_t MutateMgmtDatagram(std::uint8_t *data, std::size_t size, std::size_t maxSize, unsigned seed,
                               ByteMutator mutate)
{
    Rng rng(seed);
    if (rng.OneIn(8)) {
        return mutate(data, size, maxSize);
    }
    MgmtDatagram d = SplitMgmt(data, size);
    // Makes sure there is a record to pick, so rec below always refers to an element.
    if (d.records.empty()) {
        d.records.emplace_back();
    }
    // rec and item are not used after the push_back, which may reallocate. The item erase works
    // out its index from the pointer before erasing.
    MgmtRecord &rec = d.records[rng.Below(static_cast<u32>(d.records.size()))];
    MgmtItem *item = rec.items.empty() ? nullptr : &rec.items[rng.Below(static_cast<u32>(rec.items.size()))];
    switch (rng.Below(10)) {
    case 0:
        MutateFixed(d.head, mutate);
        break;
    case 1:
        MutateFixed(d.objHead, mutate);
        break;
    case 2:
        if (item != nullptr) {
            MutateBytes(item->value, 16, mutate);
        }
        break;
    case 3:
        // One item past MSGOBJ_MAX_ITEMS is allowed so the over-limit check can be reached. The
        // fix-up trims back to the maximum, so only unfixed rounds send it. Ids are sometimes
        // small and sometimes any 32-bit value, which the fix-up masks.
        if (rec.items.size() < MSGOBJ_MAX_ITEMS + 1) {
            MgmtItem added;
            added.id = rng.OneIn(2) ? rng.Below(100) : rng.Any();
            added.type = rng.OneIn(2) ? MSGOBJ_ITEM_UNSIGNED : MSGOBJ_ITEM_STRING;
            added.width = static_cast<u8>(1u << rng.Below(4));
            added.value.resize(added.type == MSGOBJ_ITEM_UNSIGNED ? added.width : rng.Below(20));
            for (u8 &b : added.value) {
                b = static_cast<u8>(rng.Any());
            }
            rec.items.push_back(std::move(added));
        }
        break;
    case 4:
        if (item != nullptr) {
            rec.items.erase(rec.items.begin() + (item - rec.items.data()));
        }
        break;
    case 5:
        // A record is copied until there is one more than MSGOBJ_MAX_RECORDS. As with items, the
        // surplus survives only in the one round in sixteen without fix-up.
        if (d.records.size() < MSGOBJ_MAX_RECORDS + 1) {
            d.records.push_back(rec);
        }
        break;
    case 6:
        if (d.records.size() > 1) {
            d.records.pop_back();
        }
        break;
    case 7:
        // Aims at the certificate-event handler half the time and at an arbitrary opcode
        // otherwise.
        rec.opcode = rng.OneIn(2) ? ARB_OMM_OP_CERT_EVENT : rng.Any();
        break;
    case 8:
        if (item != nullptr) {
            static constexpr u32 kIds[] = {ARB_OMM_ITEM_EVENT, ARB_OMM_ITEM_CIPHER_MAP};
            // Gives the item one of the two ids the handlers look for, mostly as an unsigned item
            // with a width of 1, 2, 4 or 8.
            item->id = kIds[rng.Below(2)];
            item->type = static_cast<u8>(rng.OneIn(8) ? rng.Any() : MSGOBJ_ITEM_UNSIGNED);
            item->width = static_cast<u8>(1u << rng.Below(4));
        }
        break;
    default:
        // Writes one of the two handler opcodes at frame-head offset 16. Message type 4 at offset
        // 12 is used seven times in eight, with a small random type otherwise.
        StoreLe(d.head.data() + 16, rng.OneIn(2) ? ARB_OMM_HDR_OPCODE : ARB_OMM_HDR_OPCODE_CIPHER, 4);
        StoreLe(d.head.data() + 12, rng.OneIn(8) ? rng.Below(5) : u32{MSG_TYPE_REPORT}, 2);
        break;
    }
    // Fixes up 15 rounds in 16. The rest keep whatever object and frame heads the case left.
    const Bytes out = JoinMgmt(d, !rng.OneIn(16));
    return Emit(out, data, maxSize);
}

} // namespace arbfuzz

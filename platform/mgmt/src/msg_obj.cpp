// Message objects: typed items in records, and their encoded form (drawn in msg_agent.h).
#include <cstring>
#include <new>

#include "byte_cursor.h"
#include "msg_agent.h"
#include "msg_internal.h"

// One typed value in a record. An unsigned item uses width and value, with str left null. A string
// item uses len and an owned copy in str, which ClearItem releases.
struct MsgObjItem {
    u32 id;
    u8 type;   // MSGOBJ_ITEM_UNSIGNED or MSGOBJ_ITEM_STRING
    u8 width;  // unsigned: 1, 2, 4 or 8
    u16 len;   // string: length without the NUL
    u64 value; // unsigned
    char *str; // string: NUL-terminated copy from OmmLibAlloc
};

// A record is an opcode plus up to MSGOBJ_MAX_ITEMS items, kept packed at the front of items.
// itemNum counts the used slots, so items[0..itemNum) are live and the rest are zero.
struct MsgObjRecord {
    u64 opcode;
    u32 itemNum;
    MsgObjItem items[MSGOBJ_MAX_ITEMS];
};

// The object head. Only Fail and NewObj write lastError. A successful call leaves it unchanged, so
// it keeps the last failure until another one replaces it.
struct MSGOBJ_S {
    u32 magic;
    u32 objType;
    u32 pid;
    u32 lastError;
    u32 recordNum;
    MsgObjRecord *records; // recordNum entries, in the same block right after this head
};

namespace {

// Marks a live object. ValidObj checks it on every entry point, and FreeObj clears it before the
// block is released.
constexpr u32 kObjMagic = 0x4D4F424Au;
constexpr u32 kWireMagic = 0x4A424F4Du; // "MOBJ" as little-endian bytes
// DecodeSub refuses any head whose version differs from this one.
constexpr u16 kWireVersion = 1;

// Wire layouts, pinned; the codec writes and reads them field by field at these offsets.
struct WireObjHead {
    u32 magic;
    u16 version;
    u16 recordNum;
    u32 objType;
    u32 pid;
    u32 totalLen;
    u32 reserved;
};
struct WireRecordHead {
    u64 opcode;
    u16 itemNum;
    u16 reserved;
    u32 itemBytes;
};
struct WireItemHead {
    u32 id;
    u8 type;
    u8 width;
    u16 valueLen;
};
static_assert(sizeof(WireObjHead) == 24 && std::is_trivially_copyable_v<WireObjHead>);
static_assert(offsetof(WireObjHead, version) == 4 && offsetof(WireObjHead, recordNum) == 6);
static_assert(offsetof(WireObjHead, objType) == 8 && offsetof(WireObjHead, pid) == 12);
static_assert(offsetof(WireObjHead, totalLen) == 16 && offsetof(WireObjHead, reserved) == 20);
static_assert(sizeof(WireRecordHead) == 16 && std::is_trivially_copyable_v<WireRecordHead>);
static_assert(offsetof(WireRecordHead, itemNum) == 8 && offsetof(WireRecordHead, itemBytes) == 12);
static_assert(sizeof(WireItemHead) == 8 && std::is_trivially_copyable_v<WireItemHead>);
static_assert(offsetof(WireItemHead, type) == 4 && offsetof(WireItemHead, width) == 5);
static_assert(offsetof(WireItemHead, valueLen) == 6);

// The largest encoding an object can have; keeps every size computation inside 32 bits.
constexpr u64 kMaxEncodedLen =
    sizeof(WireObjHead) +
    u64{MSGOBJ_MAX_RECORDS} * (sizeof(WireRecordHead) + u64{MSGOBJ_MAX_ITEMS} * (sizeof(WireItemHead) + MSGOBJ_MAX_STRING_LEN));
// With this bound, EncodedLen's result can be cast to u32 in MSGOBJ_GetObjInfoSub and written as
// the 4-byte totalLen without losing bits.
static_assert(kMaxEncodedLen < 0xFFFFFFFFu);

constexpr bool ValidWidth(u32 width)
{
    return width == 1 || width == 2 || width == 4 || width == 8;
}

constexpr bool FitsWidth(u64 value, u32 width)
{
    // Width 8 short-circuits, because shifting a u64 by 64 is undefined. For example, width 2
    // accepts 65535, since 65535 < 1 << 16, but refuses 70000.
    return width == 8 || value < (u64{1} << (width * 8));
}

// Little-endian writer over a buffer whose size the caller has checked.
class Writer {
public:
    // Does no bounds checking. MSGOBJ_EncodeSub compares EncodedLen with the buffer size before it
    // creates one.
    explicit Writer(u8 *buf) : p_(buf) {}
    // Writes the low width bytes of value, lowest first. Put(0x0102, 2) stores 02 01.
    void Put(u64 value, size_t width)
    {
        for (size_t i = 0; i < width; ++i) {
            *p_++ = static_cast<u8>(value >> (8 * i));
        }
    }
    void PutBytes(const void *src, size_t len)
    {
        std::memcpy(p_, src, len);
        p_ += len;
    }

private:
    u8 *p_;
};

bool ValidObj(const MSGOBJ_S *obj)
{
    return obj != nullptr && obj->magic == kObjMagic;
}

// Records err in the object only when the object is valid, so a null or foreign handle is never
// written to. It always logs at debug level and returns err, so callers can write "return
// Fail(...)".
u32 Fail(MSGOBJ_S *obj, u32 err, const char *function, u32 line)
{
    if (ValidObj(obj)) {
        obj->lastError = err;
    }
    OmmLibLog(OMM_LOG_DEBUG, function, line, "Message object call failed: 0x%x.", err);
    return err;
}

// Returns null for an out-of-range record number, which callers report as MSG_ERR_NO_RECORD.
MsgObjRecord *RecordOf(MSGOBJ_S *obj, u32 record)
{
    return record < obj->recordNum ? &obj->records[record] : nullptr;
}

// A linear search over the live items, returning the first match. Ids are unique within a record
// because SlotFor reuses a matching slot and DecodeItem refuses repeats.
MsgObjItem *FindItem(MsgObjRecord *rec, u32 id)
{
    for (u32 i = 0; i < rec->itemNum; ++i) {
        if (rec->items[i].id == id) {
            return &rec->items[i];
        }
    }
    return nullptr;
}

void ClearItem(MsgObjItem *item)
{
    // str is null for unsigned items, and OmmLibFree returns at once on null, so this is called
    // for both types.
    OmmLibFree(item->str);
    *item = MsgObjItem{};
}

// The item to write for id: the present one (its old value released) or a fresh slot.
MsgObjItem *SlotFor(MsgObjRecord *rec, u32 id)
{
    // A set on an existing id overwrites that item in place and keeps its position in the record.
    // The id must be written again because ClearItem zeroed it.
    if (MsgObjItem *item = FindItem(rec, id)) {
        ClearItem(item);
        item->id = id;
        return item;
    }
    // Returns null only when the id is new and the record already holds MSGOBJ_MAX_ITEMS items.
    if (rec->itemNum >= MSGOBJ_MAX_ITEMS) {
        return nullptr;
    }
    MsgObjItem *item = &rec->items[rec->itemNum++];
    *item = MsgObjItem{};
    item->id = id;
    return item;
}

// Uses the same per-item sizes MSGOBJ_EncodeSub writes. A string adds its len with no NUL, and an
// unsigned item adds its width. For example, one record with a 4-byte item and a 5-character
// string gives 24 + 16 + (8 + 4) + (8 + 5) = 65.
u64 EncodedLen(const MSGOBJ_S *obj)
{
    u64 total = sizeof(WireObjHead);
    for (u32 r = 0; r < obj->recordNum; ++r) {
        const MsgObjRecord &rec = obj->records[r];
        total += sizeof(WireRecordHead);
        for (u32 i = 0; i < rec.itemNum; ++i) {
            const MsgObjItem &item = rec.items[i];
            total += sizeof(WireItemHead) + (item.type == MSGOBJ_ITEM_STRING ? item.len : item.width);
        }
    }
    return total;
}

MSGOBJ_S *NewObj(u32 recordNum, u32 objType, u32 pid)
{
    // Zero records or more than MSGOBJ_MAX_RECORDS both give null. DecodeSub applies the same
    // bound to the wire count.
    if (recordNum == 0 || recordNum > MSGOBJ_MAX_RECORDS) {
        return nullptr;
    }
    // The head and all records come from one allocation, so a single OmmLibFree in FreeObj
    // releases everything.
    void *block = OmmLibAlloc(sizeof(MSGOBJ_S) + sizeof(MsgObjRecord) * recordNum);
    if (block == nullptr) {
        return nullptr;
    }
    auto *obj = new (block) MSGOBJ_S{kObjMagic, objType, pid, MSG_OK, recordNum, nullptr};
    auto *records = reinterpret_cast<MsgObjRecord *>(static_cast<u8 *>(block) + sizeof(MSGOBJ_S));
    for (u32 r = 0; r < recordNum; ++r) {
        // Value-initialising each record gives itemNum 0, opcode 0, and null string pointers,
        // which ClearItem and FreeObj rely on.
        new (&records[r]) MsgObjRecord{};
    }
    obj->records = records;
    return obj;
}

// Guarantees that the records placed directly after the head start at an address suitable for
// MsgObjRecord.
static_assert(sizeof(MSGOBJ_S) % alignof(MsgObjRecord) == 0);

void FreeObj(MSGOBJ_S *obj)
{
    // Only the first itemNum items of each record can own a string. Slots beyond them are zero, so
    // they are not visited.
    for (u32 r = 0; r < obj->recordNum; ++r) {
        MsgObjRecord &rec = obj->records[r];
        for (u32 i = 0; i < rec.itemNum; ++i) {
            ClearItem(&rec.items[i]);
        }
    }
    obj->magic = 0;
    OmmLibFree(obj);
}

// Decodes one item into rec; false when the bytes are not a valid item.
bool DecodeItem(ByteCursor &rd, MsgObjRecord *rec)
{
    // Each field is read into a u64, so the checks below compare the wire values before any
    // narrowing.
    u64 id = 0, type = 0, width = 0, len = 0;
    if (!rd.ReadLe(4, &id) || !rd.ReadLe(1, &type) || !rd.ReadLe(1, &width) || !rd.ReadLe(2, &len)) {
        return false;
    }
    // Refuses ids above the limit, a second item with an id already in the record, and a record
    // already full. These checks run before the value bytes are taken.
    if (id > MSGOBJ_MAX_ITEM_ID || FindItem(rec, static_cast<u32>(id)) != nullptr || rec->itemNum >= MSGOBJ_MAX_ITEMS) {
        return false;
    }
    const u8 *value = rd.Take(len);
    if (value == nullptr) {
        return false;
    }
    MsgObjItem item{};
    item.id = static_cast<u32>(id);
    if (type == MSGOBJ_ITEM_UNSIGNED) {
        // The wire length of an unsigned value must equal its width. For example, width 4 with len
        // 4 is accepted, while width 4 with len 8 is refused.
        if (!ValidWidth(static_cast<u32>(width)) || len != width) {
            return false;
        }
        for (u64 i = 0; i < len; ++i) {
            item.value |= u64{value[i]} << (8 * i);
        }
        item.type = MSGOBJ_ITEM_UNSIGNED;
        item.width = static_cast<u8>(width);
    } else if (type == MSGOBJ_ITEM_STRING) {
        // Strings must have width 0, stay within the length limit, and contain no NUL. An embedded
        // NUL would make the NUL-terminated copy shorter than len.
        if (width != 0 || len > MSGOBJ_MAX_STRING_LEN || std::memchr(value, 0, len) != nullptr) {
            return false;
        }
        item.str = static_cast<char *>(OmmLibAlloc(len + 1));
        if (item.str == nullptr) {
            return false;
        }
        std::memcpy(item.str, value, len);
        item.str[len] = '\0';
        item.type = MSGOBJ_ITEM_STRING;
        item.len = static_cast<u16>(len);
    } else {
        return false;
    }
    // The item is added only after every check and the allocation have succeeded. If DecodeItem
    // fails, nothing is added to the record.
    rec->items[rec->itemNum++] = item;
    return true;
}

bool DecodeRecord(ByteCursor &rd, MsgObjRecord *rec)
{
    u64 opcode = 0, itemNum = 0, reserved = 0, itemBytes = 0;
    if (!rd.ReadLe(8, &opcode) || !rd.ReadLe(2, &itemNum) || !rd.ReadLe(2, &reserved) || !rd.ReadLe(4, &itemBytes)) {
        return false;
    }
    // The record's declared item bytes must fit in what the outer cursor still holds.
    if (reserved != 0 || itemNum > MSGOBJ_MAX_ITEMS || itemBytes > rd.Remaining()) {
        return false;
    }
    // The opcode is stored before the items are read. If a later step fails, DecodeSub frees the
    // whole object, including the items decoded so far.
    rec->opcode = opcode;
    // The items are read through their own cursor so that they cannot spill into the next record.
    ByteCursor sub = rd.Sub(itemBytes);
    for (u64 i = 0; i < itemNum; ++i) {
        if (!DecodeItem(sub, rec)) {
            return false;
        }
    }
    // The items must use exactly itemBytes. For example, itemBytes 20 holding one 12-byte item
    // leaves 8 bytes unread, and the record is refused.
    return sub.Ok() && sub.Remaining() == 0;
}

} // namespace

// Returns null with an error log when recordNum is 0 or too large, or when allocation fails.
MSGOBJ_S *MSGOBJ_CreateSub(u32 recordNum, u32 objType, u32 pid, const char *function, u32 line)
{
    MSGOBJ_S *obj = NewObj(recordNum, objType, pid);
    if (obj == nullptr) {
        OmmLibLog(OMM_LOG_ERROR, function, line, "Create message object failed, records: %u.", recordNum);
    }
    return obj;
}

void MSGOBJ_DestroySub(MSGOBJ_S *obj, const char *function, u32 line)
{
    // Destroying null does nothing. A handle without the live magic is logged and left alone
    // rather than freed.
    if (obj == nullptr) {
        return;
    }
    if (!ValidObj(obj)) {
        OmmLibLog(OMM_LOG_ERROR, function, line, "Refused to destroy an invalid message object (%p).", (void *)obj);
        return;
    }
    FreeObj(obj);
}

u32 MSGOBJ_GetLastErrorSub(const MSGOBJ_S *obj, const char *function, u32 line)
{
    (void)function;
    (void)line;
    // Reports MSG_ERR_PARAM for an invalid handle, because Fail could not have stored anything in
    // it.
    return ValidObj(obj) ? obj->lastError : MSG_ERR_PARAM;
}

u32 MSGOBJ_SetRecordOpcodeSub(MSGOBJ_S *obj, u32 record, u64 opcode, const char *function, u32 line)
{
    if (!ValidObj(obj)) {
        return Fail(obj, MSG_ERR_PARAM, function, line);
    }
    MsgObjRecord *rec = RecordOf(obj, record);
    if (rec == nullptr) {
        return Fail(obj, MSG_ERR_NO_RECORD, function, line);
    }
    rec->opcode = opcode;
    return MSG_OK;
}

u32 MSGOBJ_GetRecordOpcodeSub(MSGOBJ_S *obj, u32 record, u64 *opcode, const char *function, u32 line)
{
    if (!ValidObj(obj) || opcode == nullptr) {
        return Fail(obj, MSG_ERR_PARAM, function, line);
    }
    MsgObjRecord *rec = RecordOf(obj, record);
    if (rec == nullptr) {
        return Fail(obj, MSG_ERR_NO_RECORD, function, line);
    }
    *opcode = rec->opcode;
    return MSG_OK;
}

u32 MSGOBJ_SetItemUnsignedSub(MSGOBJ_S *obj, u32 record, u32 item, u64 value, u32 width, u32 type,
                              const char *function, u32 line)
{
    // Checks run in a fixed order: PARAM, then RANGE, then NO_RECORD, then FULL. A value too large
    // for its width is refused before the record is looked up.
    if (!ValidObj(obj) || item > MSGOBJ_MAX_ITEM_ID || type != MSGOBJ_ITEM_UNSIGNED || !ValidWidth(width)) {
        return Fail(obj, MSG_ERR_PARAM, function, line);
    }
    if (!FitsWidth(value, width)) {
        return Fail(obj, MSG_ERR_RANGE, function, line);
    }
    MsgObjRecord *rec = RecordOf(obj, record);
    if (rec == nullptr) {
        return Fail(obj, MSG_ERR_NO_RECORD, function, line);
    }
    // If the id already exists, its old value, including a string, is released here and the item
    // becomes unsigned.
    MsgObjItem *slot = SlotFor(rec, item);
    if (slot == nullptr) {
        return Fail(obj, MSG_ERR_FULL, function, line);
    }
    slot->type = MSGOBJ_ITEM_UNSIGNED;
    slot->width = static_cast<u8>(width);
    slot->value = value;
    return MSG_OK;
}

u32 MSGOBJ_GetItemUnsignedSub(MSGOBJ_S *obj, u32 record, u32 item, void *out, u32 outSize, const char *function,
                              u32 line)
{
    // outSize must be 1, 2, 4 or 8, and it names the size of the caller's variable.
    if (!ValidObj(obj) || out == nullptr || !ValidWidth(outSize)) {
        return Fail(obj, MSG_ERR_PARAM, function, line);
    }
    MsgObjRecord *rec = RecordOf(obj, record);
    if (rec == nullptr) {
        return Fail(obj, MSG_ERR_NO_RECORD, function, line);
    }
    const MsgObjItem *found = FindItem(rec, item);
    if (found == nullptr) {
        return Fail(obj, MSG_ERR_NO_ITEM, function, line);
    }
    if (found->type != MSGOBJ_ITEM_UNSIGNED) {
        return Fail(obj, MSG_ERR_TYPE, function, line);
    }
    // The fit is checked against outSize, not against the stored width. A width-8 item holding 300
    // can be read into 2 bytes, but one holding 70000 gives MSG_ERR_RANGE.
    if (!FitsWidth(found->value, outSize)) {
        return Fail(obj, MSG_ERR_RANGE, function, line);
    }
    // Each case narrows the value and copies it with memcpy, so out needs no particular alignment
    // and receives the value in host byte order.
    switch (outSize) {
    case 1: {
        const u8 v = static_cast<u8>(found->value);
        std::memcpy(out, &v, sizeof(v));
        break;
    }
    case 2: {
        const u16 v = static_cast<u16>(found->value);
        std::memcpy(out, &v, sizeof(v));
        break;
    }
    case 4: {
        const u32 v = static_cast<u32>(found->value);
        std::memcpy(out, &v, sizeof(v));
        break;
    }
    default:
        std::memcpy(out, &found->value, sizeof(found->value));
        break;
    }
    return MSG_OK;
}

u32 MSGOBJ_SetItemStringSub(MSGOBJ_S *obj, u32 record, u32 item, const char *value, const char *function, u32 line)
{
    if (!ValidObj(obj) || value == nullptr || item > MSGOBJ_MAX_ITEM_ID) {
        return Fail(obj, MSG_ERR_PARAM, function, line);
    }
    // strnlen stops after MSGOBJ_MAX_STRING_LEN + 1 characters, so an overlong string is detected
    // without scanning to its end.
    const size_t len = strnlen(value, MSGOBJ_MAX_STRING_LEN + 1);
    if (len > MSGOBJ_MAX_STRING_LEN) {
        return Fail(obj, MSG_ERR_RANGE, function, line);
    }
    MsgObjRecord *rec = RecordOf(obj, record);
    if (rec == nullptr) {
        return Fail(obj, MSG_ERR_NO_RECORD, function, line);
    }
    // The copy is made before SlotFor runs. If the allocation fails, an existing item with this id
    // keeps its old value.
    char *copy = static_cast<char *>(OmmLibAlloc(len + 1));
    if (copy == nullptr) {
        return Fail(obj, MSG_ERR_NO_MEM, function, line);
    }
    // Copies len + 1 bytes, so the stored copy includes the terminating NUL.
    std::memcpy(copy, value, len + 1);
    MsgObjItem *slot = SlotFor(rec, item);
    if (slot == nullptr) {
        OmmLibFree(copy);
        return Fail(obj, MSG_ERR_FULL, function, line);
    }
    slot->type = MSGOBJ_ITEM_STRING;
    slot->len = static_cast<u16>(len);
    slot->str = copy;
    return MSG_OK;
}

u32 MSGOBJ_GetItemStringSub(MSGOBJ_S *obj, u32 record, u32 item, char **out, const char *function, u32 line)
{
    if (out == nullptr) {
        return Fail(obj, MSG_ERR_PARAM, function, line);
    }
    *out = nullptr;
    if (!ValidObj(obj)) {
        return Fail(obj, MSG_ERR_PARAM, function, line);
    }
    MsgObjRecord *rec = RecordOf(obj, record);
    if (rec == nullptr) {
        return Fail(obj, MSG_ERR_NO_RECORD, function, line);
    }
    MsgObjItem *found = FindItem(rec, item);
    if (found == nullptr) {
        return Fail(obj, MSG_ERR_NO_ITEM, function, line);
    }
    if (found->type != MSGOBJ_ITEM_STRING) {
        return Fail(obj, MSG_ERR_TYPE, function, line);
    }
    *out = found->str;
    return MSG_OK;
}

u32 MSGOBJ_GetItemTypeSub(const MSGOBJ_S *obj, u32 record, u32 item, const char *function, u32 line)
{
    (void)function;
    (void)line;
    // Failures here return MSGOBJ_ITEM_NONE and do not touch lastError.
    if (!ValidObj(obj) || record >= obj->recordNum) {
        return MSGOBJ_ITEM_NONE;
    }
    const MsgObjItem *found = FindItem(&obj->records[record], item);
    return found == nullptr ? static_cast<u32>(MSGOBJ_ITEM_NONE) : found->type;
}

u32 MSGOBJ_GetObjInfoSub(MSGOBJ_S *obj, u32 *size, u32 *recordNum, u32 *itemNum, const char *function, u32 line)
{
    if (!ValidObj(obj) || size == nullptr) {
        return Fail(obj, MSG_ERR_PARAM, function, line);
    }
    *size = static_cast<u32>(EncodedLen(obj));
    // recordNum and itemNum are optional outputs. itemNum is the sum across all records.
    if (recordNum != nullptr) {
        *recordNum = obj->recordNum;
    }
    if (itemNum != nullptr) {
        u32 total = 0;
        for (u32 r = 0; r < obj->recordNum; ++r) {
            total += obj->records[r].itemNum;
        }
        *itemNum = total;
    }
    return MSG_OK;
}

u32 MSGOBJ_EncodeSub(MSGOBJ_S *obj, void *buf, u32 size, const char *function, u32 line)
{
    if (!ValidObj(obj) || buf == nullptr) {
        return Fail(obj, MSG_ERR_PARAM, function, line);
    }
    const u64 total = EncodedLen(obj);
    // This one size check covers every write below, since the Writer itself checks nothing.
    if (total > size) {
        return Fail(obj, MSG_ERR_SPACE, function, line);
    }
    Writer wr(static_cast<u8 *>(buf));
    // The field order and widths follow WireObjHead. The reserved fields are written as zero,
    // which DecodeSub and DecodeRecord require.
    wr.Put(kWireMagic, 4);
    wr.Put(kWireVersion, 2);
    wr.Put(obj->recordNum, 2);
    wr.Put(obj->objType, 4);
    wr.Put(obj->pid, 4);
    wr.Put(total, 4);
    wr.Put(0, 4);
    for (u32 r = 0; r < obj->recordNum; ++r) {
        const MsgObjRecord &rec = obj->records[r];
        // Computes the record's item bytes in the same way as EncodedLen, so the record head can
        // state them before the items are written.
        u64 itemBytes = 0;
        for (u32 i = 0; i < rec.itemNum; ++i) {
            const MsgObjItem &item = rec.items[i];
            itemBytes += sizeof(WireItemHead) + (item.type == MSGOBJ_ITEM_STRING ? item.len : item.width);
        }
        wr.Put(rec.opcode, 8);
        wr.Put(rec.itemNum, 2);
        wr.Put(0, 2);
        wr.Put(itemBytes, 4);
        for (u32 i = 0; i < rec.itemNum; ++i) {
            const MsgObjItem &item = rec.items[i];
            const bool isString = item.type == MSGOBJ_ITEM_STRING;
            wr.Put(item.id, 4);
            wr.Put(item.type, 1);
            // Strings carry width 0 and their length. Unsigned items carry their width in both
            // fields. DecodeItem checks both of these rules.
            wr.Put(isString ? 0 : item.width, 1);
            wr.Put(isString ? item.len : item.width, 2);
            if (isString) {
                // Only len bytes are written. The NUL is dropped, and DecodeItem adds it back.
                wr.PutBytes(item.str, item.len);
            } else {
                wr.Put(item.value, item.width);
            }
        }
    }
    return MSG_OK;
}

MSGOBJ_S *MSGOBJ_DecodeSub(const void *buf, u32 size, u32 pid, const char *function, u32 line)
{
    if (buf == nullptr) {
        OmmLibLog(OMM_LOG_WARN, function, line, "Decode refused a null buffer.");
        return nullptr;
    }
    ByteCursor rd(buf, size);
    u64 magic = 0, version = 0, recordNum = 0, objType = 0, srcPid = 0, totalLen = 0, reserved = 0;
    const bool headOk = rd.ReadLe(4, &magic) && rd.ReadLe(2, &version) && rd.ReadLe(2, &recordNum) && rd.ReadLe(4, &objType) &&
                        rd.ReadLe(4, &srcPid) && rd.ReadLe(4, &totalLen) && rd.ReadLe(4, &reserved);
    // totalLen must equal size exactly, so a buffer that is truncated or padded is refused before
    // any allocation.
    if (!headOk || magic != kWireMagic || version != kWireVersion || reserved != 0 || totalLen != size ||
        recordNum == 0 || recordNum > MSGOBJ_MAX_RECORDS) {
        OmmLibLog(OMM_LOG_WARN, function, line, "Decode refused %u bytes: bad object head.", size);
        return nullptr;
    }
    (void)srcPid; // the object belongs to the receiver
    // The object is owned by the caller's pid, not the sender's. objType is taken from the wire
    // unchanged.
    MSGOBJ_S *obj = NewObj(static_cast<u32>(recordNum), static_cast<u32>(objType), pid);
    if (obj == nullptr) {
        OmmLibLog(OMM_LOG_ERROR, function, line, "Decode failed: no memory.");
        return nullptr;
    }
    // The records are read back to back from the same cursor. Each DecodeRecord moves the cursor
    // past its own item bytes.
    for (u32 r = 0; r < obj->recordNum; ++r) {
        if (!DecodeRecord(rd, &obj->records[r])) {
            FreeObj(obj);
            OmmLibLog(OMM_LOG_WARN, function, line, "Decode refused %u bytes: bad record %u.", size, r);
            return nullptr;
        }
    }
    // After the last record, the cursor must be at the end of the buffer.
    if (!rd.Ok() || rd.Remaining() != 0) {
        FreeObj(obj);
        OmmLibLog(OMM_LOG_WARN, function, line, "Decode refused %u bytes: trailing bytes.", size);
        return nullptr;
    }
    return obj;
}

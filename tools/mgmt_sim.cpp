// Management-service simulator: plays process id 270 on one node of the message transport.
//
// It answers the certificate fetch (record opcode 20495) with the file names from its command
// line and the delete (20496), both with a result code that can be chosen; it sends certificate
// event reports (20497) when told to on standard input; and it prints one readable line for
// everything it receives and sends. Tests and demonstrations drive it through standard input
// and read standard output; "ready ..." is printed once it can be reached.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "arb_agent_mgmt_wire.h"
#include "msg_agent.h"
#include "omm_agent.h"
#include "sim_common.h"
#include "tool_args.h"

namespace {

constexpr u32 kUnknownRequestResult = 0xFFFFFFFFu;
// CommandLoop discards the unterminated remainder of its input once it grows past this many bytes.
// Complete lines that arrive within a single read are run whatever their length.
constexpr size_t kMaxLine = 1024;
// Sizes the buffer in ReadPassword: this many characters, plus room for a newline and the
// terminator.
constexpr size_t kMaxPasswordLen = 255;

// ApplyOption fills these fields from the command line. An empty dir keeps the library's runtime
// folder, an empty crl leaves the CRL item out of fetch answers, and an empty passwordFile keeps
// the password empty.
struct Options {
    std::string dir;
    u32 node = 0;
    std::string key;
    std::string cert;
    std::string ca;
    std::string crl;
    std::string passwordFile;
};

// Settings the command loop changes while the receive thread answers.
struct Behaviour {
    // This is the result code of fetch answers. Any nonzero value also makes BuildAnswer leave out
    // every file and password item.
    std::atomic<u32> fetchResult{0};
    std::atomic<u32> deleteResult{0};
    // When set, requests are still printed but get no answer.
    std::atomic<bool> silent{false};
    std::mutex mu; // guards omitted
    // These are the item ids that BuildAnswer leaves out. SetOmit caps the list at 16 entries and
    // does not reject duplicates.
    std::vector<u32> omitted;
};

Options g_opts;
// ReadPassword sets this from the first line of the -p file, and fetch answers send it as the
// password item.
std::string g_password;
Behaviour g_behaviour;
// This mutex serialises Say and SimLibLog across the command thread and the library's receive
// thread, so lines on stdout and stderr never interleave mid-line.
std::mutex g_outMu;
// This is the descriptor returned by sim::InstallStopSignals; it stays -1 until main sets it.
// CommandLoop polls it next to standard input.
int g_stopSignals = -1;

void Say(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Say writes one whole line per call and flushes it at once, so a process reading stdout sees each
// event as it happens. The lock is held through the flush.
void Say(const char *format, ...)
{
    std::lock_guard<std::mutex> lock(g_outMu);
    va_list args;
    va_start(args, format);
    (void)std::vprintf(format, args);
    va_end(args);
    (void)std::fputc('\n', stdout);
    (void)std::fflush(stdout);
}

// main registers this with the agent library as the local node id lookup. It returns the -n value,
// which is 0 by default.
u32 SimLocalNid(void)
{
    return g_opts.node;
}

void SimLibLog(u32 id, u32 type, const char *function, u32 line, u32 logId, const char *format, ...)
    __attribute__((format(printf, 6, 7)));
// main registers this as the library's log sink. The text is formatted before the lock is taken
// and cut at 511 bytes. It goes to stderr, so stdout carries only the simulator's own lines.
void SimLibLog(u32 id, u32 type, const char *function, u32 line, u32 logId, const char *format, ...)
{
    (void)id;
    (void)logId;
    char text[512];
    va_list args;
    va_start(args, format);
    (void)std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    std::lock_guard<std::mutex> lock(g_outMu);
    (void)std::fprintf(stderr, "lib(%u) %s:%u: %s\n", type, function, line, text);
}

// Base 0 makes "5" decimal, "0x3000003" hex and a leading 0 octal. A leading minus is refused
// because strtoull would wrap "-1" to a huge value. "4294967296" fails the range check, and "12a"
// fails the end check.
bool ParseU32(const char *text, u32 *out)
{
    if (text == nullptr || *text == '\0' || *text == '-') {
        return false;
    }
    errno = 0;
    char *end = nullptr;
    const unsigned long long v = std::strtoull(text, &end, 0);
    if (errno != 0 || *end != '\0' || v > 0xFFFFFFFFull) {
        return false;
    }
    *out = static_cast<u32>(v);
    return true;
}

// Printable form of a received string: control and non-ASCII bytes as \xNN.
std::string Printable(const char *s)
{
    std::string out;
    for (const char *p = s; *p != '\0'; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        // The double quote and the backslash are escaped too, so a printed string inside quotes is
        // unambiguous; for example a"b becomes a\x22b.
        if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char esc[8];
            (void)std::snprintf(esc, sizeof(esc), "\\x%02x", c);
            out += esc;
        }
    }
    return out;
}

// "id=value" for every item of record 0, in id order; the password never appears in clear.
std::string DescribeItems(MSGOBJ_S *obj)
{
    std::string out;
    // Every possible id of record 0 is probed for its type. Ids whose type is neither unsigned nor
    // string are skipped, which keeps the output in id order.
    for (u32 id = 0; id <= MSGOBJ_MAX_ITEM_ID; ++id) {
        const u32 type = MSGOBJ_GetItemTypeSub(obj, 0, id, __func__, __LINE__);
        if (type == MSGOBJ_ITEM_UNSIGNED) {
            u64 v = 0;
            (void)MSGOBJ_GetItemUnsignedSub(obj, 0, id, &v, sizeof(v), __func__, __LINE__);
            out += " " + std::to_string(id) + "=" + std::to_string(v);
        } else if (type == MSGOBJ_ITEM_STRING) {
            char *s = nullptr;
            (void)MSGOBJ_GetItemStringSub(obj, 0, id, &s, __func__, __LINE__);
            out += " " + std::to_string(id) +
               (id == ARB_OMM_ITEM_KEY_PASSWD ? "=<hidden>" : "=\"" + Printable(s) + "\"");
        }
    }
    // The result is " (none)" when record 0 holds no unsigned or string item.
    return out.empty() ? " (none)" : out;
}

bool Omitted(u32 item)
{
    // The lock is needed because the command loop may change the list while the receive thread
    // builds an answer.
    std::lock_guard<std::mutex> lock(g_behaviour.mu);
    for (u32 id : g_behaviour.omitted) {
        if (id == item) {
            return true;
        }
    }
    return false;
}

// Builds the answer object for a request with record opcode op; the result code in *result.
MSGOBJ_S *BuildAnswer(u64 op, u32 *result)
{
    MSGOBJ_S *obj = MSGOBJ_CreateSub(1, ARB_OMM_OBJ_TYPE, ARB_OMM_SERVICE_PID, __func__, __LINE__);
    if (obj == nullptr) {
        return nullptr;
    }
    (void)MSGOBJ_SetRecordOpcodeSub(obj, 0, op, __func__, __LINE__);
    if (op == ARB_OMM_OP_GET_CERT) {
        *result = g_behaviour.fetchResult.load();
        // File items are attached only for a zero result, so a failing fetch answer carries at
        // most the result item.
        if (*result == 0) {
            // The entries hold references to the globals, not copies. The order sets password,
            // key, certificate, CA, then CRL.
            const struct {
                u32 item;
                const std::string &value;
            } files[] = {{ARB_OMM_ITEM_KEY_PASSWD, g_password}, {ARB_OMM_ITEM_KEY_FILE, g_opts.key},
                         {ARB_OMM_ITEM_CERT_FILE, g_opts.cert},   {ARB_OMM_ITEM_CA_FILE, g_opts.ca},
                         {ARB_OMM_ITEM_CRL_FILE, g_opts.crl}};
            for (const auto &f : files) {
                // An omitted item is never set. The CRL item is also skipped when no -r was given,
                // even if it was not omitted.
                if (!Omitted(f.item) && !(f.item == ARB_OMM_ITEM_CRL_FILE && f.value.empty())) {
                    (void)MSGOBJ_SetItemStringSub(obj, 0, f.item, f.value.c_str(), __func__, __LINE__);
                }
            }
        }
    } else if (op == ARB_OMM_OP_DEL_CERT) {
        *result = g_behaviour.deleteResult.load();
    } else {
        *result = kUnknownRequestResult;
    }
    // The result item itself can be omitted; *result is still filled in so that Answer can print
    // it.
    if (!Omitted(ARB_OMM_ITEM_RESULT)) {
        (void)MSGOBJ_SetItemUnsignedSub(obj, 0, ARB_OMM_ITEM_RESULT, *result, 4, MSGOBJ_ITEM_UNSIGNED, __func__, __LINE__);
    }
    // Each individual set is unchecked, and the object's accumulated error is checked once here.
    // On error the object is destroyed and null is returned, although *result stays set.
    if (MSGOBJ_GetLastErrorSub(obj, __func__, __LINE__) != MSG_OK) {
        MSGOBJ_DestroySub(obj, __func__, __LINE__);
        return nullptr;
    }
    return obj;
}

// Encodes obj into a new message for pid; null on failure. The object is destroyed either way.
void *EncodeToMsg(MSGOBJ_S *obj, u32 *size)
{
    void *msg = nullptr;
    // The encoded size is learned first, so that the message is allocated to exactly that size. If
    // the encode fails, the message is freed and null is returned.
    if (MSGOBJ_GetObjInfoSub(obj, size, nullptr, nullptr, __func__, __LINE__) == MSG_OK) {
        msg = MSG_AllocMsgSub(*size, ARB_OMM_SERVICE_PID, __func__, __LINE__);
        if (msg != nullptr && MSGOBJ_EncodeSub(obj, msg, *size, __func__, __LINE__) != MSG_OK) {
            (void)MSG_FreeMsg(msg);
            msg = nullptr;
        }
    }
    // The object is destroyed on every path, so callers must not touch obj after this call.
    MSGOBJ_DestroySub(obj, __func__, __LINE__);
    return msg;
}

void Answer(void *request, const MSG_INFO_S &reqInfo, u64 op)
{
    u32 result = 0;
    MSGOBJ_S *obj = BuildAnswer(op, &result);
    u32 size = 0;
    // Encoding is skipped when BuildAnswer failed. Both failures end in the same error line and no
    // answer.
    void *ack = obj != nullptr ? EncodeToMsg(obj, &size) : nullptr;
    if (ack == nullptr) {
        Say("error: cannot build the answer to record opcode %llu", static_cast<unsigned long long>(op));
        return;
    }
    MSG_INFO_S info{};
    MSG_InitMsgInfo(&info);
    // The answer carries the request's header opcode, while the record opcode inside the body is
    // the one set by BuildAnswer.
    info.opcode = reqInfo.opcode;
    info.bodySize = size;
    // The send is reported with its return code whether it worked or not.
    const u32 rc = MSG_SendAckMsg(request, ack, &info);
    Say("answer record=%llu result=0x%x to node=%u pid=%u: %s (0x%x)", static_cast<unsigned long long>(op), result,
        reqInfo.srcNodeId, reqInfo.sendPid, rc == MSG_OK ? "sent" : "failed", rc);
}

// main registers this for the service pid, and it runs on the message library's thread. It returns
// -1 only when a header or body cannot be read.
i32 ServiceHandler(void *msg)
{
    MSG_INFO_S info{};
    if (MSG_GetMsgInfoSub(msg, &info, __func__, __LINE__) != MSG_OK) {
        Say("error: received a message without header");
        return -1;
    }
    // Every message type other than a request is labelled a report.
    const char *kind = info.msgType == MSG_TYPE_REQUEST ? "request" : "report";
    MSGOBJ_S *obj = MSGOBJ_DecodeSub(msg, info.bodySize, ARB_OMM_SERVICE_PID, __func__, __LINE__);
    if (obj == nullptr) {
        Say("recv %s opcode=%u from node=%u pid=%u: body of %u bytes not decodable", kind, info.opcode,
            info.srcNodeId, info.sendPid, info.bodySize);
        return -1;
    }
    u64 op = 0;
    (void)MSGOBJ_GetRecordOpcodeSub(obj, 0, &op, __func__, __LINE__);
    const std::string items = DescribeItems(obj);
    // The decoded request is only printed. It is destroyed before answering because BuildAnswer
    // builds a fresh object.
    MSGOBJ_DestroySub(obj, __func__, __LINE__);
    Say("recv %s opcode=%u record=%llu from node=%u pid=%u items:%s", kind, info.opcode,
        static_cast<unsigned long long>(op), info.srcNodeId, info.sendPid, items.c_str());
    // Reports are logged and never answered.
    if (info.msgType != MSG_TYPE_REQUEST) {
        return 0;
    }
    if (g_behaviour.silent.load()) {
        Say("silent: no answer to record=%llu", static_cast<unsigned long long>(op));
        return 0;
    }
    Answer(msg, info, op);
    return 0;
}

// "event N [map=M] [node=NID] [pid=PID] [record=OP] [header=OP] [bare]"
void SendEvent(const std::vector<std::string> &words)
{
    u32 event = 0;
    if (words.size() < 2 || !ParseU32(words[1].c_str(), &event)) {
        Say("error: usage: event N [map=M] [node=NID] [pid=PID] [record=OP] [header=OP] [bare]");
        return;
    }
    // Defaults are this node, the agent pid and the certificate event record. The header is left
    // open until the arguments show whether a map was given.
    u32 map = 0, node = g_opts.node, pid = ARB_OMM_AGENT_PID, record = ARB_OMM_OP_CERT_EVENT, header = 0;
    bool hasMap = false, hasHeader = false, bare = false;
    for (size_t i = 2; i < words.size(); ++i) {
        const std::string &w = words[i];
        // Without an '=' the key is the whole word. valued is then false, so only the word "bare"
        // is accepted.
        const size_t eq = w.find('=');
        const std::string key = w.substr(0, eq);
        u32 value = 0;
        // valued is false when the part after '=' does not parse as an unsigned 32-bit number.
        // Such a word falls through to the error branch.
        const bool valued = eq != std::string::npos && ParseU32(w.c_str() + eq + 1, &value);
        if (w == "bare") {
            bare = true;
        } else if (valued && key == "map") {
            map = value;
            hasMap = true;
        } else if (valued && key == "node" && value <= 0xFFFF) {
            node = value;
        } else if (valued && key == "pid" && value <= 0xFFFF) {
            pid = value;
        } else if (valued && key == "record") {
            record = value;
        } else if (valued && key == "header") {
            header = value;
            hasHeader = true;
        } else {
            // One bad argument aborts the whole event, so nothing is sent. A repeated key simply
            // overrides its earlier value.
            Say("error: bad event argument '%s'", w.c_str());
            return;
        }
    }
    if (!hasHeader) {
        // Without header=, the opcode depends on the map. For example, "event 3 map=1" gets
        // ARB_OMM_HDR_OPCODE_CIPHER, while "event 3" gets ARB_OMM_HDR_OPCODE.
        header = hasMap ? ARB_OMM_HDR_OPCODE_CIPHER : ARB_OMM_HDR_OPCODE;
    }
    MSGOBJ_S *obj = MSGOBJ_CreateSub(1, ARB_OMM_OBJ_TYPE, ARB_OMM_SERVICE_PID, __func__, __LINE__);
    if (obj == nullptr) {
        Say("error: no message object");
        return;
    }
    (void)MSGOBJ_SetRecordOpcodeSub(obj, 0, record, __func__, __LINE__);
    // With bare, the record carries no event item, and it carries the map item only if map= was
    // given.
    if (!bare) {
        (void)MSGOBJ_SetItemUnsignedSub(obj, 0, ARB_OMM_ITEM_EVENT, event, 4, MSGOBJ_ITEM_UNSIGNED, __func__, __LINE__);
    }
    if (hasMap) {
        (void)MSGOBJ_SetItemUnsignedSub(obj, 0, ARB_OMM_ITEM_CIPHER_MAP, map, 4, MSGOBJ_ITEM_UNSIGNED, __func__, __LINE__);
    }
    u32 size = 0;
    // EncodeToMsg destroys obj on every path, so the early return below does not leak it.
    void *msg = EncodeToMsg(obj, &size);
    if (msg == nullptr) {
        Say("error: cannot encode the event");
        return;
    }
    MSG_INFO_S info{};
    MSG_InitMsgInfo(&info);
    info.sendPid = static_cast<u16>(ARB_OMM_SERVICE_PID);
    info.dstNodeId = static_cast<u16>(node);
    info.dstPid = static_cast<u16>(pid);
    info.bodySize = size;
    // The event is posted as a report from the service pid, addressed to the chosen node and pid.
    info.msgType = MSG_TYPE_REPORT;
    info.opcode = header;
    const u32 rc = MSG_PostAsyncMsg(msg, &info, nullptr);
    // The map prints as "-" when no map was given.
    char mapText[16] = "-";
    if (hasMap) {
        (void)std::snprintf(mapText, sizeof(mapText), "%u", map);
    }
    Say("sent event=%u record=%u header=%u map=%s to node=%u pid=%u: %s (0x%x)", event, record, header, mapText, node,
        pid, rc == MSG_OK ? "ok" : "failed", rc);
}

// Exactly one code is accepted. The atomic store takes effect from the receive thread's next
// answer, and answers already sent keep their old code.
void SetResult(const std::vector<std::string> &words, std::atomic<u32> &target, const char *what)
{
    u32 code = 0;
    if (words.size() != 2 || !ParseU32(words[1].c_str(), &code)) {
        Say("error: usage: %s CODE", words[0].c_str());
        return;
    }
    target.store(code);
    Say("%s answers now carry result 0x%x", what, code);
}

void SetOmit(const std::vector<std::string> &words)
{
    u32 item = 0;
    // The list lock is held across the final Say as well, so the printed list matches the stored
    // one. Say takes only the output lock, which avoids a cycle with Omitted.
    std::lock_guard<std::mutex> lock(g_behaviour.mu);
    // "none" is checked before parsing and clears the whole list.
    if (words.size() == 2 && words[1] == "none") {
        g_behaviour.omitted.clear();
    } else if (words.size() == 2 && ParseU32(words[1].c_str(), &item) && g_behaviour.omitted.size() < 16) {
        g_behaviour.omitted.push_back(item);
    } else {
        Say("error: usage: omit ITEM | omit none");
        return;
    }
    std::string list;
    for (u32 id : g_behaviour.omitted) {
        list += " " + std::to_string(id);
    }
    Say("omitted items:%s", list.empty() ? " none" : list.c_str());
}

// Runs one command line; false when the simulator is to stop.
bool RunCommand(const std::string &line)
{
    std::istringstream in(line);
    std::vector<std::string> words;
    // At most 16 words are kept; any further words on the line are silently ignored.
    for (std::string w; in >> w && words.size() < 16;) {
        words.push_back(w);
    }
    // A blank or all-whitespace line does nothing and keeps the loop running.
    if (words.empty()) {
        return true;
    }
    const std::string &cmd = words[0];
    if (cmd == "quit") {
        return false;
    }
    if (cmd == "event") {
        SendEvent(words);
    } else if (cmd == "fetch-result") {
        SetResult(words, g_behaviour.fetchResult, "fetch");
    } else if (cmd == "delete-result") {
        SetResult(words, g_behaviour.deleteResult, "delete");
    } else if (cmd == "omit") {
        SetOmit(words);
    } else if (cmd == "silent" && words.size() == 2 && (words[1] == "on" || words[1] == "off")) {
        g_behaviour.silent.store(words[1] == "on");
        Say("silent %s", words[1].c_str());
    } else {
        Say("error: unknown command '%s' (event, fetch-result, delete-result, omit, silent, quit)", cmd.c_str());
    }
    return true;
}

// Reads command lines from standard input until "quit", its end, or SIGINT/SIGTERM.
void CommandLoop()
{
    std::string pending;
    for (;;) {
        // Standard input and the signal descriptor are polled together, with no timeout, so the
        // loop sleeps until either is ready.
        pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {g_stopSignals, POLLIN, 0}};
        // A poll interrupted by a signal is retried, while any other poll failure ends the loop.
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        // The signal is checked before input, so a stop wins even when commands are waiting to be
        // read.
        if (fds[1].revents != 0) {
            Say("stopping on signal");
            return;
        }
        if (fds[0].revents == 0) {
            continue;
        }
        char buf[512];
        // A read returning 0 (end of input) or failing with anything but EINTR ends the loop.
        const ssize_t n = read(STDIN_FILENO, buf, sizeof(buf));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        pending.append(buf, static_cast<size_t>(n));
        // Every complete line in the buffer runs in order, and a trailing partial line waits for
        // the next read. A carriage return is whitespace to the word splitter, so CRLF input also
        // works.
        for (size_t nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
            const std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            if (!RunCommand(line)) {
                return;
            }
        }
        // Only an unterminated remainder is checked here. The bytes of an overlong line read so
        // far are dropped, and its tail later runs as a line of its own.
        if (pending.size() > kMaxLine) {
            Say("error: command line longer than %zu bytes dropped", kMaxLine);
            pending.clear();
        }
    }
}

void Usage(FILE *to)
{
    (void)std::fprintf(to,
        "usage: arb_mgmt_sim -k KEY -c CERT -a CA [-r CRL] [-p PASSWORD_FILE] [-n NODE] [-d DIR]\n"
        "                    [-f FETCH_RESULT] [-x DELETE_RESULT]\n"
        "Plays the management service (process id 270) on node NODE (default 0).\n"
        "  -k, -c, -a, -r  file names answered to the certificate fetch (items 4, 5, 6, 11)\n"
        "  -p              file whose first line is the key password (item 3; default empty)\n"
        "  -d              runtime folder of the message sockets (default $ARB_MSG_RUNTIME_DIR)\n"
        "  -f, -x          result codes of fetch and delete answers (default 0), e.g. 5,\n"
        "                  0x3000003, 0x80008701\n"
        "Commands on standard input, one per line:\n"
        "  event N [map=M] [node=NID] [pid=PID] [record=OP] [header=OP] [bare]\n"
        "      report certificate event N (header opcode 260 with a map, else 259) to PID\n"
        "      (default 640) on node NID (default this node); bare leaves out the event item\n"
        "  fetch-result CODE | delete-result CODE    result code of later answers\n"
        "  omit ITEM | omit none                     leave an item out of later answers\n"
        "  silent on|off                             stop or resume answering requests\n"
        "  quit\n");
}

bool ReadPassword(const std::string &path)
{
    FILE *f = std::fopen(path.c_str(), "r");
    if (f == nullptr) {
        return false;
    }
    char line[kMaxPasswordLen + 2] = {};
    // Success means either a line was read or the first read hit end of file. An empty file
    // therefore gives an empty password, while a read error gives false.
    const bool ok = std::fgets(line, sizeof(line), f) != nullptr || std::feof(f);
    (void)std::fclose(f);
    // The newline, and any carriage return, is cut off the password.
    line[std::strcspn(line, "\r\n")] = '\0';
    g_password = line;
    return ok;
}

enum MgmtSimOption : size_t { kOptKey, kOptCert, kOptCa, kOptCrl, kOptPasswordFile, kOptNode, kOptDir,
                               kOptFetchResult, kOptDeleteResult };
// The entries must keep the order of MgmtSimOption, because ApplyOption switches on the index.
constexpr toolargs::Option kOptions[] = {
    {nullptr, 'k', true}, {nullptr, 'c', true}, {nullptr, 'a', true}, {nullptr, 'r', true}, {nullptr, 'p', true},
    {nullptr, 'n', true}, {nullptr, 'd', true}, {nullptr, 'f', true}, {nullptr, 'x', true},
};

bool ApplyOption(size_t index, const char *value)
{
    u32 code = 0;
    switch (index) {
    case kOptKey:
        g_opts.key = value;
        return true;
    case kOptCert:
        g_opts.cert = value;
        return true;
    case kOptCa:
        g_opts.ca = value;
        return true;
    case kOptCrl:
        g_opts.crl = value;
        return true;
    case kOptPasswordFile:
        g_opts.passwordFile = value;
        return true;
    case kOptDir:
        g_opts.dir = value;
        return true;
    case kOptNode:
        // Node ids above 0xFFFF are refused, since SendEvent narrows node ids to u16.
        return ParseU32(value, &g_opts.node) && g_opts.node <= 0xFFFF;
    case kOptFetchResult:
    case kOptDeleteResult:
        if (!ParseU32(value, &code)) {
            return false;
        }
        (index == kOptFetchResult ? g_behaviour.fetchResult : g_behaviour.deleteResult).store(code);
        return true;
    default:
        return false;
    }
}

// The options, then the three file names every answer carries, none longer than an item holds.
toolargs::Result ParseArgs(int argc, char **argv)
{
    // Parsing stops at the first failure or at a help request, and that result is passed through.
    const toolargs::Result parsed = toolargs::Parse(argc, argv, kOptions, ApplyOption, nullptr, true);
    if (parsed != toolargs::Result::kOk) {
        return parsed;
    }
    // The key, certificate and CA names are mandatory. Every name, including the CRL name, must
    // fit MSGOBJ_MAX_STRING_LEN; otherwise the result is kBad and usage goes to stderr.
    const bool named = !g_opts.key.empty() && !g_opts.cert.empty() && !g_opts.ca.empty();
    const size_t longest = std::max({g_opts.key.size(), g_opts.cert.size(), g_opts.ca.size(), g_opts.crl.size()});
    return named && longest <= MSGOBJ_MAX_STRING_LEN ? toolargs::Result::kOk : toolargs::Result::kBad;
}

} // namespace

int main(int argc, char **argv)
{
    const toolargs::Result parsed = ParseArgs(argc, argv);
    if (parsed != toolargs::Result::kOk) {
        const bool help = parsed == toolargs::Result::kHelp;
        // A help request prints usage to stdout and exits 0. Any other parse result prints it to
        // stderr with the usage exit code.
        Usage(help ? stdout : stderr);
        return help ? 0 : toolargs::kExitUsage;
    }
    // The password is read before the message client starts, so an unreadable file stops the
    // simulator before it can be reached.
    if (!g_opts.passwordFile.empty() && !ReadPassword(g_opts.passwordFile)) {
        (void)std::fprintf(stderr, "arb_mgmt_sim: cannot read the password file %s\n", g_opts.passwordFile.c_str());
        return 1;
    }
    // Before the message library starts its threads, so that they inherit the blocked signals.
    g_stopSignals = sim::InstallStopSignals();
    if (g_stopSignals < 0) {
        (void)std::fprintf(stderr, "arb_mgmt_sim: cannot take the stop signals\n");
        return 1;
    }

    (void)OMM_AgentRegSysInfo(OMM_SYS_LOCAL_NID, SimLocalNid);
    (void)OMM_AgentRegSysInfo(OMM_SYS_LOG, SimLibLog);
    // The runtime folder is changed only when -d was given.
    if (!g_opts.dir.empty() && MSG_SetRuntimeDir(g_opts.dir.c_str()) != MSG_OK) {
        (void)std::fprintf(stderr, "arb_mgmt_sim: bad runtime folder %s\n", g_opts.dir.c_str());
        return 1;
    }
    // The client is started and then the service pid is registered. A failure at either step calls
    // MSG_ClientExit before exiting with 1.
    u32 rc = MSG_ClientInit("MSG_CLIENT_MGMT_SIM");
    if (rc == MSG_OK) {
        rc = MSG_RegisterPID(ARB_OMM_SERVICE_PID, ServiceHandler);
    }
    if (rc != MSG_OK) {
        (void)std::fprintf(stderr, "arb_mgmt_sim: cannot start the message client (0x%x)\n", rc);
        (void)MSG_ClientExit();
        return 1;
    }
    // "ready" is printed only after the pid is registered, so a test that waits for this line can
    // send requests at once.
    Say("ready node=%u pid=%u fetch-result=0x%x delete-result=0x%x", g_opts.node, ARB_OMM_SERVICE_PID,
        g_behaviour.fetchResult.load(), g_behaviour.deleteResult.load());
    // The loop blocks until quit, end of input or a stop signal, and the client is shut down
    // before the final "stopped" line.
    CommandLoop();
    (void)MSG_ClientExit();
    Say("stopped");
    return 0;
}

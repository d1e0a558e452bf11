// q922_peer: one end of a Q.922 link between two processes. It boots the framework with links
// switched on, opens a local address, makes a link to the peer, sends numbered framework messages
// over it and counts the ones the peer sends back. Run two of them against each other:
//
//   q922_peer --local udp:127.0.0.1:7001 --peer udp:127.0.0.1:7002
//   q922_peer --local udp:127.0.0.1:7002 --peer udp:127.0.0.1:7001
#include <arpa/inet.h>
#include <getopt.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "boot/df_boot.h"
#include "config/df_config.h"
#include "msg/df_msg_api.h"
#include "q922/df_q922.h"
#include "task/df_task.h"
#include "taskid/df_taskid.h"

namespace {

// The receiving task is created under this id by StartPeerModule, and SendOne addresses the far
// end's task with the same id, so both processes must use the same value.
constexpr u32 kPeerTid = 33; // the receiving task, the same id on both ends
// Passed to DF_SetMaxQ922Links in PeerConfig, which sets how many Q.922 links the framework may
// hold.
constexpr u32 kMaxLinks = 64;
// Upper bound for --size, checked in ParseArgs. With the lower bound of 8, every body holds the
// 4-byte sequence number and at least 4 pattern bytes for Valid to check.
constexpr u32 kMaxSize = 1424;

const char kUsage[] =
    "Usage: q922_peer --local ADDR --peer ADDR [options]\n"
    "Opens a Q.922 link from a local address to a peer, sends numbered messages over it and\n"
    "counts the messages the peer sends back.\n"
    "\n"
    "  ADDR, local:  udp:IPV4:PORT           an IPv4 address and a UDP port (not 0)\n"
    "                eth:IFNAME:ETHERTYPE    an interface and an EtherType, e.g. eth:eth1:0x88b5\n"
    "  ADDR, peer:   udp:IPV4:PORT\n"
    "                eth:MAC:ETHERTYPE       a station, e.g. eth:02:00:00:00:00:0b:0x88b5\n"
    "\n"
    "  --count N      messages to send (default 10)\n"
    "  --size BYTES   bytes per message, 8 .. 1424 (default 64)\n"
    "  --interval MS  pause between two messages (default 100)\n"
    "  --reliable     ask for acknowledged delivery (default: unacknowledged)\n"
    "  --expect N     messages to wait for from the peer (default: the count)\n"
    "  --wait S       seconds to wait for them after the last send (default 10)\n"
    "  --linger MS    stay at least this long after the last send, so that messages still\n"
    "                 queued in the link layer leave before the process ends (default 1000)\n"
    "  --help         this text\n"
    "\n"
    "Prints \"sent N received M bad B\" and exits 0 when M reaches the expected number and B is 0,\n"
    "1 otherwise, 2 for a usage error.\n";

// Filled by ParseArgs into g_opt before the framework boots; main and SendOne only read it
// afterwards.
struct Options {
    DF_Q922_ADDR_S local{};
    DF_Q922_ADDR_S peer{};
    bool haveLocal = false;
    bool havePeer = false;
    u32 count = 10;
    u32 size = 64;
    u32 intervalMs = 100;
    bool reliable = false;
    // -1 means the option was not given. ParseArgs replaces it with count, so it is never negative
    // after a successful parse; i64 holds -1 as well as every u32.
    i64 expect = -1;
    u32 waitS = 10;
    u32 lingerMs = 1000;
};

Options g_opt;
// The link id returned by DF_AddQ922Link, stored by main once the link exists. OnMessage runs as
// the handler of the task made in StartPeerModule, so this value and the counters below are
// atomics shared with main.
std::atomic<u16> g_link{0};
std::atomic<u32> g_received{0};
std::atomic<u32> g_bad{0};

// strtoul with base 0 accepts prefixes, so "0x88b5" and "010" (octal, 8) both parse. Empty text,
// trailing characters and values above 32 bits are rejected, and *out is left untouched on
// failure.
bool ParseU32(const char *s, u32 *out)
{
    char *end = nullptr;
    errno = 0;
    const unsigned long v = std::strtoul(s, &end, 0);
    if (errno != 0 || end == s || *end != '\0' || v > 0xFFFFFFFFul) {
        return false;
    }
    *out = static_cast<u32>(v);
    return true;
}

// Expects six colon-separated groups of one or two hex digits. The trailing %c makes sscanf return
// 7 when anything follows the sixth group, so extra text fails the check against 6.
bool ParseMac(const std::string &s, u8 mac[6])
{
    unsigned b[6] = {};
    char tail = 0;
    if (std::sscanf(s.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5], &tail) != 6) {
        return false;
    }
    for (int i = 0; i < 6; ++i) {
        mac[i] = static_cast<u8>(b[i]);
    }
    return true;
}

// "udp:IP:PORT" or "eth:NAME-OR-MAC:ETHERTYPE"; the last colon separates the number.
bool ParseAddr(const char *text, bool local, DF_Q922_ADDR_S *out)
{
    const std::string s(text);
    const size_t last = s.rfind(':');
    // last <= 4 rejects an empty middle: in "udp::7001" the second colon sits at index 4.
    if (s.size() < 5 || last == std::string::npos || last <= 4) {
        return false;
    }
    const std::string kind = s.substr(0, 4);
    const std::string middle = s.substr(4, last - 4);
    u32 number = 0;
    // 0 and values above 0xFFFF are rejected for both the port and the EtherType, so the later
    // casts to u16 lose nothing.
    if (!ParseU32(s.c_str() + last + 1, &number) || number == 0 || number > 0xFFFF) {
        return false;
    }
    if (kind == "udp:") {
        in_addr ip{};
        if (inet_pton(AF_INET, middle.c_str(), &ip) != 1) {
            return false;
        }
        *out = DF_MakeQ922UdpAddr(ntohl(ip.s_addr), static_cast<u16>(number));
        return true;
    }
    if (kind != "eth:") {
        return false;
    }
    // The same "eth:" prefix means a station MAC for the peer and an interface name for the local
    // end. local selects which parse applies.
    if (!local) {
        u8 mac[6] = {};
        if (!ParseMac(middle, mac)) {
            return false;
        }
        *out = DF_MakeQ922EthPeer(mac, static_cast<u16>(number));
        return true;
    }
    i32 index = 0;
    // Only this failure prints its own message, naming the interface. Every other failure falls
    // through to the generic bad-value message in ParseArgs.
    if (middle.empty() || DF_GetEthIdxByName(&index, middle.c_str()) != 0) {
        std::fprintf(stderr, "q922_peer: no interface %s\n", middle.c_str());
        return false;
    }
    *out = DF_MakeQ922EthPort(static_cast<u32>(index), static_cast<u16>(number));
    return true;
}

int ParseArgs(int argc, char **argv)
{
    enum { O_LOCAL = 1, O_PEER, O_COUNT, O_SIZE, O_INTERVAL, O_RELIABLE, O_EXPECT, O_WAIT, O_LINGER, O_HELP };
    static const option opts[] = {
        {"local", required_argument, nullptr, O_LOCAL},     {"peer", required_argument, nullptr, O_PEER},
        {"count", required_argument, nullptr, O_COUNT},     {"size", required_argument, nullptr, O_SIZE},
        {"interval", required_argument, nullptr, O_INTERVAL}, {"reliable", no_argument, nullptr, O_RELIABLE},
        {"expect", required_argument, nullptr, O_EXPECT},   {"wait", required_argument, nullptr, O_WAIT},
        {"linger", required_argument, nullptr, O_LINGER},   {"help", no_argument, nullptr, O_HELP},
        {nullptr, 0, nullptr, 0},
    };
    int c = 0;
    u32 v = 0;
    // The empty short-option string leaves only the long options. getopt_long returns their val
    // fields, the O_ values that start at 1.
    while ((c = getopt_long(argc, argv, "", opts, nullptr)) != -1) {
        bool ok = true;
        switch (c) {
        // The chained assignment sets the have flag and ok from the same result, so a failed
        // address leaves haveLocal or havePeer false.
        case O_LOCAL: ok = g_opt.haveLocal = ParseAddr(optarg, true, &g_opt.local); break;
        case O_PEER: ok = g_opt.havePeer = ParseAddr(optarg, false, &g_opt.peer); break;
        case O_COUNT: ok = ParseU32(optarg, &g_opt.count); break;
        case O_SIZE: ok = ParseU32(optarg, &g_opt.size) && g_opt.size >= 8 && g_opt.size <= kMaxSize; break;
        case O_INTERVAL: ok = ParseU32(optarg, &g_opt.intervalMs); break;
        case O_RELIABLE: g_opt.reliable = true; break;
        // v is stored even when parsing fails, but ok is then false and ParseArgs returns 2 before
        // expect is used.
        case O_EXPECT: ok = ParseU32(optarg, &v); g_opt.expect = v; break;
        case O_WAIT: ok = ParseU32(optarg, &g_opt.waitS); break;
        case O_LINGER: ok = ParseU32(optarg, &g_opt.lingerMs); break;
        // --help prints to stdout and exits with 0 at once; options after it are not checked.
        case O_HELP: std::fputs(kUsage, stdout); std::exit(0);
        default: ok = false; break;
        }
        if (!ok) {
            std::fprintf(stderr, "q922_peer: bad value for an option\n%s", kUsage);
            return 2;
        }
    }
    // Any positional argument left after the options is a usage error, as is a missing --local or
    // --peer.
    if (optind != argc || !g_opt.haveLocal || !g_opt.havePeer) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    if (g_opt.expect < 0) {
        g_opt.expect = g_opt.count;
    }
    return 0;
}

// Body: u32 sequence number, then bytes that follow from it.
void Fill(u8 *body, u32 size, u32 seq)
{
    // The sequence number is copied in host byte order. Each later byte i is (seq + i) modulo 256:
    // for seq 3 and size 8, bytes 4..7 hold 7, 8, 9, 10.
    std::memcpy(body, &seq, sizeof(seq));
    for (u32 i = sizeof(seq); i < size; ++i) {
        body[i] = static_cast<u8>(seq + i);
    }
}

// Mirrors Fill. It reads the sequence number from the first 4 bytes and checks every later byte
// against it. Any sequence number passes, so order and gaps are not checked.
bool Valid(const u8 *body, u32 size)
{
    if (size < sizeof(u32)) {
        return false;
    }
    u32 seq = 0;
    std::memcpy(&seq, body, sizeof(seq));
    for (u32 i = sizeof(seq); i < size; ++i) {
        if (body[i] != static_cast<u8>(seq + i)) {
            return false;
        }
    }
    return true;
}

void OnMessage(DF_MSG_HEAD_S *head, void *body)
{
    // A message counts as received only when its ServiceType equals the stored link id and its
    // body matches the Fill pattern over head->Length bytes. Everything else that reaches the task
    // is counted bad, which makes the exit code 1.
    if (head->ServiceType == g_link.load() && Valid(static_cast<const u8 *>(body), head->Length)) {
        g_received.fetch_add(1);
    } else {
        g_bad.fetch_add(1);
    }
}

i32 StartPeerModule(void)
{
    // Registers OnMessage as the handler of a message task with id kPeerTid. Any negative result
    // from DF_CreateMsgTask maps to -1.
    return DF_CreateMsgTask("Q922Peer", kPeerTid, TSK_POLICY_NORMAL, 0, TSK_STACK_DEFAULT, nullptr, 0, nullptr, 0,
                            OnMessage, 1) < 0
               ? -1
               : 0;
}

i32 PeerConfig(void)
{
    // Records go to the system log, as the daemon's do.
    if (DF_SetModuleName("Q922_PEER") != 0 || DF_SetMaxQ922Links(kMaxLinks) != 0 || DF_SetMaxTaskNum(64) != 0 ||
        DF_SetLogWriteSyslog(1) != 0 || DF_SetLogFilePath("/tmp") != 0 || DF_SetLogFileName("q922_peer") != 0) {
        std::puts("q922_peer: configuration refused");
        return -1;
    }
    return 0;
}

BOOT_MOD_START_S g_astPeerStartTable[] = {
    {DF_TID_APP_MODULE, "Q922PEER", StartPeerModule},
    {64, "module", nullptr},
};
// The count of 2 must match the number of entries in g_astPeerStartTable.
const BOOT_APP_S g_stPeerApp{g_astPeerStartTable, 2, PeerConfig, nullptr};

bool SendOne(u32 seq)
{
    // The message is freed here only when setting the header or sending fails; after a successful
    // DF_SendMsg this function does not free it.
    void *m = DF_AllocMsg(g_opt.size);
    if (m == nullptr) {
        return false;
    }
    Fill(static_cast<u8 *>(m), g_opt.size, seq);
    DF_MSG_HEAD_S h{};
    (void)DF_GetMsgHeader(m, &h);
    h.ServiceType = g_opt.reliable ? LC_SERVICE_RELIABLE : LC_SERVICE_UNACKED;
    // The receiver is addressed by the link id, and the far task by kPeerTid.
    h.ReceiverNodeId = g_link.load();
    h.ReceiverTid = kPeerTid;
    h.Length = g_opt.size;
    if (DF_SetMsgHeader(m, &h) != 0 || DF_SendMsg(m) != 0) {
        (void)DF_FreeMsg(m);
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    // Options are parsed before the framework boots, so a usage error returns without starting
    // anything.
    const int parsed = ParseArgs(argc, argv);
    if (parsed != 0) {
        return parsed;
    }
    BOOT_PrepareProcess();
    // The framework sees no options of its own.
    char *bootArgv[] = {argv[0], nullptr};
    // Only the program name is passed, with an argument count of 1.
    const BOOT_TABLES_S tables{g_astModStartTable, BOOT_FW_MODULE_NUM, &g_stPeerApp, false};
    if (BOOT_Run(1, bootArgv, &tables) != 0) {
        std::fputs("q922_peer: the framework did not start\n", stderr);
        return 1;
    }
    u16 link = 0;
    // The local address must be registered before the link that uses it. On failure _exit skips
    // normal teardown, and fflush comes first because _exit does not flush stdio buffers.
    if (DF_AddQ922LocalAddr(&g_opt.local) != 0 || DF_AddQ922Link(&link, &g_opt.local, &g_opt.peer) != 0) {
        std::fputs("q922_peer: the local address or the link could not be made (see the system log)\n", stderr);
        std::fflush(nullptr);
        _exit(1);
    }
    g_link.store(link);
    std::printf("link %u open\n", static_cast<unsigned>(link));
    std::fflush(stdout);
    u32 sent = 0;
    // A failed send is neither retried nor fatal; sent counts only successes. The pause follows
    // every send, including the last, so the loop takes about count × interval milliseconds.
    for (u32 i = 0; i < g_opt.count; ++i) {
        sent += SendOne(i) ? 1 : 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(g_opt.intervalMs));
    }
    const auto lastSend = std::chrono::steady_clock::now();
    const auto deadline = lastSend + std::chrono::seconds(g_opt.waitS);
    // With --expect 0 this loop is skipped. Otherwise the counter is polled every 20 ms for at
    // most waitS seconds after lastSend.
    while (g_received.load() < g_opt.expect && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Sending is asynchronous: what is still queued in the layer is lost when the process ends.
    std::this_thread::sleep_until(lastSend + std::chrono::milliseconds(g_opt.lingerMs));
    const u32 got = g_received.load();
    const u32 bad = g_bad.load();
    std::printf("sent %u received %u bad %u\n", sent, got, bad);
    std::fflush(nullptr);
    // The framework has no orderly stop: the process ends here.
    _exit(got >= g_opt.expect && bad == 0 ? 0 : 1);
}

// Operations the host calls on a running kit: adding and deleting links, listening endpoints and
// accepting, queries, address conversions and the diagnostic commands.
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <sys/ioctl.h>
#include <unistd.h>

#include "lvos.h"
#include "tcp_link_fsm.h"
#include "tcp_link_internal.h"
#include "tcp_link_io.h"
#include "tcp_link_kind.h"

namespace {

// Each call site below adds its own number to this base, which lies past the TLS layer's records
// (base plus 0x70 to 0x78).
constexpr u32 kLogIdOps = TCP_LINK_LOGID_BASE + 0x90;
// Passed to listen() as the kernel's queue of connections that are complete but not yet accepted.
constexpr i32 kListenBacklog = 3;

// Shared report for an address that tcpLinkAddrInfo2Su rejected; the caller passes its own log id
// so every site stays distinct.
void LogInvalidFormat(const TcpLinkAddr *addr, u32 logId)
{
    TCP_LINK_LOG(TCP_LINK_LOG_ERROR, logId, "Invalid format: family(%d) addr(%s) port(%u).",
                 static_cast<i32>(addr->family), addr->addr, static_cast<u32>(addr->port));
}

// Length that bind() needs for the address: sockaddr_in6 for AF_INET6, sockaddr_in for anything
// else. The addresses come from tcpLinkAddrInfo2Su, which sets only those two families.
socklen_t SuLen(const TcpLinkSockAddr *su)
{
    return static_cast<socklen_t>(su->sa.sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
}

// A copy of the host's text that is surely terminated, for the logs.
struct AddrText {
    char text[TCP_LINK_ADDR_LEN];
    // The whole buffer is copied whatever its contents, then the last byte is forced to zero. A
    // text that fills every byte loses its last character.
    explicit AddrText(const TcpLinkAddr *addr)
    {
        std::memcpy(text, addr->addr, sizeof(text));
        text[sizeof(text) - 1] = '\0';
    }
};

// Raises DELETE on every link the predicate picks, under the pool lock and each link lock.
template <typename Pick>
void DeleteWhere(Pick pick)
{
    TcpLinkMaster *master = linkMasterGet();
    // Returning here skips the walk entirely, so no pool lock is taken before the pool exists.
    if (!master->created) {
        return; // the TLS context pool may withdraw contexts before any master exists
    }
    // Pool lock first, then each link lock in turn, as the lock bookkeeping requires. The
    // predicate runs under the link lock, so the fields it reads cannot change under it.
    TcpLinkPoolGuard pool(master);
    for (u32 i = 0; i < master->capacity; ++i) {
        TcpLink *link = &master->linkPool[i];
        TcpLinkGuard guard(link, TcpLinkLockKind::Link);
        // Free slots are skipped before the predicate sees them, so a predicate only ever judges
        // links in use.
        if (!tcpLinkSlotIsFree(link) && pick(link)) {
            tcpLinkEventDrv(link, LINK_EV_DELETE);
        }
    }
}

// Starts a client link. Every failure before a socket exists, and every failure to make one,
// returns DF_ERR. Only a failed socket is also reported to the host as CONNECT_FAIL with
// TCP_LINK_ID_NONE. A full pool closes the descriptor and returns without telling the host.
i32 AddViaIp(const TcpLinkAddr *remote, const TcpLinkAddr *local, const TcpLinkIntf *intf, TcpLinkKind kind)
{
    if (remote == nullptr || intf == nullptr || intf->dataAlloc == nullptr || intf->dataReady == nullptr ||
        intf->linkEvent == nullptr) {
        return DF_ERR;
    }
    const AddrText remoteText(remote);
    // A header longer than the kit's limit is refused before any socket is made.
    if (intf->hdrLen > TCP_LINK_HDR_MAX) {
        TCP_LINK_LOG(TCP_LINK_LOG_ERROR, kLogIdOps + 1, "Family(%d) addr(%s) port(%u) maxHdrLen(%u) regLen(%u).",
                     static_cast<i32>(remote->family), remoteText.text, static_cast<u32>(remote->port),
                     TCP_LINK_HDR_MAX, intf->hdrLen);
        return DF_ERR;
    }
    TcpLinkSockAddr remoteSu{};
    if (tcpLinkAddrInfo2Su(remote, &remoteSu) != 0) {
        LogInvalidFormat(remote, kLogIdOps + 2);
        return DF_ERR;
    }
    // The failure event is filled in up front, so it can be sent with the remote and, when given,
    // the local address from either connect branch.
    TcpLinkEvent event{};
    event.event = TCP_LINK_EVENT_CONNECT_FAIL;
    event.info.role = TCP_LINK_ROLE_CLIENT;
    event.info.remote = *remote;
    i32 fd = -1;
    if (local != nullptr) {
        TcpLinkSockAddr localSu{};
        // The local address is checked before any socket exists, so a bad local text costs nothing
        // to undo.
        if (tcpLinkAddrInfo2Su(local, &localSu) != 0) {
            LogInvalidFormat(local, kLogIdOps + 3);
            return DF_ERR;
        }
        event.info.local = *local;
        fd = linkClientConnect(&remoteSu, &localSu);
        if (fd < 0) {
            const AddrText localText(local);
            TCP_LINK_LOG(TCP_LINK_LOG_INFO, kLogIdOps + 4,
                         "Faied to connect remote_ip(%s) port(%d),and bind local_ip(%s) port(%d).", remoteText.text,
                         static_cast<i32>(remote->port), localText.text, static_cast<i32>(local->port));
        }
    } else {
        TCP_LINK_LOG(TCP_LINK_LOG_DEBUG, kLogIdOps + 5, "Try to connect to remote_ip(%s) port(%d),", remoteText.text,
                     static_cast<i32>(remote->port));
        fd = linkClientConnect(&remoteSu, nullptr);
        if (fd < 0) {
            TCP_LINK_LOG(TCP_LINK_LOG_ERROR, kLogIdOps + 6, "Faied to connect remote_ip(%s) port(%d).", remoteText.text,
                         static_cast<i32>(remote->port));
        }
    }
    // Both branches meet here: a descriptor below zero means no link slot was touched, so only the
    // host is told.
    if (fd < 0) {
        intf->linkEvent(TCP_LINK_ID_NONE, &event);
        return DF_ERR;
    }
    TcpLink *link = tcpLinkIdleGet();
    if (link == nullptr) {
        (void)close(fd);
        TCP_LINK_LOG(TCP_LINK_LOG_ERROR, kLogIdOps + 7, "Link reach the maxmum of the pool capacity, fd(%d) close", fd);
        return DF_ERR;
    }
    // The slot is filled under its link lock so no other thread sees a half-set link before
    // CLIENT_START.
    TcpLinkGuard guard(link, TcpLinkLockKind::Link);
    link->fd.store(fd);
    link->info.role = TCP_LINK_ROLE_CLIENT;
    link->info.remote = *remote;
    // The remote text came from the host whole, so termination is forced on the stored copy as
    // well.
    link->info.remote.addr[TCP_LINK_ADDR_LEN - 1] = '\0';
    link->remoteSu = remoteSu;
    // The host's interface is copied by value into the link, which keeps its own callbacks and
    // header length.
    link->intf = *intf;
    link->hdrLen = intf->hdrLen;
    link->kind = kind;
    // CLIENT_START is raised before the probe is queued; clientConnectProbe expects that state and
    // then watches the descriptor for writability.
    tcpLinkEventDrv(link, LINK_EV_CLIENT_START);
    // If queueing the probe fails it is only logged, and the call still returns DF_OK.
    TCP_LINK_ASYNC_OR_LOG(clientConnectProbe, link, kLogIdOps + 8, "TcpLinkServerCheckOk add to Aysnc execute failed.");
    return DF_OK;
}

// Builds a non-blocking listening socket. Any failing step closes the descriptor and returns -1,
// so the caller never has to clean up.
i32 CreateListenSocket(const TcpLinkSockAddr *su)
{
    const i32 fd = socket(su->sa.sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        TCP_LINK_LOG(TCP_LINK_LOG_ERROR, kLogIdOps + 10, "Socket failed, fd(%d), errno: %d.", fd, errno);
        return -1;
    }
    int on = 1;
    // SO_REUSEADDR lets the port be bound again while old connections on it still linger in
    // TIME_WAIT.
    int ret = setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    if (ret != 0) {
        TCP_LINK_LOG(TCP_LINK_LOG_ERROR, kLogIdOps + 11, "Socket reuse addr failed, ret(%d) errno: %d.", ret, errno);
        (void)close(fd);
        return -1;
    }
    if (su->sa.sa_family == AF_INET6) {
        // A v6 socket takes only v6 peers, so a separate v4 endpoint on the same port can bind
        // beside it.
        ret = setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on));
        if (ret != 0) {
            TCP_LINK_LOG(TCP_LINK_LOG_ERROR, kLogIdOps + 12, "Socket KIT_IPV6_V6ONLY failed, ret(%d) errno: %d.", ret,
                         errno);
            (void)close(fd);
            return -1;
        }
    }
    // Non-blocking before listen(), so an accept on a connection the peer already dropped returns
    // an error instead of stalling the I/O thread.
    ret = ioctl(fd, FIONBIO, &on);
    if (ret != 0) {
        TCP_LINK_LOG(TCP_LINK_LOG_ERROR, kLogIdOps + 13, "Socket do not block failed, ret(%d), errno: %d.", ret, errno);
        (void)close(fd);
        return -1;
    }
    ret = bind(fd, &su->sa, SuLen(su));
    if (ret != 0) {
        TCP_LINK_LOG(TCP_LINK_LOG_ERROR, kLogIdOps + 14, "Bind failed, ret(%d) errno: %d.", ret, errno);
        (void)close(fd);
        return -1;
    }
    ret = listen(fd, kListenBacklog);
    if (ret != 0) {
        TCP_LINK_LOG(TCP_LINK_LOG_ERROR, kLogIdOps + 15, "Listen failed, ret(%d) errno: %d.", ret, errno);
        (void)close(fd);
        return -1;
    }
    return fd;
}

// Takes the first inactive slot of the master's listen table under the pool lock. A full table
// returns DF_ERR without a log record.
i32 AddListen(const TcpLinkListenAddr *req, TcpLinkKind kind)
{
    if (req == nullptr) {
        return DF_ERR;
    }
    TcpLinkSockAddr su{};
    if (tcpLinkAddrInfo2Su(&req->addr, &su) != 0) {
        LogInvalidFormat(&req->addr, kLogIdOps + 16);
        return DF_ERR;
    }
    TcpLinkMaster *master = linkMasterGet();
    TcpLinkPoolGuard pool(master);
    TcpLinkListenEntry *entry = nullptr;
    for (TcpLinkListenEntry &candidate : master->listen) {
        if (candidate.active != 1) {
            entry = &candidate;
            break;
        }
    }
    if (entry == nullptr) {
        return DF_ERR;
    }
    // Terminated copy of the host's address text, used by both log records below.
    const AddrText text(&req->addr);
    entry->fd = CreateListenSocket(&su);
    if (entry->fd < 0) {
        TCP_LINK_LOG(TCP_LINK_LOG_ERROR, kLogIdOps + 17, "Create listen socket failed: family(%d) addr(%s) port(%u).",
                     static_cast<i32>(req->addr.family), text.text, static_cast<u32>(req->addr.port));
        entry->fd = -1;
        return DF_ERR;
    }
    TCP_LINK_LOG(TCP_LINK_LOG_INFO, kLogIdOps + 18, "Family(%d) addr(%s) port(%u) create socket fd(%d).",
                 static_cast<i32>(req->addr.family), text.text, static_cast<u32>(req->addr.port), entry->fd);
    entry->acceptHandler = tcpLinkAccept;
    entry->addr = su;
    entry->intf = req->intf;
    // The entry is marked active only once its socket exists, so FindListen never matches a
    // half-made entry.
    entry->active = 1;
    entry->kind = kind;
    // While the master is not running the entry is only recorded. The registration result is
    // ignored, and its context is the master.
    if (master->running.load() == 1) {
        (void)sockHandleAddRead(&master->sockMst, entry->fd, tcpLinkAccept, master);
    }
    return DF_OK;
}

// What an accepted socket needs from its listen entry.
struct AcceptFrom {
    TcpLinkIntf intf;
    TcpLinkKind kind;
};

// Copies the entry's interface and kind under the pool lock, so the accept path can use them after
// the lock is gone. Only active entries with that descriptor match.
bool FindListen(TcpLinkMaster *master, i32 fd, AcceptFrom *out)
{
    TcpLinkPoolGuard pool(master);
    for (const TcpLinkListenEntry &entry : master->listen) {
        if (entry.active == 1 && entry.fd == fd) {
            out->intf = entry.intf;
            out->kind = entry.kind;
            return true;
        }
    }
    return false;
}

// The listening socket reported an error: it is closed once and its entry keeps -1, so neither
// closing the endpoint nor destroying the master closes that number again.
void ListenFailed(TcpLinkMaster *master, i32 fd)
{
    TcpLinkPoolGuard pool(master);
    for (TcpLinkListenEntry &entry : master->listen) {
        if (entry.active == 1 && entry.fd == fd) {
            // The descriptor leaves the watch set before it is closed, so a number the system
            // hands out again is not watched by mistake. The entry stays active with -1.
            deleteFdFromList(fd, &master->sockMst);
            (void)close(fd);
            entry.fd = -1;
        }
    }
}

void ShowLink(const TcpLink *link)
{
    TCP_LINK_LOG(TCP_LINK_LOG_INFO, TCP_LINK_LOGID_DIAG, "LinkId(%8u) role(%s) remote_info(%s:%u) local_info(%s:%u).",
                 link->linkId.load(), link->info.role == TCP_LINK_ROLE_SERVER ? "server" : "client",
                 link->info.remote.addr, static_cast<u32>(link->info.remote.port), link->info.local.addr,
                 static_cast<u32>(link->info.local.port));
}

// Lists every slot except those whose three states read FINAL, ERROR and ERROR, the combination
// treated as unused. The capacity is read before the pool lock is taken.
i32 tcpDiagonseShowAll(i32 argc, char *argv[])
{
    (void)argc;
    (void)argv;
    TcpLinkMaster *master = linkMasterGet();
    TCP_LINK_LOG(TCP_LINK_LOG_INFO, TCP_LINK_LOGID_DIAG, "Link capacity(%d), working link info:",
                 static_cast<i32>(master->capacity));
    TcpLinkPoolGuard pool(master);
    for (u32 i = 0; i < master->capacity; ++i) {
        TcpLink *link = &master->linkPool[i];
        TcpLinkGuard guard(link, TcpLinkLockKind::Link);
        if (link->linkState.load() == LINK_STATE_FINAL && link->rcvState.load() == RCV_STATE_ERROR &&
            link->sndState.load() == SND_STATE_ERROR) {
            continue;
        }
        TCP_LINK_LOG(TCP_LINK_LOG_INFO, TCP_LINK_LOGID_DIAG,
                     "\tLinkId(%8u) role(%s) remote_info(%s:%u) local_info(%s:%u).", link->linkId.load(),
                     link->info.role == TCP_LINK_ROLE_SERVER ? "server" : "client", link->info.remote.addr,
                     static_cast<u32>(link->info.remote.port), link->info.local.addr,
                     static_cast<u32>(link->info.local.port));
    }
    return DF_OK;
}

i32 tcpDiagonseShowEntry(i32 argc, char *argv[])
{
    // Expects the word "showconn -i <id>", with the id at argv[3]. Fewer than four arguments look
    // up TCP_LINK_ID_NONE instead. The parsed value is cut to 32 bits.
    const u32 linkId = argc < 4 ? TCP_LINK_ID_NONE : static_cast<u32>(LVOS_StrToU64(argv[3]));
    TcpLink *link = tcpLinkFindByLinkId(linkId);
    if (link == nullptr) {
        TCP_LINK_LOG(TCP_LINK_LOG_INFO, TCP_LINK_LOGID_DIAG, "LinkId(%u) is invalid.", linkId);
        return DF_OK;
    }
    // The state and FIFO indexes are read under the link lock, so the printed values belong
    // together.
    TcpLinkGuard guard(link, TcpLinkLockKind::Link);
    u32 head = 0;
    u32 tail = 0;
    kitFifoIndexes(&link->sndFifo, &head, &tail);
    ShowLink(link);
    TCP_LINK_LOG(TCP_LINK_LOG_INFO, TCP_LINK_LOGID_DIAG, "       Fd(%d) linkState(%d) sendState(%d) reiceiveState(%d).",
                 link->fd.load(), link->linkState.load(), link->sndState.load(), link->rcvState.load());
    TCP_LINK_LOG(TCP_LINK_LOG_INFO, TCP_LINK_LOGID_DIAG, "       SendFifo head(%d) tail(%d) receive protocol hdrlen(%d).",
                 static_cast<i32>(head), static_cast<i32>(tail), static_cast<i32>(link->hdrLen));
    return DF_OK;
}

i32 tcpDiagnoseShowAsync(i32 argc, char *argv[])
{
    (void)argc;
    (void)argv;
    TCP_LINK_LOG(TCP_LINK_LOG_INFO, TCP_LINK_LOGID_DIAG, "Async event info: ");
    TcpLinkAsyncView view{};
    (void)tcpLinkAsyncPeek(&linkMasterGet()->asyncExec, &view, nullptr, 0);
    TCP_LINK_LOG(TCP_LINK_LOG_INFO, TCP_LINK_LOGID_DIAG, "\tAsync pool size(%u), fifo_head(%d), fifo_tail(%d), count(%u).",
                 TCP_LINK_ASYNC_SLOTS, static_cast<i32>(view.head), static_cast<i32>(view.tail), view.count);
    return DF_OK;
}

struct DiagCommand {
    const char *word;
    i32 (*handler)(i32 argc, char *argv[]);
    const char *help;
};

// Word, handler and help line for each command. tcpDoDiagnose matches argv[1] against the words in
// table order.
constexpr DiagCommand kDiagCommands[] = {
    {"showconns", tcpDiagonseShowAll, "arb showconns: show all tcp connections info."},
    {"showconn", tcpDiagonseShowEntry, "arb showconn -i [connection id]: show connection detail info"},
    {"showAsync", tcpDiagnoseShowAsync, "arb showAsync: show asnyc functions"},
};
// Pins the table at three commands; adding one means changing this check too.
static_assert(std::size(kDiagCommands) == 3);

} // namespace

// ---------------------------------------------------------------------------------------------
// Address conversions.

i32 tcpLinkAddrInfo2Su(const TcpLinkAddr *addr, TcpLinkSockAddr *su)
{
    std::memset(su, 0, sizeof(*su));
    const AddrText text(addr);
    if (addr->family == TCP_LINK_FAMILY_INET) {
        // The terminated copy is parsed, never the host's buffer itself. inet_pton returns 1 only
        // for a valid address of that family.
        if (inet_pton(AF_INET, text.text, &su->in4.sin_addr) != 1) {
            TCP_LINK_LOG(TCP_LINK_LOG_ERROR, kLogIdOps + 20, "Invalid ipv4 str:%s.", text.text);
            return DF_ERR;
        }
        su->in4.sin_family = AF_INET;
        su->in4.sin_port = htons(addr->port);
        return DF_OK;
    }
    if (addr->family == TCP_LINK_FAMILY_INET6) {
        if (inet_pton(AF_INET6, text.text, &su->in6.sin6_addr) != 1) {
            TCP_LINK_LOG(TCP_LINK_LOG_ERROR, kLogIdOps + 21, "Invalid ipv6 str:%s.", text.text);
            return DF_ERR;
        }
        su->in6.sin6_family = AF_INET6;
        su->in6.sin6_port = htons(addr->port);
        return DF_OK;
    }
    TCP_LINK_LOG(TCP_LINK_LOG_INFO, kLogIdOps + 22,
                 "Unsupport family(%d), only support TCP_LINK_FAMILY_INET or TCP_LINK_FAMILY_INET6.",
                 static_cast<i32>(addr->family));
    return DF_ERR;
}

i32 tcpLinkSu2AddrInfo(TcpLinkAddr *addr, const TcpLinkSockAddr *su)
{
    // Zeroing first leaves the text terminated and the unused bytes clear, whichever family
    // follows.
    std::memset(addr, 0, sizeof(*addr));
    if (su->sa.sa_family == AF_INET) {
        // inet_ntop is bounded by TCP_LINK_ADDR_LEN; a buffer too small for the text makes it fail
        // instead of truncating.
        if (inet_ntop(AF_INET, &su->in4.sin_addr, addr->addr, TCP_LINK_ADDR_LEN) == nullptr) {
            TCP_LINK_LOG(TCP_LINK_LOG_ERROR, kLogIdOps + 23, "Get the ipv4 str failed, errno(%d).", errno);
            return DF_ERR;
        }
        addr->family = TCP_LINK_FAMILY_INET;
        addr->port = ntohs(su->in4.sin_port);
        return DF_OK;
    }
    if (su->sa.sa_family == AF_INET6) {
        if (inet_ntop(AF_INET6, &su->in6.sin6_addr, addr->addr, TCP_LINK_ADDR_LEN) == nullptr) {
            TCP_LINK_LOG(TCP_LINK_LOG_ERROR, kLogIdOps + 24, "Get the ipv6 str failed, errno(%d).", errno);
            return DF_ERR;
        }
        addr->family = TCP_LINK_FAMILY_INET6;
        addr->port = ntohs(su->in6.sin6_port);
        return DF_OK;
    }
    TCP_LINK_LOG(TCP_LINK_LOG_INFO, kLogIdOps + 25, "Unsupport family(%d), only support AF_INET or AF_INET6.",
                 static_cast<i32>(su->sa.sa_family));
    return DF_ERR;
}

// Byte comparison of the whole union. It matches only when both sides were zeroed before being
// filled, as both conversions here do. Any differing byte, such as a v6 scope id, makes them
// unequal.
bool tcpLinkSuEqual(const TcpLinkSockAddr *a, const TcpLinkSockAddr *b)
{
    return std::memcmp(a, b, sizeof(*a)) == 0;
}

// ---------------------------------------------------------------------------------------------
// Links.

i32 tcpLinkAddViaIp(const TcpLinkAddr *remote, const TcpLinkAddr *local, const TcpLinkIntf *intf)
{
    return AddViaIp(remote, local, intf, TcpLinkKind::Plain);
}

i32 tcpTlsLinkAddViaIp(const TcpLinkAddr *remote, const TcpLinkAddr *local, const TcpLinkIntf *intf)
{
    return AddViaIp(remote, local, intf, TcpLinkKind::Tls);
}

void tcpTlsLinkDelAll(void)
{
    // The only selection by kind in the kit: every TLS link in use gets DELETE.
    DeleteWhere([](const TcpLink *link) { return link->kind == TcpLinkKind::Tls; });
}

i32 isTcpLinkExistPatch(u32 linkId)
{
    // 1 or 0 rather than a bool. Nothing is locked, so the slot may change right after the answer.
    return tcpLinkFindByLinkId(linkId) != nullptr ? 1 : 0;
}

i32 tcpLinkQueryById(u32 linkId, TcpLinkInfo *out)
{
    TcpLink *link = tcpLinkFindByLinkId(linkId);
    if (link == nullptr || out == nullptr) {
        return DF_ERR;
    }
    TcpLinkGuard guard(link, TcpLinkLockKind::Link);
    // Between the lookup and taking the lock the slot may have been released and reused, so the id
    // is checked again under the lock.
    if (link->linkId.load() != linkId) {
        return DF_ERR;
    }
    *out = link->info;
    return DF_OK;
}

i32 tcpLinkGetConnectionsCount(const TcpLinkAddr *local)
{
    TcpLinkSockAddr su{};
    if (local == nullptr) {
        return DF_ERR;
    }
    if (tcpLinkAddrInfo2Su(local, &su) != 0) {
        LogInvalidFormat(local, kLogIdOps + 30);
        return DF_ERR;
    }
    TcpLinkMaster *master = linkMasterGet();
    i32 count = 0;
    // Each slot is compared under its own link lock while the pool lock keeps the walk stable.
    TcpLinkPoolGuard pool(master);
    for (u32 i = 0; i < master->capacity; ++i) {
        TcpLink *link = &master->linkPool[i];
        TcpLinkGuard guard(link, TcpLinkLockKind::Link);
        count += tcpLinkSuEqual(&link->localSu, &su) ? 1 : 0;
    }
    return count;
}

void tcpDelLinkViaLocalIp(const TcpLinkAddr *local)
{
    TcpLinkSockAddr su{};
    if (local == nullptr) {
        return;
    }
    if (tcpLinkAddrInfo2Su(local, &su) != 0) {
        LogInvalidFormat(local, kLogIdOps + 31);
        return;
    }
    DeleteWhere([&su](const TcpLink *link) { return tcpLinkSuEqual(&link->localSu, &su); });
}

// ---------------------------------------------------------------------------------------------
// Listening endpoints.

i32 tcpLinkAddListen(const TcpLinkListenAddr *listenAddr)
{
    return AddListen(listenAddr, TcpLinkKind::Plain);
}

i32 tcpTlsLinkAddListen(const TcpLinkListenAddr *listenAddr)
{
    return AddListen(listenAddr, TcpLinkKind::Tls);
}

void tcpLinkDelListen(const TcpLinkAddr *addr)
{
    TcpLinkSockAddr su{};
    if (addr == nullptr) {
        return;
    }
    if (tcpLinkAddrInfo2Su(addr, &su) != 0) {
        LogInvalidFormat(addr, kLogIdOps + 32);
        return;
    }
    // The table is changed in its own block so the pool lock is released before DeleteWhere, which
    // takes the pool lock itself. Taking it while already held would be counted as a broken lock
    // order.
    TcpLinkMaster *master = linkMasterGet();
    {
        TcpLinkPoolGuard pool(master);
        for (TcpLinkListenEntry &entry : master->listen) {
            if (entry.active == 1 && tcpLinkSuEqual(&entry.addr, &su)) {
                // The descriptor may already be -1 after ListenFailed, and is then neither
                // unwatched nor closed.
                if (entry.fd >= 0) {
                    deleteFdFromList(entry.fd, &master->sockMst);
                    (void)close(entry.fd);
                }
                // The entry is reset to its defaults with -1 and inactive. Only the first match is
                // removed.
                entry = TcpLinkListenEntry{};
                entry.fd = -1;
                entry.active = 0;
                const AddrText text(addr);
                TCP_LINK_LOG(TCP_LINK_LOG_INFO, kLogIdOps + 33, "Familiy(%d) (%s:%u) listen is deleted.",
                             static_cast<i32>(addr->family), text.text, static_cast<u32>(addr->port));
                break;
            }
        }
    }
    // Links accepted on that address go too, matched by the local address recorded at accept.
    DeleteWhere([&su](const TcpLink *link) { return tcpLinkSuEqual(&link->localSu, &su); });
}

i32 tcpLinkAccept(const SockHandle *handle)
{
    auto *master = linkMasterGet();
    const i32 listenFd = handle->fd;
    int soError = 0;
    socklen_t soLen = sizeof(soError);
    // A pending error on the listening socket ends the endpoint through ListenFailed. No accept is
    // tried on it.
    const int err = getsockopt(listenFd, SOL_SOCKET, SO_ERROR, &soError, &soLen);
    if (err != 0 || soError != 0) {
        TCP_LINK_LOG(TCP_LINK_LOG_ERROR, kLogIdOps + 40, "Errno(%d) occur on the listenfd(%d) err(%d).", errno, listenFd,
                     soError);
        ListenFailed(master, listenFd);
        return DF_ERR;
    }
    TcpLinkSockAddr remoteSu{};
    socklen_t len = sizeof(remoteSu);
    const i32 fd = accept4(listenFd, &remoteSu.sa, &len, SOCK_CLOEXEC);
    // errno is saved at once, because the lookup and log calls below may change it before the
    // failure is reported.
    const int acceptErr = errno;
    {
        // The endpoint may have been closed since it was reported ready.
        AcceptFrom probe{};
        // The read watch is registered again before the accept result is looked at, so a failed
        // accept still leaves a live endpoint watched. An endpoint closed meanwhile is not watched
        // again.
        if (FindListen(master, listenFd, &probe)) {
            (void)sockHandleAddRead(&master->sockMst, listenFd, tcpLinkAccept, nullptr);
        }
    }
    if (fd < 0) {
        TCP_LINK_LOG(TCP_LINK_LOG_ERROR, kLogIdOps + 41, "Accept failed, errno: %d.", acceptErr);
        return DF_ERR;
    }
    AcceptFrom from{};
    // Second lookup under the pool lock for the interface and kind, since the endpoint may have
    // been deleted since the first.
    if (!FindListen(master, listenFd, &from)) {
        TCP_LINK_LOG(TCP_LINK_LOG_ERROR, kLogIdOps + 42, "Listen fd(%d) get receive infomation failed.", listenFd);
        (void)close(fd);
        return DF_ERR;
    }
    int on = 1;
    if (ioctl(fd, FIONBIO, &on) != 0) {
        TCP_LINK_LOG(TCP_LINK_LOG_ERROR, kLogIdOps + 43, "Socket do not block failed, errno: %d.", errno);
        (void)close(fd);
        return DF_ERR;
    }
    linkSetNoDelay(fd);
    TcpLinkSockAddr localSu{};
    len = sizeof(localSu);
    // The local address is taken from the accepted socket itself; the host and
    // tcpDelLinkViaLocalIp later match links on it.
    const int ret = getsockname(fd, &localSu.sa, &len);
    if (ret != 0) {
        TCP_LINK_LOG(TCP_LINK_LOG_ERROR, kLogIdOps + 44, "Get local addr failed, ret(%d), errno(%d).", ret, errno);
        (void)close(fd);
        return DF_ERR;
    }
    TcpLinkInfo info{};
    info.role = TCP_LINK_ROLE_SERVER;
    if (tcpLinkSu2AddrInfo(&info.remote, &remoteSu) != 0 || tcpLinkSu2AddrInfo(&info.local, &localSu) != 0) {
        TCP_LINK_LOG(TCP_LINK_LOG_ERROR, kLogIdOps + 45, "Systm inner error: cann't convert inner format to outer format.");
        (void)close(fd);
        return DF_ERR;
    }
    ssl_ctx_st *ctx = nullptr;
    ssl_st *ssl = nullptr;
    const TcpLinkOps *ops = tcpLinkOpsFor(from.kind);
    // The session is made before a slot is taken. -1 means no context and -2 no session handle,
    // with the context already given back, so on failure only the descriptor is closed.
    const i32 got = ops->sessionNew(TCP_LINK_ROLE_SERVER, &ctx, &ssl);
    if (got != 0) {
        if (got == -1) {
            TCP_LINK_LOG(TCP_LINK_LOG_ERROR, kLogIdOps + 46, "RemoteInfo(%s:%u) localInfo(%s:%u) get ssl_ctx failed.",
                         info.remote.addr, static_cast<u32>(info.remote.port), info.local.addr,
                         static_cast<u32>(info.local.port));
        } else {
            TCP_LINK_LOG(TCP_LINK_LOG_ERROR, kLogIdOps + 47, "RemoteInfo(%s:%u) localInfo(%s:%u) get ssl failed.",
                         info.remote.addr, static_cast<u32>(info.remote.port), info.local.addr,
                         static_cast<u32>(info.local.port));
        }
        (void)close(fd);
        return DF_ERR;
    }
    TcpLink *link = tcpLinkIdleGet();
    if (link == nullptr) {
        TCP_LINK_LOG(TCP_LINK_LOG_ERROR, kLogIdOps + 48, "Link count reach the maxmum of the link pool, fd(%d) close.", fd);
        (void)close(fd);
        // A session made for a link that found no slot is handed back through the kind's row.
        ops->sessionDrop(ctx, ssl);
        return DF_ERR;
    }
    // All fields are set under the link lock before CONNECTED is raised, so the state machine sees
    // a complete link.
    TcpLinkGuard guard(link, TcpLinkLockKind::Link);
    link->info = info;
    link->remoteSu = remoteSu;
    link->localSu = localSu;
    link->intf = from.intf;
    link->fd.store(fd);
    link->hdrLen = from.intf.hdrLen;
    link->kind = from.kind;
    link->sslCtx = ctx;
    link->ssl = ssl;
    tcpLinkEventDrv(link, LINK_EV_CONNECTED);
    return DF_OK;
}

// ---------------------------------------------------------------------------------------------
// Diagnostics.

i32 tcpDoDiagnose(i32 argc, char *argv[])
{
    // argv[1] names the command. A match returns DF_OK whatever the handler returned; an unknown
    // word or a missing argument returns DF_ERR.
    if (argc <= 1 || argv == nullptr || argv[1] == nullptr) {
        return DF_ERR;
    }
    for (const DiagCommand &cmd : kDiagCommands) {
        if (std::strcmp(argv[1], cmd.word) == 0) {
            (void)cmd.handler(argc, argv);
            return DF_OK;
        }
    }
    return DF_ERR;
}

void tcpDoDiagnoseHelp(void)
{
    for (const DiagCommand &cmd : kDiagCommands) {
        TCP_LINK_LOG(TCP_LINK_LOG_INFO, TCP_LINK_LOGID_DIAG, "\t%s", cmd.help);
    }
}

// Fills at most max views, skipping slots that read FINAL, ERROR and ERROR, and returns how many
// it wrote. The capacity is reported even when out is null, in which case 0 is returned without
// locking any link.
u32 tcpLinkDiagSnapshot(TcpLinkDiagView *out, u32 max, u32 *capacity)
{
    TcpLinkMaster *master = linkMasterGet();
    if (capacity != nullptr) {
        *capacity = master->capacity;
    }
    u32 n = 0;
    TcpLinkPoolGuard pool(master);
    for (u32 i = 0; out != nullptr && i < master->capacity && n < max; ++i) {
        TcpLink *link = &master->linkPool[i];
        TcpLinkGuard guard(link, TcpLinkLockKind::Link);
        if (link->linkState.load() == LINK_STATE_FINAL && link->rcvState.load() == RCV_STATE_ERROR &&
            link->sndState.load() == SND_STATE_ERROR) {
            continue;
        }
        out[n++] = TcpLinkDiagView{link->linkId.load(), link->info};
    }
    return n;
}

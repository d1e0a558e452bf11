// The pool of TLS contexts: two slots whose client and server contexts links take and give back
// by reference, so that a certificate can be replaced while links still run on the old one.
//
// Contexts are only ever freed outside the slot lock: whoever brings refCount to 0 takes both
// out under the lock and frees them after releasing it.
#include <atomic>
#include <mutex>

#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include "lvos.h"
#include "tcp_link.h"
#include "tls_ctx.h"
#include "tls_ctx_pool.h"
#include "tls_link.h"
#include "tls_link_private.h"
#include "tls_link_state.h"

namespace {

constexpr u32 kInvalidPolls = 10;
constexpr u32 kInvalidPollMs = 1000;

using SlotGuard = TlsSpinGuard;

// Contexts taken out of a slot under its lock, freed when this goes out of scope.
struct TakenCtx {
    TlsSslCtxPtr client;
    TlsSslCtxPtr server;
};

TlsLinkState &s_state = g_tlsLinkState;

u32 SlotIndex(u32 type)
{
    return type != 0 ? 1 : 0;
}

// Caller holds the slot's lock.
TakenCtx TakeOut(TlsCtxSlot &slot)
{
    TakenCtx taken{TlsSslCtxPtr(slot.client), TlsSslCtxPtr(slot.server)};
    slot.client = nullptr;
    slot.server = nullptr;
    return taken;
}

void Pause()
{
    void (*pause)(void) = s_state.ctxPoolPause.load();
    if (pause != nullptr) {
        pause();
    } else {
        LVOS_msleep(kInvalidPollMs);
    }
}

// Installs into a slot that is neither valid nor held: 1, or 0 when it is still in use.
i32 Install(TlsCtxSlot &slot, SSL_CTX *client, SSL_CTX *server)
{
    SlotGuard guard(slot.lock);
    if (slot.valid != 0 || slot.refCount != 0) {
        return 0;
    }
    slot.client = client;
    slot.server = server;
    slot.valid = 1;
    slot.refCount = 1;
    return 1;
}

void EmptySlots()
{
    for (TlsCtxSlot &slot : s_state.ctxPool) {
        SlotGuard guard(slot.lock);
        slot.client = nullptr;
        slot.server = nullptr;
        slot.refCount = 0;
        slot.valid = 0;
    }
}

} // namespace

i32 tcpTlsCtxPoolInit(void)
{
    if (OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr) != 1 ||
        OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr) != 1) {
        return DF_ERR;
    }
    EmptySlots();
    return DF_OK;
}

void tcpTlsCtxPoolExit(void)
{
    EmptySlots();
}

SSL_CTX *tcpTlsInitCtx(u32 role)
{
    if (role != TCP_TLS_ROLE_CLIENT && role != TCP_TLS_ROLE_SERVER) {
        TLS_LOG(TCP_LINK_LOG_ERROR, TCP_TLS_LOGID_POOL, "Unrecognise role(%d).", static_cast<int>(role));
        return nullptr;
    }
    // A replacement in slot 1 wins over slot 0.
    for (u32 index : {1u, 0u}) {
        TlsCtxSlot &slot = s_state.ctxPool[index];
        SlotGuard guard(slot.lock);
        if (slot.valid == 0) {
            continue;
        }
        SSL_CTX *ctx = role == TCP_TLS_ROLE_CLIENT ? slot.client : slot.server;
        if (ctx != nullptr) {
            ++slot.refCount;
        }
        return ctx;
    }
    return nullptr;
}

void tcpTlsExitCtx(SSL_CTX *ctx)
{
    if (ctx == nullptr) {
        return;
    }
    for (TlsCtxSlot &slot : s_state.ctxPool) {
        TakenCtx taken;
        {
            SlotGuard guard(slot.lock);
            if (ctx != slot.client && ctx != slot.server) {
                continue;
            }
            if (slot.refCount > 0) {
                --slot.refCount;
            }
            if (slot.refCount == 0) {
                slot.valid = 0;
                taken = TakeOut(slot);
            }
        }
        return;
    }
}

void tcpTlsPriCtxSetInvalid(u32 type)
{
    TlsCtxSlot &slot = s_state.ctxPool[SlotIndex(type)];
    // Withdrawn before the links are deleted: a connect that completes during the walk can no
    // longer take the old context and hold it past the wait below.
    {
        SlotGuard guard(slot.lock);
        if (slot.valid != 0) {
            slot.valid = 0;
            --slot.refCount;
        }
    }
    tcpTlsLinkDelAll();
    for (u32 poll = 0; poll < kInvalidPolls; ++poll) {
        TakenCtx taken;
        {
            SlotGuard guard(slot.lock);
            if (slot.refCount == 0) {
                taken = TakeOut(slot);
                return;
            }
        }
        Pause();
    }
    // Still held: the last tcpTlsExitCtx frees them.
}

void tcpTlsPriCtxSetInvalidByType(u32 type)
{
    TlsCtxSlot &slot = s_state.ctxPool[SlotIndex(type)];
    TakenCtx taken;
    bool wasValid = false;
    // Withdrawn before the links are deleted, as in tcpTlsPriCtxSetInvalid.
    {
        SlotGuard guard(slot.lock);
        if (slot.valid != 0) {
            wasValid = true;
            slot.valid = 0;
            if (--slot.refCount == 0) {
                taken = TakeOut(slot);
            }
        }
    }
    tcpTlsLinkDelAll();
    if (!wasValid) {
        TLS_LOG(TCP_LINK_LOG_INFO, TCP_TLS_LOGID_POOL, "No need to set invalid ctx.");
    }
}

i32 tcpTlsPriCtxSet(SSL_CTX *client, SSL_CTX *server, u32 type)
{
    tcpTlsPriCtxSetInvalid(type);
    return Install(s_state.ctxPool[SlotIndex(type)], client, server);
}

i32 tcpTlsPriCtxSetbyType(SSL_CTX *client, SSL_CTX *server, u32 type)
{
    tcpTlsPriCtxSetInvalidByType(type);
    const u32 index = SlotIndex(type);
    if (Install(s_state.ctxPool[index], client, server) != 1) {
        TLS_LOG(TCP_LINK_LOG_ERROR, TCP_TLS_LOGID_POOL, "Set sslctx failed.");
        return 0;
    }
    TLS_LOG(TCP_LINK_LOG_ERROR, TCP_TLS_LOGID_POOL, "s_tlsCtxPool[%u].refCount: %d.", index, 1);
    return 1;
}

void tcpTlsCtxSlotGet(u32 slot, TcpTlsCtxSlotView *view)
{
    if (view == nullptr) {
        return;
    }
    *view = TcpTlsCtxSlotView{};
    if (slot >= TCP_TLS_CTX_SLOT_NUM) {
        return;
    }
    TlsCtxSlot &s = s_state.ctxPool[slot];
    SlotGuard guard(s.lock);
    *view = TcpTlsCtxSlotView{s.client, s.server, s.refCount, s.valid};
}


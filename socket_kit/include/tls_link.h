// TLS links of the kit as the host sees them: the certificate record the host hands over, the
// certificate events through which it installs, replaces and withdraws the TLS contexts new links
// take, its certificate type, a view of the context pool for its checks, and the configuration
// tree below which the kit keeps its temporary files.
//
// The context pool has two slots, chosen by the certificate type as (type != 0). New links take
// from slot 1 when it is valid, else from slot 0 when it is valid; a slot that stopped being
// valid keeps its contexts alive for the links that still hold them.
//
// Nothing here includes OpenSSL: the handles are the library's opaque structs, so a host can
// include this header without OpenSSL's.
#pragma once

#include <cstddef>
#include <type_traits>

#include "df_types.h"

struct ssl_ctx_st; // SSL_CTX

// Each text field of the certificate record: at most 255 characters and a NUL.
inline constexpr u32 TCP_TLS_TEXT_LEN = 256;

// The host's certificate material. Every path is NUL-terminated; crlFile may name a file that
// does not exist. type selects the pool slot: 0 slot 0, anything else slot 1.
//
//   0        256       512      768        1024        1280     1536
//   +--------+---------+--------+----------+-----------+--------+------+
//   | caFile | certFile| keyFile| keyPasswd| cipherList| crlFile| type |
//   +--------+---------+--------+----------+-----------+--------+------+
struct TcpTlsCertInfo {
    char caFile[TCP_TLS_TEXT_LEN];     // trusted CAs (PEM); also the CA names sent to clients
    char certFile[TCP_TLS_TEXT_LEN];   // own certificate chain (PEM)
    char keyFile[TCP_TLS_TEXT_LEN];    // own private key (PEM, possibly encrypted)
    char keyPasswd[TCP_TLS_TEXT_LEN];  // password of the key
    char cipherList[TCP_TLS_TEXT_LEN]; // must be present; the kit uses its own fixed list
    char crlFile[TCP_TLS_TEXT_LEN];    // revocation list (PEM)
    u32 type;
};
static_assert(sizeof(TcpTlsCertInfo) == 1540);
static_assert(offsetof(TcpTlsCertInfo, caFile) == 0);
static_assert(offsetof(TcpTlsCertInfo, certFile) == 256);
static_assert(offsetof(TcpTlsCertInfo, keyFile) == 512);
static_assert(offsetof(TcpTlsCertInfo, keyPasswd) == 768);
static_assert(offsetof(TcpTlsCertInfo, cipherList) == 1024);
static_assert(offsetof(TcpTlsCertInfo, crlFile) == 1280);
static_assert(offsetof(TcpTlsCertInfo, type) == 1536);
static_assert(std::is_trivially_copyable_v<TcpTlsCertInfo>);

// ---- Certificate events ----

// First argument of tlsCertEventHandle.
inline constexpr u32 EVENT_TLS_CERT_REPLACE = 1;
inline constexpr u32 EVENT_TLS_CERT_INVALID = 2;
inline constexpr u32 EVENT_TLS_CERT_INIT = 3;
// tlsCertEventHandle's answer when REPLACE or INIT could not install new contexts.
inline constexpr i32 TCP_TLS_EVENT_FAILED = 2;

// REPLACE and INIT build new client and server contexts from info and install them in the slot
// info->type selects: 0, or TCP_TLS_EVENT_FAILED. INVALID withdraws the slot's contexts (every
// slot when info is null, so no new TLS link gets a context until the next REPLACE): 0. Every
// event first ends every TLS link. Runs on the host's thread and may wait up to ten seconds.
i32 tlsCertEventHandle(u32 event, const TcpTlsCertInfo *info);

// ---- The host's certificate type ----

// The certificate type that asks client links for the fixed server name.
inline constexpr u32 TCP_TLS_CERT_TYPE_SNI = 3;

// With TCP_TLS_CERT_TYPE_SNI client links send the fixed server name. The host sets it whenever
// its own value changes; 0 until then.
void tcpTlsSetCertType(u32 certType);
u32 tcpTlsGetCertType(void);

// ---- The context pool, for the host's checks ----

inline constexpr u32 TCP_TLS_CTX_SLOT_NUM = 2;

// A consistent copy of one slot.
struct TcpTlsCtxSlotView {
    ssl_ctx_st *client;
    ssl_ctx_st *server;
    i32 refCount; // the pool's own hold while valid + one per link holding one of the contexts
    i32 valid;
};
void tcpTlsCtxSlotGet(u32 slot, TcpTlsCtxSlotView *view);

// ---- The configuration tree ----

// Longest configuration root the kit takes: every file it keeps below the root must still fit a
// text field of the certificate record ("/conf/temp_TV_Cert.crt" is the longest).
inline constexpr u32 TCP_TLS_CONF_ROOT_MAX = TCP_TLS_TEXT_LEN - 1 - 22;

// The root of the host's configuration tree, handed in before the first certificate event and
// not changed while one runs: an absolute path of at most TCP_TLS_CONF_ROOT_MAX characters once
// trailing slashes are dropped. 0, or -1 (the kit keeps the root it had). Without a root the
// kit cannot convert a revocation list, and a context whose list exists then refuses every peer.
i32 tcpTlsSetConfRoot(const char *root);
// The root handed in, without trailing slashes ("" while none was).
const char *tcpTlsConfRoot(void);
// "<root>/conf/temp_TV_Crl.crl": where the revocation list is converted to DER.
const char *tcpTlsTmpCrlFile(void);
// "<root>/conf/temp_TV_Cert.crt": where the host converts its certificate to DER.
const char *tcpTlsTmpCertFile(void);

// TLS contexts of the link kit: building the client and server contexts from the host's
// certificate files, the reference-counted pool that lets certificates be replaced while links
// run, peer verification with the host's check, revocation lists, the server name, and the log
// of handshake progress.
//
// The context pool: two slots, chosen by the certificate type as (type != 0).
//
//   s_tlsCtxPool[0]                     s_tlsCtxPool[1]
//   +----------+----------+             +----------+----------+
//   | client   | server   |  SSL_CTX *  | client   | server   |
//   | refCount | valid    |             | refCount | valid    |
//   | lock (spin, innermost)            | lock                |
//   +---------------------+             +---------------------+
//
//   refCount = 1 for the pool's own hold while valid + 1 per link holding one of the slot's
//   contexts. New links take from slot 1 when it is valid, else from slot 0 when it is valid.
//   Whoever brings refCount to 0 frees both contexts; a slot that stopped being valid keeps its
//   contexts alive for the links that still hold them.
//
// Nothing here includes OpenSSL: the handles are the library's opaque structs, so a host can
// include this header without OpenSSL's.
#pragma once

#include <atomic>
#include <cstddef>
#include <type_traits>

#include "df_types.h"
#include "tcp_link.h"

struct ssl_st;            // SSL
struct ssl_ctx_st;        // SSL_CTX
struct X509_crl_st;       // X509_CRL
struct x509_store_ctx_st; // X509_STORE_CTX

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

inline constexpr u32 TCP_TLS_ROLE_CLIENT = 1;
inline constexpr u32 TCP_TLS_ROLE_SERVER = 2;

// What one context is built from; the pointers are the caller's for the duration of the call.
struct TcpTlsCtxInfo {
    u32 role; // TCP_TLS_ROLE_CLIENT or TCP_TLS_ROLE_SERVER
    const char *caFile;
    const char *certFile;
    const char *keyFile;
    const char *keyPasswd;
    const char *cipherList;
    const char *crlFile;
};

inline constexpr u32 TCP_TLS_CTX_SLOT_NUM = 2;
inline constexpr i32 TCP_TLS_VERIFY_DEPTH = 10;
inline constexpr long TCP_TLS_SESSION_TIMEOUT = 3600;
// TLS 1.2 suites; the TLS 1.3 suites stay at the library's defaults.
inline constexpr const char *TCP_TLS_CIPHER_LIST =
    "AES256+RSA+SHA256:AES256+DSS+SHA256:AES128-GCM-SHA256:AES256-GCM-SHA384:"
    "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384:@STRENGTH";
// Server name sent by client links when the host's certificate type asks for it.
inline constexpr const char *TCP_TLS_SNI_NAME = "Q3N4B70_REL500";
// Time limit of the conversion tool and of the clean-up of its output, in seconds.
inline constexpr u32 TCP_TLS_CMD_TIMEOUT = 30;
// Largest DER revocation list the kit loads. A list is read whole: one cut short would fail to
// decode and leave the peers unchecked.
inline constexpr u32 TCP_TLS_CRL_DER_MAX = 16u * 1024u * 1024u;

// Identifiers of the TLS layer's records in the host's log: the kit's base 0x19000 plus 0x70 and
// a call-site number.
inline constexpr u32 TCP_TLS_LOGID_BASE = 0x19000 + 0x70;
inline constexpr u32 TCP_TLS_LOGID_CTX = TCP_TLS_LOGID_BASE + 0;
inline constexpr u32 TCP_TLS_LOGID_VERIFY = TCP_TLS_LOGID_BASE + 1;
inline constexpr u32 TCP_TLS_LOGID_INFO = TCP_TLS_LOGID_BASE + 2;
inline constexpr u32 TCP_TLS_LOGID_POOL = TCP_TLS_LOGID_BASE + 3;
inline constexpr u32 TCP_TLS_LOGID_SNI = TCP_TLS_LOGID_BASE + 4;

// ---- Paths below the configuration tree ----

// The root of the configuration tree: the environment variable ARB_QSD_ROOT when it holds an
// absolute path short enough for the files below, else "/QSD". Read once, on first use.
const char *tcpTlsQsdRoot(void);
// "<root>/conf/temp_TV_Crl.crl": where the revocation list is converted to DER.
const char *tcpTlsTmpCrlFile(void);
// "<root>/conf/temp_TV_Cert.crt": where the host converts its certificate to DER.
const char *tcpTlsTmpCertFile(void);

// ---- Contexts ----

// A new context for the request, or null (logged, except for missing fields).
ssl_ctx_st *_tcpTlsInitCtx(const TcpTlsCtxInfo *info);

// OpenSSL's callbacks, installed by _tcpTlsInitCtx.
i32 tcpTlsPriDescrypt(char *buf, i32 size, i32 rwflag, void *userdata);
i32 tcpTlsVerify(i32 preverify, x509_store_ctx_st *storeCtx);
void tcpTlsVerifyInfo(const ssl_st *ssl, i32 where, i32 ret);

// Sets the TLS server name of a client handle to TCP_TLS_SNI_NAME.
void tcpTlsClientSetSni(ssl_st *ssl);

// ---- Revocation lists (records go to the framework log) ----

// Loads crlFile into the context's store and turns revocation checking of the peer's own
// certificate on; a file that does not exist leaves the context without revocation checking.
// A file that exists but cannot be loaded still turns the checking on: with no list in the store
// every peer then fails verification, rather than being let through unchecked.
void tcpLoadCrltoStore(ssl_ctx_st *ctx, const char *crlFile);
// The list of a PEM or DER file, through its DER copy in tcpTlsTmpCrlFile(); null on failure.
// The temporary file is removed again in every case.
X509_crl_st *arrayLoadCRL(const char *crlFile);
// Reads the first list of in (PEM, or DER) with libcrypto and writes it to out in DER: 0 or -1.
i32 transCRLFormat(const char *in, const char *out);
// Removes the temporary DER copy, if any.
void rmCrlTmpFile(void);

// ---- The context pool ----

// Loads OpenSSL's error strings, ciphers and digests and empties both slots (contexts still
// held are not freed). 0 or -1.
i32 tcpTlsCtxPoolInit(void);
// Empties both slots without freeing their contexts.
void tcpTlsCtxPoolExit(void);

// A context of a valid slot with one reference taken, or null. role: TCP_TLS_ROLE_*.
ssl_ctx_st *tcpTlsInitCtx(u32 role);
// Gives one reference back (null is ignored); the last one frees the slot's contexts.
void tcpTlsExitCtx(ssl_ctx_st *ctx);
// Replaces the slot's contexts: withdraws the old contexts, deletes every TLS link and waits up
// to ten seconds for the links to let go of them. 1 installed, 0 not (the caller keeps both, and
// the slot is then left without contexts: tlsCertEventHandle reports the failure).
i32 tcpTlsPriCtxSet(ssl_ctx_st *client, ssl_ctx_st *server, u32 type);
// Installs without waiting: 1 installed, 0 not (the caller keeps both).
i32 tcpTlsPriCtxSetbyType(ssl_ctx_st *client, ssl_ctx_st *server, u32 type);
// Withdraws the slot's contexts and deletes every TLS link, waiting up to ten seconds for them
// to be released; contexts still held after that are freed by the last tcpTlsExitCtx.
void tcpTlsPriCtxSetInvalid(u32 type);
// Withdraws the slot's contexts and deletes every TLS link, without waiting.
void tcpTlsPriCtxSetInvalidByType(u32 type);

// A consistent copy of one slot, for diagnostics.
struct TcpTlsCtxSlotView {
    ssl_ctx_st *client;
    ssl_ctx_st *server;
    i32 refCount;
    i32 valid;
};
void tcpTlsCtxSlotGet(u32 slot, TcpTlsCtxSlotView *view);

// Deletes every TLS link of the kit (the link operations own it).
void tcpTlsLinkDelAll(void);

// Test support: frees every context the pool holds and empties both slots; and replaces the
// one-second pause between the polls of tcpTlsPriCtxSetInvalid (null: the real pause).
void tcpTlsCtxPoolResetForTest(void);
void tcpTlsCtxPoolSetPauseForTest(void (*pause)(void));

// ---- Rate limits ----

// A token bucket per call site: the count starts full, grows by one per second up to bucket,
// and each record written costs cost. Unlocked on purpose: a lost update only changes which
// record is suppressed.
class TcpTlsRateLimit {
public:
    constexpr TcpTlsRateLimit(u32 bucket, u32 cost) : count_(bucket), last_(0), bucket_(bucket), cost_(cost) {}
    // Whether a record may be written at now (seconds); takes its cost when it may.
    bool Allow(u64 now);
    // Back to full, as at start.
    void Refill();

private:
    std::atomic<i64> count_;
    std::atomic<u64> last_;
    const i64 bucket_;
    const i64 cost_;
};

// Allow() at the current wall-clock second.
bool tcpTlsRateAllow(TcpTlsRateLimit *limit);
// Test support: refills every bucket of the TLS layer.
void tcpTlsRateLimitsRefillForTest(void);

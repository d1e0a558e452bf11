// TLS material of the quorum links, kept in step with the management plane on a task thread of
// its own, so that slow requests to the management service never hold up the bridge.
//
//   receiveCertificateEvent(0 | 1 | 2)           certModuleInit: initial update
//            |  work record (pool 3)                     |
//            v                                           v
//   ARB_USER_CERT_THREAD: 1 update  -> fetch (retried) -> kit REPLACE -> type -> op 7 -> delete
//                         2 invalid -> kit INVALID -> op 8
//
// Retries of a failing fetch: every 10 s without end until one update has completed (loaded, or
// refused by the service as invalid); afterwards at most 4 attempts 3 s apart, the previous
// material staying in place when they all fail. The agent's registration with the management
// library cuts the pause short: the initial update runs before it and fails for that reason
// alone, so the next attempt goes at once instead of ten seconds later. Material the kit cannot install is retried the
// same way: the service keeps its copy (it is asked to delete it only once the kit holds it),
// and when the failed install left the kit with no material at all the kernel hears op 8, once
// per update.
#pragma once

#include <openssl/types.h>

#include <atomic>

#include "arb_user_comm.h"
#include "df_types.h"
#include "tcp_link.h"
#include "tls_link.h"

// Work opcodes of the certificate thread.
inline constexpr u32 ARB_CERT_OP_UPDATE = 1;
inline constexpr u32 ARB_CERT_OP_INVALID = 2;

// Management-service results that say the certificate is invalid: final, never retried.
inline constexpr u32 ARB_CERT_RESULT_INVALID = 0x3000003u;
inline constexpr u32 ARB_CERT_RESULT_INVALID_2 = 0x80008701u;

inline constexpr u32 ARB_CERT_RETRY_FIRST_MS = 10000;
inline constexpr u32 ARB_CERT_RETRY_LATER_MS = 3000;
// Environment settings of the two retry pauses, in milliseconds (10 .. the default); tests of the
// process shorten them.
inline constexpr const char *ARB_CERT_RETRY_FIRST_ENV = "ARB_CERT_RETRY_FIRST_MS";
inline constexpr const char *ARB_CERT_RETRY_LATER_ENV = "ARB_CERT_RETRY_LATER_MS";
inline constexpr u32 ARB_CERT_RETRY_MIN_MS = 10;
// Attempts beyond the first once an update has completed.
inline constexpr u32 ARB_CERT_RETRY_LATER_MAX = 3;
// The largest certificate file read; a file is read up to this size and decoded from that.
inline constexpr u32 ARB_CERT_FILE_MAX = 64u * 1024u;

// The issuer that makes the certificate type ask for the server name.
inline constexpr const char *ARB_CERT_PRODUCT_CA = "CN=Quillon IT Product CA";
inline constexpr u32 ARB_CERT_TYPE_PRODUCT = 3;

// Members of the module's state (arb_user_certificate_state.h).
extern ArbUserThread &g_arbCertTaskThread;
// 3 when the loaded certificate was issued by the product CA, else 0. Written by the certificate
// thread; the kit is told through tcpTlsSetCertType on every change.
extern std::atomic<u32> &g_arbCertType;

// The "cert" sub-module start: the management events routed here, pool 3, the certificate
// thread, the initial update. 0 or -1.
i32 certModuleInit(void);
// Queues the initial update: 0 or -1.
i32 createInitCertTask(void);

// The agent has registered with the management library (bridge task thread): a pause between
// fetch attempts ends now.
void arbCertOmmRegistered(void);

// A management event number (library thread): queued as an update or invalid work record, or
// refused with an ERROR record.
void receiveCertificateEvent(u32 event);
// The work opcode of an event number, or -1.
i32 convertCertEvent(u32 event);

// The certificate thread's dispatcher and its two handlers; each takes over the record.
void arbCertTaskHandler(ArbUserContext *listNode);
void handleCertificateUpdate(ArbUserContext *context);
void handleCertificateInvalid(ArbUserContext *context);

// Operation 7 or 8 to the kernel through the bridge task thread.
void reportCertEventToKernel(u32 event);

// Sets g_arbCertType from the issuer of certInfo->certFile (PEM); on any failure the type stays.
void getCertificatType(const TcpTlsCertInfo *certInfo);
// One DER certificate from the first ARB_CERT_FILE_MAX bytes of path, or null after an ERROR
// record. The caller frees it.
X509 *tcpTlsLoadCertificate(const char *path);

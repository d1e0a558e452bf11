// Building the TLS contexts of the kit from the host's certificate files: OpenSSL's callbacks
// (key password, peer verification with the host's check, handshake progress records) and the
// server name of client handles.
#pragma once

#include "df_types.h"

struct ssl_st;            // SSL
struct ssl_ctx_st;        // SSL_CTX
struct x509_store_ctx_st; // X509_STORE_CTX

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

inline constexpr i32 TCP_TLS_VERIFY_DEPTH = 10;
inline constexpr long TCP_TLS_SESSION_TIMEOUT = 3600;
// TLS 1.2 suites; the TLS 1.3 suites stay at the library's defaults.
inline constexpr const char *TCP_TLS_CIPHER_LIST =
    "AES256+RSA+SHA256:AES256+DSS+SHA256:AES128-GCM-SHA256:AES256-GCM-SHA384:"
    "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384:@STRENGTH";
// Server name sent by client links when the host's certificate type asks for it.
inline constexpr const char *TCP_TLS_SNI_NAME = "Q3N4B70_REL500";

// A new context for the request, or null (logged, except for missing fields).
ssl_ctx_st *_tcpTlsInitCtx(const TcpTlsCtxInfo *info);

// OpenSSL's callbacks, installed by _tcpTlsInitCtx.
i32 tcpTlsPriDescrypt(char *buf, i32 size, i32 rwflag, void *userdata);
i32 tcpTlsVerify(i32 preverify, x509_store_ctx_st *storeCtx);
void tcpTlsVerifyInfo(const ssl_st *ssl, i32 where, i32 ret);

// Sets the TLS server name of a client handle to TCP_TLS_SNI_NAME.
void tcpTlsClientSetSni(ssl_st *ssl);

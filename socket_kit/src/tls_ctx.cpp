// TLS contexts: building, OpenSSL's callbacks and the server name. The pool that hands contexts
// to links is in tls_ctx_pool.cpp, the revocation lists in tls_crl.cpp.
//
// Context and verification records go through the host's log callback.
#include "tls_ctx.h"

#include <algorithm>
#include <cstring>

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include "bounded_str.h"
#include "tls_crl.h"
#include "tls_link.h"
#include "tls_link_private.h"
#include "tls_link_state.h"

namespace {

// Buffer size for one line of OpenSSL error text; ERR_error_string_n cuts longer text to fit and
// still ends it with a NUL.
constexpr size_t kErrTextLen = 256;
constexpr size_t kInfoTextLen = 256;

// Logs only the oldest queued error and leaves the queue as it is, so callers clear the queue just
// before each checked call to make this name that call's failure.
void LogSslError(u32 level)
{
    char text[kErrTextLen];
    tlsFirstErrorText(text, sizeof(text));
    TLS_LOG(level, TCP_TLS_LOGID_CTX, "SSL error %s.", text);
}

// Each kind of record below is counted against its own field of the shared limits, so a busy kind
// such as the handshake loop spends only its own allowance.
TlsRateLimits &s_limits = g_tlsLinkState.limits;

} // namespace

// ---- Small pieces ----

void tlsFirstErrorText(char *buf, size_t len)
{
    // A null or empty buffer is left untouched; with len 0 there would be no room even for the
    // terminator.
    if (buf == nullptr || len == 0) {
        return;
    }
    // Peeking rather than popping reports the earliest error of the failed call and leaves the
    // queue for whoever clears it next.
    const unsigned long err = ERR_peek_error();
    if (err == 0) {
        (void)snprintf_s(buf, len, len - 1, "%s", "no error queued");
        return;
    }
    ERR_error_string_n(err, buf, len);
}

// ---- OpenSSL callbacks ----

i32 tcpTlsPriDescrypt(char *buf, i32 size, i32 rwflag, void *userdata)
{
    (void)rwflag;
    // A length of 0 gives OpenSSL no password, so an encrypted key then fails to load instead of
    // being read with garbage.
    if (buf == nullptr || size <= 0 || userdata == nullptr) {
        return 0;
    }
    const auto *passwd = static_cast<const char *>(userdata);
    // One byte stays free for the terminator, and the copy is also capped at the kit's text
    // length; with size 8, a 20-character password is cut to 7 bytes plus the NUL. size was
    // checked to be positive, so size - 1 cannot wrap.
    const size_t room = std::min(static_cast<size_t>(size) - 1, static_cast<size_t>(TCP_TLS_TEXT_LEN) - 1);
    const size_t len = strnlen(passwd, room);
    (void)memcpy_s(buf, static_cast<size_t>(size), passwd, len);
    buf[len] = '\0';
    return static_cast<i32>(len);
}

// OpenSSL calls this once per certificate of the chain, and a 0 return refuses the handshake.
i32 tcpTlsVerify(i32 preverify, X509_STORE_CTX *storeCtx)
{
    // The chain above the peer is OpenSSL's business alone.
    if (X509_STORE_CTX_get_error_depth(storeCtx) != 0) {
        // Certificates above the peer keep OpenSSL's own verdict unchanged.
        return preverify;
    }
    X509 *cert = X509_STORE_CTX_get_current_cert(storeCtx);
    if (cert == nullptr) {
        TLS_LOG(TCP_LINK_LOG_INFO, TCP_TLS_LOGID_VERIFY, "Get remote certificate x509Store(%p).",
                static_cast<void *>(storeCtx));
        // Without a certificate at depth 0 there is nothing to check, so the peer is refused.
        return 0;
    }
    // Zeroed so that a subject without a common name leaves the field empty, and so that storeCtx
    // is null for the first host check.
    peerCheckInfo info{};
    (void)X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, info.commonName,
                                    static_cast<int>(sizeof(info.commonName)));
    if (tcpTlsRateAllow(&s_limits.commonName)) {
        TLS_LOG(TCP_LINK_LOG_INFO, TCP_TLS_LOGID_VERIFY, "Get remote certificate Common_Name(%s).", info.commonName);
    }
    // With no host hook installed, OpenSSL's verdict is the whole answer.
    const auto crlCheck = linkMasterGet()->crlCheck;
    const i32 verdict = preverify != 0 ? 1 : 0;
    if (crlCheck == nullptr) {
        return verdict;
    }
    // The host's check can only reject: its pass never overrides OpenSSL's refusal.
    if (crlCheck(TCP_LINK_PEER_CHECK_CN, &info) != 0) {
        TLS_LOG(TCP_LINK_LOG_ERROR, TCP_TLS_LOGID_VERIFY, "Common_Name(%s) check failed.", info.commonName);
        return 0;
    }
    // The store is handed over only for the second check, so the common-name check never sees it.
    info.storeCtx = storeCtx;
    if (crlCheck(TCP_LINK_PEER_CHECK_STORE, &info) != 0) {
        TLS_LOG(TCP_LINK_LOG_ERROR, TCP_TLS_LOGID_VERIFY, "CRL check failed.");
        return 0;
    }
    return verdict;
}

// where can carry several bits at once; the chain tests them in a fixed order, and only the first
// match is logged.
void tcpTlsVerifyInfo(const SSL *ssl, i32 where, i32 ret)
{
    const char *side = (where & SSL_ST_ACCEPT) != 0    ? "TlsAccept"
                       : (where & SSL_ST_CONNECT) != 0 ? "TlsConnect"
                                                       : "(other)";
    const char *state = SSL_state_string_long(ssl);
    if (state == nullptr) {
        state = "NULL";
    }
    char text[kInfoTextLen];
    if ((where & SSL_CB_LOOP) != 0) {
        if (tcpTlsRateAllow(&s_limits.loop)) {
            TLS_LOG(TCP_LINK_LOG_INFO, TCP_TLS_LOGID_INFO, "%s: %s %s.", side, "handshaking", state);
        }
    } else if ((where & SSL_CB_HANDSHAKE_START) != 0) {
        if (tcpTlsRateAllow(&s_limits.start)) {
            TLS_LOG(TCP_LINK_LOG_INFO, TCP_TLS_LOGID_INFO, "%s: %s %s.", side, "start handshake", state);
        }
    } else if ((where & SSL_CB_HANDSHAKE_DONE) != 0) {
        if (tcpTlsRateAllow(&s_limits.done)) {
            TLS_LOG(TCP_LINK_LOG_INFO, TCP_TLS_LOGID_INFO, "%s: %s %s.", side, "end handshake", state);
        }
    } else if ((where & SSL_CB_ALERT) != 0) {
        if (tcpTlsRateAllow(&s_limits.alert)) {
            (void)snprintf_s(text, sizeof(text), sizeof(text) - 1, "TLS Alert %s:%s:%s",
                             (where & SSL_CB_READ) != 0 ? "read" : "write", SSL_alert_type_string_long(ret),
                             SSL_alert_desc_string_long(ret));
            TLS_LOG(TCP_LINK_LOG_INFO, TCP_TLS_LOGID_INFO, "TLS_INFO: %s.", text);
        }
    } else if ((where & SSL_CB_EXIT) != 0) {
        // ret 0 is a failed step; a negative ret with a pending read is a non-blocking session
        // waiting for bytes and is counted apart from real errors.
        if (ret == 0) {
            if (tcpTlsRateAllow(&s_limits.failed)) {
                (void)snprintf_s(text, sizeof(text), sizeof(text) - 1, "%s: failed in %s", side, state);
                TLS_LOG(TCP_LINK_LOG_INFO, TCP_TLS_LOGID_INFO, "TLS_INFO: %s.", text);
            }
        } else if (ret < 0 && SSL_want_read(ssl) != 0) {
            if (tcpTlsRateAllow(&s_limits.readMore)) {
                TLS_LOG(TCP_LINK_LOG_INFO, TCP_TLS_LOGID_INFO, "%s: %s %s.", side, "Need to read more data:", state);
            }
        } else if (ret < 0) {
            if (tcpTlsRateAllow(&s_limits.error)) {
                (void)snprintf_s(text, sizeof(text), sizeof(text) - 1, "%s: error in %s", side, state);
                TLS_LOG(TCP_LINK_LOG_INFO, TCP_TLS_LOGID_INFO, "TLS_INFO: %s.", text);
            }
        }
    }
}

// Client links announce the fixed server name; a failure is only logged, and the handshake then
// goes ahead without the extension.
void tcpTlsClientSetSni(SSL *ssl)
{
    ERR_clear_error();
    const long ret = SSL_set_tlsext_host_name(ssl, const_cast<char *>(TCP_TLS_SNI_NAME));
    if (ret == 1) {
        TLS_LOG(TCP_LINK_LOG_INFO, TCP_TLS_LOGID_SNI, "set SNI srvName successfully.");
    } else {
        TLS_LOG(TCP_LINK_LOG_INFO, TCP_TLS_LOGID_SNI, "set SNI %s failed, ret %d.", TCP_TLS_SNI_NAME,
                static_cast<int>(ret));
    }
}

// ---- Building a context ----

SSL_CTX *_tcpTlsInitCtx(const TcpTlsCtxInfo *info)
{
    // Every path and the password are required, the revocation list included, even though a list
    // file that is absent is later accepted.
    if (info == nullptr || info->caFile == nullptr || info->certFile == nullptr || info->keyFile == nullptr ||
        info->keyPasswd == nullptr || info->cipherList == nullptr || info->crlFile == nullptr) {
        return nullptr;
    }
    const SSL_METHOD *method = nullptr;
    // The role picks the method; any other value is refused before a context exists.
    if (info->role == TCP_TLS_ROLE_CLIENT) {
        method = TLS_client_method();
    } else if (info->role == TCP_TLS_ROLE_SERVER) {
        method = TLS_server_method();
    } else {
        TLS_LOG(TCP_LINK_LOG_ERROR, TCP_TLS_LOGID_CTX, "Unrecognise role(%d).", static_cast<int>(info->role));
        return nullptr;
    }
    TlsSslCtxPtr ctx(SSL_CTX_new(method));
    if (ctx == nullptr) {
        return nullptr;
    }
    // An idle session gives its record buffers back (about 34 KiB each): with the link pool full
    // that is most of the process's resident memory, and a buffer is taken again per record.
    (void)SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                                          SSL_MODE_RELEASE_BUFFERS);
    // A record's header and body, and whatever follows them, come off the socket in one read;
    // the read handler keeps going while the session holds bytes, which the socket no longer
    // reports.
    SSL_CTX_set_read_ahead(ctx.get(), 1);

    // The password is needed only while the key is read: the context keeps no pointer to it.
    SSL_CTX_set_default_passwd_cb(ctx.get(), tcpTlsPriDescrypt);
    // Set only around the key load and cleared right after it, so the context never holds the
    // host's password pointer past this call.
    SSL_CTX_set_default_passwd_cb_userdata(ctx.get(), const_cast<char *>(info->keyPasswd));
    ERR_clear_error();
    const int keyLoaded = SSL_CTX_use_PrivateKey_file(ctx.get(), info->keyFile, SSL_FILETYPE_PEM);
    SSL_CTX_set_default_passwd_cb_userdata(ctx.get(), nullptr);
    if (keyLoaded != 1) {
        LogSslError(TCP_LINK_LOG_ERROR);
        TLS_LOG(TCP_LINK_LOG_ERROR, TCP_TLS_LOGID_CTX, "Error reading private key file %s.", info->keyFile);
        return nullptr;
    }
    ERR_clear_error();
    if (SSL_CTX_use_certificate_chain_file(ctx.get(), info->certFile) != 1) {
        LogSslError(TCP_LINK_LOG_ERROR);
        TLS_LOG(TCP_LINK_LOG_ERROR, TCP_TLS_LOGID_CTX, "Error reading certificate file %s.", info->certFile);
        return nullptr;
    }
    ERR_clear_error();
    if (SSL_CTX_load_verify_locations(ctx.get(), info->caFile, nullptr) != 1) {
        LogSslError(TCP_LINK_LOG_ERROR);
        TLS_LOG(TCP_LINK_LOG_ERROR, TCP_TLS_LOGID_CTX, "Error reading Trusted root CA list %s.", info->caFile);
        return nullptr;
    }

    // The CA names the server asks the client for come from the same file that holds the trusted
    // roots.
    SSL_CTX_set_client_CA_list(ctx.get(), SSL_load_client_CA_file(info->caFile));
    SSL_CTX_set_verify_depth(ctx.get(), TCP_TLS_VERIFY_DEPTH);
    (void)SSL_CTX_set_num_tickets(ctx.get(), 0);
    TLS_LOG(TCP_LINK_LOG_INFO, TCP_TLS_LOGID_CTX, "SSL set tickets 0.");

    ERR_clear_error();
    // Checked after the key and the chain are both in, because a mismatch only shows once both are
    // loaded; the early returns free the context through TlsSslCtxPtr.
    if (SSL_CTX_check_private_key(ctx.get()) != 1) {
        TLS_LOG(TCP_LINK_LOG_ERROR, TCP_TLS_LOGID_CTX, "Private key does not match the certificate public key.");
        return nullptr;
    }
    (void)SSL_CTX_set_options(ctx.get(), SSL_OP_NO_COMPRESSION | SSL_OP_DONT_INSERT_EMPTY_FRAGMENTS |
                                                  SSL_OP_NO_RENEGOTIATION);
    (void)SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    (void)SSL_CTX_set_max_proto_version(ctx.get(), 0);
    // The info callback only logs; it takes no part in the verdict.
    SSL_CTX_set_info_callback(ctx.get(), tcpTlsVerifyInfo);
    // Both roles verify the peer, and FAIL_IF_NO_PEER_CERT makes a server refuse a client that
    // sends no certificate.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT | SSL_VERIFY_CLIENT_ONCE,
                       tcpTlsVerify);
    (void)SSL_CTX_set_timeout(ctx.get(), TCP_TLS_SESSION_TIMEOUT);

    TLS_LOG(TCP_LINK_LOG_INFO, TCP_TLS_LOGID_CTX, "Ciphers: %s.", TCP_TLS_CIPHER_LIST);
    ERR_clear_error();
    // A rejected cipher list is logged only at info level, and the context keeps OpenSSL's default
    // list.
    if (SSL_CTX_set_cipher_list(ctx.get(), TCP_TLS_CIPHER_LIST) != 1) {
        LogSslError(TCP_LINK_LOG_INFO);
    }

    // The list comes last, once the store holds the CA file; any failure there is logged by
    // tcpLoadCrltoStore and does not stop the context from being returned.
    tcpLoadCrltoStore(ctx.get(), info->crlFile);
    // Ownership passes to the caller, who must free the context.
    return ctx.release();
}

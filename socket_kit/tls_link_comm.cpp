// TLS contexts: building, OpenSSL's callbacks, the server name and revocation lists. The pool
// that hands contexts to links is in tls_ctx_pool.cpp.
//
// Context and verification records go through the host's log callback; the revocation list's
// records go to the framework log, as they come from the start-up of a context rather than from
// a link.
#include "tls_link_comm.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "bounded_str.h"
#include "log/df_log.h"
#include "lvos.h"
#include "tls_link_private.h"

namespace {

// Fallback root, used when ARB_QSD_ROOT is unset, relative, or too long for the file names below
// it.
constexpr const char *kDefaultQsdRoot = "/QSD";
constexpr const char *kTmpCrlName = "/conf/temp_TV_Crl.crl";
constexpr const char *kTmpCertName = "/conf/temp_TV_Cert.crt";
// Buffer sizes for one OpenSSL error string and one handshake-progress line; longer text is
// truncated.
constexpr size_t kErrTextLen = 256;
constexpr size_t kInfoTextLen = 256;

// Built once by MakeQsdPaths and never changed, so the pointers handed out by tcpTlsQsdRoot and
// its two siblings stay valid for the whole process.
struct QsdPaths {
    char root[TCP_TLS_TEXT_LEN];
    char tmpCrl[TCP_TLS_TEXT_LEN];
    char tmpCert[TCP_TLS_TEXT_LEN];
};

// The one reader of ARB_QSD_ROOT. Only an absolute path is taken, with trailing slashes
// dropped, and only when every file below it still fits a path field.
QsdPaths MakeQsdPaths()
{
    QsdPaths paths{};
    const char *env = std::getenv("ARB_QSD_ROOT");
    size_t len = env != nullptr ? strlen(env) : 0;
    // Trailing slashes are trimmed, but one character is always kept: "/" stays "/", and "/data//"
    // becomes "/data" (len 5).
    while (len > 1 && env[len - 1] == '/') {
        --len;
    }
    const size_t longest = std::max(strlen(kTmpCrlName), strlen(kTmpCertName));
    // The limit is checked after trimming, against the longer file name (22 characters). A root of
    // up to 233 characters is accepted; anything longer, or not starting with '/', falls back to
    // the default.
    if (env == nullptr || env[0] != '/' || len + longest >= TCP_TLS_TEXT_LEN) {
        env = kDefaultQsdRoot;
        len = strlen(kDefaultQsdRoot);
    }
    if (len == 1) {
        len = 0; // "/" itself: the files sit directly under /conf
    }
    (void)memcpy_s(paths.root, sizeof(paths.root), env, len);
    paths.root[len] = '\0';
    (void)snprintf_s(paths.tmpCrl, sizeof(paths.tmpCrl), sizeof(paths.tmpCrl) - 1, "%s%s", paths.root, kTmpCrlName);
    (void)snprintf_s(paths.tmpCert, sizeof(paths.tmpCert), sizeof(paths.tmpCert) - 1, "%s%s", paths.root,
                     kTmpCertName);
    // After the file paths are built from an empty root, the root alone is set back to "/". This
    // makes tmpCrl "/conf/temp_TV_Crl.crl" rather than a path with a doubled slash.
    if (len == 0) {
        paths.root[0] = '/';
        paths.root[1] = '\0';
    }
    return paths;
}

const QsdPaths &Qsd()
{
    // A function-local static is initialised once, thread-safely, on first call, so a later change
    // of ARB_QSD_ROOT has no effect.
    static const QsdPaths paths = MakeQsdPaths();
    return paths;
}

void LogSslError(u32 level)
{
    char text[kErrTextLen];
    // Peeks rather than pops, so the error stays queued; the callers clear the queue before their
    // next OpenSSL call.
    tlsFirstErrorText(text, sizeof(text));
    TLS_LOG(level, TCP_TLS_LOGID_CTX, "SSL error %s.", text);
}

// Buckets of the rate-limited records.
constinit TcpTlsRateLimit s_rlCommonName{960, 480};
// Each bucket is (size, cost) in seconds' worth of tokens. 960/480 allows two records at once,
// then one per 480 seconds; this loop bucket, 7200/600, allows twelve at once, then one per 600
// seconds.
constinit TcpTlsRateLimit s_rlLoop{7200, 600};
constinit TcpTlsRateLimit s_rlStart{960, 480};
constinit TcpTlsRateLimit s_rlDone{960, 480};
constinit TcpTlsRateLimit s_rlAlert{960, 480};
constinit TcpTlsRateLimit s_rlFailed{960, 480};
constinit TcpTlsRateLimit s_rlReadMore{960, 480};
constinit TcpTlsRateLimit s_rlError{960, 480};

} // namespace

// ---- Small pieces ----

void tlsFirstErrorText(char *buf, size_t len)
{
    // A null or zero-length buffer is left untouched.
    if (buf == nullptr || len == 0) {
        return;
    }
    const unsigned long err = ERR_peek_error();
    // With an empty queue a fixed text is written, so the log line never carries an unset buffer.
    if (err == 0) {
        (void)snprintf_s(buf, len, len - 1, "%s", "no error queued");
        return;
    }
    // ERR_error_string_n truncates to len bytes, the NUL included.
    ERR_error_string_n(err, buf, len);
}

bool TcpTlsRateLimit::Allow(u64 now)
{
    // Worked example: count 0, last 100, now 580 gives count 480, which equals cost 480, so the
    // record is allowed and the count drops to 0. On first use last_ is 0, so the whole clock
    // value is added and then capped to bucket_.
    const u64 last = last_.load(std::memory_order_relaxed);
    i64 count = count_.load(std::memory_order_relaxed) + static_cast<i64>(now - last);
    count = std::min(count, bucket_);
    last_.store(now, std::memory_order_relaxed);
    // A refused call still moves last_ forward, so elapsed seconds are never counted twice.
    const bool allowed = count >= cost_;
    count_.store(allowed ? count - cost_ : count, std::memory_order_relaxed);
    return allowed;
}

bool tcpTlsRateAllow(TcpTlsRateLimit *limit)
{
    return limit->Allow(LVOS_GetTime(nullptr));
}

void TcpTlsRateLimit::Refill()
{
    count_.store(bucket_, std::memory_order_relaxed);
    // With last_ at 0, the next Allow sees a long gap, which the cap to bucket_ absorbs.
    last_.store(0, std::memory_order_relaxed);
}

void tcpTlsRateLimitsRefillForTest(void)
{
    // Covers only this file's buckets; a new bucket must be listed here to be reset between tests.
    for (TcpTlsRateLimit *limit : {&s_rlCommonName, &s_rlLoop, &s_rlStart, &s_rlDone, &s_rlAlert, &s_rlFailed,
                                   &s_rlReadMore, &s_rlError}) {
        limit->Refill();
    }
}

const char *tcpTlsQsdRoot(void)
{
    return Qsd().root;
}

const char *tcpTlsTmpCrlFile(void)
{
    return Qsd().tmpCrl;
}

const char *tcpTlsTmpCertFile(void)
{
    return Qsd().tmpCert;
}

// ---- OpenSSL callbacks ----

i32 tcpTlsPriDescrypt(char *buf, i32 size, i32 rwflag, void *userdata)
{
    (void)rwflag;
    // Returning 0 gives OpenSSL an empty password, so an encrypted key then fails to load.
    if (buf == nullptr || size <= 0 || userdata == nullptr) {
        return 0;
    }
    const auto *passwd = static_cast<const char *>(userdata);
    // The password is cut to fit both OpenSSL's buffer (size - 1 characters) and a 255-character
    // certificate field. With size 1024 at most 255 characters are copied; with size 10, at most
    // 9.
    const size_t room = std::min(static_cast<size_t>(size) - 1, static_cast<size_t>(TCP_TLS_TEXT_LEN) - 1);
    const size_t len = strnlen(passwd, room);
    (void)memcpy_s(buf, static_cast<size_t>(size), passwd, len);
    // The NUL is written separately because strnlen may stop at room without finding one.
    buf[len] = '\0';
    return static_cast<i32>(len);
}

i32 tcpTlsVerify(i32 preverify, X509_STORE_CTX *storeCtx)
{
    // The chain above the peer is OpenSSL's business alone.
    if (X509_STORE_CTX_get_error_depth(storeCtx) != 0) {
        // At depth 0 only the peer's own certificate reaches the host's check.
        return preverify;
    }
    X509 *cert = X509_STORE_CTX_get_current_cert(storeCtx);
    // A depth-0 call without a current certificate rejects the peer.
    if (cert == nullptr) {
        TLS_LOG(TCP_LINK_LOG_INFO, TCP_TLS_LOGID_VERIFY, "Get remote certificate x509Store(%p).",
                static_cast<void *>(storeCtx));
        return 0;
    }
    // Value-initialised, so storeCtx is null during the common-name check and set only for the
    // store check.
    peerCheckInfo info{};
    (void)X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, info.commonName,
                                    static_cast<int>(sizeof(info.commonName)));
    if (tcpTlsRateAllow(&s_rlCommonName)) {
        TLS_LOG(TCP_LINK_LOG_INFO, TCP_TLS_LOGID_VERIFY, "Get remote certificate Common_Name(%s).", info.commonName);
    }
    const auto crlCheck = linkMasterGet()->crlCheck;
    // OpenSSL's preverify is reduced to 0 or 1. That is the result when no host check is installed
    // or when both host checks pass.
    const i32 verdict = preverify != 0 ? 1 : 0;
    if (crlCheck == nullptr) {
        return verdict;
    }
    // The host's check can only reject: its pass never overrides OpenSSL's refusal.
    if (crlCheck(TCP_LINK_PEER_CHECK_CN, &info) != 0) {
        TLS_LOG(TCP_LINK_LOG_ERROR, TCP_TLS_LOGID_VERIFY, "Common_Name(%s) check failed.", info.commonName);
        return 0;
    }
    info.storeCtx = storeCtx;
    // Runs only after the common-name check has passed.
    if (crlCheck(TCP_LINK_PEER_CHECK_STORE, &info) != 0) {
        TLS_LOG(TCP_LINK_LOG_ERROR, TCP_TLS_LOGID_VERIFY, "CRL check failed.");
        return 0;
    }
    return verdict;
}

void tcpTlsVerifyInfo(const SSL *ssl, i32 where, i32 ret)
{
    // A callback outside both accept and connect states is labelled "(other)".
    const char *side = (where & SSL_ST_ACCEPT) != 0    ? "TlsAccept"
                       : (where & SSL_ST_CONNECT) != 0 ? "TlsConnect"
                                                       : "(other)";
    const char *state = SSL_state_string_long(ssl);
    if (state == nullptr) {
        state = "NULL";
    }
    char text[kInfoTextLen];
    // The branches are tested in this order, so a where carrying several bits is logged under the
    // first match. Each branch draws on its own bucket, so frequent loop records cannot silence
    // alerts or failures.
    if ((where & SSL_CB_LOOP) != 0) {
        if (tcpTlsRateAllow(&s_rlLoop)) {
            TLS_LOG(TCP_LINK_LOG_INFO, TCP_TLS_LOGID_INFO, "%s: %s %s.", side, "handshaking", state);
        }
    } else if ((where & SSL_CB_HANDSHAKE_START) != 0) {
        if (tcpTlsRateAllow(&s_rlStart)) {
            TLS_LOG(TCP_LINK_LOG_INFO, TCP_TLS_LOGID_INFO, "%s: %s %s.", side, "start handshake", state);
        }
    } else if ((where & SSL_CB_HANDSHAKE_DONE) != 0) {
        if (tcpTlsRateAllow(&s_rlDone)) {
            TLS_LOG(TCP_LINK_LOG_INFO, TCP_TLS_LOGID_INFO, "%s: %s %s.", side, "end handshake", state);
        }
    } else if ((where & SSL_CB_ALERT) != 0) {
        if (tcpTlsRateAllow(&s_rlAlert)) {
            (void)snprintf_s(text, sizeof(text), sizeof(text) - 1, "TLS Alert %s:%s:%s",
                             (where & SSL_CB_READ) != 0 ? "read" : "write", SSL_alert_type_string_long(ret),
                             SSL_alert_desc_string_long(ret));
            TLS_LOG(TCP_LINK_LOG_INFO, TCP_TLS_LOGID_INFO, "TLS_INFO: %s.", text);
        }
    } else if ((where & SSL_CB_EXIT) != 0) {
        // A ret of 0 is a failure. A negative ret with SSL_want_read is a handshake waiting for
        // input; any other negative ret is an error. Positive exit values are not logged.
        if (ret == 0) {
            if (tcpTlsRateAllow(&s_rlFailed)) {
                (void)snprintf_s(text, sizeof(text), sizeof(text) - 1, "%s: failed in %s", side, state);
                TLS_LOG(TCP_LINK_LOG_INFO, TCP_TLS_LOGID_INFO, "TLS_INFO: %s.", text);
            }
        } else if (ret < 0 && SSL_want_read(ssl) != 0) {
            if (tcpTlsRateAllow(&s_rlReadMore)) {
                TLS_LOG(TCP_LINK_LOG_INFO, TCP_TLS_LOGID_INFO, "%s: %s %s.", side, "Need to read more data:", state);
            }
        } else if (ret < 0) {
            if (tcpTlsRateAllow(&s_rlError)) {
                (void)snprintf_s(text, sizeof(text), sizeof(text) - 1, "%s: error in %s", side, state);
                TLS_LOG(TCP_LINK_LOG_INFO, TCP_TLS_LOGID_INFO, "TLS_INFO: %s.", text);
            }
        }
    }
}

void tcpTlsClientSetSni(SSL *ssl)
{
    // Cleared first, so anything queued afterwards comes from setting the name. The result is only
    // logged and never returned to the caller.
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
    // Every field must be present, cipherList included, even though the suites come from
    // TCP_TLS_CIPHER_LIST. A null field returns null without a log record.
    if (info == nullptr || info->caFile == nullptr || info->certFile == nullptr || info->keyFile == nullptr ||
        info->keyPasswd == nullptr || info->cipherList == nullptr || info->crlFile == nullptr) {
        return nullptr;
    }
    const SSL_METHOD *method = nullptr;
    if (info->role == TCP_TLS_ROLE_CLIENT) {
        method = TLS_client_method();
    } else if (info->role == TCP_TLS_ROLE_SERVER) {
        method = TLS_server_method();
    } else {
        TLS_LOG(TCP_LINK_LOG_ERROR, TCP_TLS_LOGID_CTX, "Unrecognise role(%d).", static_cast<int>(info->role));
        return nullptr;
    }
    // Held by ctx until release() at the end, the only point where the caller receives the
    // context.
    TlsSslCtxPtr ctx(SSL_CTX_new(method));
    if (ctx == nullptr) {
        return nullptr;
    }
    (void)SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);

    // The password is needed only while the key is read: the context keeps no pointer to it.
    SSL_CTX_set_default_passwd_cb(ctx.get(), tcpTlsPriDescrypt);
    SSL_CTX_set_default_passwd_cb_userdata(ctx.get(), const_cast<char *>(info->keyPasswd));
    ERR_clear_error();
    // The key is read before the certificate. The callback copies the password from userdata only
    // during this call.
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

    // These CA names from caFile are what a server lists when it asks the client for a
    // certificate.
    SSL_CTX_set_client_CA_list(ctx.get(), SSL_load_client_CA_file(info->caFile));
    SSL_CTX_set_verify_depth(ctx.get(), TCP_TLS_VERIFY_DEPTH);
    (void)SSL_CTX_set_num_tickets(ctx.get(), 0);
    TLS_LOG(TCP_LINK_LOG_INFO, TCP_TLS_LOGID_CTX, "SSL set tickets 0.");

    ERR_clear_error();
    // Runs only after both the key and the certificate chain are loaded, since it compares the
    // two.
    if (SSL_CTX_check_private_key(ctx.get()) != 1) {
        TLS_LOG(TCP_LINK_LOG_ERROR, TCP_TLS_LOGID_CTX, "Private key does not match the certificate public key.");
        return nullptr;
    }
    (void)SSL_CTX_set_options(ctx.get(), SSL_OP_NO_COMPRESSION | SSL_OP_DONT_INSERT_EMPTY_FRAGMENTS |
                                                  SSL_OP_NO_RENEGOTIATION);
    (void)SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    (void)SSL_CTX_set_max_proto_version(ctx.get(), 0);
    SSL_CTX_set_info_callback(ctx.get(), tcpTlsVerifyInfo);
    // A peer without a certificate fails the handshake, and tcpTlsVerify runs for each certificate
    // of the chain.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT | SSL_VERIFY_CLIENT_ONCE,
                       tcpTlsVerify);
    (void)SSL_CTX_set_timeout(ctx.get(), TCP_TLS_SESSION_TIMEOUT);

    TLS_LOG(TCP_LINK_LOG_INFO, TCP_TLS_LOGID_CTX, "Ciphers: %s.", TCP_TLS_CIPHER_LIST);
    ERR_clear_error();
    // A rejected list is only logged at info level, and the context is still returned with the
    // library's current suites.
    if (SSL_CTX_set_cipher_list(ctx.get(), TCP_TLS_CIPHER_LIST) != 1) {
        LogSslError(TCP_LINK_LOG_INFO);
    }

    // Loaded last; whatever happens to the list, the context is returned.
    tcpLoadCrltoStore(ctx.get(), info->crlFile);
    return ctx.release();
}

// ---- Revocation lists ----

namespace {

// The first list of a PEM file, or a DER file's list; null when the file holds neither.
X509_CRL *ReadCrl(const char *path)
{
    TlsBioPtr bio(BIO_new_file(path, "rb"));
    if (bio == nullptr) {
        return nullptr;
    }
    // PEM is tried first. On failure the file BIO is rewound (BIO_reset gives 0 on success) and
    // read again as DER.
    X509_CRL *crl = PEM_read_bio_X509_CRL(bio.get(), nullptr, nullptr, nullptr);
    if (crl == nullptr && BIO_reset(bio.get()) == 0) {
        crl = d2i_X509_CRL_bio(bio.get(), nullptr);
    }
    // Errors from the failed attempt are dropped so they do not appear in a later error text.
    ERR_clear_error();
    return crl;
}

// Writes all of len bytes to a new file at path (replacing one that is there): 0 or -1.
i32 WriteNewFile(const char *path, const u8 *data, size_t len)
{
    (void)unlink(path);
    // After the unlink, O_EXCL and O_NOFOLLOW make the open fail if anything, a symbolic link
    // included, is at the path again. Only the owner can read the file.
    const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        return DF_ERR;
    }
    size_t done = 0;
    while (done < len) {
        const ssize_t n = write(fd, data + done, len - done);
        // An interrupted write is retried; a zero-byte write or any other error ends the loop
        // short.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        done += static_cast<size_t>(n);
    }
    // Success needs every byte written and a clean close.
    return close(fd) == 0 && done == len ? DF_OK : DF_ERR;
}

} // namespace

i32 transCRLFormat(const char *in, const char *out)
{
    if (in == nullptr || out == nullptr) {
        return DF_ERR;
    }
    // Converted in process: no shell and no command line ever sees the file names.
    TlsX509CrlPtr crl(ReadCrl(in));
    if (crl == nullptr) {
        return DF_ERR;
    }
    unsigned char *der = nullptr;
    // With der null, i2d allocates the buffer, which is freed below with OPENSSL_free.
    const int len = i2d_X509_CRL(crl.get(), &der);
    if (len <= 0 || der == nullptr) {
        ERR_clear_error();
        return DF_ERR;
    }
    const i32 ret = WriteNewFile(out, der, static_cast<size_t>(len));
    OPENSSL_free(der);
    return ret;
}

void rmCrlTmpFile(void)
{
    (void)unlink(tcpTlsTmpCrlFile());
}

X509_CRL *arrayLoadCRL(const char *crlFile)
{
    DF_LOG(DF_LOG_INFO, "Crl file:(%s).", crlFile);
    const char *tmpFile = tcpTlsTmpCrlFile();
    // The file goes through a DER copy even when it is already DER, so only the DER decoder reads
    // it below.
    if (transCRLFormat(crlFile, tmpFile) != DF_OK) {
        DF_LOG(DF_LOG_ERROR, "Format pem file(%s) to der file(%s) failed.", crlFile, tmpFile);
        rmCrlTmpFile(); // a write that failed may have left part of the file
        return nullptr;
    }
    X509_CRL *crl = nullptr;
    TlsFilePtr file(std::fopen(tmpFile, "rb"));
    if (file == nullptr) {
        rmCrlTmpFile();
        DF_LOG(DF_LOG_ERROR, "Can not open cert file (%s).", tmpFile);
        return nullptr;
    }
    // The whole list is read: its size is only bounded by what a sane list can be.
    struct stat st {};
    // An empty file, one above TCP_TLS_CRL_DER_MAX (16 MiB), or a failed fstat is refused.
    const bool sized = fstat(fileno(file.get()), &st) == 0 && st.st_size > 0 &&
                       static_cast<u64>(st.st_size) <= u64{TCP_TLS_CRL_DER_MAX};
    if (!sized) {
        // The stream is closed before the temporary file is unlinked.
        file.reset();
        rmCrlTmpFile();
        DF_LOG(DF_LOG_ERROR, "Failed to read cert (%s).", tmpFile);
        return nullptr;
    }
    const auto size = static_cast<size_t>(st.st_size);
    std::unique_ptr<u8[]> der(new (std::nothrow) u8[size]);
    if (der == nullptr) {
        file.reset();
        rmCrlTmpFile();
        DF_LOG(DF_LOG_ERROR, "Aloc cert file mem failed.");
        return nullptr;
    }
    const size_t got = std::fread(der.get(), 1, size, file.get());
    file.reset();
    if (got != size) {
        DF_LOG(DF_LOG_ERROR, "Failed to read cert (%s).", tmpFile);
    } else {
        const unsigned char *cursor = der.get();
        // d2i moves cursor past the bytes it consumed, which the check below compares with the end
        // of the buffer.
        crl = d2i_X509_CRL(nullptr, &cursor, static_cast<long>(got));
        // Bytes after the list mean the file is not one list.
        if (crl != nullptr && cursor != der.get() + got) {
            X509_CRL_free(crl);
            crl = nullptr;
        }
        if (crl == nullptr) {
            DF_LOG(DF_LOG_ERROR, "Faild to call d2i_X509 for cert(%s).", tmpFile);
        }
    }
    der.reset();
    // The temporary copy is removed on success as well.
    rmCrlTmpFile();
    return crl;
}

void tcpLoadCrltoStore(SSL_CTX *ctx, const char *crlFile)
{
    // A null ctx is treated like a context without a store.
    X509_STORE *store = ctx != nullptr ? SSL_CTX_get_cert_store(ctx) : nullptr;
    if (store == nullptr) {
        DF_LOG(DF_LOG_ERROR, "Get cert store failed.");
        return;
    }
    if (crlFile == nullptr) {
        DF_LOG(DF_LOG_ERROR, "Crl file is NULL.");
        return;
    }
    // A missing file is not an error: the context is used without revocation checking.
    if (LVOS_access(crlFile, F_OK) != 0) {
        DF_LOG(DF_LOG_INFO, "Crl file(%s) not exist.", crlFile);
        return;
    }
    // The peer's own certificate is checked against the list; the CAs above it are not. Turned
    // on before the list is read, so that a list which exists but cannot be used fails closed:
    // without a list in the store OpenSSL refuses every peer (unable to get certificate CRL).
    (void)X509_STORE_set_flags(store, X509_V_FLAG_CRL_CHECK);
    TlsX509CrlPtr crl(arrayLoadCRL(crlFile));
    if (crl == nullptr) {
        DF_LOG(DF_LOG_ERROR, "Load crl failed.");
        DF_LOG(DF_LOG_ERROR, "Crl file(%s) unusable, every peer is refused until it loads.", crlFile);
        return;
    }
    ERR_clear_error();
    const int result = X509_STORE_add_crl(store, crl.get()); // the store takes its own reference
    // On failure the checking flag stays set, so verification fails closed as described above.
    if (result != 1) {
        DF_LOG(DF_LOG_ERROR, "Add crl failed.");
        return;
    }
    DF_LOG(DF_LOG_INFO, "Add crl success, result(%d).", result);
}

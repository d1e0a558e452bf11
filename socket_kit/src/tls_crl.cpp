// Revocation lists of the TLS contexts: converted to DER through a temporary file below the
// configuration tree, loaded whole, and added to a context's store.
#include "tls_crl.h"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <new>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "log/df_log.h"
#include "lvos.h"
#include "tls_link.h"
#include "tls_link_private.h"

namespace {

// The first list of a PEM file, or a DER file's list; null when the file holds neither.
X509_CRL *ReadCrl(const char *path)
{
    TlsBioPtr bio(BIO_new_file(path, "rb"));
    if (bio == nullptr) {
        return nullptr;
    }
    X509_CRL *crl = PEM_read_bio_X509_CRL(bio.get(), nullptr, nullptr, nullptr);
    if (crl == nullptr && BIO_reset(bio.get()) == 0) {
        crl = d2i_X509_CRL_bio(bio.get(), nullptr);
    }
    ERR_clear_error();
    return crl;
}

// Writes all of len bytes to a new file at path (replacing one that is there): 0 or -1.
i32 WriteNewFile(const char *path, const u8 *data, size_t len)
{
    (void)unlink(path);
    const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        return DF_ERR;
    }
    size_t done = 0;
    while (done < len) {
        const ssize_t n = write(fd, data + done, len - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        done += static_cast<size_t>(n);
    }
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
    const bool sized = fstat(fileno(file.get()), &st) == 0 && st.st_size > 0 &&
                       static_cast<u64>(st.st_size) <= u64{TCP_TLS_CRL_DER_MAX};
    if (!sized) {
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
    rmCrlTmpFile();
    return crl;
}

void tcpLoadCrltoStore(SSL_CTX *ctx, const char *crlFile)
{
    X509_STORE *store = ctx != nullptr ? SSL_CTX_get_cert_store(ctx) : nullptr;
    if (store == nullptr) {
        DF_LOG(DF_LOG_ERROR, "Get cert store failed.");
        return;
    }
    if (crlFile == nullptr) {
        DF_LOG(DF_LOG_ERROR, "Crl file is NULL.");
        return;
    }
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
    if (result != 1) {
        DF_LOG(DF_LOG_ERROR, "Add crl failed.");
        return;
    }
    DF_LOG(DF_LOG_INFO, "Add crl success, result(%d).", result);
}

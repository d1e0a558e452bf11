// What the TLS benchmarks share: a throwaway PKI (one CA, a server and a client certificate, RSA
// 2048 as a deployment would have, written as PEM files into a folder of the caller) and the
// blocking record reads and writes of their plain OpenSSL peers.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <sys/stat.h>

#include <cstddef>
#include <memory>
#include <string>

namespace benchtls {

struct KeyFree {
    void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
};
struct CertFree {
    void operator()(X509 *cert) const { X509_free(cert); }
};
struct BioFree {
    void operator()(BIO *bio) const { BIO_free_all(bio); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

struct Pki {
    std::string caFile;
    std::string serverCert;
    std::string serverKey;
    std::string clientCert;
    std::string clientKey;
};

inline bool AddExt(X509 *cert, X509 *issuer, int nid, const char *value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext == nullptr) {
        return false;
    }
    const bool ok = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

// issuer null: self-signed.
inline CertPtr MakeCert(const char *cn, EVP_PKEY *key, X509 *issuer, EVP_PKEY *issuerKey, long serial, bool ca)
{
    CertPtr cert(X509_new());
    X509 *x = cert.get();
    if (x == nullptr || X509_set_version(x, 2) != 1 || ASN1_INTEGER_set(X509_get_serialNumber(x), serial) != 1 ||
        X509_gmtime_adj(X509_getm_notBefore(x), -3600) == nullptr ||
        X509_gmtime_adj(X509_getm_notAfter(x), 30L * 86400) == nullptr || X509_set_pubkey(x, key) != 1) {
        return nullptr;
    }
    X509_NAME *name = X509_get_subject_name(x);
    if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>(cn), -1, -1,
                                   0) != 1 ||
        X509_set_issuer_name(x, issuer != nullptr ? X509_get_subject_name(issuer) : name) != 1) {
        return nullptr;
    }
    X509 *extIssuer = issuer != nullptr ? issuer : x;
    const bool extOk = ca ? AddExt(x, extIssuer, NID_basic_constraints, "critical,CA:TRUE") &&
                                AddExt(x, extIssuer, NID_key_usage, "critical,keyCertSign,cRLSign")
                          : AddExt(x, extIssuer, NID_basic_constraints, "critical,CA:FALSE") &&
                                AddExt(x, extIssuer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    if (!extOk || X509_sign(x, issuerKey != nullptr ? issuerKey : key, EVP_sha256()) <= 0) {
        return nullptr;
    }
    return cert;
}

inline bool WriteCert(const std::string &path, X509 *cert)
{
    BioPtr bio(BIO_new_file(path.c_str(), "w"));
    return bio != nullptr && cert != nullptr && PEM_write_bio_X509(bio.get(), cert) == 1;
}

// Private keys are readable by their owner only, as the agent expects of its own.
inline bool WriteKey(const std::string &path, EVP_PKEY *key)
{
    BioPtr bio(BIO_new_file(path.c_str(), "w"));
    return bio != nullptr && PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1 &&
           chmod(path.c_str(), 0600) == 0;
}

// CA, server and client files in dir, the names prefixed with prefix in their common names.
inline bool BuildPki(const std::string &dir, const std::string &prefix, Pki *pki)
{
    pki->caFile = dir + "/ca.pem";
    pki->serverCert = dir + "/server.pem";
    pki->serverKey = dir + "/server.key";
    pki->clientCert = dir + "/client.pem";
    pki->clientKey = dir + "/client.key";
    const auto newKey = [] { return KeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048))); };
    KeyPtr caKey = newKey();
    KeyPtr serverKey = newKey();
    KeyPtr clientKey = newKey();
    if (caKey == nullptr || serverKey == nullptr || clientKey == nullptr) {
        return false;
    }
    CertPtr ca = MakeCert((prefix + "-ca").c_str(), caKey.get(), nullptr, nullptr, 1, true);
    if (ca == nullptr) {
        return false;
    }
    return WriteCert(pki->caFile, ca.get()) &&
           WriteCert(pki->serverCert,
                     MakeCert((prefix + "-server").c_str(), serverKey.get(), ca.get(), caKey.get(), 2, false).get()) &&
           WriteCert(pki->clientCert,
                     MakeCert((prefix + "-client").c_str(), clientKey.get(), ca.get(), caKey.get(), 3, false).get()) &&
           WriteKey(pki->serverKey, serverKey.get()) && WriteKey(pki->clientKey, clientKey.get());
}

inline bool SslReadExact(SSL *ssl, unsigned char *buf, size_t len)
{
    size_t done = 0;
    while (done < len) {
        size_t got = 0;
        if (SSL_read_ex(ssl, buf + done, len - done, &got) != 1) {
            return false;
        }
        done += got;
    }
    return true;
}

inline bool SslWriteAll(SSL *ssl, const unsigned char *buf, size_t len)
{
    size_t written = 0;
    return SSL_write_ex(ssl, buf, len, &written) == 1 && written == len;
}

} // namespace benchtls

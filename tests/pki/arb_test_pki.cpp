/*
 * Builds PKI material with OpenSSL for tests: RSA keys from a cache or fresh EC keys, certificates
 * shaped by a CertProfile, CRLs, and the PEM or DER files a peer reads. Every file goes through
 * OpenOut, which creates it with its final mode, and Close, whose flush result decides success.
 * Owning pointer types hold each object, so early returns need no manual freeing.
 */
#include "pki/arb_test_pki.h"

#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>

namespace arbpki {

namespace {

KeyPtr ReadKey(const std::string &path)
{
    BioPtr bio(BIO_new_file(path.c_str(), "r"));
    if (bio == nullptr) {
        return nullptr;
    }
    return KeyPtr(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

// Created with its final mode, so that a private key is never readable by others, even briefly.
BioPtr OpenOut(const std::string &path, mode_t mode, bool binary = false)
{
    (void)unlink(path.c_str());
    std::FILE *f = nullptr;
    // The unlink above matters because open applies mode only when it creates the file, so an
    // existing file would keep its old permissions.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd >= 0) {
        f = fdopen(fd, binary ? "wb" : "w");
        if (f == nullptr) {
            (void)close(fd);
        }
    }
    if (f == nullptr) {
        return nullptr;
    }
    // With BIO_CLOSE the BIO takes f over; fclose runs here only when no BIO was made to own it.
    BioPtr bio(BIO_new_fp(f, BIO_CLOSE));
    if (bio == nullptr) {
        (void)std::fclose(f);
    }
    return bio;
}

// A file is whole only when its buffered bytes reached the disk.
bool Close(BioPtr bio)
{
    // Taking bio by value ends the handle with this call; only the flush result is reported.
    return BIO_flush(bio.get()) == 1;
}

bool WriteKeyTo(const std::string &path, EVP_PKEY *key, const char *password)
{
    BioPtr bio = OpenOut(path, 0600);
    if (bio == nullptr) {
        return false;
    }
    // With a password, the key is encrypted with AES-256-CBC using the password bytes directly,
    // with no callback.
    const bool ok =
        password == nullptr
            ? PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1
            : PEM_write_bio_PrivateKey(bio.get(), key, EVP_aes_256_cbc(),
                                       reinterpret_cast<const unsigned char *>(password),
                                       static_cast<int>(std::strlen(password)), nullptr, nullptr) == 1;
    // Close is evaluated first, so the handle is released even when writing failed.
    return Close(std::move(bio)) && ok;
}

bool AddExt(X509 *cert, X509 *issuer, int nid, const char *value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext == nullptr) {
        return false;
    }
    // X509_add_ext adds a copy, so the local extension is freed whether or not adding succeeded.
    const bool ok = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

bool AddName(X509_NAME *name, const char *field, const std::string &value)
{
    // A length of -1 takes value's length from its terminator, and loc -1 with set 0 appends the
    // entry at the end of the name.
    return X509_NAME_add_entry_by_txt(name, field, MBSTRING_ASC,
                                      reinterpret_cast<const unsigned char *>(value.c_str()), -1, -1, 0) == 1;
}

} // namespace

KeyPtr RsaKey(const char *name)
{
#ifdef ARB_TEST_KEY_CACHE
    const std::string dir = ARB_TEST_KEY_CACHE;
    const std::string path = dir + "/" + name + ".pem";
    if (KeyPtr key = ReadKey(path)) {
        return key;
    }
    (void)mkdir(dir.c_str(), 0700);
    KeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048)));
    if (key != nullptr) {
        // Written beside its final name and renamed into place, so that a process reading it
        // concurrently sees either nothing or the whole key.
        const std::string tmp = path + ".tmp." + std::to_string(getpid());
        // Here the temporary file gets mode 0600 through WriteKeyTo, and it is removed if writing
        // or the rename fails.
        if (!WriteKeyTo(tmp, key.get(), nullptr) || std::rename(tmp.c_str(), path.c_str()) != 0) {
            (void)unlink(tmp.c_str());
        }
    }
    return key;
#else
    (void)name;
    return KeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048)));
#endif
}

KeyPtr EcKey()
{
    return KeyPtr(EVP_EC_gen("P-256"));
}

CertPtr Issue(const CertProfile &profile, EVP_PKEY *key, X509 *issuer, EVP_PKEY *issuerKey)
{
    CertPtr cert(X509_new());
    X509 *x = cert.get();
    // issuer and issuerKey must be both null or both set. Version 2 means X.509 v3. notBefore and
    // notAfter are offsets from now, so the defaults give a window from an hour ago to 30 days
    // ahead.
    if (x == nullptr || key == nullptr || (issuer == nullptr) != (issuerKey == nullptr) ||
        X509_set_version(x, 2) != 1 || ASN1_INTEGER_set(X509_get_serialNumber(x), profile.serial) != 1 ||
        X509_gmtime_adj(X509_getm_notBefore(x), profile.notBefore) == nullptr ||
        X509_gmtime_adj(X509_getm_notAfter(x), profile.notAfter) == nullptr || X509_set_pubkey(x, key) != 1) {
        return nullptr;
    }
    X509_NAME *name = X509_get_subject_name(x);
    if ((!profile.org.empty() && !AddName(name, "O", profile.org)) || !AddName(name, "CN", profile.cn) ||
        X509_set_issuer_name(x, issuer != nullptr ? X509_get_subject_name(issuer) : name) != 1) {
        return nullptr;
    }
    // For a self-signed certificate the extension context's issuer is the certificate itself.
    X509 *extIssuer = issuer != nullptr ? issuer : x;
    const char *constraints =
        profile.ca ? "critical,CA:TRUE" : (profile.leafConstraintsCritical ? "critical,CA:FALSE" : "CA:FALSE");
    if (!AddExt(x, extIssuer, NID_basic_constraints, constraints)) {
        return nullptr;
    }
    const char *usage = profile.keyUsage != nullptr ? profile.keyUsage
                        : profile.ca                ? "keyCertSign,cRLSign"
                                                 : "digitalSignature,keyEncipherment";
    // An empty keyUsage adds no key-usage extension. Any other value is made critical: the leaf
    // default, for example, becomes critical,digitalSignature,keyEncipherment.
    if (*usage != '\0' && !AddExt(x, extIssuer, NID_key_usage, (std::string("critical,") + usage).c_str())) {
        return nullptr;
    }
    for (const Extension &ext : profile.extra) {
        if (!AddExt(x, extIssuer, ext.nid, ext.value.c_str())) {
            return nullptr;
        }
    }
    // Signs with issuerKey, or with key itself when the certificate is self-signed.
    if (X509_sign(x, issuerKey != nullptr ? issuerKey : key, EVP_sha256()) <= 0) {
        return nullptr;
    }
    return cert;
}

CrlPtr MakeCrl(X509 *ca, EVP_PKEY *caKey, const std::vector<long> &serials)
{
    CrlPtr crl(X509_CRL_new());
    X509_CRL *c = crl.get();
    const time_t now = time(nullptr);
    // ASN1_TIME_adj takes days, then seconds, so lastUpdate is one hour ago and nextUpdate is 30
    // days ahead.
    TimePtr last(ASN1_TIME_adj(nullptr, now, 0, -kHour));
    TimePtr next(ASN1_TIME_adj(nullptr, now, 30, 0));
    // CRL version 1 means a v2 CRL.
    if (c == nullptr || ca == nullptr || caKey == nullptr || last == nullptr || next == nullptr ||
        X509_CRL_set_version(c, 1) != 1 || X509_CRL_set_issuer_name(c, X509_get_subject_name(ca)) != 1 ||
        X509_CRL_set1_lastUpdate(c, last.get()) != 1 || X509_CRL_set1_nextUpdate(c, next.get()) != 1) {
        return nullptr;
    }
    for (const long number : serials) {
        X509_REVOKED *revoked = X509_REVOKED_new();
        ASN1_INTEGER *serial = ASN1_INTEGER_new();
        // Every revoked entry takes lastUpdate as its revocation date.
        const bool ok = revoked != nullptr && serial != nullptr && ASN1_INTEGER_set(serial, number) == 1 &&
                        X509_REVOKED_set_serialNumber(revoked, serial) == 1 &&
                        X509_REVOKED_set_revocationDate(revoked, last.get()) == 1 &&
                        X509_CRL_add0_revoked(c, revoked) == 1;
        // Setting the serial number copies the integer, so serial is freed on every pass. After a
        // successful add0, the CRL owns revoked.
        ASN1_INTEGER_free(serial);
        if (!ok) {
            X509_REVOKED_free(revoked);
            return nullptr;
        }
    }
    // Entries are sorted by serial before signing, because the signature covers the encoded order.
    if (X509_CRL_sort(c) != 1 || X509_CRL_sign(c, caKey, EVP_sha256()) <= 0) {
        return nullptr;
    }
    return crl;
}

bool WriteCertPem(const std::string &path, std::initializer_list<X509 *> certs)
{
    BioPtr bio = OpenOut(path, 0644);
    if (bio == nullptr) {
        return false;
    }
    bool ok = true;
    for (X509 *cert : certs) {
        // Once ok is false, nothing more is written, and a null certificate makes the whole result
        // false.
        ok = ok && cert != nullptr && PEM_write_bio_X509(bio.get(), cert) == 1;
    }
    return Close(std::move(bio)) && ok;
}

bool WriteCertDer(const std::string &path, X509 *cert)
{
    BioPtr bio = OpenOut(path, 0644, true);
    if (bio == nullptr) {
        return false;
    }
    const bool ok = cert != nullptr && i2d_X509_bio(bio.get(), cert) == 1;
    return Close(std::move(bio)) && ok;
}

bool WriteKeyPem(const std::string &path, EVP_PKEY *key, const char *password)
{
    // A null key is refused before any file is created.
    return key != nullptr && WriteKeyTo(path, key, password);
}

bool WriteCrlPem(const std::string &path, X509_CRL *crl)
{
    BioPtr bio = OpenOut(path, 0644);
    if (bio == nullptr) {
        return false;
    }
    const bool ok = crl != nullptr && PEM_write_bio_X509_CRL(bio.get(), crl) == 1;
    return Close(std::move(bio)) && ok;
}

} // namespace arbpki

#include "tls_test_pki.h"

#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "harness/test_keys.h"
#include "log/df_log.h"

namespace tlstest {

namespace {

struct KeyFree {
    void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
};
struct CertFree {
    void operator()(X509 *cert) const { X509_free(cert); }
};
struct CrlFree {
    void operator()(X509_CRL *crl) const { X509_CRL_free(crl); }
};
struct BioFree {
    void operator()(BIO *bio) const { BIO_free_all(bio); }
};
struct TimeFree {
    void operator()(ASN1_TIME *t) const { ASN1_TIME_free(t); }
};
struct SslFree {
    void operator()(SSL *ssl) const { SSL_free(ssl); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;
using CrlPtr = std::unique_ptr<X509_CRL, CrlFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;
using TimePtr = std::unique_ptr<ASN1_TIME, TimeFree>;
using SslPtr = std::unique_ptr<SSL, SslFree>;

void Check(bool ok, const char *what)
{
    if (!ok) {
        throw std::runtime_error(std::string("test PKI: ") + what + " failed");
    }
}

KeyPtr NewKey(const char *name)
{
    KeyPtr key(arbtest::CachedRsaKey(name));
    Check(key != nullptr, "key generation");
    return key;
}

void AddExt(X509 *cert, X509 *issuer, int nid, const char *value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    Check(ext != nullptr, "extension");
    Check(X509_add_ext(cert, ext, -1) == 1, "add extension");
    X509_EXTENSION_free(ext);
}

// issuer null: self-signed by key.
CertPtr MakeCert(const char *cn, EVP_PKEY *key, X509 *issuer, EVP_PKEY *issuerKey, long serial, bool ca,
                 bool expired = false)
{
    CertPtr cert(X509_new());
    Check(cert != nullptr, "X509_new");
    X509 *x = cert.get();
    Check(X509_set_version(x, 2) == 1, "version");
    Check(ASN1_INTEGER_set(X509_get_serialNumber(x), serial) == 1, "serial");
    Check(X509_gmtime_adj(X509_getm_notBefore(x), expired ? -30L * 86400 : -3600) != nullptr, "notBefore");
    Check(X509_gmtime_adj(X509_getm_notAfter(x), expired ? -86400 : 30L * 86400) != nullptr, "notAfter");
    Check(X509_set_pubkey(x, key) == 1, "pubkey");
    X509_NAME *name = X509_get_subject_name(x);
    Check(X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("arbtest"),
                                     -1, -1, 0) == 1,
          "O");
    Check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>(cn), -1, -1,
                                     0) == 1,
          "CN");
    Check(X509_set_issuer_name(x, issuer != nullptr ? X509_get_subject_name(issuer) : name) == 1, "issuer");
    X509 *extIssuer = issuer != nullptr ? issuer : x;
    if (ca) {
        AddExt(x, extIssuer, NID_basic_constraints, "critical,CA:TRUE");
        AddExt(x, extIssuer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        AddExt(x, extIssuer, NID_basic_constraints, "critical,CA:FALSE");
        AddExt(x, extIssuer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    }
    Check(X509_sign(x, issuerKey != nullptr ? issuerKey : key, EVP_sha256()) > 0, "sign");
    return cert;
}

// Revokes revokedSerial and, after it, fillers more serials that no certificate carries.
CrlPtr MakeCrl(X509 *ca, EVP_PKEY *caKey, long revokedSerial, long fillers = 0)
{
    CrlPtr crl(X509_CRL_new());
    Check(crl != nullptr, "X509_CRL_new");
    X509_CRL *c = crl.get();
    Check(X509_CRL_set_version(c, 1) == 1, "crl version");
    Check(X509_CRL_set_issuer_name(c, X509_get_subject_name(ca)) == 1, "crl issuer");
    TimePtr last(ASN1_TIME_adj(nullptr, time(nullptr), 0, -3600));
    TimePtr next(ASN1_TIME_adj(nullptr, time(nullptr), 30, 0));
    Check(last != nullptr && next != nullptr, "crl times");
    Check(X509_CRL_set1_lastUpdate(c, last.get()) == 1, "lastUpdate");
    Check(X509_CRL_set1_nextUpdate(c, next.get()) == 1, "nextUpdate");
    for (long i = 0; i <= fillers; ++i) {
        X509_REVOKED *revoked = X509_REVOKED_new();
        ASN1_INTEGER *serial = ASN1_INTEGER_new();
        const long number = i == 0 ? revokedSerial : 100000 + i;
        Check(revoked != nullptr && serial != nullptr && ASN1_INTEGER_set(serial, number) == 1, "revoked");
        Check(X509_REVOKED_set_serialNumber(revoked, serial) == 1, "revoked serial");
        ASN1_INTEGER_free(serial);
        Check(X509_REVOKED_set_revocationDate(revoked, last.get()) == 1, "revocation date");
        Check(X509_CRL_add0_revoked(c, revoked) == 1, "add revoked");
    }
    Check(X509_CRL_sort(c) == 1, "crl sort");
    Check(X509_CRL_sign(c, caKey, EVP_sha256()) > 0, "crl sign");
    return crl;
}

BioPtr OpenOut(const std::string &path)
{
    BioPtr bio(BIO_new_file(path.c_str(), "w"));
    Check(bio != nullptr, "open output");
    return bio;
}

void WriteCert(const std::string &path, X509 *cert)
{
    BioPtr bio = OpenOut(path);
    Check(PEM_write_bio_X509(bio.get(), cert) == 1, "write cert");
}

void WriteKey(const std::string &path, EVP_PKEY *key, const char *password)
{
    BioPtr bio = OpenOut(path);
    if (password == nullptr) {
        Check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "write key");
        return;
    }
    Check(PEM_write_bio_PrivateKey(bio.get(), key, EVP_aes_256_cbc(),
                                   reinterpret_cast<const unsigned char *>(password),
                                   static_cast<int>(strlen(password)), nullptr, nullptr) == 1,
          "write encrypted key");
}

void WriteCrl(const std::string &path, X509_CRL *crl)
{
    BioPtr bio = OpenOut(path);
    Check(PEM_write_bio_X509_CRL(bio.get(), crl) == 1, "write crl");
}

Pki BuildPki(const std::string &dir)
{
    Pki pki;
    pki.dir = dir;
    pki.caFile = dir + "/ca.pem";
    pki.otherCaFile = dir + "/other-ca.pem";
    pki.serverCert = dir + "/server.pem";
    pki.clientCert = dir + "/client.pem";
    pki.revokedCert = dir + "/revoked.pem";
    pki.strangerCert = dir + "/stranger.pem";
    pki.leafKey = dir + "/leaf.key";
    pki.leafKeyEnc = dir + "/leaf-enc.key";
    pki.otherKey = dir + "/other.key";
    pki.crlFile = dir + "/ca.crl";
    pki.missingFile = dir + "/no-such-file.pem";
    pki.expiredCert = dir + "/expired.pem";
    pki.bigCrlFile = dir + "/ca-big.crl";

    KeyPtr caKey = NewKey("kit-ca");
    KeyPtr otherCaKey = NewKey("kit-other-ca");
    KeyPtr leafKey = NewKey("kit-leaf");
    CertPtr ca = MakeCert("arb-ca", caKey.get(), nullptr, nullptr, 1, true);
    CertPtr otherCa = MakeCert("arb-other-ca", otherCaKey.get(), nullptr, nullptr, 1, true);
    WriteCert(pki.caFile, ca.get());
    WriteCert(pki.otherCaFile, otherCa.get());
    WriteCert(pki.serverCert, MakeCert("arb-server", leafKey.get(), ca.get(), caKey.get(), 2, false).get());
    WriteCert(pki.clientCert, MakeCert("arb-client", leafKey.get(), ca.get(), caKey.get(), 3, false).get());
    WriteCert(pki.revokedCert, MakeCert("arb-revoked", leafKey.get(), ca.get(), caKey.get(), 4, false).get());
    WriteCert(pki.strangerCert,
              MakeCert("arb-stranger", leafKey.get(), otherCa.get(), otherCaKey.get(), 5, false).get());
    WriteKey(pki.leafKey, leafKey.get(), nullptr);
    WriteKey(pki.leafKeyEnc, leafKey.get(), kPassword);
    WriteKey(pki.otherKey, otherCaKey.get(), nullptr);
    WriteCrl(pki.crlFile, MakeCrl(ca.get(), caKey.get(), 4).get());
    WriteCert(pki.expiredCert,
              MakeCert("arb-expired", leafKey.get(), ca.get(), caKey.get(), 6, false, true).get());
    // About 30 bytes per entry: 400 entries make the DER list well over 4096 bytes.
    WriteCrl(pki.bigCrlFile, MakeCrl(ca.get(), caKey.get(), 4, 400).get());
    return pki;
}

arbtest::TempDir &QsdDir()
{
    static arbtest::TempDir dir;
    return dir;
}

// The kit reads its configuration root once; it is fixed here before any test runs.
class QsdEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        ASSERT_EQ(setenv("ARB_QSD_ROOT", QsdDir().path().c_str(), 1), 0);
        ASSERT_EQ(mkdir((QsdDir().path() + "/conf").c_str(), 0700), 0);
    }
};

[[maybe_unused]] ::testing::Environment *const s_qsdEnvironment =
    ::testing::AddGlobalTestEnvironment(new QsdEnvironment);

Side Step(SSL *ssl)
{
    ERR_clear_error();
    const int ret = SSL_do_handshake(ssl);
    if (ret == 1) {
        return Side::Done;
    }
    const int err = SSL_get_error(ssl, ret);
    return (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) ? Side::Going : Side::Failed;
}

} // namespace

const Pki &GetPki()
{
    static arbtest::TempDir dir;
    static const Pki pki = BuildPki(dir.path());
    return pki;
}

const std::string &QsdRoot()
{
    return QsdDir().path();
}

HandshakeResult Handshake(SSL_CTX *clientCtx, SSL_CTX *serverCtx,
                          const std::function<void(SSL *client, SSL *server)> &prepare)
{
    HandshakeResult result;
    SslPtr client(SSL_new(clientCtx));
    SslPtr server(SSL_new(serverCtx));
    BIO *clientBio = nullptr;
    BIO *serverBio = nullptr;
    if (client == nullptr || server == nullptr || BIO_new_bio_pair(&clientBio, 0, &serverBio, 0) != 1) {
        result.client = Side::Failed;
        result.server = Side::Failed;
        return result;
    }
    SSL_set_bio(client.get(), clientBio, clientBio);
    SSL_set_bio(server.get(), serverBio, serverBio);
    SSL_set_connect_state(client.get());
    SSL_set_accept_state(server.get());
    if (prepare) {
        prepare(client.get(), server.get());
    }
    // A failed side stops; the other gets a few more steps to read the alert.
    int afterFailure = 0;
    for (int round = 0; round < 64; ++round) {
        if (result.client == Side::Going) {
            result.client = Step(client.get());
        }
        if (result.server == Side::Going) {
            result.server = Step(server.get());
        }
        if (result.client != Side::Going && result.server != Side::Going) {
            break;
        }
        if ((result.client == Side::Failed || result.server == Side::Failed) && ++afterFailure > 3) {
            break;
        }
    }
    // A TLS 1.3 server judges the client's certificate after the client has finished; the
    // client learns of a refusal on its next read.
    if (result.client == Side::Done && result.server == Side::Failed) {
        char byte = 0;
        ERR_clear_error();
        const int got = SSL_read(client.get(), &byte, 1);
        if (got <= 0 && SSL_get_error(client.get(), got) != SSL_ERROR_WANT_READ) {
            result.client = Side::Failed;
        }
    }
    result.clientVerify = SSL_get_verify_result(client.get());
    result.serverVerify = SSL_get_verify_result(server.get());
    if (result.client == Side::Done && result.server == Side::Done) {
        result.version = SSL_version(client.get());
    }
    const char *name = SSL_get_servername(server.get(), TLSEXT_NAMETYPE_host_name);
    result.serverName = name != nullptr ? name : "";
    return result;
}

std::string DrainFrameworkLog()
{
    std::string text;
    const int fd = memfd_create("tls-test-log", MFD_CLOEXEC);
    if (fd < 0) {
        return text;
    }
    __LOG_WriteLog(fd);
    const off_t size = lseek(fd, 0, SEEK_END);
    if (size > 0) {
        text.resize(static_cast<size_t>(size));
        const ssize_t got = pread(fd, text.data(), text.size(), 0);
        text.resize(got > 0 ? static_cast<size_t>(got) : 0);
    }
    (void)close(fd);
    return text;
}

void WriteText(const std::string &path, const std::string &text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

} // namespace tlstest

/*
 * Builds a throwaway certificate set once per process from RSA keys and arbpki helpers, and writes
 * it as PEM files into a temporary folder. A global gtest environment gives the kit its
 * configuration root before any test. Handshake steps a client and a server SSL handle in turn
 * over an in-memory BIO pair until both finish or one fails. DrainFrameworkLog copies the
 * framework log out through an anonymous memory file.
 */
#include "tls_test_pki.h"

#include <gtest/gtest.h>

#include <openssl/err.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <vector>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "log/df_log.h"
#include "logfile/df_logfile.h"
#include "pki/arb_test_pki.h"
#include "tls_link.h"

namespace tlstest {

namespace {

using arbpki::CertPtr;
using arbpki::CertProfile;
using arbpki::KeyPtr;
using arbpki::kDay;
using arbpki::SslPtr;

void Check(bool ok, const char *what)
{
    if (!ok) {
        // The exception leaves GetPki's static unset, so the language makes the next call try to
        // build it again.
        throw std::runtime_error(std::string("test PKI: ") + what + " failed");
    }
}

// The kit's TLS 1.2 ciphers are ECDHE-RSA only: every key here is RSA.
KeyPtr NewKey(const char *name)
{
    KeyPtr key = arbpki::RsaKey(name);
    Check(key != nullptr, "key generation");
    return key;
}

// issuer null: self-signed by key.
CertPtr MakeCert(const char *cn, EVP_PKEY *key, X509 *issuer, EVP_PKEY *issuerKey, long serial, bool ca,
                 bool expired = false)
{
    CertProfile profile;
    profile.cn = cn;
    profile.org = "arbtest";
    profile.serial = serial;
    profile.ca = ca;
    if (expired) {
        // These are day offsets from the time of issue, giving a validity that ran from 30 days
        // ago until a day ago.
        profile.notBefore = -30 * kDay;
        profile.notAfter = -kDay;
    }
    CertPtr cert = arbpki::Issue(profile, key, issuer, issuerKey);
    Check(cert != nullptr, cn);
    return cert;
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
    const auto writeCert = [](const std::string &path, const CertPtr &cert) {
        Check(arbpki::WriteCertPem(path, cert.get()), "write cert");
    };
    writeCert(pki.caFile, ca);
    writeCert(pki.otherCaFile, otherCa);
    // Every leaf is signed with the one leaf key, so leafKey fits each leaf certificate; only the
    // serials and names differ.
    writeCert(pki.serverCert, MakeCert("arb-server", leafKey.get(), ca.get(), caKey.get(), 2, false));
    writeCert(pki.clientCert, MakeCert("arb-client", leafKey.get(), ca.get(), caKey.get(), 3, false));
    writeCert(pki.revokedCert, MakeCert("arb-revoked", leafKey.get(), ca.get(), caKey.get(), 4, false));
    writeCert(pki.strangerCert, MakeCert("arb-stranger", leafKey.get(), otherCa.get(), otherCaKey.get(), 5, false));
    Check(arbpki::WriteKeyPem(pki.leafKey, leafKey.get()), "write key");
    Check(arbpki::WriteKeyPem(pki.leafKeyEnc, leafKey.get(), kPassword), "write encrypted key");
    Check(arbpki::WriteKeyPem(pki.otherKey, otherCaKey.get()), "write key");
    // The CRL revokes only serial 4, the revoked certificate.
    Check(arbpki::WriteCrlPem(pki.crlFile, arbpki::MakeCrl(ca.get(), caKey.get(), {4}).get()), "crl");
    writeCert(pki.expiredCert, MakeCert("arb-expired", leafKey.get(), ca.get(), caKey.get(), 6, false, true));
    // Serial 4 and 400 more that no certificate carries: about 30 bytes per entry make the DER
    // list well over 4096 bytes.
    std::vector<long> many = {4};
    // This adds serials 100001 to 100400, so the large list has 401 entries with serial 4 among
    // them.
    for (long i = 1; i <= 400; ++i) {
        many.push_back(100000 + i);
    }
    Check(arbpki::WriteCrlPem(pki.bigCrlFile, arbpki::MakeCrl(ca.get(), caKey.get(), many).get()), "big crl");
    return pki;
}

arbtest::TempDir &QsdDir()
{
    // A function-local static, so the folder exists before the environment's SetUp uses it and
    // lasts until the process exits.
    static arbtest::TempDir dir;
    return dir;
}

// The host hands the kit its configuration root before anything needs it; here, before any test
// runs.
class QsdEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        ASSERT_EQ(tcpTlsSetConfRoot(QsdDir().path().c_str()), 0);
        // mkdir needs the folder to be new, which it is in this per-process temporary root.
        ASSERT_EQ(mkdir((QsdDir().path() + "/conf").c_str(), 0700), 0);
    }
};

// Registration happens during static initialization, before the tests run; gtest takes ownership
// of the environment object.
[[maybe_unused]] ::testing::Environment *const s_qsdEnvironment =
    ::testing::AddGlobalTestEnvironment(new QsdEnvironment);

Side Step(SSL *ssl)
{
    ERR_clear_error();
    // The queue is cleared first so that SSL_get_error reads only this call's errors.
    const int ret = SSL_do_handshake(ssl);
    if (ret == 1) {
        return Side::Done;
    }
    const int err = SSL_get_error(ssl, ret);
    // WANT_READ and WANT_WRITE only mean the handle needs the other side to move; any other error
    // ends that side.
    return (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) ? Side::Going : Side::Failed;
}

} // namespace

const Pki &GetPki()
{
    static arbtest::TempDir dir;
    // dir is constructed first, so it is destroyed after pki and its files stay in place for as
    // long as pki names them.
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
    // With a buffer size of 0, BIO_new_bio_pair uses its default size. If anything here fails,
    // both sides are reported Failed and nothing is stepped.
    if (client == nullptr || server == nullptr || BIO_new_bio_pair(&clientBio, 0, &serverBio, 0) != 1) {
        result.client = Side::Failed;
        result.server = Side::Failed;
        return result;
    }
    // Each handle reads and writes through its own end of the pair, and SSL_set_bio hands that end
    // to the handle.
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
        // afterFailure counts rounds from the first failure: at 1, 2 and 3 the loop goes on, and
        // at 4 it stops. The surviving side therefore gets three more steps.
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
        // WANT_READ means nothing arrived, so no refusal was seen and the client stays Done.
        if (got <= 0 && SSL_get_error(client.get(), got) != SSL_ERROR_WANT_READ) {
            result.client = Side::Failed;
        }
    }
    result.clientVerify = SSL_get_verify_result(client.get());
    result.serverVerify = SSL_get_verify_result(server.get());
    if (result.client == Side::Done && result.server == Side::Done) {
        // The version is read only when both sides finished; otherwise it stays 0.
        result.version = SSL_version(client.get());
    }
    const char *name = SSL_get_servername(server.get(), TLSEXT_NAMETYPE_host_name);
    result.serverName = name != nullptr ? name : "";
    return result;
}

std::string DrainFrameworkLog()
{
    std::string text;
    // An anonymous in-memory file serves as the target, since the log writer takes a descriptor.
    const int fd = memfd_create("tls-test-log", MFD_CLOEXEC);
    if (fd < 0) {
        return text;
    }
    __LOG_WriteLog(fd);
    // The writer leaves the offset at the end, so the size comes from lseek and the bytes are read
    // back from offset 0 with pread. A failed read leaves the text empty.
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
    // The file is truncated each time. Open or write errors are not reported.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

} // namespace tlstest

/*
 * Tests the kit's TLS layer through OpenSSL: building client and server contexts, handshakes
 * between them, revocation-list loading, the TLS read and send paths, and the configuration root
 * that temporary file paths hang off. Before each test the TlsCtxTest fixture creates its host
 * with 4 links, initializes the context pool, refills the rate limits, resets the peer-check log
 * and discards earlier host and framework records; after each test it resets the pool. Contexts
 * come from Build, which turns a Material of file paths into the kit's context info. They are then
 * checked through OpenSSL getters, through tlstest::Handshake, or through the in-memory pair from
 * Connected. Outcomes are read from the handshake result, from g_peerCheck, from host log records
 * and from the drained framework log.
 */
#include <gtest/gtest.h>

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <optional>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "kit_test_host.h"
#include "tls_crl.h"
#include "tls_ctx.h"
#include "tls_ctx_pool.h"
#include "tls_link.h"
#include "tls_link_internal.h"
#include "tls_link_private.h"
#include "tls_link_testing.h"
#include "tls_test_pki.h"

namespace {

using tlstest::GetPki;
using tlstest::Side;

// What one context is built from.
struct Material {
    std::string ca;
    std::string cert;
    std::string key;
    // Empty by default, which only suits the unencrypted leaf key; the encrypted key needs
    // tlstest::kPassword.
    std::string passwd;
    // The defaults point at a file that does not exist, so a default context loads no revocation
    // list and leaves CRL checking off.
    std::string crl;
};

// Server and client material share one leaf key; both builds succeed, so each certificate matches
// that key.
Material ServerMaterial()
{
    const tlstest::Pki &p = GetPki();
    return {p.caFile, p.serverCert, p.leafKey, "", p.missingFile};
}

Material ClientMaterial()
{
    const tlstest::Pki &p = GetPki();
    return {p.caFile, p.clientCert, p.leafKey, "", p.missingFile};
}

// Any stat failure, including one other than a missing file, counts as absent.
bool FileExists(const std::string &path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

// What the host's peer check saw, and what it answers.
struct PeerCheckLog {
    // Calls in arrival order across both sides of a handshake, so its order shows which side
    // checked first.
    std::vector<u32> opcodes;
    // Filled only for the common-name opcode.
    std::vector<std::string> names;
    // Once true it stays true for the rest of the test.
    bool sawStore = false;
    u32 refuseOpcode = 0; // 0: refuse nothing
};
// Global because the host check is a plain function pointer with no user data; SetUp and several
// tests reset it.
PeerCheckLog g_peerCheck;

// Answers 1 (refuse) only for the opcode in refuseOpcode and 0 otherwise. With refuseOpcode set to
// the CN opcode, the first call returns 1 and the handshake stops there.
i32 RecordingPeerCheck(u32 opcode, peerCheckInfo *info)
{
    g_peerCheck.opcodes.push_back(opcode);
    if (opcode == TCP_LINK_PEER_CHECK_CN) {
        g_peerCheck.names.emplace_back(info->commonName);
    } else if (opcode == TCP_LINK_PEER_CHECK_STORE) {
        // The OR keeps an earlier sighting of a store when a later call carries none.
        g_peerCheck.sawStore = g_peerCheck.sawStore || info->storeCtx != nullptr;
    }
    return opcode == g_peerCheck.refuseOpcode ? 1 : 0;
}

class TlsCtxTest : public kittest::KitTest {
protected:
    void SetUp() override
    {
        KitTest::SetUp();
        // A failed ASSERT here ends SetUp, and gtest then skips the test body.
        ASSERT_TRUE(Create(4));
        ASSERT_EQ(tcpTlsCtxPoolInit(), 0);
        // Each test starts with full rate limits, whatever earlier tests spent.
        tcpTlsRateLimitsRefillForTest();
        g_peerCheck = PeerCheckLog{};
        (void)GetPki();
        (void)tlstest::DrainFrameworkLog();
        // Cleared last, after the PKI is built and the framework log is drained, so tests see only
        // their own records.
        host_.Clear();
    }
    void TearDown() override
    {
        // The pool is reset before the base teardown, mirroring the setup order.
        tcpTlsCtxPoolResetForTest();
        KitTest::TearDown();
    }

    // The cipher-list field gets arbitrary text: the first test shows the logged list is
    // TCP_TLS_CIPHER_LIST either way. The returned pointer owns the context and is null when the
    // material is refused. The c_str pointers only have to outlive this call.
    static TlsSslCtxPtr Build(u32 role, const Material &m)
    {
        const TcpTlsCtxInfo info{role,          m.ca.c_str(), m.cert.c_str(), m.key.c_str(), m.passwd.c_str(),
                                 "kit ignores", m.crl.c_str()};
        return TlsSslCtxPtr(_tcpTlsInitCtx(&info));
    }

    bool HostLogged(const std::string &text) { return host_.CountText(text) > 0; }

    // rfind from position 0 only matches at the start, so this is a prefix test.
    bool HostLoggedPrefix(const std::string &prefix)
    {
        for (const std::string &t : host_.Texts()) {
            if (t.rfind(prefix, 0) == 0) {
                return true;
            }
        }
        return false;
    }
};

TEST_F(TlsCtxTest, ClientAndServerContextsBuildWithTheFixedSettings)
{
    struct Case {
        u32 role;
        Material m;
    };
    const Case cases[] = {{TCP_TLS_ROLE_CLIENT, ClientMaterial()}, {TCP_TLS_ROLE_SERVER, ServerMaterial()}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.role);
        // Cleared per role so the log checks below only see this build's records.
        host_.Clear();
        TlsSslCtxPtr ctx = Build(c.role, c.m);
        ASSERT_NE(ctx, nullptr);
        SSL_CTX *x = ctx.get();
        EXPECT_EQ(SSL_CTX_get_min_proto_version(x), TLS1_2_VERSION);
        // A maximum of 0 leaves the upper bound at OpenSSL's highest version, which is why the
        // mutual handshake reaches TLS 1.3.
        EXPECT_EQ(SSL_CTX_get_max_proto_version(x), 0);
        EXPECT_EQ(SSL_CTX_get_verify_mode(x),
                  SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT | SSL_VERIFY_CLIENT_ONCE);
        EXPECT_EQ(SSL_CTX_get_verify_callback(x), &tcpTlsVerify);
        EXPECT_EQ(SSL_CTX_get_verify_depth(x), 10);
        // No session tickets are issued, matching the "SSL set tickets 0." record.
        EXPECT_EQ(SSL_CTX_get_num_tickets(x), 0u);
        EXPECT_EQ(SSL_CTX_get_timeout(x), 3600);
        EXPECT_EQ(SSL_CTX_get_info_callback(x), &tcpTlsVerifyInfo);
        const u64 options = SSL_CTX_get_options(x);
        EXPECT_NE(options & SSL_OP_NO_COMPRESSION, 0u);
        EXPECT_NE(options & SSL_OP_DONT_INSERT_EMPTY_FRAGMENTS, 0u);
        const long mode = SSL_CTX_get_mode(x);
        EXPECT_NE(mode & SSL_MODE_ENABLE_PARTIAL_WRITE, 0);
        EXPECT_NE(mode & SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER, 0);
        ASSERT_NE(SSL_CTX_get_client_CA_list(x), nullptr);
        // The list the server sends to ask for a client certificate holds one name.
        EXPECT_EQ(sk_X509_NAME_num(SSL_CTX_get_client_CA_list(x)), 1);
        // The context keeps no pointer to the host's password.
        EXPECT_EQ(SSL_CTX_get_default_passwd_cb_userdata(x), nullptr);
        EXPECT_TRUE(HostLogged("SSL set tickets 0."));
        EXPECT_TRUE(HostLogged(std::string("Ciphers: ") + TCP_TLS_CIPHER_LIST + "."));
    }
}

TEST_F(TlsCtxTest, BuiltContextsCompleteAMutualHandshake)
{
    g_peerCheck = PeerCheckLog{};
    // The host check is read from the link master, so installing it here reaches both contexts
    // built below.
    linkMasterGet()->crlCheck = RecordingPeerCheck;
    TlsSslCtxPtr client = Build(TCP_TLS_ROLE_CLIENT, ClientMaterial());
    TlsSslCtxPtr server = Build(TCP_TLS_ROLE_SERVER, ServerMaterial());
    ASSERT_NE(client, nullptr);
    ASSERT_NE(server, nullptr);
    const tlstest::HandshakeResult r = tlstest::Handshake(client.get(), server.get());
    EXPECT_EQ(r.client, Side::Done);
    EXPECT_EQ(r.server, Side::Done);
    EXPECT_EQ(r.clientVerify, X509_V_OK);
    EXPECT_EQ(r.serverVerify, X509_V_OK);
    EXPECT_EQ(r.version, TLS1_3_VERSION);
    // Each side's check saw the peer's name first, then the store.
    EXPECT_EQ(g_peerCheck.opcodes, (std::vector<u32>{1, 2, 1, 2}));
    EXPECT_EQ(g_peerCheck.names, (std::vector<std::string>{"arb-server", "arb-client"}));
    EXPECT_TRUE(g_peerCheck.sawStore);
    EXPECT_TRUE(HostLogged("Get remote certificate Common_Name(arb-server)."));
    // Handshake progress, as OpenSSL reports it (start and end carry no side).
    EXPECT_TRUE(HostLogged("(other): start handshake before SSL initialization."));
    EXPECT_TRUE(HostLoggedPrefix("TlsConnect: handshaking "));
    EXPECT_TRUE(HostLoggedPrefix("TlsAccept: handshaking "));
    EXPECT_TRUE(HostLoggedPrefix("TlsConnect: Need to read more data: "));
    EXPECT_TRUE(HostLogged("(other): end handshake SSL negotiation finished successfully."));
}

TEST_F(TlsCtxTest, TlsOneTwoIsNegotiatedWithTheFixedCipherList)
{
    TlsSslCtxPtr client = Build(TCP_TLS_ROLE_CLIENT, ClientMaterial());
    TlsSslCtxPtr server = Build(TCP_TLS_ROLE_SERVER, ServerMaterial());
    ASSERT_NE(client, nullptr);
    ASSERT_NE(server, nullptr);
    // Only the client is capped, so a successful handshake shows the server accepts TLS 1.2 with
    // its fixed cipher list.
    ASSERT_EQ(SSL_CTX_set_max_proto_version(client.get(), TLS1_2_VERSION), 1);
    const tlstest::HandshakeResult r = tlstest::Handshake(client.get(), server.get());
    EXPECT_EQ(r.client, Side::Done);
    EXPECT_EQ(r.server, Side::Done);
    EXPECT_EQ(r.version, TLS1_2_VERSION);
}

struct RefusalCase {
    const char *name;
    u32 role;
    Material m;
    // Each entry is a prefix of the matching ERROR-level record.
    std::vector<std::string> records; // in this order
};

TEST_F(TlsCtxTest, BadMaterialIsRefused)
{
    const tlstest::Pki &p = GetPki();
    const RefusalCase cases[] = {
        {"key of another certificate", TCP_TLS_ROLE_SERVER, {p.caFile, p.serverCert, p.otherKey, "", p.missingFile},
         {"Private key does not match the certificate public key."}},
        {"wrong password", TCP_TLS_ROLE_CLIENT, {p.caFile, p.clientCert, p.leafKeyEnc, "wrong", p.missingFile},
         {"SSL error ", "Error reading private key file " + p.leafKeyEnc + "."}},
        {"no password", TCP_TLS_ROLE_CLIENT, {p.caFile, p.clientCert, p.leafKeyEnc, "", p.missingFile},
         {"SSL error ", "Error reading private key file " + p.leafKeyEnc + "."}},
        {"missing key", TCP_TLS_ROLE_CLIENT, {p.caFile, p.clientCert, p.missingFile, "", p.missingFile},
         {"SSL error ", "Error reading private key file " + p.missingFile + "."}},
        {"missing certificate", TCP_TLS_ROLE_CLIENT, {p.caFile, p.missingFile, p.leafKey, "", p.missingFile},
         {"SSL error ", "Error reading certificate file " + p.missingFile + "."}},
        {"missing CA list", TCP_TLS_ROLE_SERVER, {p.missingFile, p.serverCert, p.leafKey, "", p.missingFile},
         {"SSL error ", "Error reading Trusted root CA list " + p.missingFile + "."}},
        {"unknown role", 3, ServerMaterial(), {"Unrecognise role(3)."}},
    };
    // Each case is built from a cleared log, so the records counted are its own.
    for (const RefusalCase &c : cases) {
        SCOPED_TRACE(c.name);
        host_.Clear();
        EXPECT_EQ(Build(c.role, c.m), nullptr);
        std::vector<std::string> errors;
        for (const kittest::LogRecord &rec : host_.Logs()) {
            if (rec.level == TCP_LINK_LOG_ERROR) {
                errors.push_back(rec.text);
            }
        }
        // The counts must match exactly, so any extra error record fails the case too.
        ASSERT_EQ(errors.size(), c.records.size());
        for (size_t i = 0; i < errors.size(); ++i) {
            // Most failures log a generic "SSL error " record first and then one that names the
            // file.
            EXPECT_EQ(errors[i].rfind(c.records[i], 0), 0u) << errors[i];
        }
    }
}

TEST_F(TlsCtxTest, EncryptedKeyLoadsWithItsPasswordAndMissingFieldsBuildNothing)
{
    const tlstest::Pki &p = GetPki();
    // The same encrypted key that fails without a password builds when given the right one.
    EXPECT_NE(Build(TCP_TLS_ROLE_CLIENT, {p.caFile, p.clientCert, p.leafKeyEnc, tlstest::kPassword, p.missingFile}),
              nullptr);

    host_.Clear();
    const Material m = ClientMaterial();
    const TcpTlsCtxInfo full{TCP_TLS_ROLE_CLIENT, m.ca.c_str(), m.cert.c_str(), m.key.c_str(), "", "x",
                             m.crl.c_str()};
    // Each of the six pointer fields is nulled in turn, including the password and cipher list,
    // which may otherwise be empty or are ignored; every single null refuses the build.
    for (int hole = 0; hole < 6; ++hole) {
        TcpTlsCtxInfo info = full;
        const char **fields[] = {&info.caFile, &info.certFile, &info.keyFile, &info.keyPasswd, &info.cipherList,
                                 &info.crlFile};
        *fields[hole] = nullptr;
        EXPECT_EQ(_tcpTlsInitCtx(&info), nullptr) << "field " << hole;
    }
    EXPECT_EQ(_tcpTlsInitCtx(nullptr), nullptr);
    // These refusals, and the null info above, are silent: the host log stays empty.
    EXPECT_TRUE(host_.Logs().empty());
}

TEST_F(TlsCtxTest, PasswordCallbackCopiesWhatFitsAndTerminates)
{
    struct Case {
        const char *passwd;
        i32 size;
        i32 expected;
        const char *text;
    };
    const Case cases[] = {
        {"secret", 16, 6, "secret"}, {"secret", 7, 6, "secret"}, {"secret", 4, 3, "sec"},
        {"", 16, 0, ""},             {nullptr, 16, 0, nullptr},  {"secret", 0, 0, nullptr},
    };
    for (const Case &c : cases) {
        char buf[32];
        // Filling with 'X' makes a missing terminator show up as a string mismatch.
        memset(buf, 'X', sizeof(buf));
        // Arguments follow OpenSSL's password-callback order: buffer, size, read/write flag, user
        // data.
        const i32 got = tcpTlsPriDescrypt(buf, c.size, 0, const_cast<char *>(c.passwd));
        EXPECT_EQ(got, c.expected) << (c.passwd != nullptr ? c.passwd : "null") << " in " << c.size;
        if (c.text != nullptr) {
            EXPECT_STREQ(buf, c.text);
        }
    }
}

TEST_F(TlsCtxTest, TlsOneOneCannotBeNegotiatedWithEitherRole)
{
    const tlstest::Pki &p = GetPki();
    // A peer that speaks TLS 1.1 at most, with everything else allowed, and a certificate so
    // that the server's demand for one is met.
    auto oldPeer = [&](bool server) {
        // The old peer's context is built directly with OpenSSL, not through the kit.
        TlsSslCtxPtr ctx(SSL_CTX_new(server ? TLS_server_method() : TLS_client_method()));
        SSL_CTX_set_security_level(ctx.get(), 0);
        (void)SSL_CTX_set_cipher_list(ctx.get(), "ALL:@SECLEVEL=0");
        (void)SSL_CTX_set_min_proto_version(ctx.get(), TLS1_VERSION);
        (void)SSL_CTX_set_max_proto_version(ctx.get(), TLS1_1_VERSION);
        (void)SSL_CTX_use_certificate_file(ctx.get(), p.clientCert.c_str(), SSL_FILETYPE_PEM);
        (void)SSL_CTX_use_PrivateKey_file(ctx.get(), p.leafKey.c_str(), SSL_FILETYPE_PEM);
        // With no verification of its own, the old peer cannot be the side that ends the
        // handshake.
        SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
        return ctx;
    };
    // Runs with ours as the server against an old client, then as the client against an old
    // server.
    for (const bool ourServer : {true, false}) {
        SCOPED_TRACE(ourServer ? "our server" : "our client");
        TlsSslCtxPtr ours = Build(ourServer ? TCP_TLS_ROLE_SERVER : TCP_TLS_ROLE_CLIENT,
                                  ourServer ? ServerMaterial() : ClientMaterial());
        ASSERT_NE(ours, nullptr);
        // Only the minimum version stands in the way: the security level and the cipher list
        // that would also rule out TLS 1.1 are opened up for this test.
        SSL_CTX_set_security_level(ours.get(), 0);
        ASSERT_EQ(SSL_CTX_set_cipher_list(ours.get(), "ALL:@SECLEVEL=0"), 1);
        TlsSslCtxPtr peer = oldPeer(!ourServer);
        auto run = [&] {
            // Handshake takes the client context first, so the argument order flips with the role.
            return ourServer ? tlstest::Handshake(peer.get(), ours.get()) : tlstest::Handshake(ours.get(), peer.get());
        };
        const tlstest::HandshakeResult refused = run();
        EXPECT_EQ(refused.client, Side::Failed);
        EXPECT_EQ(refused.server, Side::Failed);

        // The same pair agrees on TLS 1.1 once our minimum is lowered: the refusal above is the
        // minimum's doing.
        ASSERT_EQ(SSL_CTX_set_min_proto_version(ours.get(), TLS1_1_VERSION), 1);
        const tlstest::HandshakeResult agreed = run();
        EXPECT_EQ(agreed.client, Side::Done);
        EXPECT_EQ(agreed.server, Side::Done);
        // The lowered minimum is the only change, so the version agreed here proves the refusal
        // came from the minimum.
        EXPECT_EQ(agreed.version, TLS1_1_VERSION);
    }
}

TEST_F(TlsCtxTest, PeerOfAnotherCaFailsVerificationEvenWhenTheHostCheckPasses)
{
    const tlstest::Pki &p = GetPki();
    linkMasterGet()->crlCheck = RecordingPeerCheck; // passes everything
    // Signed by a different CA than the one in caFile, under the same leaf key; the verifying side
    // cannot find its issuer.
    const Material stranger{p.caFile, p.strangerCert, p.leafKey, "", p.missingFile};
    struct Case {
        const char *name;
        Material client;
        Material server;
        Side clientSide;
        Side serverSide;
        long clientVerify;
        long serverVerify;
    };
    // The side that meets the stranger reports the issuer error, and both sides end Failed.
    const Case cases[] = {
        {"stranger server", ClientMaterial(), stranger, Side::Failed, Side::Failed,
         X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, X509_V_OK},
        {"stranger client", stranger, ServerMaterial(), Side::Failed, Side::Failed, X509_V_OK,
         X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TlsSslCtxPtr client = Build(TCP_TLS_ROLE_CLIENT, c.client);
        TlsSslCtxPtr server = Build(TCP_TLS_ROLE_SERVER, c.server);
        ASSERT_NE(client, nullptr);
        ASSERT_NE(server, nullptr);
        const tlstest::HandshakeResult r = tlstest::Handshake(client.get(), server.get());
        EXPECT_EQ(r.client, c.clientSide);
        EXPECT_EQ(r.server, c.serverSide);
        EXPECT_EQ(r.clientVerify, c.clientVerify);
        EXPECT_EQ(r.serverVerify, c.serverVerify);
    }
    // The failing side's alert reaches the info callback and is logged under this prefix.
    EXPECT_TRUE(HostLoggedPrefix("TLS_INFO: TLS Alert "));
}

TEST_F(TlsCtxTest, HostPeerCheckCanRejectByNameOrByStore)
{
    struct Case {
        u32 refuse;
        const char *record;
        std::vector<u32> opcodes; // what the client's check saw
    };
    const Case cases[] = {
        {TCP_LINK_PEER_CHECK_CN, "Common_Name(arb-server) check failed.", {1}},
        {TCP_LINK_PEER_CHECK_STORE, "CRL check failed.", {1, 2}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.record);
        host_.Clear();
        g_peerCheck = PeerCheckLog{};
        g_peerCheck.refuseOpcode = c.refuse;
        // Set again after the log reset so each case has the recording check installed.
        linkMasterGet()->crlCheck = RecordingPeerCheck;
        TlsSslCtxPtr client = Build(TCP_TLS_ROLE_CLIENT, ClientMaterial());
        TlsSslCtxPtr server = Build(TCP_TLS_ROLE_SERVER, ServerMaterial());
        const tlstest::HandshakeResult r = tlstest::Handshake(client.get(), server.get());
        EXPECT_EQ(r.client, Side::Failed);
        // The client refuses first, so the server's check never runs and the log holds only the
        // client's calls.
        EXPECT_EQ(g_peerCheck.opcodes, c.opcodes);
        EXPECT_TRUE(HostLogged(c.record));
    }
}

TEST_F(TlsCtxTest, RevokedPeerFailsOnceTheListIsLoaded)
{
    const tlstest::Pki &p = GetPki();
    const Material revoked{p.caFile, p.revokedCert, p.leafKey, "", p.missingFile};
    Material clientWithCrl = ClientMaterial();
    clientWithCrl.crl = p.crlFile;
    Material serverWithCrl = ServerMaterial();
    serverWithCrl.crl = p.crlFile;
    struct Case {
        const char *name;
        Material client;
        Material server;
        Side clientSide;
        long clientVerify;
        long serverVerify;
    };
    // Only the side that loads the list checks revocation: the last case shows a revoked server
    // passes a client with no list.
    const Case cases[] = {
        {"revoked server, client holds the list", clientWithCrl, revoked, Side::Failed, X509_V_ERR_CERT_REVOKED,
         X509_V_OK},
        {"revoked client, server holds the list", revoked, serverWithCrl, Side::Failed, X509_V_OK,
         X509_V_ERR_CERT_REVOKED},
        {"good server, client holds the list", clientWithCrl, ServerMaterial(), Side::Done, X509_V_OK, X509_V_OK},
        {"revoked server, no list", ClientMaterial(), revoked, Side::Done, X509_V_OK, X509_V_OK},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TlsSslCtxPtr client = Build(TCP_TLS_ROLE_CLIENT, c.client);
        TlsSslCtxPtr server = Build(TCP_TLS_ROLE_SERVER, c.server);
        ASSERT_NE(client, nullptr);
        ASSERT_NE(server, nullptr);
        const tlstest::HandshakeResult r = tlstest::Handshake(client.get(), server.get());
        EXPECT_EQ(r.client, c.clientSide);
        EXPECT_EQ(r.clientVerify, c.clientVerify);
        EXPECT_EQ(r.serverVerify, c.serverVerify);
        // The temporary file made while loading the list is removed after every build, whether a
        // list loaded or not.
        EXPECT_FALSE(FileExists(tcpTlsTmpCrlFile())) << "temporary DER file left behind";
    }
    // The framework log collects across all cases, so these records may come from any build that
    // loaded the list.
    const std::string log = tlstest::DrainFrameworkLog();
    EXPECT_NE(log.find("[Crl file:(" + p.crlFile + ").]"), std::string::npos) << log;
    EXPECT_NE(log.find("[Add crl success, result(1).]"), std::string::npos) << log;
    EXPECT_NE(log.find("[tls_crl.cpp:"), std::string::npos) << log;
}

TEST_F(TlsCtxTest, MissingListLeavesTheContextWithoutRevocationChecks)
{
    const tlstest::Pki &p = GetPki();
    TlsSslCtxPtr ctx = Build(TCP_TLS_ROLE_CLIENT, ClientMaterial());
    ASSERT_NE(ctx, nullptr);
    // With no list file, the CRL check flag stays off, so peers are verified without revocation
    // checks.
    EXPECT_EQ(X509_VERIFY_PARAM_get_flags(X509_STORE_get0_param(SSL_CTX_get_cert_store(ctx.get()))) &
                  X509_V_FLAG_CRL_CHECK,
              0u);
    const std::string log = tlstest::DrainFrameworkLog();
    EXPECT_NE(log.find("[Crl file(" + p.missingFile + ") not exist.]"), std::string::npos) << log;
}

// Two handles of the kit's contexts joined by an in-memory pair, so a test can fill one
// direction and force OpenSSL to want to write.
struct MemPair {
    TlsSslPtr client;
    TlsSslPtr server;
    BIO *clientEnd = nullptr; // what the client writes waits here for the server
    // What the server writes waits here for the client.
    BIO *serverEnd = nullptr;
};

// Returns an empty MemPair when creation or the handshake fails; callers test for that through a
// null client handle.
MemPair Connected(SSL_CTX *clientCtx, SSL_CTX *serverCtx, size_t bufSize)
{
    MemPair p{TlsSslPtr(SSL_new(clientCtx)), TlsSslPtr(SSL_new(serverCtx))};
    // bufSize caps each direction of the pair; filling it is what makes later writes fail.
    if (p.client == nullptr || p.server == nullptr || BIO_new_bio_pair(&p.clientEnd, bufSize, &p.serverEnd, bufSize) != 1) {
        return MemPair{};
    }
    // Each handle reads and writes through its one end of the pair and, per OpenSSL, takes
    // ownership of that BIO, so the BIOs are freed with the handles.
    SSL_set_bio(p.client.get(), p.clientEnd, p.clientEnd);
    SSL_set_bio(p.server.get(), p.serverEnd, p.serverEnd);
    // Lets the server ask for the client's certificate again after the handshake: the client's
    // answer is written from inside its read.
    SSL_set_post_handshake_auth(p.client.get(), 1);
    // The server's existing verify callback is kept while post-handshake requests are added.
    SSL_set_verify(p.server.get(), SSL_VERIFY_PEER | SSL_VERIFY_POST_HANDSHAKE, SSL_get_verify_callback(p.server.get()));
    SSL_set_connect_state(p.client.get());
    SSL_set_accept_state(p.server.get());
    // The two sides take turns, each call moving what the pair holds, for at most 100 rounds.
    for (int i = 0; i < 100 && (SSL_is_init_finished(p.client.get()) == 0 || SSL_is_init_finished(p.server.get()) == 0);
         ++i) {
        (void)SSL_do_handshake(p.client.get());
        (void)SSL_do_handshake(p.server.get());
    }
    if (SSL_is_init_finished(p.client.get()) == 0 || SSL_is_init_finished(p.server.get()) == 0) {
        return MemPair{};
    }
    return p;
}

TEST_F(TlsCtxTest, ReadThatMustWriteFirstSaysSoInsteadOfLooping)
{
    TlsSslCtxPtr clientCtx = Build(TCP_TLS_ROLE_CLIENT, ClientMaterial());
    TlsSslCtxPtr serverCtx = Build(TCP_TLS_ROLE_SERVER, ServerMaterial());
    ASSERT_NE(clientCtx, nullptr);
    ASSERT_NE(serverCtx, nullptr);
    constexpr size_t kBuf = 4096;
    MemPair p = Connected(clientCtx.get(), serverCtx.get(), kBuf);
    ASSERT_NE(p.client, nullptr);
    // Post-handshake certificate requests exist only in TLS 1.3, so the rest of the test needs it.
    ASSERT_EQ(SSL_version(p.client.get()), TLS1_3_VERSION);
    // Drain what the handshake left for the other side, then fill the client's direction.
    u8 sink[kBuf];
    u8 byte = 0;
    EXPECT_EQ(tcpTlsRead(p.server.get(), &byte, 1), TCP_TLS_WANT_READ);
    EXPECT_EQ(tcpTlsRead(p.client.get(), &byte, 1), TCP_TLS_WANT_READ);
    const std::vector<u8> junk(kBuf, 0x5A);
    size_t filled = 0;
    // With kBuf equal to the pair's capacity, the first write fills the direction and the next one
    // is refused, so filled ends at kBuf.
    for (int i = 0; i < 16; ++i) {
        const int n = BIO_write(p.clientEnd, junk.data(), static_cast<int>(junk.size()));
        if (n <= 0) {
            break;
        }
        filled += static_cast<size_t>(n);
    }
    ASSERT_EQ(filled, kBuf);
    // The server asks for the client's certificate: the client must answer before it reads on.
    ASSERT_EQ(SSL_verify_client_post_handshake(p.server.get()), 1);
    const u8 x = 'x';
    // Sent after the request, so the client meets the request before it can reach this byte.
    ASSERT_EQ(SSL_write(p.server.get(), &x, 1), 1);
    // The client cannot write its answer into the full direction, and the read reports that as a
    // want-write.
    EXPECT_EQ(tcpTlsRead(p.client.get(), &byte, 1), TCP_TLS_WANT_WRITE);
    // Once the direction drains, the same read goes on.
    ASSERT_EQ(BIO_read(p.serverEnd, sink, sizeof(sink)), static_cast<int>(kBuf));
    // The server does not need to read the answer for the client's read to reach the byte.
    EXPECT_EQ(tcpTlsRead(p.client.get(), &byte, 1), 1);
    EXPECT_EQ(byte, 'x');
}

TEST_F(TlsCtxTest, ATlsLinkWithoutItsHandleFailsEachSideWithARecord)
{
    TcpLink *link = Claim();
    ASSERT_NE(link, nullptr);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    {
        // The link becomes a TLS link with a socket but no TLS handle.
        TcpLinkGuard guard(link, TcpLinkLockKind::Link);
        link->fd.store(sv[0]);
        link->kind = TcpLinkKind::Tls;
    }
    {
        TcpLinkGuard guard(link, TcpLinkLockKind::Rcv);
        // The receive state is set up as if a header is due, so tlsLinkRcv goes on to the TLS
        // read.
        link->rcvState.store(RCV_STATE_HDR_PENDING);
        link->rcvBuf = link->hdrBuf;
        link->totalBytes = static_cast<i32>(link->hdrLen);
    }
    // The record names the link by its id, so the expected text is built from it.
    const std::string text = "Tls-connection(" + std::to_string(link->linkId.load()) + ") has null ssl.";
    SockHandle copy{};
    copy.fd = sv[0];
    // The handle reaches the link through its context pointer.
    copy.context = link;
    (void)tlsLinkRcv(&copy);
    EXPECT_EQ(link->rcvState.load(), RCV_STATE_ERROR);
    EXPECT_EQ(host_.CountText(text), 1u);
    {
        // tlsLinkSnd is called while holding the send lock, with 4 bytes pending so there is
        // something to send.
        TcpLinkGuard guard(link, TcpLinkLockKind::Snd);
        link->sndState.store(SND_STATE_SENDING);
        link->sndTotalBytes = 4;
        tlsLinkSnd(link);
        EXPECT_EQ(link->sndState.load(), SND_STATE_ERROR);
    }
    // Each path logs the record once, for 2 in all.
    EXPECT_EQ(host_.CountText(text), 2u);
    {
        TcpLinkGuard guard(link, TcpLinkLockKind::Link);
        // The link stops holding the descriptor before it is closed.
        link->fd.store(-1);
    }
    close(sv[0]);
    close(sv[1]);
}

TEST_F(TlsCtxTest, BuiltContextsRefuseRenegotiation)
{
    for (const u32 role : {TCP_TLS_ROLE_CLIENT, TCP_TLS_ROLE_SERVER}) {
        TlsSslCtxPtr ctx = Build(role, role == TCP_TLS_ROLE_CLIENT ? ClientMaterial() : ServerMaterial());
        ASSERT_NE(ctx, nullptr);
        // The flag is set for both roles.
        EXPECT_NE(SSL_CTX_get_options(ctx.get()) & SSL_OP_NO_RENEGOTIATION, 0u) << role;
    }
}

TEST_F(TlsCtxTest, ListThatIsNeitherPemNorDerFailsAndLeavesNoTemporaryFile)
{
    const tlstest::Pki &p = GetPki();
    const std::string bogus = p.dir + "/bogus.crl";
    tlstest::WriteText(bogus, "not a revocation list\n");
    Material m = ClientMaterial();
    m.crl = bogus;
    TlsSslCtxPtr ctx = Build(TCP_TLS_ROLE_CLIENT, m);
    ASSERT_NE(ctx, nullptr) << "a bad list is logged, not fatal";
    // ...but revocation checking stays on with no list, so every peer is refused.
    EXPECT_NE(X509_VERIFY_PARAM_get_flags(X509_STORE_get0_param(SSL_CTX_get_cert_store(ctx.get()))) &
                  X509_V_FLAG_CRL_CHECK,
              0u);
    TlsSslCtxPtr server = Build(TCP_TLS_ROLE_SERVER, ServerMaterial());
    ASSERT_NE(server, nullptr);
    // Our client holds the unusable list, so it is the side that fails.
    const tlstest::HandshakeResult r = tlstest::Handshake(ctx.get(), server.get());
    EXPECT_EQ(r.client, Side::Failed);
    // The client has no list to check against, so its own verification fails on the missing CRL.
    EXPECT_EQ(r.clientVerify, X509_V_ERR_UNABLE_TO_GET_CRL);
    // The temporary DER file is removed on the failing path too.
    EXPECT_FALSE(FileExists(tcpTlsTmpCrlFile()));
    const std::string log = tlstest::DrainFrameworkLog();
    EXPECT_NE(log.find("[Format pem file(" + bogus + ") to der file(" + tcpTlsTmpCrlFile() + ") failed.]"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("[Load crl failed.]"), std::string::npos) << log;
    EXPECT_NE(log.find("[Crl file(" + bogus + ") unusable, every peer is refused until it loads.]"), std::string::npos)
        << log;
}

TEST_F(TlsCtxTest, ListLargerThanFourKilobytesLoadsWhole)
{
    const tlstest::Pki &p = GetPki();
    // Loads the list straight through the loader, without building a context.
    X509_CRL *crl = arrayLoadCRL(p.bigCrlFile.c_str());
    ASSERT_NE(crl, nullptr);
    // The list's DER encoding exceeds 4096 bytes, and all 401 revoked entries come through.
    EXPECT_GT(i2d_X509_CRL(crl, nullptr), 4096);
    EXPECT_EQ(sk_X509_REVOKED_num(X509_CRL_get_REVOKED(crl)), 401);
    X509_CRL_free(crl);
    // A direct load leaves no temporary file either.
    EXPECT_FALSE(FileExists(tcpTlsTmpCrlFile()));
}

TEST_F(TlsCtxTest, ListsInPemAndInDerLoadTheSameAndLeaveNoTemporaryFile)
{
    const tlstest::Pki &p = GetPki();
    for (const std::string &pemFile : {p.crlFile, p.bigCrlFile}) {
        SCOPED_TRACE(pemFile);
        TlsX509CrlPtr fromPem(arrayLoadCRL(pemFile.c_str()));
        ASSERT_NE(fromPem, nullptr);
        EXPECT_FALSE(FileExists(tcpTlsTmpCrlFile()));
        // The same list written in DER.
        unsigned char *der = nullptr;
        // Passing a null output pointer makes OpenSSL allocate the buffer, which is freed right
        // after it is written out.
        const int len = i2d_X509_CRL(fromPem.get(), &der);
        ASSERT_GT(len, 0);
        const std::string derFile = pemFile + ".der";
        tlstest::WriteText(derFile, std::string(reinterpret_cast<const char *>(der), static_cast<size_t>(len)));
        OPENSSL_free(der);
        TlsX509CrlPtr fromDer(arrayLoadCRL(derFile.c_str()));
        ASSERT_NE(fromDer, nullptr);
        // X509_CRL_match returns 0 when the two lists are the same.
        EXPECT_EQ(X509_CRL_match(fromPem.get(), fromDer.get()), 0);
        EXPECT_EQ(sk_X509_REVOKED_num(X509_CRL_get_REVOKED(fromDer.get())),
                  sk_X509_REVOKED_num(X509_CRL_get_REVOKED(fromPem.get())));
        EXPECT_FALSE(FileExists(tcpTlsTmpCrlFile()));
    }
}

TEST_F(TlsCtxTest, ShellSyntaxInTheListPathStaysPartOfTheName)
{
    const tlstest::Pki &p = GetPki();
    // An injected command would create this file in the working folder.
    const std::string marker = "arbtest-injected";
    (void)unlink(marker.c_str());
    const std::string names[] = {
        "a b'; touch " + marker + "; echo '.crl",
        "$(touch " + marker + ").crl",
        "`touch " + marker + "`.crl",
        "x\"; touch " + marker + "; \".crl",
        "-rf.crl",
    };
    // Every odd name holds the same valid list, so only the name differs between loads.
    const std::string pem = arbtest::ReadFile(p.crlFile);
    for (const std::string &name : names) {
        SCOPED_TRACE(name);
        const std::string path = p.dir + "/" + name;
        tlstest::WriteText(path, pem);
        X509_CRL *crl = arrayLoadCRL(path.c_str());
        EXPECT_NE(crl, nullptr);
        X509_CRL_free(crl);
        // No marker file means none of the names was run as a command.
        EXPECT_FALSE(FileExists(marker));
        EXPECT_FALSE(FileExists(tcpTlsTmpCrlFile()));
    }
    (void)unlink(marker.c_str());
}

TEST(TlsConfRootTest, TemporaryFilesLiveUnderTheRootTheHostHandsIn)
{
    // The default root is the one the test host hands in, and both temporary file names hang off
    // its conf folder.
    EXPECT_EQ(std::string(tcpTlsConfRoot()), tlstest::QsdRoot());
    EXPECT_EQ(std::string(tcpTlsTmpCrlFile()), tlstest::QsdRoot() + "/conf/temp_TV_Crl.crl");
    EXPECT_EQ(std::string(tcpTlsTmpCertFile()), tlstest::QsdRoot() + "/conf/temp_TV_Cert.crt");

    // "/" plus TCP_TLS_CONF_ROOT_MAX - 1 characters gives a root of exactly TCP_TLS_CONF_ROOT_MAX
    // characters, the longest accepted; one more character is refused.
    const std::string longest = "/" + std::string(TCP_TLS_CONF_ROOT_MAX - 1, 'r');
    struct Case {
        const char *name;
        std::optional<std::string> root; // nullopt: a null pointer
        i32 result;
        std::string kept;                // the root afterwards; the previous one when refused
        std::string crl;
    } const cases[] = {
        {"absolute", "/srv/qsd", 0, "/srv/qsd", "/srv/qsd/conf/temp_TV_Crl.crl"},
        {"trailing slashes dropped", "/srv/qsd///", 0, "/srv/qsd", "/srv/qsd/conf/temp_TV_Crl.crl"},
        {"the root directory", "/", 0, "/", "/conf/temp_TV_Crl.crl"},
        {"slashes only", "///", 0, "/", "/conf/temp_TV_Crl.crl"},
        {"relative refused", "srv/qsd", -1, "/", "/conf/temp_TV_Crl.crl"},
        {"empty refused", "", -1, "/", "/conf/temp_TV_Crl.crl"},
        {"null refused", std::nullopt, -1, "/", "/conf/temp_TV_Crl.crl"},
        {"longest taken", longest, 0, longest, longest + "/conf/temp_TV_Crl.crl"},
        {"one more refused", longest + "r", -1, longest, longest + "/conf/temp_TV_Crl.crl"},
    };
    // Cases run in order and a refusal keeps the previous root, so each expected root depends on
    // the case before it: "relative refused" still holds "/" from "slashes only".
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tcpTlsSetConfRoot(c.root ? c.root->c_str() : nullptr), c.result);
        EXPECT_EQ(std::string(tcpTlsConfRoot()), c.kept);
        EXPECT_EQ(std::string(tcpTlsTmpCrlFile()), c.crl);
    }
    // After the longest root, the certificate file name, one character longer than the CRL name,
    // fills the text buffer but for its terminator.
    EXPECT_EQ(std::string(tcpTlsTmpCertFile()).size(), TCP_TLS_TEXT_LEN - 1) << "the longest file fits exactly";
    // Restores the host's root so later tests find their temporary files where the host expects.
    ASSERT_EQ(tcpTlsSetConfRoot(tlstest::QsdRoot().c_str()), 0);
}

TEST_F(TlsCtxTest, ClientSendsTheFixedServerName)
{
    TlsSslCtxPtr client = Build(TCP_TLS_ROLE_CLIENT, ClientMaterial());
    TlsSslCtxPtr server = Build(TCP_TLS_ROLE_SERVER, ServerMaterial());
    struct Case {
        bool setSni;
        const char *seen;
    };
    // Both cases reuse the same two contexts; only the per-handle setup differs.
    for (const Case &c : {Case{true, "Q3N4B70_REL500"}, Case{false, ""}}) {
        host_.Clear();
        const tlstest::HandshakeResult r =
            tlstest::Handshake(client.get(), server.get(), [&](SSL *clientSsl, SSL *serverSsl) {
                (void)serverSsl;
                if (c.setSni) {
                    tcpTlsClientSetSni(clientSsl);
                }
            });
        EXPECT_EQ(r.client, Side::Done);
        // Without the call, the server sees an empty name.
        EXPECT_EQ(r.serverName, c.seen);
        EXPECT_EQ(HostLogged("set SNI srvName successfully."), c.setSni);
    }
}

} // namespace

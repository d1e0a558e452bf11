// Certificate material for the TLS tests, made at test time, and an in-memory handshake between
// two SSL handles over a BIO pair.
#pragma once

#include <openssl/ssl.h>

#include <functional>
#include <string>

#include "harness/test_util.h"

namespace tlstest {

// Two CAs and certificates issued by them, written once per process into a temporary folder:
//   CA "arb-ca" issues server (serial 2), client (3) and revoked (4), and a CRL listing serial 4;
//   CA "arb-other-ca" issues stranger (5). Every leaf shares one key, also written encrypted.
//   "arb-ca" also issues expired (6), whose validity ended a day ago, and has a second, large
//   list (bigCrlFile, more than 4096 bytes in DER) that revokes serial 4 among many others.
struct Pki {
    std::string dir;
    std::string caFile;      // CA "arb-ca"
    std::string otherCaFile; // CA "arb-other-ca"
    std::string serverCert;  // CN "arb-server"
    std::string clientCert;  // CN "arb-client"
    std::string revokedCert; // CN "arb-revoked", listed in crlFile
    std::string strangerCert; // CN "arb-stranger", issued by the other CA
    std::string leafKey;     // key of every leaf, plain
    std::string leafKeyEnc;  // the same key encrypted with kPassword
    std::string otherKey;    // a key that matches no leaf
    std::string crlFile;     // "arb-ca"'s list, PEM
    std::string expiredCert; // CN "arb-expired"
    std::string bigCrlFile;  // "arb-ca"'s large list, PEM
    std::string missingFile; // a path that does not exist
};
inline constexpr const char *kPassword = "s3cret pass'word";

const Pki &GetPki();

// The configuration tree the kit uses for its temporary files, handed to the kit for the whole
// test process before the first test runs.
const std::string &QsdRoot();

enum class Side { Going, Done, Failed };

struct HandshakeResult {
    Side client = Side::Going;
    Side server = Side::Going;
    long clientVerify = -1; // SSL_get_verify_result
    long serverVerify = -1;
    int version = 0;        // negotiated protocol version when both sides finished
    std::string serverName; // server name the server saw
};

// Runs the handshake between a client handle of clientCtx and a server handle of serverCtx,
// stepping both alternately. prepare may adjust the two handles before the first step.
HandshakeResult Handshake(SSL_CTX *clientCtx, SSL_CTX *serverCtx,
                          const std::function<void(SSL *client, SSL *server)> &prepare = {});

// Everything the framework log recorded since the last call (the kit's revocation records go
// there rather than to the host).
std::string DrainFrameworkLog();

// Writes text to path.
void WriteText(const std::string &path, const std::string &text);

} // namespace tlstest

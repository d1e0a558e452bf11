// Certificate material for tests and benchmarks, made in process: keys, certificates, revocation
// lists and the files a TLS peer reads them from. Every call reports failure by its result
// (nullptr or false) and leaves the judgement to the caller, so that test code and benchmarks
// share it alike.
#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "ossl_ptr.h"

namespace arbpki {

// The project's owning handles (ossl_ptr.h), under the names the tests use.
using KeyPtr = OsslKeyPtr;
using CertPtr = OsslCertPtr;
using CrlPtr = OsslCrlPtr;
using BioPtr = OsslBioPtr;
using TimePtr = OsslTimePtr;
using SslCtxPtr = OsslSslCtxPtr;
using SslPtr = OsslSslPtr;

inline constexpr long kHour = 3600;
inline constexpr long kDay = 24 * kHour;

// The RSA-2048 key called name (a plain file name), read from the build folder's key cache or
// made there on first use. A 2048-bit key takes a good part of a second to make, far more under
// the sanitizers, and a TLS test process needs several, so every later process reads them back.
// Certificates are still made per process, so their validity windows stay fresh. Distinct names
// give distinct keys.
KeyPtr RsaKey(const char *name);

// A fresh P-256 key: quick enough to make every time.
KeyPtr EcKey();

struct Extension {
    int nid;           // NID_...
    std::string value; // in the configuration-file syntax, "critical," first where it is
};

struct CertProfile {
    std::string cn;
    std::string org; // when not empty, O= comes before the CN in the subject
    long serial = 1;
    bool ca = false;
    // Validity, in seconds relative to now; an expired certificate has both in the past.
    long notBefore = -kHour;
    long notAfter = 30 * kDay;
    // Basic constraints carry the CA flag; a CA's are always critical.
    bool leafConstraintsCritical = true;
    // Key usage, critical. nullptr: "keyCertSign,cRLSign" for a CA and
    // "digitalSignature,keyEncipherment" for a leaf; "": none.
    const char *keyUsage = nullptr;
    std::vector<Extension> extra; // added after the two above
};

// A certificate for key, signed with SHA-256 by issuerKey in the name of issuer; issuer null:
// self-signed by key.
CertPtr Issue(const CertProfile &profile, EVP_PKEY *key, X509 *issuer = nullptr, EVP_PKEY *issuerKey = nullptr);

// ca's revocation list, current for 30 days, revoking serials.
CrlPtr MakeCrl(X509 *ca, EVP_PKEY *caKey, const std::vector<long> &serials);

// PEM files. Several certificates go into one file in the given order (a trust bundle or a
// chain). Private keys are readable by their owner only, as the agent expects of its own; with a
// password the key is encrypted with AES-256-CBC.
bool WriteCertPem(const std::string &path, std::initializer_list<X509 *> certs);
inline bool WriteCertPem(const std::string &path, X509 *cert)
{
    return WriteCertPem(path, {cert});
}
bool WriteCertDer(const std::string &path, X509 *cert);
bool WriteKeyPem(const std::string &path, EVP_PKEY *key, const char *password = nullptr);
bool WriteCrlPem(const std::string &path, X509_CRL *crl);

} // namespace arbpki

// Owning handles for OpenSSL objects: one deleter for every kind the project holds, and a
// unique_ptr alias per kind. Every free call of OpenSSL ignores null, so an empty handle costs
// nothing. Header-only; whoever includes it links OpenSSL.
#pragma once

#include <memory>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

struct OsslFree {
    void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); }
    void operator()(X509 *p) const { X509_free(p); }
    void operator()(X509_CRL *p) const { X509_CRL_free(p); }
    void operator()(X509_STORE *p) const { X509_STORE_free(p); }
    void operator()(STACK_OF(X509) *p) const { sk_X509_pop_free(p, X509_free); }
    // A BIO owns the BIOs chained behind it.
    void operator()(BIO *p) const { BIO_free_all(p); }
    void operator()(ASN1_TIME *p) const { ASN1_TIME_free(p); }
    void operator()(SSL_CTX *p) const { SSL_CTX_free(p); }
    void operator()(SSL *p) const { SSL_free(p); }
    // Text and bytes OpenSSL allocated for the caller (X509_NAME_oneline, i2d_*).
    void operator()(char *p) const { OPENSSL_free(p); }
    void operator()(unsigned char *p) const { OPENSSL_free(p); }
};

using OsslKeyPtr = std::unique_ptr<EVP_PKEY, OsslFree>;
using OsslCertPtr = std::unique_ptr<X509, OsslFree>;
using OsslCrlPtr = std::unique_ptr<X509_CRL, OsslFree>;
using OsslStorePtr = std::unique_ptr<X509_STORE, OsslFree>;
using OsslCertStackPtr = std::unique_ptr<STACK_OF(X509), OsslFree>;
using OsslBioPtr = std::unique_ptr<BIO, OsslFree>;
using OsslTimePtr = std::unique_ptr<ASN1_TIME, OsslFree>;
using OsslSslCtxPtr = std::unique_ptr<SSL_CTX, OsslFree>;
using OsslSslPtr = std::unique_ptr<SSL, OsslFree>;
using OsslStrPtr = std::unique_ptr<char, OsslFree>;
using OsslBytesPtr = std::unique_ptr<unsigned char, OsslFree>;

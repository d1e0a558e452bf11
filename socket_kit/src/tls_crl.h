// Revocation lists of the TLS contexts. Their records go to the framework log, as they come from
// the start-up of a context rather than from a link.
#pragma once

#include "df_types.h"

struct ssl_ctx_st;  // SSL_CTX
struct X509_crl_st; // X509_CRL

// Largest DER revocation list the kit loads. A list is read whole: one cut short would fail to
// decode and leave the peers unchecked.
inline constexpr u32 TCP_TLS_CRL_DER_MAX = 16u * 1024u * 1024u;

// Loads crlFile into the context's store and turns revocation checking of the peer's own
// certificate on; a file that does not exist leaves the context without revocation checking.
// A file that exists but cannot be loaded still turns the checking on: with no list in the store
// every peer then fails verification, rather than being let through unchecked.
void tcpLoadCrltoStore(ssl_ctx_st *ctx, const char *crlFile);
// The list of a PEM or DER file, through its DER copy in tcpTlsTmpCrlFile(); null on failure.
// The temporary file is removed again in every case.
X509_crl_st *arrayLoadCRL(const char *crlFile);
// Reads the first list of in (PEM, or DER) with libcrypto and writes it to out in DER: 0 or -1.
i32 transCRLFormat(const char *in, const char *out);
// Removes the temporary DER copy, if any.
void rmCrlTmpFile(void);

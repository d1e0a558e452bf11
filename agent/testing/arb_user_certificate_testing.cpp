/*
 * Resets the certificate handling for tests and wipes the fetched and installed records with
 * OPENSSL_cleanse; the retry-pause hook turns a zero into the default pause.
 */
#include "arb_user_certificate_testing.h"

#include <openssl/crypto.h>

#include "tls_link.h"

void ArbCertState::Reset()
{
    OPENSSL_cleanse(&fetched, sizeof(fetched));
    OPENSSL_cleanse(&installed, sizeof(installed));
    isInitialized = 0;
    retryLimiter.Refill();
    certType.store(0);
    // The TLS layer's cert type goes back to zero with the module's own.
    tcpTlsSetCertType(0);
    _arbCertSetRetryDelaysForTest(0, 0);
}

void _arbCertSetRetryDelaysForTest(u32 firstMs, u32 laterMs)
{
    ArbCertState &state = arbCertState();
    state.retryFirstMs.store(firstMs == 0 ? ARB_CERT_RETRY_FIRST_MS : firstMs);
    state.retryLaterMs.store(laterMs == 0 ? ARB_CERT_RETRY_LATER_MS : laterMs);
}

// Inside of the TLS layer: owning handles for OpenSSL objects, the one place that turns
// OpenSSL's error queue into text, and the layer's ways to the host's log (rate-limited or not).
#pragma once

#include <cstddef>
#include <cstdio>
#include <memory>

#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "lvos.h"
#include "ossl_ptr.h"
#include "rate_limiter.h"
#include "tcp_link_internal.h"

// The OpenSSL handles are the project's (ossl_ptr.h), under the layer's names.
using TlsSslCtxPtr = OsslSslCtxPtr;
using TlsSslPtr = OsslSslPtr;
using TlsX509Ptr = OsslCertPtr;
using TlsX509CrlPtr = OsslCrlPtr;
using TlsBioPtr = OsslBioPtr;

struct TlsFileClose {
    void operator()(std::FILE *file) const { (void)std::fclose(file); }
};
using TlsFilePtr = std::unique_ptr<std::FILE, TlsFileClose>;

// The text of the oldest error in OpenSSL's queue of the calling thread ("no error queued" when
// it is empty). Callers clear the queue before the call whose failure they report.
void tlsFirstErrorText(char *buf, size_t len);

// A record through the host's log callback; silent while no host has given one.
#define TLS_LOG(level, logId, fmt, ...) \
    TCP_LINK_LOG_VIA(&linkMasterGet()->logIntf, level, logId, fmt __VA_OPT__(, ) __VA_ARGS__)

// Whether a rate-limited record may be written now (wall-clock seconds).
inline bool tcpTlsRateAllow(RateLimiter *limit)
{
    return limit->Allow(LVOS_GetTime(nullptr));
}

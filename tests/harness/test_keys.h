// RSA keys for test certificates. A 2048-bit key takes a good part of a second to make, far more
// under the sanitizers, and every TLS test process needs several; the keys are made once per build
// folder and read back by every later test process. Certificates are still made per process, so
// their validity windows stay fresh.
#pragma once

#include <openssl/evp.h>

namespace arbtest {

// The RSA-2048 key called name (a plain file name), made on first use; nullptr when it can be
// neither read nor made. The caller owns the key.
EVP_PKEY *CachedRsaKey(const char *name);

} // namespace arbtest

/*
 * Keeps RSA test keys as PEM files in a per-build cache folder when ARB_TEST_KEY_CACHE is defined.
 * A key found there is read back; otherwise it is generated and written for later processes.
 * Without the macro, every call generates a fresh key.
 */
#include "harness/test_keys.h"

#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace arbtest {

namespace {

EVP_PKEY *ReadKey(const std::string &path)
{
    FILE *f = std::fopen(path.c_str(), "re");
    if (f == nullptr) {
        return nullptr;
    }
    EVP_PKEY *key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    return key;
}

// Written beside its final name and renamed into place, so a process that reads it concurrently
// sees either nothing or the whole key.
void WriteKey(const std::string &path, EVP_PKEY *key)
{
    // The pid in the temporary name stops two processes that write the same key at once from
    // sharing one file.
    const std::string tmp = path + ".tmp." + std::to_string(getpid());
    FILE *f = std::fopen(tmp.c_str(), "we");
    if (f == nullptr) {
        return;
    }
    const bool ok = PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    if (std::fclose(f) != 0 || !ok || std::rename(tmp.c_str(), path.c_str()) != 0) {
        (void)unlink(tmp.c_str());
    }
}

} // namespace

EVP_PKEY *CachedRsaKey(const char *name)
{
#ifdef ARB_TEST_KEY_CACHE
    const std::string dir = ARB_TEST_KEY_CACHE;
    const std::string path = dir + "/" + name + ".pem";
    if (EVP_PKEY *key = ReadKey(path)) {
        return key;
    }
    (void)mkdir(dir.c_str(), 0700);
    // A failed mkdir, for example because the folder already exists, is ignored. A key whose write
    // fails is still returned to the caller.
    EVP_PKEY *key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048));
    if (key != nullptr) {
        WriteKey(path, key);
    }
    return key;
#else
    (void)name;
    return EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048));
#endif
}

} // namespace arbtest

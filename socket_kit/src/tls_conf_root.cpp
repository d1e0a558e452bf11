// The configuration tree below which the kit keeps its temporary files. The tree is the host's:
// it hands the root in, and the kit only derives its own files' paths from it.
#include <cstring>
#include <mutex>

#include "bounded_str.h"
#include "tls_link.h"

namespace {

constexpr const char *kTmpCrlName = "/conf/temp_TV_Crl.crl";
constexpr const char *kTmpCertName = "/conf/temp_TV_Cert.crt";
static_assert(TCP_TLS_CONF_ROOT_MAX + std::char_traits<char>::length(kTmpCertName) < TCP_TLS_TEXT_LEN);
static_assert(TCP_TLS_CONF_ROOT_MAX + std::char_traits<char>::length(kTmpCrlName) < TCP_TLS_TEXT_LEN);
static_assert(TCP_TLS_CONF_ROOT_MAX + 1 + std::char_traits<char>::length(kTmpCertName) == TCP_TLS_TEXT_LEN,
              "the longest root is exactly as long as the longest file below it allows");

struct ConfPaths {
    char root[TCP_TLS_TEXT_LEN];
    char tmpCrl[TCP_TLS_TEXT_LEN];
    char tmpCert[TCP_TLS_TEXT_LEN];
};

// Set by the host before the kit needs a path and read without a lock afterwards; a setter that
// hands the same root again writes nothing, so a host may hand it in on every start.
struct ConfRootState {
    std::mutex lock;
    ConfPaths paths{};
};

ConfRootState &State()
{
    static ConfRootState state;
    return state;
}

} // namespace

i32 tcpTlsSetConfRoot(const char *root)
{
    if (root == nullptr || root[0] != '/') {
        return DF_ERR;
    }
    size_t len = strnlen(root, TCP_TLS_TEXT_LEN);
    while (len > 1 && root[len - 1] == '/') {
        --len;
    }
    if (len > TCP_TLS_CONF_ROOT_MAX) {
        return DF_ERR;
    }
    ConfPaths paths{};
    // "/" itself: the files sit directly under /conf.
    const size_t prefix = len == 1 ? 0 : len;
    (void)memcpy_s(paths.root, sizeof(paths.root), root, len);
    paths.root[len] = '\0';
    (void)snprintf_s(paths.tmpCrl, sizeof(paths.tmpCrl), sizeof(paths.tmpCrl) - 1, "%.*s%s",
                     static_cast<int>(prefix), root, kTmpCrlName);
    (void)snprintf_s(paths.tmpCert, sizeof(paths.tmpCert), sizeof(paths.tmpCert) - 1, "%.*s%s",
                     static_cast<int>(prefix), root, kTmpCertName);
    ConfRootState &state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    if (std::memcmp(&state.paths, &paths, sizeof(paths)) != 0) {
        state.paths = paths;
    }
    return DF_OK;
}

const char *tcpTlsConfRoot(void)
{
    return State().paths.root;
}

const char *tcpTlsTmpCrlFile(void)
{
    return State().paths.tmpCrl;
}

const char *tcpTlsTmpCertFile(void)
{
    return State().paths.tmpCert;
}

// The configuration tree below which the kit keeps its temporary files.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "bounded_str.h"
#include "tls_link.h"

namespace {

constexpr const char *kDefaultQsdRoot = "/QSD";
constexpr const char *kTmpCrlName = "/conf/temp_TV_Crl.crl";
constexpr const char *kTmpCertName = "/conf/temp_TV_Cert.crt";

struct QsdPaths {
    char root[TCP_TLS_TEXT_LEN];
    char tmpCrl[TCP_TLS_TEXT_LEN];
    char tmpCert[TCP_TLS_TEXT_LEN];
};

// The one reader of ARB_QSD_ROOT. Only an absolute path is taken, with trailing slashes
// dropped, and only when every file below it still fits a path field.
QsdPaths MakeQsdPaths()
{
    QsdPaths paths{};
    const char *env = std::getenv("ARB_QSD_ROOT");
    size_t len = env != nullptr ? strlen(env) : 0;
    while (len > 1 && env[len - 1] == '/') {
        --len;
    }
    const size_t longest = std::max(strlen(kTmpCrlName), strlen(kTmpCertName));
    if (env == nullptr || env[0] != '/' || len + longest >= TCP_TLS_TEXT_LEN) {
        env = kDefaultQsdRoot;
        len = strlen(kDefaultQsdRoot);
    }
    if (len == 1) {
        len = 0; // "/" itself: the files sit directly under /conf
    }
    (void)memcpy_s(paths.root, sizeof(paths.root), env, len);
    paths.root[len] = '\0';
    (void)snprintf_s(paths.tmpCrl, sizeof(paths.tmpCrl), sizeof(paths.tmpCrl) - 1, "%s%s", paths.root, kTmpCrlName);
    (void)snprintf_s(paths.tmpCert, sizeof(paths.tmpCert), sizeof(paths.tmpCert) - 1, "%s%s", paths.root,
                     kTmpCertName);
    if (len == 0) {
        paths.root[0] = '/';
        paths.root[1] = '\0';
    }
    return paths;
}

const QsdPaths &Qsd()
{
    static const QsdPaths paths = MakeQsdPaths();
    return paths;
}

} // namespace

const char *tcpTlsQsdRoot(void)
{
    return Qsd().root;
}

const char *tcpTlsTmpCrlFile(void)
{
    return Qsd().tmpCrl;
}

const char *tcpTlsTmpCertFile(void)
{
    return Qsd().tmpCert;
}

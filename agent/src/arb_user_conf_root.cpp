#include "arb_user_conf_root.h"

#include <cstdlib>
#include <cstring>

#include "bounded_str.h"
#include "tls_link.h"

namespace {

struct QsdRoot {
    char path[TCP_TLS_TEXT_LEN];
};

// The one reader of ARB_QSD_ROOT. The kit keeps files below the root too, so a root is only
// taken when the kit's longest file still fits below it.
QsdRoot MakeQsdRoot()
{
    QsdRoot root{};
    const char *env = std::getenv(ARB_QSD_ROOT_ENV);
    size_t len = env != nullptr ? strlen(env) : 0;
    while (len > 1 && env[len - 1] == '/') {
        --len;
    }
    if (env == nullptr || env[0] != '/' || len > TCP_TLS_CONF_ROOT_MAX) {
        env = ARB_QSD_ROOT_DEFAULT;
        len = strlen(ARB_QSD_ROOT_DEFAULT);
    }
    (void)memcpy_s(root.path, sizeof(root.path), env, len);
    root.path[len] = '\0';
    return root;
}

} // namespace

const char *arbQsdRoot(void)
{
    static const QsdRoot root = MakeQsdRoot();
    return root.path;
}

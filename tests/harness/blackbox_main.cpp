// Entry point of the black-box tests. The daemon dials a fixed endpoint (127.0.0.1:36060) and the
// debug client answers through a fixed file (/tmp/softdbg), so two of these tests on one host would
// meet on both. Where the host allows it, each test process runs in a network namespace and a
// mount namespace of its own with a private /tmp: the fixed port and file are then private to the
// test, tests can run side by side, and nothing on the host's own port 36060 is ever touched.
// Everything the test starts (the daemon, the simulators) inherits the namespaces.
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

namespace {

bool BringLoopbackUp()
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    ifreq req{};
    std::strncpy(req.ifr_name, "lo", sizeof(req.ifr_name) - 1);
    bool up = ioctl(fd, SIOCGIFFLAGS, &req) == 0;
    if (up) {
        req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP | IFF_RUNNING);
        up = ioctl(fd, SIOCSIFFLAGS, &req) == 0;
    }
    close(fd);
    return up;
}

// A private /tmp: the mount namespace's propagation is made private first so the tmpfs never
// shows on the host.
bool PrivateTmp()
{
    return mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           mount("tmpfs", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") == 0;
}

} // namespace

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    const char *off = std::getenv("ARB_TEST_NO_ISOLATION");
    if (off == nullptr || *off == '\0') {
        if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0 || !BringLoopbackUp() || !PrivateTmp()) {
            std::fprintf(stderr, "blackbox: no private network and /tmp here (%s); tests share the host's\n",
                         std::strerror(errno));
        }
    }
    return RUN_ALL_TESTS();
}

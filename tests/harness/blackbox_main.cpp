// Entry point of the black-box tests. The daemon dials a fixed endpoint (127.0.0.1:36060) and the
// debug client answers through a fixed file (/tmp/softdbg), so two of these tests on one host would
// meet on both. Where the host allows it, each test process runs in a network namespace and a
// mount namespace of its own with a private /tmp: the fixed port and file are then private to the
// test, tests can run side by side, and nothing on the host's own port 36060 is ever touched.
// Everything the test starts (the daemon, the simulators) inherits the namespaces.
#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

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

// A private /tmp: a fresh tmpfs over it, into which every entry the host's /tmp held at start is
// bound back (the checkout and its build folder may well live there), except the debug client's
// answer files. What the test makes in /tmp afterwards stays private to it. The mount namespace's
// propagation is made private first so nothing of this shows on the host.
bool PrivateTmp()
{
    const int host = open("/tmp", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (host < 0) {
        return false;
    }
    struct Entry {
        std::string name;
        mode_t type;
    };
    std::vector<Entry> entries;
    if (DIR *d = opendir("/tmp")) {
        while (const dirent *e = readdir(d)) {
            const std::string name = e->d_name;
            struct stat st {};
            if (name == "." || name == ".." || name.rfind("softdbg", 0) == 0 ||
                fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                continue;
            }
            entries.push_back({name, st.st_mode & S_IFMT});
        }
        closedir(d);
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0) {
        close(host);
        return false;
    }
    // The host's entries stay reachable through the descriptor taken before the tmpfs covered them.
    const std::string from = "/proc/self/fd/" + std::to_string(host) + "/";
    for (const Entry &e : entries) {
        const std::string to = "/tmp/" + e.name;
        if (e.type == S_IFLNK) {
            char target[4096];
            const ssize_t n = readlinkat(host, e.name.c_str(), target, sizeof(target) - 1);
            if (n > 0) {
                target[n] = '\0';
                (void)symlink(target, to.c_str());
            }
            continue;
        }
        const bool made = e.type == S_IFDIR ? mkdir(to.c_str(), 0700) == 0 : [&] {
            const int fd = open(to.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
            return fd >= 0 && close(fd) == 0;
        }();
        if (made) {
            (void)mount((from + e.name).c_str(), to.c_str(), nullptr, MS_BIND | MS_REC, nullptr);
        }
    }
    close(host);
    return true;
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

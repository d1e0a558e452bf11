/*
 * Moves the thread into a new network namespace and back again. The descriptor of the original
 * namespace, opened before unshare, is what setns returns to, and inside_ records that there is
 * something to undo.
 */
#include "harness/private_network.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

namespace arbtest {

PrivateNetwork::PrivateNetwork()
{
    home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    // If either step fails, ok_ stays false and the destructor only closes home_ when it was
    // opened.
    if (home_ < 0 || ::unshare(CLONE_NEWNET) != 0) {
        return;
    }
    inside_ = true;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    if (fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0) {
        ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
        ok_ = ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    }
    if (fd >= 0) {
        (void)::close(fd);
    }
}

PrivateNetwork::~PrivateNetwork()
{
    if (inside_) {
        EXPECT_EQ(::setns(home_, CLONE_NEWNET), 0);
    }
    if (home_ >= 0) {
        (void)::close(home_);
    }
}

} // namespace arbtest

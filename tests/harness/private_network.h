// A network namespace of the test's own, for tests that need the kernel endpoint's fixed port.
#pragma once

namespace arbtest {

// Moves the calling thread (and the processes it starts afterwards) into a fresh network
// namespace with its loopback up, and back when it goes. ok() is false where the machine allows
// no namespace; the test then skips.
class PrivateNetwork {
public:
    PrivateNetwork();
    ~PrivateNetwork();
    PrivateNetwork(const PrivateNetwork &) = delete;
    PrivateNetwork &operator=(const PrivateNetwork &) = delete;
    bool ok() const { return ok_; }

private:
    int home_ = -1;
    bool inside_ = false;
    bool ok_ = false;
};

} // namespace arbtest

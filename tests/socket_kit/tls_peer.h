// Peers for the TLS link tests: `openssl s_server` run as a child process on a loopback port,
// and a reader of the server name a raw ClientHello carries.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "df_types.h"

namespace tlstest {

// openssl s_server on 127.0.0.1 with the given options. Its stdin goes to the TLS peer, and what
// the peer sends appears on its stdout (mixed with the tool's own progress text). Killed, with
// its whole output closed, when this goes.
class OpensslServer {
public:
    OpensslServer() = default;
    ~OpensslServer();
    OpensslServer(const OpensslServer &) = delete;
    OpensslServer &operator=(const OpensslServer &) = delete;

    // Starts the tool and waits until it accepts: false when it never did (its output is then in
    // Output()).
    bool Start(const std::vector<std::string> &options, std::chrono::milliseconds deadline);
    u16 Port() const { return port_; }
    bool Send(const std::vector<u8> &bytes);
    // Waits until bytes appear, in order, somewhere in the tool's stdout.
    bool WaitOutput(const std::vector<u8> &bytes, std::chrono::milliseconds deadline);
    const std::string &Output() const { return out_; }

private:
    bool Spawn(const std::vector<std::string> &options);
    void ReadSome(int timeoutMs);
    void Stop();

    pid_t pid_ = -1;
    int in_ = -1;
    int outFd_ = -1;
    u16 port_ = 0;
    std::string out_;
};

// The host name of the server-name extension in a ClientHello record (5-byte record header
// included); "" when it carries none; "<malformed>" when the record cannot be read.
std::string ClientHelloServerName(const std::vector<u8> &record);

// Reads one TLS record from a blocking socket: header and body, or empty on failure.
std::vector<u8> ReadRecord(int fd, std::chrono::milliseconds deadline);

} // namespace tlstest

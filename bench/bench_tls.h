// What the TLS benchmarks share: a throwaway PKI (one CA, a server and a client certificate, RSA
// 2048 as a deployment would have, written as PEM files into a folder of the caller; the keys
// come from the build folder's key cache), the blocking record reads and writes of their plain
// OpenSSL peers, and the echo server both measure against.
#pragma once

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pki/arb_test_pki.h"

namespace benchtls {

struct Pki {
    std::string caFile;
    std::string serverCert;
    std::string serverKey;
    std::string clientCert;
    std::string clientKey;
};

// CA, server and client files in dir, the names prefixed with prefix in their common names.
inline bool BuildPki(const std::string &dir, const std::string &prefix, Pki *pki)
{
    pki->caFile = dir + "/ca.pem";
    pki->serverCert = dir + "/server.pem";
    pki->serverKey = dir + "/server.key";
    pki->clientCert = dir + "/client.pem";
    pki->clientKey = dir + "/client.key";
    const arbpki::KeyPtr caKey = arbpki::RsaKey((prefix + "-ca").c_str());
    const arbpki::KeyPtr serverKey = arbpki::RsaKey((prefix + "-server").c_str());
    const arbpki::KeyPtr clientKey = arbpki::RsaKey((prefix + "-client").c_str());
    if (caKey == nullptr || serverKey == nullptr || clientKey == nullptr) {
        return false;
    }
    const auto profile = [&prefix](const char *role, long serial, bool ca) {
        arbpki::CertProfile s;
        s.cn = prefix + role;
        s.serial = serial;
        s.ca = ca;
        return s;
    };
    const arbpki::CertPtr ca = arbpki::Issue(profile("-ca", 1, true), caKey.get());
    if (ca == nullptr) {
        return false;
    }
    const arbpki::CertPtr server = arbpki::Issue(profile("-server", 2, false), serverKey.get(), ca.get(), caKey.get());
    const arbpki::CertPtr client = arbpki::Issue(profile("-client", 3, false), clientKey.get(), ca.get(), caKey.get());
    return arbpki::WriteCertPem(pki->caFile, ca.get()) && arbpki::WriteCertPem(pki->serverCert, server.get()) &&
           arbpki::WriteCertPem(pki->clientCert, client.get()) &&
           arbpki::WriteKeyPem(pki->serverKey, serverKey.get()) && arbpki::WriteKeyPem(pki->clientKey, clientKey.get());
}

inline bool SslReadExact(SSL *ssl, unsigned char *buf, size_t len)
{
    size_t done = 0;
    while (done < len) {
        size_t got = 0;
        if (SSL_read_ex(ssl, buf + done, len - done, &got) != 1) {
            return false;
        }
        done += got;
    }
    return true;
}

inline bool SslWriteAll(SSL *ssl, const unsigned char *buf, size_t len)
{
    size_t written = 0;
    return SSL_write_ex(ssl, buf, len, &written) == 1 && written == len;
}

// A listening socket on 127.0.0.1:port (0: any free port); -1 on failure.
inline int ListenLoopback(uint16_t port, uint16_t *bound)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    const int on = 1;
    (void)setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port);
    socklen_t len = sizeof(sa);
    if (bind(fd, reinterpret_cast<sockaddr *>(&sa), len) != 0 || listen(fd, 1024) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len) != 0) {
        close(fd);
        return -1;
    }
    *bound = ntohs(sa.sin_port);
    return fd;
}

// The echo server: plain OpenSSL, one blocking thread per connection, mutual TLS, each frame
// written back as it came. Neither tickets nor a session cache, so every handshake is a full one.
// A frame starts with hdrLen bytes from which frameLen tells the whole frame's length.
class EchoServer {
public:
    using FrameLenFn = uint64_t (*)(const unsigned char *hdr);

    EchoServer(size_t hdrLen, size_t maxFrame, FrameLenFn frameLen, std::chrono::milliseconds stopWait)
        : hdrLen_(hdrLen), maxFrame_(maxFrame), frameLen_(frameLen), stopWait_(stopWait)
    {
    }
    ~EchoServer() { Stop(); }
    EchoServer(const EchoServer &) = delete;
    EchoServer &operator=(const EchoServer &) = delete;

    bool Start(const Pki &pki)
    {
        ctx_ = SSL_CTX_new(TLS_server_method());
        if (ctx_ == nullptr || SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION) != 1 ||
            SSL_CTX_use_certificate_chain_file(ctx_, pki.serverCert.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx_, pki.serverKey.c_str(), SSL_FILETYPE_PEM) != 1 ||
            SSL_CTX_check_private_key(ctx_) != 1 || SSL_CTX_load_verify_locations(ctx_, pki.caFile.c_str(), nullptr) != 1) {
            return false;
        }
        SSL_CTX_set_client_CA_list(ctx_, SSL_load_client_CA_file(pki.caFile.c_str()));
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
        SSL_CTX_set_options(ctx_, SSL_OP_NO_TICKET);
        (void)SSL_CTX_set_num_tickets(ctx_, 0);
        (void)SSL_CTX_set_session_cache_mode(ctx_, SSL_SESS_CACHE_OFF);
        listenFd_ = ListenLoopback(0, &port_);
        if (listenFd_ < 0) {
            return false;
        }
        acceptor_ = std::thread([this] { AcceptLoop(); });
        return true;
    }

    void Stop()
    {
        stop_.store(true);
        if (acceptor_.joinable()) {
            acceptor_.join();
        }
        std::unique_lock<std::mutex> lock(mu_);
        for (int fd : live_) {
            (void)shutdown(fd, SHUT_RDWR);
        }
        (void)cv_.wait_for(lock, stopWait_, [this] { return running_ == 0; });
        const bool idle = running_ == 0;
        lock.unlock();
        if (listenFd_ >= 0) {
            close(listenFd_);
            listenFd_ = -1;
        }
        // A connection thread that outlived the wait still uses the context: leave it.
        if (idle) {
            SSL_CTX_free(ctx_);
        }
        ctx_ = nullptr;
    }

    uint16_t Port() const { return port_; }

    struct Counts {
        uint64_t full = 0;
        uint64_t resumed = 0;
        uint64_t failed = 0;
        uint64_t tls12 = 0; // of the full ones
        uint64_t tls13 = 0;
        std::set<std::string> suites;
    };
    Counts Snapshot()
    {
        std::lock_guard<std::mutex> lock(mu_);
        return counts_;
    }

private:
    void AcceptLoop()
    {
        while (!stop_.load()) {
            pollfd p{listenFd_, POLLIN, 0};
            if (poll(&p, 1, 100) != 1) {
                continue;
            }
            const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                continue;
            }
            {
                std::lock_guard<std::mutex> lock(mu_);
                live_.insert(fd);
                ++running_;
            }
            std::thread([this, fd] { Serve(fd); }).detach();
        }
    }

    void Count(SSL *ssl, bool up)
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (!up) {
            ++counts_.failed;
        } else if (SSL_session_reused(ssl) == 1) {
            ++counts_.resumed;
        } else {
            ++counts_.full;
            ++(SSL_version(ssl) == TLS1_3_VERSION ? counts_.tls13 : counts_.tls12);
            counts_.suites.insert(std::string(SSL_get_version(ssl)) + " " + SSL_get_cipher_name(ssl));
        }
    }

    void Serve(int fd)
    {
        // One segment out per echo: without this the echo could wait for the peer's delayed ACK.
        const int on = 1;
        (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
        SSL *ssl = SSL_new(ctx_);
        const bool up = ssl != nullptr && SSL_set_fd(ssl, fd) == 1 && SSL_accept(ssl) == 1;
        Count(ssl, up);
        if (up) {
            std::vector<unsigned char> buf(maxFrame_);
            while (SslReadExact(ssl, buf.data(), hdrLen_)) {
                const uint64_t len = frameLen_(buf.data());
                if (len < hdrLen_ || len > maxFrame_ || !SslReadExact(ssl, buf.data() + hdrLen_, len - hdrLen_) ||
                    !SslWriteAll(ssl, buf.data(), len)) {
                    break;
                }
            }
            // A peer that closed cleanly gets its close_notify answered, so that it need not
            // wait for one.
            if ((SSL_get_shutdown(ssl) & SSL_RECEIVED_SHUTDOWN) != 0) {
                (void)SSL_shutdown(ssl);
            }
        }
        SSL_free(ssl);
        ERR_clear_error();
        std::lock_guard<std::mutex> lock(mu_);
        // Out of the set before the close: Stop must never shut down a reused descriptor.
        live_.erase(fd);
        close(fd);
        --running_;
        cv_.notify_all();
    }

    const size_t hdrLen_;
    const size_t maxFrame_;
    const FrameLenFn frameLen_;
    const std::chrono::milliseconds stopWait_;
    SSL_CTX *ctx_ = nullptr;
    int listenFd_ = -1;
    uint16_t port_ = 0;
    std::thread acceptor_;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::condition_variable cv_;
    std::set<int> live_;
    uint32_t running_ = 0;
    Counts counts_;
};

} // namespace benchtls

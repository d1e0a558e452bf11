/*
 * Runs `openssl s_server` as a child process for the TLS tests and parses raw TLS records. Spawn
 * wires the child's stdin to one pipe and both its stdout and stderr to another. Start retries
 * Spawn on fresh ports until the tool prints "ACCEPT". Send, ReadSome and WaitOutput then work
 * through those pipes, and ReadSome keeps appending to out_. Stop ends the child and closes both
 * pipe ends; Start and the destructor call it. ClientHelloServerName walks one handshake record
 * with the bounds-checked Reader, where every failed read means the record is malformed.
 */
#include "tls_peer.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "kit_test_host.h"

extern char **environ;

namespace tlstest {

namespace {

using Clock = std::chrono::steady_clock;

// Clamps at zero so poll never gets a negative timeout, which would block forever; a deadline 30
// ms in the past gives 0.
int MsLeft(Clock::time_point end)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// A bounds-checked cursor over received bytes.
class Reader {
public:
    Reader(const u8 *data, size_t len) : data_(data), len_(len) {}
    bool Skip(size_t n)
    {
        // pos_ never passes len_, so the subtraction cannot wrap; each reader below fails without
        // moving when fewer than n bytes remain.
        if (len_ - pos_ < n) {
            return false;
        }
        pos_ += n;
        return true;
    }
    bool U8(u32 *v)
    {
        if (len_ - pos_ < 1) {
            return false;
        }
        *v = data_[pos_++];
        return true;
    }
    bool U16(u32 *v)
    {
        if (len_ - pos_ < 2) {
            return false;
        }
        *v = (u32{data_[pos_]} << 8) | data_[pos_ + 1];
        pos_ += 2;
        return true;
    }
    // A sub-reader over the next n bytes, which this one skips.
    bool Sub(size_t n, Reader *sub)
    {
        if (len_ - pos_ < n) {
            return false;
        }
        *sub = Reader(data_ + pos_, n);
        pos_ += n;
        return true;
    }
    bool Empty() const { return pos_ == len_; }
    const u8 *Here() const { return data_ + pos_; }

private:
    const u8 *data_;
    size_t len_;
    size_t pos_ = 0;
};

constexpr u32 kRecordHandshake = 22;
constexpr u32 kClientHello = 1;
constexpr u32 kExtServerName = 0;
constexpr u32 kNameHost = 0;

} // namespace

OpensslServer::~OpensslServer()
{
    Stop();
}

bool OpensslServer::Spawn(const std::vector<std::string> &options)
{
    int inPipe[2];
    int outPipe[2];
    // O_CLOEXEC keeps the parent's pipe ends out of the child; the dup2 copies onto 0, 1 and 2
    // below do not carry the flag, so only those survive the exec.
    if (pipe2(inPipe, O_CLOEXEC) != 0) {
        return false;
    }
    if (pipe2(outPipe, O_CLOEXEC) != 0) {
        close(inPipe[0]);
        close(inPipe[1]);
        return false;
    }
    std::vector<std::string> args{"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port_)};
    args.insert(args.end(), options.begin(), options.end());
    std::vector<char *> argv;
    for (std::string &a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 2);
    const int rc = posix_spawnp(&pid_, "openssl", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops the child's ends at once, so that reading outFd_ sees end of file once the
    // child has exited.
    close(inPipe[0]);
    close(outPipe[1]);
    // These are kept even when the spawn fails, and Stop closes them later.
    in_ = inPipe[1];
    outFd_ = outPipe[0];
    if (rc != 0) {
        pid_ = -1;
        return false;
    }
    return true;
}

bool OpensslServer::Start(const std::vector<std::string> &options, std::chrono::milliseconds deadline)
{
    // A peer that dies must fail the test, not end the process on a write to its stdin.
    (void)signal(SIGPIPE, SIG_IGN);
    // The port is free when picked but could be taken before the tool binds it: a few tries.
    for (int attempt = 0; attempt < 3; ++attempt) {
        // Each try first ends any child left from an earlier try and empties its output. After the
        // last try, out_ still holds that try's text for Output().
        Stop();
        out_.clear();
        port_ = kittest::ClosedPort(false);
        if (!Spawn(options)) {
            return false;
        }
        const auto end = Clock::now() + deadline;
        while (Clock::now() < end && out_.find("ACCEPT") == std::string::npos) {
            int status = 0;
            // If the child has already exited, for example because the port was taken, there is no
            // point waiting: the loop moves on to the next port.
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            // The wait is capped at 50 ms so that the loop checks the child's exit and the
            // deadline at least that often.
            ReadSome(std::min(MsLeft(end), 50));
        }
        if (pid_ > 0 && out_.find("ACCEPT") != std::string::npos) {
            return true;
        }
    }
    return false;
}

bool OpensslServer::Send(const std::vector<u8> &bytes)
{
    size_t done = 0;
    // There are at most 1000 write calls, and interrupted ones count. A zero or failed write, such
    // as EPIPE once the child is gone (SIGPIPE is ignored), returns false.
    for (int round = 0; round < 1000 && done < bytes.size(); ++round) {
        const ssize_t n = write(in_, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return done == bytes.size();
}

void OpensslServer::ReadSome(int timeoutMs)
{
    if (outFd_ < 0) {
        return;
    }
    pollfd pfd{outFd_, POLLIN, 0};
    // A timeout or poll error leaves out_ unchanged; callers loop on their own deadline.
    if (poll(&pfd, 1, timeoutMs) <= 0) {
        return;
    }
    char buf[4096];
    const ssize_t n = read(outFd_, buf, sizeof(buf));
    if (n > 0) {
        out_.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
        // End of file means the child closed its output. outFd_ = -1 makes WaitOutput give up at
        // once and later calls return immediately.
        close(outFd_);
        outFd_ = -1;
    }
}

bool OpensslServer::WaitOutput(const std::vector<u8> &bytes, std::chrono::milliseconds deadline)
{
    const std::string needle(bytes.begin(), bytes.end());
    const auto end = Clock::now() + deadline;
    while (out_.find(needle) == std::string::npos) {
        if (Clock::now() >= end || outFd_ < 0) {
            return false;
        }
        ReadSome(std::min(MsLeft(end), 50));
    }
    return true;
}

void OpensslServer::Stop()
{
    if (pid_ > 0) {
        (void)kill(pid_, SIGTERM);
        const auto end = Clock::now() + std::chrono::seconds(5);
        int status = 0;
        // While waiting for the child to exit, its output is still read, so out_ stays complete
        // and the pipe is drained. After 5 s the child gets SIGKILL and a blocking wait.
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (Clock::now() >= end) {
                (void)kill(pid_, SIGKILL);
                (void)waitpid(pid_, &status, 0);
                break;
            }
            ReadSome(20);
        }
        pid_ = -1;
    }
    for (int *fd : {&in_, &outFd_}) {
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
    }
}

std::string ClientHelloServerName(const std::vector<u8> &record)
{
    const std::string malformed = "<malformed>";
    Reader rec(record.data(), record.size());
    u32 type = 0;
    u32 length = 0;
    Reader body(nullptr, 0);
    // The record header is type (22 for handshake), a 2-byte version that is skipped and a 2-byte
    // length. The body must fill the rest of the record exactly.
    if (!rec.U8(&type) || type != kRecordHandshake || !rec.Skip(2) || !rec.U16(&length) || !rec.Sub(length, &body) ||
        !rec.Empty()) {
        return malformed;
    }
    u32 msgType = 0;
    u32 hi = 0;
    u32 lo = 0;
    Reader hello(nullptr, 0);
    if (!body.U8(&msgType) || msgType != kClientHello || !body.U8(&hi) || !body.U16(&lo) ||
        !body.Sub((hi << 16) | lo, &hello)) {
        return malformed;
    }
    u32 n = 0;
    Reader extensions(nullptr, 0);
    // version, random, session id, cipher suites, compression methods, then the extensions.
    if (!hello.Skip(2 + 32) || !hello.U8(&n) || !hello.Skip(n) || !hello.U16(&n) || !hello.Skip(n) ||
        !hello.U8(&n) || !hello.Skip(n)) {
        return malformed;
    }
    // A ClientHello may end without an extension block, which counts as carrying no name.
    if (hello.Empty()) {
        return "";
    }
    if (!hello.U16(&n) || !hello.Sub(n, &extensions) || !hello.Empty()) {
        return malformed;
    }
    while (!extensions.Empty()) {
        u32 extType = 0;
        Reader ext(nullptr, 0);
        if (!extensions.U16(&extType) || !extensions.U16(&n) || !extensions.Sub(n, &ext)) {
            return malformed;
        }
        // Any other extension was already skipped as a whole by Sub, so the loop moves to the next
        // one.
        if (extType != kExtServerName) {
            continue;
        }
        Reader list(nullptr, 0);
        u32 nameType = 0;
        Reader name(nullptr, 0);
        // Only the first entry of the server-name list is read, and it must be of the host-name
        // type.
        if (!ext.U16(&n) || !ext.Sub(n, &list) || !list.U8(&nameType) || nameType != kNameHost || !list.U16(&n)) {
            return malformed;
        }
        // start is taken before Sub advances, so the returned string covers exactly the n name
        // bytes.
        const u8 *start = list.Here();
        if (!list.Sub(n, &name)) {
            return malformed;
        }
        return std::string(reinterpret_cast<const char *>(start), n);
    }
    return "";
}

std::vector<u8> ReadRecord(int fd, std::chrono::milliseconds deadline)
{
    std::vector<u8> record(5);
    if (!kittest::ReadExact(fd, record.data(), record.size(), deadline)) {
        return {};
    }
    // Bytes 3 and 4 of the 5-byte header give the body length; a length of 0 reads no further
    // bytes.
    const size_t len = (size_t{record[3]} << 8) | record[4];
    record.resize(5 + len);
    if (!kittest::ReadExact(fd, record.data() + 5, len, deadline)) {
        return {};
    }
    return record;
}

} // namespace tlstest

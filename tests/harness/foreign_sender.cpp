/*
 * Builds debug-channel command datagrams and sends them from a child process running under another
 * uid, so a test can see whether the daemon answers a sender of another user. DebugCommandDatagram
 * makes the bytes in the parent; SendAsUser forks, and the child switches ids, sends, waits for a
 * reply and reports only through its exit code, which the parent maps to ForeignReply.
 */
#include "harness/foreign_sender.h"

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "softdbg/df_dbgwire.h"

namespace arbtest {

std::vector<u8> DebugCommandDatagram(const std::string &line, u8 seq)
{
    u8 buf[SCK_MSG_MAX_LEN] = {};
    u64 used = 0;
    const std::string text = line + '\0';
    (void)SCK_PutTLV(buf, sizeof(buf), &used, SCK_MSG_COMMAND, nullptr, 0);
    (void)SCK_PutTLV(buf, sizeof(buf), &used, SCK_TLV_COMMAND, text.data(), static_cast<u32>(text.size()));
    (void)SCK_PutTLV(buf, sizeof(buf), &used, SCK_TLV_SEQNUM, &seq, 1);
    SCK_PutHead(buf, SCK_MSG_COMMAND, static_cast<u32>(used));
    return std::vector<u8>(buf, buf + used);
}

ForeignReply SendAsUser(uid_t uid, u16 port, const std::vector<u8> &datagram, int waitMs)
{
    enum : int { kNone = 0, kAnswered = 1, kSetupFailed = 2 };
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Only system calls between fork and _exit: the test process may run other threads.
    const pid_t child = fork();
    if (child == 0) {
        // setgroups and the gid change must come before setresuid: once root is dropped the child
        // may no longer change groups.
        if (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0) {
            _exit(kSetupFailed);
        }
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr *>(&to), sizeof(to)) != 0 ||
            send(fd, datagram.data(), datagram.size(), 0) != static_cast<ssize_t>(datagram.size())) {
            _exit(kSetupFailed);
        }
        pollfd p{fd, POLLIN, 0};
        char reply[SCK_MSG_MAX_LEN];
        // Any datagram counts as an answer; its content is not checked.
        const bool answered = poll(&p, 1, waitMs) == 1 && recv(fd, reply, sizeof(reply), MSG_DONTWAIT) > 0;
        _exit(answered ? kAnswered : kNone);
    }
    if (child < 0) {
        return ForeignReply::SETUP_FAILED;
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
        return ForeignReply::SETUP_FAILED;
    }
    // A child killed by a signal, or exiting with any other code, counts as SETUP_FAILED.
    switch (WEXITSTATUS(status)) {
    case kNone:
        return ForeignReply::NONE;
    case kAnswered:
        return ForeignReply::ANSWERED;
    default:
        return ForeignReply::SETUP_FAILED;
    }
}

} // namespace arbtest

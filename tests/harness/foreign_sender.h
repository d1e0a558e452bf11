// A debug-channel datagram sent from a socket of another user.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "df_types.h"

namespace arbtest {

inline constexpr uid_t kNobodyUid = 65534;

// A command request of the debug channel carrying line (and its NUL) and sequence number seq.
std::vector<u8> DebugCommandDatagram(const std::string &line, u8 seq);

enum class ForeignReply { NONE, ANSWERED, SETUP_FAILED };

// From a child process running as uid (and gid) `uid`, sends datagram from a loopback socket
// connected to 127.0.0.1:port and waits up to waitMs for any answer.
ForeignReply SendAsUser(uid_t uid, u16 port, const std::vector<u8> &datagram, int waitMs);

} // namespace arbtest

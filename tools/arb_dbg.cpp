// arb_dbg: the operator's debug client for a running agent.
//
// It asks the agent to open its softdbg channel (SIGUSR1 carrying the port, answered in
// /tmp/softdbg), sends each command line as one datagram to that port on the loopback address,
// prints every output datagram of the command until its end-of-output datagram, and finally asks
// the agent to close the channel again.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "softdbg/df_dbgwire.h"
#include "tool_args.h"

namespace {

using Clock = std::chrono::steady_clock;

// The agent writes its answer to each SIGUSR1 request into this file; TakeAnswer reads it and then
// deletes it.
constexpr const char *kAnswerFile = "/tmp/softdbg";
// Only this many bytes of an answer are read; any longer answer is cut off.
constexpr size_t kAnswerMax = 512;
// Lowest port accepted by -P; the highest is the largest TCP/UDP port.
constexpr long kPortMin = 5000;
constexpr long kPortMax = 65535;
constexpr unsigned kDefaultTimeoutSec = 30;
// Ask and the post-stop wait give up after this long; with 50 ms between checks, that is about 120
// attempts to take the file.
constexpr auto kAnswerWait = std::chrono::seconds(6);
constexpr auto kAnswerPoll = std::chrono::milliseconds(50);
// main continues only when the answer equals this text exactly; any other answer ends the run with
// EXIT_FAILED.
constexpr const char *kStartOk = "Softdbg start successful!";
// A command line and its NUL, in a request that must stay below the message limit.
constexpr size_t kCommandMax = SCK_MSG_MAX_LEN - 1 - SCK_MSG_HEAD_LEN - SCK_TLV_HEAD_LEN - SCK_SEQ_TLV_LEN - 1;

enum ExitCode : int { EXIT_OK = 0, EXIT_FAILED = 1, EXIT_USAGE = 2 };

// A pid or port of 0 means the option was not given. open is cleared by -n and keepOpen is set by
// -k; an empty commands list means lines are read from stdin.
struct Options {
    pid_t pid = 0;
    unsigned port = 0;
    unsigned timeoutSec = kDefaultTimeoutSec;
    bool open = true;
    bool keepOpen = false;
    std::vector<std::string> commands;
};

void Usage(FILE *to)
{
    std::fprintf(to,
                 "usage: arb_dbg -p PID -P PORT [-t SECONDS] [-n] [-k] [COMMAND ...]\n"
                 "\n"
                 "Runs debug commands inside a running agent through its softdbg channel.\n"
                 "\n"
                 "  -p, --pid PID        process id of the running agent\n"
                 "  -P, --port PORT      UDP port the agent opens for the channel (%ld-%ld)\n"
                 "  -t, --timeout SEC    seconds to wait for the end of each command's output (default %u)\n"
                 "  -n, --no-open        the channel is already open: send commands only\n"
                 "  -k, --keep-open      leave the channel open when done\n"
                 "  -h, --help           this text\n"
                 "\n"
                 "Each COMMAND argument is one command line, for example \"log -t 33\" or \"help\";\n"
                 "without any, command lines are read from standard input, one per line.\n"
                 "Command output goes to standard output, the agent's answers to standard error.\n",
                 kPortMin, kPortMax, kDefaultTimeoutSec);
}

// Same strict parser as in the control client: whole string, decimal, range-checked, with errno
// cleared before strtol.
bool ParseNumber(const char *text, long min, long max, long *out)
{
    if (text == nullptr || *text == '\0') {
        return false;
    }
    char *end = nullptr;
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || v < min || v > max) {
        return false;
    }
    *out = v;
    return true;
}

// Positions in kOptions, passed back by toolargs; the order of the two lists must match.
enum DbgOption : size_t { kOptPid, kOptPort, kOptTimeout, kOptNoOpen, kOptKeepOpen };
constexpr toolargs::Option kOptions[] = {
    {"pid", 'p', true}, {"port", 'P', true}, {"timeout", 't', true}, {"no-open", 'n', false}, {"keep-open", 'k', false},
};

bool ApplyOption(size_t index, const char *value, Options *opt)
{
    long number = 0;
    switch (index) {
    case kOptPid:
        // The minimum of 1 excludes 0 and negative values, which sigqueue would treat as process
        // groups rather than one process; 0x7FFFFFFF is the largest positive 32-bit value.
        if (!ParseNumber(value, 1, 0x7FFFFFFF, &number)) {
            std::fprintf(stderr, "arb_dbg: invalid process id \"%s\"\n", value);
            return false;
        }
        opt->pid = static_cast<pid_t>(number);
        return true;
    case kOptPort:
        if (!ParseNumber(value, kPortMin, kPortMax, &number)) {
            std::fprintf(stderr, "arb_dbg: port must be a number from %ld to %ld\n", kPortMin, kPortMax);
            return false;
        }
        opt->port = static_cast<unsigned>(number);
        return true;
    case kOptTimeout:
        // At most one day, which keeps the per-command millisecond wait within poll()'s int.
        if (!ParseNumber(value, 1, 86400, &number)) {
            std::fprintf(stderr, "arb_dbg: invalid time-out \"%s\"\n", value);
            return false;
        }
        opt->timeoutSec = static_cast<unsigned>(number);
        return true;
    case kOptNoOpen:
        opt->open = false;
        return true;
    case kOptKeepOpen:
        opt->keepOpen = true;
        return true;
    default:
        return false;
    }
}

// Returns EXIT_OK to continue or EXIT_USAGE; on help it ends the process itself, because the
// caller treats EXIT_OK as "go on".
int ParseOptions(int argc, char **argv, Options *opt)
{
    // Command lines follow the options; getopt names what it cannot parse.
    const toolargs::Result parsed = toolargs::Parse(
        argc, argv, kOptions, [opt](size_t index, const char *value) { return ApplyOption(index, value, opt); },
        &opt->commands, true);
    if (parsed == toolargs::Result::kHelp) {
        Usage(stdout);
        std::exit(EXIT_OK);
    }
    if (parsed == toolargs::Result::kBad) {
        Usage(stderr);
        return EXIT_USAGE;
    }
    // Both are required even with -n and -k: the port is needed for the channel, and the pid for a
    // later close request.
    if (opt->pid == 0 || opt->port == 0) {
        Usage(stderr);
        return EXIT_USAGE;
    }
    return EXIT_OK;
}

// Reads and removes the answer file, with the checks the daemon's own client makes: never through
// a link, only a plain file of ours with one name.
bool TakeAnswer(std::string *answer)
{
    // O_NOFOLLOW makes the open fail when the name is a symbolic link, and O_NONBLOCK keeps the
    // open of a FIFO planted at that name from blocking.
    const int fd = open(kAnswerFile, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    struct stat st {};
    // fstat on the open descriptor checks the very file that will be read: a regular file, owned
    // by our effective uid, with exactly one link.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_nlink != 1) {
        (void)close(fd);
        return false;
    }
    char text[kAnswerMax];
    // A single read; anything past kAnswerMax bytes is ignored.
    const ssize_t got = read(fd, text, sizeof(text));
    (void)close(fd);
    (void)unlink(kAnswerFile);
    if (got < 0) {
        return false;
    }
    // strnlen stops at the first NUL among the bytes read, so a terminating NUL is dropped while a
    // trailing newline would be kept; for example, "Softdbg start successful!" followed by a NUL
    // (26 bytes) yields the 25 characters of kStartOk.
    answer->assign(text, strnlen(text, static_cast<size_t>(got)));
    return true;
}

// Retries TakeAnswer every kAnswerPoll until a file passes its checks or kAnswerWait has elapsed.
bool WaitAnswer(std::string *answer)
{
    const auto deadline = Clock::now() + kAnswerWait;
    while (Clock::now() < deadline) {
        if (TakeAnswer(answer)) {
            return true;
        }
        std::this_thread::sleep_for(kAnswerPoll);
    }
    return false;
}

// Queues SIGUSR1 with value to the agent and returns its answer; false when none came.
bool Ask(pid_t pid, int value, std::string *answer)
{
    (void)unlink(kAnswerFile);
    // The old answer file was removed just before this, so only an answer written after this
    // signal can be taken.
    union sigval sv {};
    // main passes the port to open the channel, or -1 to close it.
    sv.sival_int = value;
    if (sigqueue(pid, SIGUSR1, sv) != 0) {
        std::fprintf(stderr, "arb_dbg: sigqueue() to %d failed: %s\n", static_cast<int>(pid), std::strerror(errno));
        return false;
    }
    if (!WaitAnswer(answer)) {
        std::fprintf(stderr, "arb_dbg: no answer from process %d\n", static_cast<int>(pid));
        return false;
    }
    // Every answer is echoed to standard error, as the usage text says, whether or not main
    // accepts it.
    std::fprintf(stderr, "%s\n", answer->c_str());
    return true;
}

// Owns a UDP socket connected to the agent's port, plus a sequence number that persists across
// commands. Copying is deleted so that the descriptor is closed exactly once.
class Channel {
public:
    explicit Channel(unsigned port)
    {
        // On any failure fd_ ends up as -1, so ok() returns false, and main reports errno.
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) {
            return;
        }
        // Connected, so only the agent's port on this node can answer us.
        struct sockaddr_in addr {};
        addr.sin_family = AF_INET;
        // The port is 5000..65535 after option parsing, so it fits in u16.
        addr.sin_port = htons(static_cast<u16>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A connected datagram socket also makes the kernel discard datagrams from any other
        // source address or port.
        if (connect(fd_, reinterpret_cast<const struct sockaddr *>(&addr), sizeof(addr)) != 0) {
            (void)close(fd_);
            fd_ = -1;
        }
    }
    ~Channel()
    {
        if (fd_ >= 0) {
            (void)close(fd_);
        }
    }
    Channel(const Channel &) = delete;
    Channel &operator=(const Channel &) = delete;
    bool ok() const { return fd_ >= 0; }

    // Sends one command line and prints its output until the end of output; false on a time-out or
    // a socket error.
    bool Run(const std::string &line, unsigned timeoutSec)
    {
        // Each command gets the next number, wrapping from 255 to 0; the first command uses 1.
        // Handle uses it to match replies to this command.
        seq_ = static_cast<u8>(seq_ + 1);
        u8 buf[SCK_MSG_MAX_LEN] = {};
        u64 used = 0;
        // The NUL is sent as part of the command entry; for example, "help" produces a 5-byte
        // value.
        const std::string text = line + '\0';
        // The three entries are appended in this order into one buffer, and any failure is
        // reported as a command line that is too long.
        if (SCK_PutTLV(buf, sizeof(buf), &used, SCK_MSG_COMMAND, nullptr, 0) != 0 ||
            SCK_PutTLV(buf, sizeof(buf), &used, SCK_TLV_COMMAND, text.data(), static_cast<u32>(text.size())) != 0 ||
            SCK_PutTLV(buf, sizeof(buf), &used, SCK_TLV_SEQNUM, &seq_, 1) != 0) {
            std::fprintf(stderr, "arb_dbg: command line too long\n");
            return false;
        }
        // The header is written last, once used holds the full message length.
        SCK_PutHead(buf, SCK_MSG_COMMAND, static_cast<u32>(used));
        if (send(fd_, buf, used, 0) != static_cast<ssize_t>(used)) {
            std::fprintf(stderr, "arb_dbg: send() failed: %s\n", std::strerror(errno));
            return false;
        }
        // Each command gets its own full time-out, counted from the moment it was sent.
        const auto deadline = Clock::now() + std::chrono::seconds(timeoutSec);
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) {
                std::fprintf(stderr, "arb_dbg: no end of output for \"%s\" within %u s\n", line.c_str(), timeoutSec);
                return false;
            }
            struct pollfd p = {fd_, POLLIN, 0};
            const int ready = poll(&p, 1, static_cast<int>(left.count()));
            if (ready < 0 && errno != EINTR) {
                std::fprintf(stderr, "arb_dbg: poll() failed: %s\n", std::strerror(errno));
                return false;
            }
            // A poll() time-out or an EINTR goes back to the deadline check.
            if (ready <= 0) {
                continue;
            }
            // One byte larger than the largest message, so a datagram that is too large does not
            // fit exactly.
            u8 reply[SCK_MSG_MAX_LEN + 1];
            const ssize_t got = recv(fd_, reply, sizeof(reply), 0);
            if (got < 0) {
                if (errno == EINTR || errno == EAGAIN) {
                    continue;
                }
                std::fprintf(stderr, "arb_dbg: recv() failed: %s\n", std::strerror(errno));
                return false;
            }
            // True only for the end-of-output datagram of the current command; output datagrams
            // are printed inside Handle, and the loop keeps waiting.
            if (Handle(reply, static_cast<u64>(got))) {
                return true;
            }
        }
    }

private:
    // Prints an output datagram of the current command; true for its end of output. Anything
    // malformed or belonging to an earlier, abandoned command is skipped.
    bool Handle(const u8 *data, u64 size)
    {
        SckTlvCursor cursor(data, size);
        // A header the cursor rejects, or one that announces more than the message limit, causes
        // the datagram to be skipped.
        if (!cursor.Valid() || cursor.Head().uiTotalLength > SCK_MSG_MAX_LEN) {
            return false;
        }
        const u32 type = cursor.Head().uiMsgType;
        std::string output;
        bool haveSeq = false;
        u8 seq = 0;
        for (;;) {
            SCK_TLV_HEAD_S tlv{};
            const u8 *value = nullptr;
            const SckTlvCursor::Step step = cursor.Next(&tlv, &value);
            if (step == SckTlvCursor::STEP_END) {
                break;
            }
            if (step == SckTlvCursor::STEP_BAD) {
                return false;
            }
            // If there are several output entries, the last one wins; entries of other types are
            // ignored.
            if (tlv.uiType == SCK_TLV_OUTPUT) {
                output.assign(reinterpret_cast<const char *>(value), tlv.uiLength);
            } else if (tlv.uiType == SCK_TLV_SEQNUM && tlv.uiLength >= 1) {
                haveSeq = true;
                seq = value[0];
            }
        }
        // A datagram without a sequence number, or with another command's number, is dropped.
        if (!haveSeq || seq != seq_) {
            return false;
        }
        // Each output datagram is printed as one line, with a newline added after it.
        if (type == SCK_MSG_OUTPUT) {
            std::fwrite(output.data(), 1, output.size(), stdout);
            std::fputc('\n', stdout);
            std::fflush(stdout);
            return false;
        }
        // Datagrams of other types carrying the current number are ignored without ending the
        // wait.
        return type == SCK_MSG_DONE;
    }

    int fd_ = -1;
    // 0 before the first Run, so the first command sends 1.
    u8 seq_ = 0;
};

// The "stop" command closes the channel from inside; nothing may follow it.
bool IsStop(const std::string &line)
{
    // Only spaces are skipped at the front; a line that starts with a tab does not count as stop.
    const size_t first = line.find_first_not_of(' ');
    if (first == std::string::npos) {
        return false;
    }
    // Trailing spaces and newlines are ignored. For example, "  stop \n" gives first 2 and last 5,
    // and compares the 4 characters "stop"; "stop now" does not match.
    const size_t last = line.find_last_not_of(" \n");
    return line.compare(first, last - first + 1, "stop") == 0;
}

} // namespace

int main(int argc, char **argv)
{
    Options opt;
    // A nonzero result from parsing is already the exit status.
    const int parsed = ParseOptions(argc, argv, &opt);
    if (parsed != EXIT_OK) {
        return parsed;
    }
    // Decided before any command runs: stdin is read only when no COMMAND arguments were given.
    const bool fromStdin = opt.commands.empty();
    std::string answer;
    if (opt.open) {
        // Sending the port as the signal value asks the agent to open its channel on that port.
        if (!Ask(opt.pid, static_cast<int>(opt.port), &answer)) {
            return EXIT_FAILED;
        }
        // The answer was already printed by Ask; any text other than the success message ends the
        // run with status 1.
        if (answer != kStartOk) {
            return EXIT_FAILED;
        }
    }
    int rc = EXIT_OK;
    bool stopped = false;
    {
        // The Channel lives in its own block, so the socket is closed before the close request or
        // the wait for the stop answer.
        Channel channel(opt.port);
        if (!channel.ok()) {
            // errno is still the value left by the failed socket() or connect() in the
            // constructor.
            std::fprintf(stderr, "arb_dbg: cannot reach port %u: %s\n", opt.port, std::strerror(errno));
            rc = EXIT_FAILED;
        }
        size_t next = 0;
        std::string line;
        // The loop ends at the first failure, and right after a stop command has been run.
        while (rc == EXIT_OK && !stopped) {
            if (fromStdin) {
                if (!std::getline(std::cin, line)) {
                    break;
                }
            } else {
                if (next == opt.commands.size()) {
                    break;
                }
                line = opt.commands[next++];
            }
            // Lines that are empty or hold only whitespace are skipped without being sent and
            // without counting.
            if (line.find_first_not_of(" \t\r\n") == std::string::npos) {
                continue;
            }
            // The length is checked before sending so that the run ends with a clear message; the
            // next lines are not sent.
            if (line.size() > kCommandMax) {
                std::fprintf(stderr, "arb_dbg: command line longer than %zu bytes skipped\n", kCommandMax);
                rc = EXIT_FAILED;
                break;
            }
            if (!channel.Run(line, opt.timeoutSec)) {
                rc = EXIT_FAILED;
                break;
            }
            // After stop the agent has closed the channel itself, so the loop must not send
            // anything else.
            stopped = IsStop(line);
        }
    }
    // After stop, only the agent's answer file is awaited; no close request is sent, whatever -k
    // says, and a missing answer does not change the status.
    if (stopped) {
        if (WaitAnswer(&answer)) {
            std::fprintf(stderr, "%s\n", answer.c_str());
        }
    } else if (!opt.keepOpen) {
        // -1 asks the agent to close the channel; if no answer comes, the exit status is 1 even
        // when every command succeeded.
        if (!Ask(opt.pid, -1, &answer)) {
            rc = EXIT_FAILED;
        }
    }
    return rc;
}

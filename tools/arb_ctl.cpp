// arb_ctl: the operator's client of the agent's local control channel.
//
// It sends one request, the command's words, to the control port on the loopback address, then
// prints every text reply until the return code arrives: texts of type 3 on standard output,
// texts of type 4 on standard error. It exits with the return code.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ctlcmd/df_ctlwire.h"
#include "tool_args.h"

namespace {

using Clock = std::chrono::steady_clock;

// Default for both the session time-out carried in the request and the local wait for the return
// code; -t replaces both at once.
constexpr unsigned kDefaultTimeoutSec = 30;
// Upper bound for -t: 86400 seconds, that is 24 hours, which also keeps the millisecond count
// given to poll() within an int.
constexpr long kTimeoutMax = 86400;

// EXIT_NO_ANSWER covers every local failure: socket, send, poll, recv, or an expired deadline. The
// usage status comes from toolargs, so all tools share one value.
enum ExitCode : int { EXIT_NO_ANSWER = 1, EXIT_USAGE = toolargs::kExitUsage };

// A port of 0 means -P was not given, and main rejects it. The words are the command followed by
// its arguments, in command-line order.
struct Options {
    unsigned port = 0;
    unsigned timeoutSec = kDefaultTimeoutSec;
    std::vector<std::string> words;
};

// Writes to stdout for -h and to stderr when the command line is bad, so that help output can be
// piped.
void Usage(FILE *to)
{
    std::fprintf(to,
                 "usage: arb_ctl -P PORT [-t SECONDS] COMMAND [WORD ...]\n"
                 "\n"
                 "Runs one control command inside a running agent through its control channel (the\n"
                 "agent's --ctlport option) and exits with the command's return code.\n"
                 "\n"
                 "  -P, --port PORT      the agent's control port on 127.0.0.1 (1-65535)\n"
                 "  -t, --timeout SEC    the session's time-out, and how long to wait for the\n"
                 "                       return code (default %u)\n"
                 "  -h, --help           this text\n"
                 "\n"
                 "\"arb_ctl -P PORT show\" lists the commands. The command's output goes to standard\n"
                 "output, its error texts to standard error. Exit status: the return code (0 ok,\n"
                 "118 no free session, 120 unknown command, 126 invalid request), 1 when no return\n"
                 "code came in time, 2 for a bad command line.\n",
                 kDefaultTimeoutSec);
}

// Accepts only a whole decimal number within [min, max]. Empty text, trailing characters such as
// "12x", overflow and out-of-range values all return false and leave *out untouched. For example,
// "65536" with max 65535 fails.
bool ParseNumber(const char *text, long min, long max, long *out)
{
    if (text == nullptr || *text == '\0') {
        return false;
    }
    char *end = nullptr;
    // strtol sets errno only on overflow, so a stale errno left from earlier would otherwise
    // reject valid input.
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || v < min || v > max) {
        return false;
    }
    *out = v;
    return true;
}

// Values are positions in kOptions, which toolargs passes back to ApplyOption; the two lists must
// stay in the same order.
enum CtlOption : size_t { kOptPort, kOptTimeout };
constexpr toolargs::Option kOptions[] = {{"port", 'P', true}, {"timeout", 't', true}};

// A false return makes toolargs report a bad command line, so main prints the usage text and exits
// with EXIT_USAGE.
bool ApplyOption(size_t index, const char *value, Options *opt)
{
    long number = 0;
    switch (index) {
    case kOptPort:
        if (!ParseNumber(value, 1, 65535, &number)) {
            std::fprintf(stderr, "arb_ctl: port must be a number from 1 to 65535\n");
            return false;
        }
        opt->port = static_cast<unsigned>(number);
        return true;
    case kOptTimeout:
        if (!ParseNumber(value, 1, kTimeoutMax, &number)) {
            std::fprintf(stderr, "arb_ctl: invalid time-out \"%s\"\n", value);
            return false;
        }
        opt->timeoutSec = static_cast<unsigned>(number);
        return true;
    default:
        return false;
    }
}

int Run(const Options &opt)
{
    // CTL_PutRequest takes C strings; these pointers stay valid because opt.words is not changed
    // while Run executes.
    std::vector<const char *> words;
    for (const std::string &w : opt.words) {
        words.push_back(w.c_str());
    }
    u8 request[CTL_MSG_MAX_LEN];
    // A size of 0 means the words did not fit into the request buffer; nothing is sent, and this
    // is treated as a usage error.
    const size_t size = CTL_PutRequest(request, sizeof(request), opt.timeoutSec, words.data(), words.size());
    if (size == 0) {
        std::fprintf(stderr, "arb_ctl: the words do not fit in one request (%u bytes)\n", CTL_REQ_WORDS_MAX);
        return EXIT_USAGE;
    }
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        std::fprintf(stderr, "arb_ctl: socket() failed: %s\n", std::strerror(errno));
        return EXIT_NO_ANSWER;
    }
    // Connected: only the agent's port answers us.
    struct sockaddr_in to {};
    to.sin_family = AF_INET;
    // ApplyOption already limited the port to 1..65535, so the narrowing to u16 loses nothing.
    to.sin_port = htons(static_cast<u16>(opt.port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A short send counts as a failure too, because the request must go out as a single datagram.
    if (connect(fd, reinterpret_cast<const struct sockaddr *>(&to), sizeof(to)) != 0 ||
        send(fd, request, size, 0) != static_cast<ssize_t>(size)) {
        std::fprintf(stderr, "arb_ctl: cannot send to port %u: %s\n", opt.port, std::strerror(errno));
        (void)close(fd);
        return EXIT_NO_ANSWER;
    }
    // The deadline is fixed once, so text replies that keep arriving do not extend the total wait.
    const auto deadline = Clock::now() + std::chrono::seconds(opt.timeoutSec);
    int rc = EXIT_NO_ANSWER;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            std::fprintf(stderr, "arb_ctl: no return code within %u s\n", opt.timeoutSec);
            break;
        }
        struct pollfd p = {fd, POLLIN, 0};
        // Waits only for the time left, so the next iteration's check of left ends the loop once
        // the deadline passes.
        const int ready = poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno != EINTR) {
            std::fprintf(stderr, "arb_ctl: poll() failed: %s\n", std::strerror(errno));
            break;
        }
        // A poll() time-out (0), or an EINTR (-1), goes back to the deadline check instead of
        // leaving the loop.
        if (ready <= 0) {
            continue;
        }
        // One byte larger than the largest message, so a datagram that is too large shows up as
        // more than CTL_MSG_MAX_LEN bytes instead of fitting exactly.
        u8 reply[CTL_MSG_MAX_LEN + 1];
        const ssize_t got = recv(fd, reply, sizeof(reply), 0);
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                continue;
            }
            // ECONNREFUSED: nothing listens on the port.
            std::fprintf(stderr, "arb_ctl: no control channel on port %u: %s\n", opt.port, std::strerror(errno));
            break;
        }
        CTL_REPLY_S r{};
        // Datagrams that do not parse as a reply are ignored, and waiting continues.
        if (!CTL_ReadReply(reply, static_cast<size_t>(got), &r)) {
            continue;
        }
        if (r.uiType == CTL_MSG_RET) {
            std::fflush(stdout);
            // Only the low 8 bits are kept, because an exit status is 0..255; for example, a code
            // of 374 (0x176) gives 118.
            rc = static_cast<int>(r.uiCode & 0xFFu);
            break;
        }
        // Every text reply that is not of the print type goes to standard error.
        FILE *out = r.uiType == CTL_MSG_PRINT ? stdout : stderr;
        std::fputs(r.text, out);
        std::fflush(out);
    }
    (void)close(fd);
    return rc;
}

} // namespace

int main(int argc, char **argv)
{
    Options opt;
    const toolargs::Result parsed = toolargs::Parse(
        argc, argv, kOptions, [&opt](size_t index, const char *value) { return ApplyOption(index, value, &opt); },
        &opt.words, true);
    if (parsed == toolargs::Result::kHelp) {
        Usage(stdout);
        return 0;
    }
    // Besides parse errors, a missing -P (port still 0) or a missing command word is also a usage
    // error.
    if (parsed == toolargs::Result::kBad || opt.port == 0 || opt.words.empty()) {
        Usage(stderr);
        return EXIT_USAGE;
    }
    return Run(opt);
}

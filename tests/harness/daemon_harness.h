// Runs the daemon binary as a child process for black-box tests.
//
// The child gets its own working folder; its standard output and error go to files there. With a
// SyslogSink the child runs in a private mount namespace in which /dev/log is the sink's socket,
// so records the daemon sends to the system log land in the test.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "harness/test_util.h"

namespace arbtest {

struct SyslogRecord {
    int priority; // facility * 8 + severity, as sent
    std::string text;
};

class SyslogSink {
public:
    explicit SyslogSink(const TempDir &dir);
    ~SyslogSink();
    SyslogSink(const SyslogSink &) = delete;
    SyslogSink &operator=(const SyslogSink &) = delete;

    bool ok() const { return fd_ >= 0; }
    const std::string &socketPath() const { return path_; }
    // Receives until a record containing text arrives or the deadline passes.
    bool WaitFor(const std::string &text, std::chrono::milliseconds deadline, SyslogRecord *found = nullptr);
    const std::vector<SyslogRecord> &records() const { return records_; }

private:
    void Drain(int timeoutMs);
    int fd_ = -1;
    std::string path_;
    std::vector<SyslogRecord> records_;
};

// True when this process may make mount namespaces (needed for SyslogSink).
bool CanIsolateSyslog();

class Daemon {
public:
    Daemon();
    ~Daemon();
    Daemon(const Daemon &) = delete;
    Daemon &operator=(const Daemon &) = delete;

    // Before Start: descriptors the child closes just before it runs the daemon (e.g. 1 and 2).
    void CloseInChild(const std::vector<int> &fds) { closeFds_ = fds; }
    // Before Start: the network namespace (a "/proc/<pid>/ns/net" path) the daemon runs in.
    void JoinNetNamespace(const std::string &path) { netns_ = path; }
    // Before Start: "NAME=value" entries added to (or replacing those of) the daemon's environment.
    void SetEnv(const std::vector<std::string> &env) { env_ = env; }
    // Before Start: the program to run in place of the agent's binary.
    void SetProgram(const std::string &path) { program_ = path; }
    // Starts the daemon binary with args; false when fork fails.
    bool Start(const std::vector<std::string> &args, const SyslogSink *sink = nullptr);
    pid_t pid() const { return pid_; }
    const TempDir &dir() const { return dir_; }
    std::string Stdout() const;
    bool WaitForStdout(const std::string &text, std::chrono::milliseconds deadline) const;
    // Waits for the child to exit; returns its exit status, or -1 on a deadline, or 128 + signal.
    int WaitExit(std::chrono::milliseconds deadline);
    // Kills the child (it has no orderly stop) and reaps it.
    void Stop();

private:
    TempDir dir_;
    pid_t pid_ = -1;
    std::vector<int> closeFds_;
    std::string netns_;
    std::vector<std::string> env_;
    std::string program_ = ARB_AGENT_BIN;
};

// Runs the binary to completion (with a deadline) and returns its exit status and standard output.
struct RunResult {
    int status;
    std::string out;
};
RunResult RunToExit(const std::vector<std::string> &args, std::chrono::milliseconds deadline);

} // namespace arbtest

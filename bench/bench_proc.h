// What the benchmarks that run the agent as a process share: child processes started with their
// output in a file and stopped for sure, waits on a child's output, and what /proc says about a
// process and its threads (processor time, memory, wake-ups).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace benchproc {

using Clock = std::chrono::steady_clock;

// Set by the bench's signal handler: every wait here gives up soon after.
inline std::atomic<bool> g_stop{false};

// Every wait wakes at least this often, so that Ctrl-C is seen soon.
inline constexpr int kPollSliceMs = 100;
inline constexpr auto kStopWait = std::chrono::seconds(5);

// A poll timeout towards deadline, never longer than one slice.
inline int SliceUntil(Clock::time_point deadline)
{
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(ms + 1, 0, kPollSliceMs));
}

// Started with its output in a file, stopped with SIGTERM and, when that is not enough, SIGKILL.
// It dies with the bench even when the bench is killed outright.
class ChildProcess {
public:
    ChildProcess() = default;
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;
    ~ChildProcess() { Stop(); }

    bool Start(const std::vector<std::string> &argv, const std::vector<std::string> &extraEnv,
               const std::string &outFile, bool pipeStdin)
    {
        // Everything the child needs is prepared here: between fork and exec it may only make
        // async-signal-safe calls.
        std::vector<char *> args;
        for (const std::string &a : argv) {
            args.push_back(const_cast<char *>(a.c_str()));
        }
        args.push_back(nullptr);
        std::vector<std::string> envText;
        for (char **e = environ; *e != nullptr; ++e) {
            envText.emplace_back(*e);
        }
        envText.insert(envText.end(), extraEnv.begin(), extraEnv.end());
        std::vector<char *> env;
        for (const std::string &e : envText) {
            env.push_back(const_cast<char *>(e.c_str()));
        }
        env.push_back(nullptr);
        const int out = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        int in[2] = {-1, -1};
        if (out < 0 || (pipeStdin ? pipe2(in, O_CLOEXEC) : 0) != 0) {
            if (out >= 0) {
                close(out);
            }
            return false;
        }
        const pid_t parent = getpid();
        const pid_t pid = fork();
        if (pid == 0) {
            (void)prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent) {
                _exit(127);
            }
            const int input = pipeStdin ? in[0] : open("/dev/null", O_RDONLY);
            if (input < 0 || dup2(input, STDIN_FILENO) < 0 || dup2(out, STDOUT_FILENO) < 0 ||
                dup2(out, STDERR_FILENO) < 0) {
                _exit(127);
            }
            // An ignored signal stays ignored across exec; the bench's own choice must not.
            signal(SIGPIPE, SIG_DFL);
            execve(args[0], args.data(), env.data());
            _exit(127);
        }
        close(out);
        if (pipeStdin) {
            close(in[0]);
            stdinFd_ = in[1];
        }
        if (pid < 0) {
            return false;
        }
        pid_ = pid;
        pidFd_ = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
        return pidFd_ >= 0;
    }

    pid_t Pid() const { return pid_; }

    bool Exited() const
    {
        pollfd p{pidFd_, POLLIN, 0};
        return pid_ <= 0 || poll(&p, 1, 0) == 1;
    }

    // Closes its standard input, asks it to stop, and kills it when it has not after a while.
    void Stop()
    {
        if (stdinFd_ >= 0) {
            close(stdinFd_);
            stdinFd_ = -1;
        }
        if (pid_ <= 0) {
            return;
        }
        (void)kill(pid_, SIGTERM);
        if (!WaitExit(Clock::now() + kStopWait)) {
            (void)kill(pid_, SIGKILL);
            (void)WaitExit(Clock::now() + kStopWait);
        }
        (void)waitpid(pid_, nullptr, 0);
        close(pidFd_);
        pidFd_ = -1;
        pid_ = -1;
    }

private:
    bool WaitExit(Clock::time_point deadline) const
    {
        while (Clock::now() < deadline) {
            pollfd p{pidFd_, POLLIN, 0};
            if (poll(&p, 1, SliceUntil(deadline)) == 1) {
                return true;
            }
        }
        return false;
    }

    pid_t pid_ = -1;
    int pidFd_ = -1;
    int stdinFd_ = -1;
};

inline std::string ReadText(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Waits until file holds text; false at the deadline or once the writer has ended.
inline bool WaitForText(const std::string &file, const std::string &text, const ChildProcess &writer,
                        Clock::time_point deadline)
{
    while (Clock::now() < deadline && !g_stop.load()) {
        if (ReadText(file).find(text) != std::string::npos) {
            return true;
        }
        if (writer.Exited()) {
            return false;
        }
        (void)poll(nullptr, 0, 20);
    }
    return false;
}

// The fields after the command name of a stat line; [0] is the state (field 3 of proc(5)).
inline std::vector<std::string> StatFields(const std::string &path)
{
    const std::string text = ReadText(path);
    const size_t close = text.rfind(')');
    std::vector<std::string> fields;
    if (close == std::string::npos) {
        return fields;
    }
    std::istringstream in(text.substr(close + 1));
    std::string f;
    while (in >> f) {
        fields.push_back(f);
    }
    return fields;
}

// utime + stime in seconds from a stat file; for a process that includes its ended threads.
inline double StatCpuSeconds(const std::string &path)
{
    static const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    const std::vector<std::string> f = StatFields(path);
    if (f.size() < 13) {
        return 0;
    }
    return static_cast<double>(std::strtoull(f[11].c_str(), nullptr, 10) + std::strtoull(f[12].c_str(), nullptr, 10)) /
           ticks;
}

inline double ProcessCpuSeconds(pid_t pid)
{
    return pid > 0 ? StatCpuSeconds("/proc/" + std::to_string(pid) + "/stat") : 0;
}

// A "Name:   value" line of a /proc status file, as a number (KiB for the memory lines).
inline unsigned long long StatusValue(const std::string &path, const char *name)
{
    std::istringstream in(ReadText(path));
    std::string line;
    const std::string key = std::string(name) + ":";
    while (std::getline(in, line)) {
        if (line.rfind(key, 0) == 0) {
            return std::strtoull(line.c_str() + key.size(), nullptr, 10);
        }
    }
    return 0;
}

inline unsigned long long StatusKiB(pid_t pid, const char *name)
{
    return StatusValue("/proc/" + std::to_string(pid) + "/status", name);
}

struct ThreadSample {
    std::string name;
    // Where in the kernel it waits: the agent's threads share names, this tells them apart.
    std::string waitsIn;
    double seconds = 0;
    // Voluntary and forced context switches: how often the thread woke.
    unsigned long long switches = 0;
    // Time on a processor in nanoseconds (schedstat): finer than the clock ticks of seconds.
    unsigned long long runNs = 0;
};

inline std::string FirstLine(const std::string &path)
{
    std::string text = ReadText(path);
    return text.substr(0, text.find('\n'));
}

// A kernel function name without the compiler's clone suffix (".constprop.0", ".isra.0").
inline std::string KernelFunction(const std::string &path)
{
    const std::string name = FirstLine(path);
    return name.substr(0, name.find('.'));
}

// Every live thread of the process by id.
inline std::map<pid_t, ThreadSample> ThreadsOf(pid_t pid)
{
    std::map<pid_t, ThreadSample> out;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator(dir, ec)) {
        const std::string task = entry.path().string();
        out[static_cast<pid_t>(std::atol(entry.path().filename().c_str()))] = {
            FirstLine(task + "/comm"), KernelFunction(task + "/wchan"), StatCpuSeconds(task + "/stat"),
            StatusValue(task + "/status", "voluntary_ctxt_switches") +
                StatusValue(task + "/status", "nonvoluntary_ctxt_switches"),
            std::strtoull(ReadText(task + "/schedstat").c_str(), nullptr, 10)};
    }
    return out;
}

} // namespace benchproc

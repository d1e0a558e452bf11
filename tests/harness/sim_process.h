// A peer program (a simulator, a test server) as a child process of a test: stdin is a pipe the
// test writes command lines into, stdout and stderr go to one file the test reads.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness/test_util.h"
#include "df_types.h"

extern char **environ;

namespace arbtest {

class SimProcess {
public:
    SimProcess() = default;
    ~SimProcess() { Kill(); }
    SimProcess(const SimProcess &) = delete;
    SimProcess &operator=(const SimProcess &) = delete;

    // env: "NAME=value" entries that are added to, or replace those of, the test's environment.
    bool Start(const std::string &bin, const std::vector<std::string> &args, const std::vector<std::string> &env = {})
    {
        int in[2];
        if (pipe2(in, O_CLOEXEC) != 0) {
            return false;
        }
        const std::string out = dir_.file("out");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        std::vector<std::string> storage = {bin};
        storage.insert(storage.end(), args.begin(), args.end());
        std::vector<char *> argv;
        for (std::string &s : storage) {
            argv.push_back(s.data());
        }
        argv.push_back(nullptr);
        std::vector<std::string> envStorage = arbtest::MergeEnv(env);
        std::vector<char *> envp;
        for (std::string &s : envStorage) {
            envp.push_back(s.data());
        }
        envp.push_back(nullptr);
        // The child starts with no signal blocked and every disposition at its default, whatever
        // the test's thread had: a simulator must see the stop signals a test sends it.
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        sigset_t none;
        sigset_t all;
        sigemptyset(&none);
        sigfillset(&all);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setsigdefault(&attr, &all);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        const int rc = posix_spawn(&pid_, bin.c_str(), &actions, &attr, argv.data(), envp.data());
        posix_spawnattr_destroy(&attr);
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        if (rc != 0) {
            close(in[1]);
            pid_ = -1;
            return false;
        }
        stdin_ = in[1];
        return true;
    }

    void Command(const std::string &line)
    {
        const std::string text = line + "\n";
        ASSERT_EQ(write(stdin_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }

    void CloseStdin()
    {
        if (stdin_ >= 0) {
            close(stdin_);
            stdin_ = -1;
        }
    }

    std::string Output() const { return arbtest::ReadFile(dir_.file("out")); }

    bool WaitOutput(const std::string &text, std::chrono::milliseconds deadline = std::chrono::seconds(10)) const
    {
        return arbtest::WaitFor([&] { return Output().find(text) != std::string::npos; }, deadline);
    }

    // Waits until text occurs at least n times.
    bool WaitCount(const std::string &text, size_t n, std::chrono::milliseconds deadline = std::chrono::seconds(10)) const
    {
        return arbtest::WaitFor([&] { return Count(text) >= n; }, deadline);
    }

    size_t Count(const std::string &text) const
    {
        const std::string out = Output();
        size_t count = 0;
        for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + text.size())) {
            ++count;
        }
        return count;
    }

    // The port from "LISTENING PORT n", 0 when it did not appear in time.
    u16 Port() const
    {
        static const std::string kTag = "LISTENING PORT ";
        if (!WaitOutput("READY")) {
            return 0;
        }
        const std::string out = Output();
        const size_t at = out.find(kTag);
        return at == std::string::npos ? 0 : static_cast<u16>(std::stoul(out.substr(at + kTag.size())));
    }

    pid_t Pid() const { return pid_; }

    // The child's scheduling and signal state from /proc, for a failure message: why a child did
    // not stop on a signal (stopped, signal blocked or ignored, still pending).
    std::string ProcState() const
    {
        if (pid_ <= 0) {
            return "(no child)";
        }
        const std::string status = arbtest::ReadFile("/proc/" + std::to_string(pid_) + "/status");
        std::string out;
        size_t at = 0;
        while (at < status.size()) {
            size_t end = status.find('\n', at);
            if (end == std::string::npos) {
                end = status.size();
            }
            const std::string line = status.substr(at, end - at);
            for (const char *key : {"State:", "SigPnd:", "ShdPnd:", "SigBlk:", "SigIgn:", "SigCgt:"}) {
                if (line.rfind(key, 0) == 0) {
                    out += line + "\n";
                }
            }
            at = end + 1;
        }
        return out;
    }

    bool Running() { return !Reap(); }

    // Once the child is reaped its pid may belong to any process (another test's peer, say), so it
    // is never signalled again.
    void Signal(int sig)
    {
        if (!Reap()) {
            kill(pid_, sig);
        }
    }

    // Exit status, 128 + signal, or -1 when the deadline passed.
    int WaitExit(std::chrono::milliseconds deadline = std::chrono::seconds(10))
    {
        const bool done = arbtest::WaitFor([&] { return Reap(); }, deadline);
        return done ? status_ : -1;
    }

private:
    // Whether the child has ended (and been reaped, its status kept); true when none was started.
    bool Reap()
    {
        if (pid_ <= 0) {
            return true;
        }
        int raw = 0;
        if (waitpid(pid_, &raw, WNOHANG) != pid_) {
            return false;
        }
        status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        pid_ = -1;
        return true;
    }

    void Kill()
    {
        CloseStdin();
        if (!Reap()) {
            kill(pid_, SIGKILL);
            int raw = 0;
            (void)waitpid(pid_, &raw, 0);
            pid_ = -1;
        }
    }

    arbtest::TempDir dir_;
    pid_t pid_ = -1;
    int status_ = -1;
    int stdin_ = -1;
};

} // namespace arbtest

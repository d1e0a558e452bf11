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
        const int rc = posix_spawn(&pid_, bin.c_str(), &actions, nullptr, argv.data(), envp.data());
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

    bool Running()
    {
        int raw = 0;
        return pid_ > 0 && waitpid(pid_, &raw, WNOHANG) == 0;
    }

    void Signal(int sig)
    {
        if (pid_ > 0) {
            kill(pid_, sig);
        }
    }

    // Exit status, 128 + signal, or -1 when the deadline passed.
    int WaitExit(std::chrono::milliseconds deadline = std::chrono::seconds(10))
    {
        int status = -1;
        const bool done = arbtest::WaitFor(
            [&] {
                int raw = 0;
                if (pid_ <= 0 || waitpid(pid_, &raw, WNOHANG) != pid_) {
                    return false;
                }
                status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
                pid_ = -1;
                return true;
            },
            deadline);
        return done ? status : -1;
    }

private:
    void Kill()
    {
        CloseStdin();
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            int raw = 0;
            (void)waitpid(pid_, &raw, 0);
            pid_ = -1;
        }
    }

    arbtest::TempDir dir_;
    pid_t pid_ = -1;
    int stdin_ = -1;
};

} // namespace arbtest

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "config/df_config.h"
#include "harness/log_capture.h"
#include "harness/test_util.h"
#include "system/df_system.h"
#include "taskid/df_taskid.h"
#include "timer/df_timer.h"
#include "timer/df_timer_testing.h"
#include "system/df_system_testing.h"

namespace {

std::atomic<u32> g_fakeNowMs{0};

u32 FakeNow()
{
    return g_fakeNowMs.load();
}

void IgnoreTicks(u32 ticks)
{
    (void)ticks;
}

// Stands in for the clock task: every step moves a fake wall clock on by 50 ms, so a limit of
// one second passes after twenty steps however slowly the machine runs. Steps begin once gate()
// holds; after each step onStep() may act on the new tick.
class ClockDriver {
public:
    explicit ClockDriver(std::function<bool()> gate = [] { return true; },
                         std::function<void()> onStep = [] {})
        : gate_(std::move(gate)), onStep_(std::move(onStep))
    {
        _TM_ResetClockForTest();
        g_fakeNowMs.store(5'000'000);
        _TM_SetClockHooksForTest(FakeNow, IgnoreTicks);
        _TM_ClockInit();
        thread_ = std::thread([this] { Run(); });
    }
    ~ClockDriver()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        cv_.notify_all();
        thread_.join();
        _TM_ResetClockForTest();
    }
    ClockDriver(const ClockDriver &) = delete;
    ClockDriver &operator=(const ClockDriver &) = delete;

private:
    void Run()
    {
        constexpr int kMaxSteps = 200'000;
        for (int i = 0; i < kMaxSteps; ++i) {
            {
                std::unique_lock<std::mutex> lock(mutex_);
                if (cv_.wait_for(lock, std::chrono::milliseconds(2), [this] { return stop_; })) {
                    return;
                }
            }
            if (!gate_()) {
                continue;
            }
            g_fakeNowMs.fetch_add(50);
            TM_TimeEvent();
            onStep_();
        }
    }

    std::function<bool()> gate_;
    std::function<void()> onStep_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool stop_ = false;
    std::thread thread_;
};

class SystemTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        BOOT_ResetConfig();
        previousTid_ = _TSK_SetTaskID(33);
        _TM_ResetClockForTest();
    }
    void TearDown() override
    {
        _TM_ResetClockForTest();
        (void)_TSK_SetTaskID(previousTid_);
        BOOT_ResetConfig();
    }
    u32 previousTid_ = 0;
};

class SystemThreadedTest : public SystemTest {};

// Gone, or a zombie waiting for a parent that is not us.
bool ProcessGone(int pid)
{
    const std::string stat = arbtest::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    return stat.empty() || __DF_ProcStatState(stat.c_str()) == 'Z';
}

int ReadPid(const std::string &path)
{
    const std::string text = arbtest::ReadFile(path);
    return text.empty() ? -1 : std::stoi(text);
}

struct StatusCase {
    const char *command;
    u32 expected;
};

TEST_F(SystemTest, ExitStatusOfTheCommandPassesThrough)
{
    const StatusCase cases[] = {
        {"exit 0", 0},
        {"exit 3", 3},
        {"exit 255", 255},
        {"true", 0},
        {"false", 1},
        {"kill -9 $$", DF_SYSTEM_SIGNALED},
        {"kill -TERM $$", DF_SYSTEM_SIGNALED},
        {"arbtest_no_such_command_here", DF_SYSTEM_NOT_RUN},
        {"exit 130", 130}, // the documented ambiguity: a command may return the runner's codes
    };
    for (const StatusCase &c : cases) {
        EXPECT_EQ(DF_SafeSystem(c.command, 5), c.expected) << c.command;
    }
}

TEST_F(SystemTest, NullCommandIsRefused)
{
    arbtest::LogCapture log;
    EXPECT_EQ(DF_SafeSystem(nullptr, 5), DF_SYSTEM_FAILED);
    EXPECT_TRUE(log.Contains("[DF_SafeSystem parameter is invalid, pcCmd = (nil), uiTimeout = 5.]")) << log.All();
}

// The child shares the caller's memory until it runs the shell, so it may take no lock of the
// caller's, the log's included: the limit it needs is read by the caller, which reports a failure
// itself and creates no child.
std::atomic<pid_t> g_limitReader{0};
int FailingGetRlimit(int resource, rlimit *lim)
{
    (void)resource;
    (void)lim;
    g_limitReader.store(getpid());
    errno = EPERM;
    return -1;
}

TEST_F(SystemTest, TheDescriptorLimitIsReadByTheCallerNotTheChild)
{
    arbtest::LogCapture log;
    g_limitReader.store(0);
    _DF_SetGetRlimitForTest(FailingGetRlimit);
    const u32 ret = DF_SafeSystem("true", 5);
    _DF_SetGetRlimitForTest(nullptr);
    EXPECT_EQ(ret, DF_SYSTEM_FAILED);
    EXPECT_EQ(g_limitReader.load(), getpid()) << "the vfork child read the limit (and would log)";
    EXPECT_TRUE(log.Contains("getrlimit failed, iRet = -1, errno = 1!")) << log.All();
    EXPECT_EQ(DF_SafeSystem("exit 4", 5), 4u);
}

TEST_F(SystemTest, ChildLeadsItsOwnProcessGroup)
{
    // Field 5 of the shell's stat line is its group id: its own pid, not the test's group.
    const std::string probe = "read -r a b c d pg rest < /proc/$$/stat; ";
    EXPECT_EQ(DF_SafeSystem((probe + "[ \"$pg\" = \"$$\" ]").c_str(), 5), 0u);
    const std::string ours = probe + "[ \"$pg\" = \"" + std::to_string(getpgrp()) + "\" ]";
    EXPECT_EQ(DF_SafeSystem(ours.c_str(), 5), 1u);
}

TEST_F(SystemTest, ParentDescriptorsAreNotInherited)
{
    int fds[2] = {-1, -1};
    ASSERT_EQ(pipe(fds), 0); // deliberately without close-on-exec
    const int high = dup2(fds[0], 200);
    ASSERT_EQ(high, 200);
    struct Case {
        int fd;
        u32 expected; // 0 absent in the child, 1 present
    };
    const Case cases[] = {{fds[0], 0}, {fds[1], 0}, {high, 0}, {2, 1}};
    for (const Case &c : cases) {
        const std::string cmd = "[ -e /proc/$$/fd/" + std::to_string(c.fd) + " ] && exit 1; exit 0";
        EXPECT_EQ(DF_SafeSystem(cmd.c_str(), 5), c.expected) << "fd " << c.fd;
    }
    (void)close(fds[0]);
    (void)close(fds[1]);
    (void)close(high);
}

// Sets some signals to "ignore" and blocks others in the calling thread, restoring both after.
class SignalState {
public:
    SignalState()
    {
        for (size_t i = 0; i < kIgnored.size(); ++i) {
            struct sigaction ign {};
            ign.sa_handler = SIG_IGN;
            (void)sigemptyset(&ign.sa_mask);
            (void)sigaction(kIgnored[i], &ign, &saved_[i]);
        }
        sigset_t block;
        (void)sigemptyset(&block);
        (void)sigaddset(&block, SIGUSR2);
        (void)sigaddset(&block, SIGHUP);
        (void)pthread_sigmask(SIG_BLOCK, &block, &mask_);
    }
    ~SignalState()
    {
        (void)pthread_sigmask(SIG_SETMASK, &mask_, nullptr);
        for (size_t i = 0; i < kIgnored.size(); ++i) {
            (void)sigaction(kIgnored[i], &saved_[i], nullptr);
        }
    }
    SignalState(const SignalState &) = delete;
    SignalState &operator=(const SignalState &) = delete;

private:
    static constexpr std::array<int, 5> kIgnored = {SIGINT, SIGQUIT, SIGPIPE, SIGTERM, SIGUSR1};
    std::array<struct sigaction, 5> saved_{};
    sigset_t mask_{};
};

TEST_F(SystemTest, SignalsAreDefaultAndUnblockedInTheChild)
{
    SignalState state;
    const StatusCase cases[] = {
        {"grep -q '^SigIgn:[[:space:]]*0*$' /proc/self/status", 0},
        {"grep -q '^SigBlk:[[:space:]]*0*$' /proc/self/status", 0},
        // The probe can see an ignored signal at all.
        {"trap '' INT; grep -q '^SigIgn:[[:space:]]*0*$' /proc/self/status", 1},
    };
    for (const StatusCase &c : cases) {
        EXPECT_EQ(DF_SafeSystem(c.command, 5), c.expected) << c.command;
    }
}

TEST_F(SystemThreadedTest, TimeLimitKillsTheWholeGroup)
{
    arbtest::TempDir dir;
    const std::string kidFile = dir.file("kid");
    const std::string shellFile = dir.file("shell");
    // The grandchild runs in the background of the shell, in the same group.
    const std::string cmd =
        "echo $$ > '" + shellFile + "'; sleep 60 & echo $! > '" + kidFile + ".tmp'; mv '" + kidFile + ".tmp' '" +
        kidFile + "'; sleep 60";
    arbtest::LogCapture log;
    u32 result = 0;
    {
        // The clock starts only once both processes exist, so the limit cannot pass before.
        ClockDriver clock([&] { return ReadPid(kidFile) > 0; });
        result = DF_SafeSystem(cmd.c_str(), 1);
    }
    EXPECT_EQ(result, DF_SYSTEM_TIMEOUT);
    const int kid = ReadPid(kidFile);
    const int shell = ReadPid(shellFile);
    ASSERT_GT(kid, 0);
    ASSERT_GT(shell, 0);
    EXPECT_TRUE(arbtest::ReadFile("/proc/" + std::to_string(shell) + "/stat").empty()) << "shell not reaped";
    EXPECT_TRUE(arbtest::WaitFor([&] { return ProcessGone(kid); }, std::chrono::seconds(10)))
        << "grandchild " << kid << " survived";
    EXPECT_TRUE(log.Contains("[waitchildtimeout: settime=1s, usedtime=")) << log.All();
}

TEST_F(SystemThreadedTest, ZeroLimitWaitsAsLongAsTheCommandRuns)
{
    arbtest::TempDir dir;
    const std::string flag = dir.file("go");
    // The command ends only after five seconds of framework time have passed.
    const std::string cmd = "i=0; while [ ! -e '" + flag + "' ] && [ $i -lt 6000 ]; do sleep 0.01; i=$((i+1)); done; "
                            "[ -e '" + flag + "' ] && exit 7; exit 9";
    std::atomic<bool> touched{false};
    u32 result = 0;
    {
        ClockDriver clock([] { return true; },
                          [&] {
                              if (!touched.load() && DF_GetTick() >= 500) {
                                  std::FILE *f = std::fopen(flag.c_str(), "w");
                                  if (f != nullptr) {
                                      (void)std::fclose(f);
                                  }
                                  touched.store(true);
                              }
                          });
        result = DF_SafeSystem(cmd.c_str(), 0);
    }
    EXPECT_EQ(result, 7u);
    EXPECT_TRUE(touched.load());
}

TEST_F(SystemThreadedTest, ConcurrentCallersEachGetTheirOwnChildStatus)
{
    constexpr int kThreads = 3;
    constexpr int kRounds = 8;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &wrong] {
            for (int i = 0; i < kRounds; ++i) {
                const int code = 10 + t * kRounds + i;
                const std::string cmd = "exit " + std::to_string(code);
                if (DF_SafeSystem(cmd.c_str(), 5) != static_cast<u32>(code)) {
                    wrong.fetch_add(1);
                }
            }
        });
    }
    for (std::thread &th : threads) {
        th.join();
    }
    EXPECT_EQ(wrong.load(), 0);
}

TEST(SystemStatTest, StateIsTwoPlacesAfterTheLastParenthesis)
{
    struct Case {
        const char *line;
        char expected;
    };
    const Case cases[] = {
        {"1234 (sh) S 1 1234 1234 0 -1", 'S'},
        {"77 (a) b) D 1 77", 'D'}, // a name holding ")"
        {"5 (x (y)) Z 1", 'Z'},
        {"no parenthesis at all", '('},
        {"9 (sh S 1", ')'},
        {"9 (sh)", '\0'},
        {"9 (sh) ", '\0'},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(__DF_ProcStatState(c.line), c.expected) << c.line;
    }
}

} // namespace

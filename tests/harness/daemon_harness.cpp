/*
 * Starts the daemon binary in a forked child whose standard output and error go to a "stdout" file
 * in its TempDir, and can route the child's system log into a socket the test owns. With a
 * SyslogSink, PlanNamespace gathers every path before fork, and EnterNamespace, in the child,
 * binds the real /dev aside, covers /dev with a tmpfs, links each old entry back and points
 * /dev/log at the sink. SyslogSink only collects datagrams while WaitFor polls it. WaitExit and
 * Stop reap the child and reset pid_ to -1, so the destructor's Stop does nothing for a child
 * already reaped.
 */
#include "harness/daemon_harness.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace arbtest {

namespace {

// Everything the child needs for the namespace is prepared before fork, so the child only makes
// system calls between fork and exec.
struct NamespacePlan {
    // Where the host's /dev is bound inside the namespace, so its entries stay reachable once the
    // tmpfs covers /dev.
    std::string oldDev;
    std::string sockPath;
    // links[i] and targets[i] belong together by index; both vectors always grow in step.
    std::vector<std::string> links;   // "/dev/<name>"
    std::vector<std::string> targets; // "<oldDev>/<name>"
};

NamespacePlan PlanNamespace(const TempDir &dir, const SyslogSink &sink)
{
    NamespacePlan plan;
    plan.oldDev = dir.file("olddev");
    plan.sockPath = sink.socketPath();
    mkdir(plan.oldDev.c_str(), 0700);
    if (DIR *d = opendir("/dev")) {
        while (dirent *e = readdir(d)) {
            std::string name = e->d_name;
            // "log" is left out so EnterNamespace can make /dev/log the sink's socket rather than
            // a link to the host's.
            if (name == "." || name == ".." || name == "log") {
                continue;
            }
            plan.links.push_back("/dev/" + name);
            plan.targets.push_back(plan.oldDev + "/" + name);
        }
        closedir(d);
    }
    return plan;
}

bool EnterNamespace(const NamespacePlan &plan)
{
    if (unshare(CLONE_NEWNS) != 0) {
        return false;
    }
    // Propagation is made private before any mount, so the /dev changes below stay in the child's
    // namespace and never reach the host.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return false;
    }
    // The bind must come before the tmpfs mount; afterwards the host's /dev would be hidden under
    // it.
    if (mount("/dev", plan.oldDev.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
        return false;
    }
    if (mount("tmpfs", "/dev", "tmpfs", MS_NOSUID, "mode=0755") != 0) {
        return false;
    }
    // Failed links are ignored; only the /dev/log link decides success, and its failure ends the
    // child with 121.
    for (size_t i = 0; i < plan.links.size(); ++i) {
        (void)symlink(plan.targets[i].c_str(), plan.links[i].c_str());
    }
    return symlink(plan.sockPath.c_str(), "/dev/log") == 0;
}

// The returned pointers point into storage, so storage must outlive them and stay unchanged until
// execve; the program path goes first as argv[0].
std::vector<char *> Argv(const std::string &program, const std::vector<std::string> &args,
                         std::vector<std::string> &storage)
{
    storage.clear();
    storage.emplace_back(program);
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &s : storage) {
        argv.push_back(s.data());
    }
    argv.push_back(nullptr);
    return argv;
}

// Shell-like mapping: a normal exit gives its code, a signal gives 128 + signal (SIGKILL, 9, gives
// 137), anything else -1.
int StatusOf(int raw)
{
    if (WIFEXITED(raw)) {
        return WEXITSTATUS(raw);
    }
    if (WIFSIGNALED(raw)) {
        return 128 + WTERMSIG(raw);
    }
    return -1;
}

} // namespace

// The probe runs in a throwaway child so the test process never leaves its own mount namespace; a
// failed fork also gives false.
bool CanIsolateSyslog()
{
    pid_t child = fork();
    if (child == 0) {
        _exit(unshare(CLONE_NEWNS) == 0 ? 0 : 1);
    }
    int raw = 0;
    return child > 0 && waitpid(child, &raw, 0) == child && WIFEXITED(raw) && WEXITSTATUS(raw) == 0;
}

SyslogSink::SyslogSink(const TempDir &dir) : path_(dir.file("log.sock"))
{
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
        return;
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // sun_path needs room for the terminating NUL, so a path as long as sun_path is rejected too;
    // fd_ = -1 then makes ok() false.
    if (path_.size() >= sizeof(addr.sun_path)) {
        close(fd_);
        fd_ = -1;
        return;
    }
    std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
    if (bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
        close(fd_);
        fd_ = -1;
        return;
    }
    // Writable by every user, so a daemon running under another uid can still send to it.
    chmod(path_.c_str(), 0666);
}

SyslogSink::~SyslogSink()
{
    if (fd_ >= 0) {
        close(fd_);
    }
}

// Waits up to timeoutMs for the first datagram, then reads without blocking until the queue is
// empty or 1000 datagrams were taken; a datagram over 4096 bytes is cut to that size.
void SyslogSink::Drain(int timeoutMs)
{
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) {
        return;
    }
    for (int i = 0; i < 1000; ++i) {
        char buf[4096];
        ssize_t n = recv(fd_, buf, sizeof(buf), MSG_DONTWAIT);
        if (n <= 0) {
            return;
        }
        std::string text(buf, static_cast<size_t>(n));
        SyslogRecord rec{-1, text};
        // "<PRI>..." as the C library sends it.
        if (text.size() > 2 && text[0] == '<') {
            size_t close = text.find('>');
            if (close != std::string::npos) {
                rec.priority = std::atoi(text.substr(1, close - 1).c_str());
                rec.text = text.substr(close + 1);
            }
        }
        records_.push_back(rec);
    }
}

bool SyslogSink::WaitFor(const std::string &text, std::chrono::milliseconds deadline, SyslogRecord *found)
{
    const auto end = std::chrono::steady_clock::now() + deadline;
    // seen starts at 0, so records drained by earlier calls are searched too; later rounds look
    // only at newly added ones.
    size_t seen = 0;
    for (;;) {
        for (; seen < records_.size(); ++seen) {
            if (records_[seen].text.find(text) != std::string::npos) {
                if (found != nullptr) {
                    *found = records_[seen];
                }
                return true;
            }
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        // Each round drains for at most 100 ms: with 250 ms left it waits 100, with 40 left it
        // waits 40.
        Drain(static_cast<int>(std::min<long>(left.count(), 100)));
    }
}

Daemon::Daemon() = default;

Daemon::~Daemon()
{
    Stop();
}

bool Daemon::Start(const std::vector<std::string> &args, const SyslogSink *sink)
{
    NamespacePlan plan;
    if (sink != nullptr) {
        plan = PlanNamespace(dir_, *sink);
    }
    std::vector<std::string> storage;
    std::vector<char *> argv = Argv(program_, args, storage);
    std::string outPath = dir_.file("stdout");
    std::string cwd = dir_.path();
    const std::vector<int> closeFds = closeFds_;
    // Made before the fork: the child of a threaded test may not allocate.
    std::vector<std::string> envStorage = MergeEnv(env_);
    std::vector<char *> envp;
    for (std::string &e : envStorage) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    // Opened in the parent so a bad path fails Start before any fork; O_CLOEXEC keeps the
    // descriptor out of the daemon.
    const int netns = netns_.empty() ? -1 : open(netns_.c_str(), O_RDONLY | O_CLOEXEC);
    if (!netns_.empty() && netns < 0) {
        return false;
    }
    pid_ = fork();
    if (pid_ < 0) {
        if (netns >= 0) {
            (void)close(netns);
        }
        return false;
    }
    if (pid_ == 0) {
        int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // The child's exit codes tell setups apart: 120 output or working folder, 121 mount
        // namespace, 123 network namespace, 122 execve itself failed.
        if (out < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0 || chdir(cwd.c_str()) != 0) {
            _exit(120);
        }
        int null = open("/dev/null", O_RDONLY);
        if (null >= 0) {
            dup2(null, 0);
        }
        if (sink != nullptr && !EnterNamespace(plan)) {
            _exit(121);
        }
        if (netns >= 0 && setns(netns, CLONE_NEWNET) != 0) {
            _exit(123);
        }
        // Closed after the dup2 calls, so closing 1 or 2 here undoes the redirection to the stdout
        // file.
        for (int fd : closeFds) {
            (void)close(fd);
        }
        execve(argv[0], argv.data(), envp.data());
        _exit(122);
    }
    if (netns >= 0) {
        (void)close(netns);
    }
    return true;
}

std::string Daemon::Stdout() const
{
    // Reads the whole file on every call; WaitForStdout re-reads it until text shows up.
    return ReadFile(dir_.file("stdout"));
}

bool Daemon::WaitForStdout(const std::string &text, std::chrono::milliseconds deadline) const
{
    return WaitFor([&] { return Stdout().find(text) != std::string::npos; }, deadline);
}

int Daemon::WaitExit(std::chrono::milliseconds deadline)
{
    if (pid_ <= 0) {
        return -1;
    }
    int raw = 0;
    int status = -1;
    bool done = WaitFor(
        [&] {
            // WNOHANG keeps each check from blocking; on a deadline -1 is returned and pid_ keeps
            // the child, so Stop can still kill it.
            pid_t r = waitpid(pid_, &raw, WNOHANG);
            if (r == pid_) {
                status = StatusOf(raw);
                return true;
            }
            return false;
        },
        deadline);
    if (done) {
        pid_ = -1;
    }
    return status;
}

void Daemon::Stop()
{
    if (pid_ <= 0) {
        return;
    }
    // SIGKILL and a blocking waitpid leave no zombie; as the destructor calls this, a Daemon
    // leaving scope never leaves its child running.
    kill(pid_, SIGKILL);
    int raw = 0;
    (void)waitpid(pid_, &raw, 0);
    pid_ = -1;
}

RunResult RunToExit(const std::vector<std::string> &args, std::chrono::milliseconds deadline)
{
    Daemon d;
    if (!d.Start(args)) {
        return {-1, ""};
    }
    // On a deadline status is -1; the output written so far is still read before d's destructor
    // kills the child.
    int status = d.WaitExit(deadline);
    return {status, d.Stdout()};
}

} // namespace arbtest

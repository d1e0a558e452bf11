// Small helpers shared by the tests.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace arbtest {

// The test's environment with extra "NAME=value" entries added or replacing those of the same name.
std::vector<std::string> MergeEnv(const std::vector<std::string> &extra);

// A fresh folder under the system's temporary directory, removed with its content at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Polls cond every few milliseconds until it holds or the deadline passes; returns its last value.
bool WaitFor(const std::function<bool()> &cond, std::chrono::milliseconds deadline);

std::string ReadFile(const std::string &path);

// How many times needle occurs in text, occurrences not overlapping.
size_t CountIn(const std::string &text, const std::string &needle);

// The full path of a program of the host (the folders of PATH, then the system's), or empty.
std::string FindProgram(const std::string &name);

} // namespace arbtest

// Collects the records a test produces: the log runs in ring mode and the ring is drained through
// the module's own drain into a memory file.
#pragma once

#include <string>

#include "df_types.h"

namespace arbtest {

class LogCapture {
public:
    // Starts the log afresh (ring mode, records of every level when debug is true).
    explicit LogCapture(bool debug = true);
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    // Everything recorded since the last call.
    std::string Take();
    // Everything recorded since the capture started.
    const std::string &All();
    bool Contains(const std::string &text) { return All().find(text) != std::string::npos; }

private:
    std::string all_;
};

} // namespace arbtest

// A descriptor owned by a scope: closed on every way out, or earlier by Close() where the caller
// needs the result of close (a delayed write error shows there).
#pragma once

#include <unistd.h>

#include "df_types.h"

class LvosFd {
public:
    explicit LvosFd(i32 fd) : fd_(fd) {}
    ~LvosFd()
    {
        if (fd_ >= 0) {
            (void)close(fd_);
        }
    }
    LvosFd(const LvosFd &) = delete;
    LvosFd &operator=(const LvosFd &) = delete;
    i32 get() const { return fd_; }
    i32 Close()
    {
        const i32 ret = close(fd_);
        fd_ = -1;
        return ret;
    }

private:
    i32 fd_;
};

// SPDX-License-Identifier: MIT
// Captures what the code under test writes to standard output or standard error.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace sorvel_test {

/// Redirects one of the standard streams' descriptors into a temporary file until take().
class FdCapture {
  public:
    FdCapture(int fd, std::FILE* stream) : fd_(fd), stream_(stream) {
        std::fflush(stream_);
        saved_ = dup(fd_);
        file_ = std::tmpfile();
        if (saved_ < 0 || file_ == nullptr || dup2(fileno(file_), fd_) < 0) {
            std::abort();
        }
    }
    FdCapture(const FdCapture&) = delete;
    FdCapture& operator=(const FdCapture&) = delete;
    ~FdCapture() {
        restore();
        if (file_ != nullptr) {
            std::fclose(file_);
        }
    }

    /// Stops capturing and returns everything written since construction.
    std::string take() {
        restore();
        std::string text;
        if (file_ != nullptr) {
            std::rewind(file_);
            char buf[4096];
            size_t n = 0;
            while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) {
                text.append(buf, n);
            }
            std::fclose(file_);
            file_ = nullptr;
        }
        return text;
    }

  private:
    void restore() {
        if (saved_ >= 0) {
            std::fflush(stream_);
            dup2(saved_, fd_);
            close(saved_);
            saved_ = -1;
        }
    }

    int fd_;
    std::FILE* stream_;
    int saved_ = -1;
    std::FILE* file_ = nullptr;
};

struct StdoutCapture : FdCapture {
    StdoutCapture() : FdCapture(STDOUT_FILENO, stdout) {}
};
struct StderrCapture : FdCapture {
    StderrCapture() : FdCapture(STDERR_FILENO, stderr) {}
};

}  // namespace sorvel_test

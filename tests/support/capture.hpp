// Captures what the code under test prints on standard output (the debug trace).
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace sorvel_test {

/// Redirects file descriptor 1 into a temporary file from construction until take().
class StdoutCapture {
  public:
    StdoutCapture() {
        std::fflush(stdout);
        saved_ = dup(STDOUT_FILENO);
        file_ = std::tmpfile();
        if (saved_ < 0 || file_ == nullptr) {
            std::abort();
        }
        dup2(fileno(file_), STDOUT_FILENO);
    }
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;
    ~StdoutCapture() { restore(); }

    /// Stops capturing and returns everything printed since construction.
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
            std::fflush(stdout);
            dup2(saved_, STDOUT_FILENO);
            close(saved_);
            saved_ = -1;
        }
    }

    int saved_ = -1;
    std::FILE* file_ = nullptr;
};

}  // namespace sorvel_test

// SPDX-License-Identifier: MIT
// Staging for runs as an ordinary user. A test that drops to uid 65534 and execs a build-tree
// binary fails when the build tree sits in a directory only root may enter (a root user's home,
// mode 0700): the ordinary user cannot reach the binary nor the libraries beside it. A Stage copies
// what such a run needs into a fresh directory under the system's temporary directory that every
// user may read and search, and removes it again when it goes out of scope.
#pragma once

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace sorvel_test {

class Stage {
  public:
    Stage() {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern =
            std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/sorvel-stage-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp " + pattern + " failed");
        dir_ = pattern;
        if (chmod(dir_.c_str(), 0755) != 0) throw std::runtime_error("chmod " + dir_ + " failed");
    }
    ~Stage() {
        nftw(
            dir_.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }, 16,
            FTW_DEPTH | FTW_PHYS);
    }
    Stage(const Stage&) = delete;
    Stage& operator=(const Stage&) = delete;

    /// Copies `source` to `relative` under the stage (directories made as needed, mode 0755 for
    /// the copy); returns the staged path.
    std::string add(const std::string& source, const std::string& relative) {
        const std::string target = dir_ + "/" + relative;
        for (std::size_t slash = target.find('/', dir_.size() + 1); slash != std::string::npos;
             slash = target.find('/', slash + 1)) {
            const std::string sub = target.substr(0, slash);
            if (mkdir(sub.c_str(), 0755) != 0 && errno != EEXIST) throw std::runtime_error("mkdir " + sub);
        }
        const int in = open(source.c_str(), O_RDONLY | O_CLOEXEC);
        const int out = open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
        if (in < 0 || out < 0) throw std::runtime_error("cannot stage " + source);
        char buf[65536];
        ssize_t n = 0;
        while ((n = read(in, buf, sizeof buf)) > 0) {
            if (write(out, buf, static_cast<std::size_t>(n)) != n)
                throw std::runtime_error("cannot stage " + source);
        }
        close(in);
        close(out);
        if (chmod(target.c_str(), 0755) != 0) throw std::runtime_error("chmod " + target);
        return target;
    }

    [[nodiscard]] const std::string& dir() const { return dir_; }

  private:
    std::string dir_;
};

}  // namespace sorvel_test

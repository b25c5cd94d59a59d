// SPDX-License-Identifier: MIT
// A fixed buffer for composing messages inside the trap handler, where stdio and allocation are
// not allowed: text is appended by hand and written with one write(2).
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace sorvel_sim {

class SafeText {
  public:
    SafeText& str(const char* s) noexcept {
        while (*s != '\0' && n_ < sizeof(buf_)) buf_[n_++] = *s++;
        return *this;
    }
    SafeText& ch(char c) noexcept {
        if (n_ < sizeof(buf_)) buf_[n_++] = c;
        return *this;
    }
    /// Lower-case hex with leading zeros to `digits` places, with "0x".
    SafeText& hex(std::uint64_t v, int digits = 8) noexcept {
        str("0x");
        char t[16];
        int k = 0;
        do {
            t[k++] = "0123456789abcdef"[v & 0xF];
            v >>= 4;
        } while ((v != 0 || k < digits) && k < 16);
        while (k > 0) ch(t[--k]);
        return *this;
    }
    SafeText& dec(std::uint64_t v, int width = 0) noexcept {
        char t[20];
        int k = 0;
        do {
            t[k++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v != 0);
        for (int pad = width - k; pad > 0; --pad) ch(' ');
        while (k > 0) ch(t[--k]);
        return *this;
    }
    /// Left-aligned in a field of `width` characters.
    SafeText& field(const char* s, std::size_t width) noexcept {
        std::size_t len = std::strlen(s);
        str(s);
        for (; len < width; ++len) ch(' ');
        return *this;
    }
    [[nodiscard]] const char* data() const noexcept { return buf_; }
    [[nodiscard]] std::size_t size() const noexcept { return n_; }
    void clear() noexcept { n_ = 0; }
    /// Writes everything to `fd`, retrying short writes; errors are ignored (nowhere to report).
    void flush(int fd) noexcept {
        std::size_t off = 0;
        while (off < n_) {
            ssize_t w = ::write(fd, buf_ + off, n_ - off);
            if (w <= 0) break;
            off += static_cast<std::size_t>(w);
        }
        n_ = 0;
    }

  private:
    char buf_[512];
    std::size_t n_ = 0;
};

}  // namespace sorvel_sim

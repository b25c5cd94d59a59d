// SPDX-License-Identifier: MIT
// The test program: maps and releases the peripheral register blocks, and reports the outcome
// through its exit status (0 success, 1 failure). Needs root on the board.

#include <unistd.h>

#include <cstdlib>

#include "sorvel.h"

namespace {

constexpr char kRefusal[] = "****You need to be root to properly run this test program\n";

}  // namespace

int main(int argc, char** argv) {
    (void)argc;
    (void)argv;

    // fakeroot reports uid 0 without the rights that mapping /dev/mem needs.
    if (geteuid() != 0 || getenv("FAKEROOTKEY") != nullptr) {
        // One unformatted write of the message's bytes, without the terminating zero.
        const ssize_t written = write(STDERR_FILENO, kRefusal, sizeof kRefusal - 1);
        (void)written;
        return 1;
    }
    if (sorvel_init() == 0) {
        return 1;  // sorvel_init() has said why
    }
    if (sorvel_close() == 0) {
        return 1;
    }
    return 0;
}

// SPDX-License-Identifier: MIT
// Link-time seam for the mapping tests: the test binary defines open, open64, mmap, mmap64, munmap
// and close itself, so the library (linked statically) calls these instead of the C library's.
// Calls on "/dev/mem", on the descriptors handed out for it and on the fake mappings are recorded
// and answered from a script; everything else goes on to the real functions, so GoogleTest and the
// C library keep working. The real /dev/mem is never opened: its path is never forwarded.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace core_seam {

enum class Call { Open, Mmap, Munmap, Close };

struct Event {
    Call call = Call::Open;
    std::string path;         // Open: the path
    int flags = 0;            // Open: the flags; Mmap: MAP_* flags
    int prot = 0;             // Mmap
    int fd = -1;              // Mmap, Close: the descriptor; Open: the descriptor returned
    uintptr_t addr = 0;       // Mmap: the hint; Munmap: the address
    uintptr_t result = 0;     // Mmap: the address returned
    size_t length = 0;        // Mmap, Munmap
    uint64_t offset = 0;      // Mmap
    bool large_file = false;  // Open/Mmap: reached through the 64-bit-offset entry point
};

/// The first-generation board's device-tree soc/ranges: bus 0x7E000000 at physical 0x20000000.
inline const std::vector<uint8_t> kFirstGenRanges = {0x7E, 0x00, 0x00, 0x00, 0x20, 0x00,
                                                     0x00, 0x00, 0x02, 0x00, 0x00, 0x00};

struct Script {
    int open_errno = 0;  // not 0: the open of /dev/mem fails with this error
    // The open of /dev/gpiomem fails with this error (missing by default, as on a PC); 0 answers
    // it as /dev/mem is answered. The machine's own node is never opened.
    int gpiomem_errno = ENOENT;
    int mmap_fail_at = -1;  // index (0-based, counted since reset()) of the mmap that fails
    int mmap_errno = 0;
    // The device tree's soc/ranges, as its open answers: these bytes, or (ranges_errno not 0) the
    // open fails with that error. The machine's own file is never read.
    std::vector<uint8_t> ranges = kFirstGenRanges;
    int ranges_errno = 0;
    // The other files of the board check (the root's #address-cells, the soc node's #size-cells,
    // linux,revision, model, /proc/cpuinfo, /dev/vcio): these contents; a file not listed here
    // is missing (ENOENT). The machine's own files are never read.
    std::map<std::string, std::vector<uint8_t>> board_files = {};
};

/// The paths of the board check's other files, as the seam answers them from Script::board_files.
bool is_board_file(const char* path);

/// Forgets every recorded event and the descriptors handed out, and installs `script`.
void reset(const Script& script = {});

/// Every event on /dev/mem (and /dev/gpiomem), their descriptors and the fake mappings since reset(), in call
/// order.
const std::vector<Event>& events();

/// Only the events of one kind, in call order.
std::vector<Event> events_of(Call call);

/// Opens of the device tree's soc/ranges since reset() (they are not among events()).
int ranges_opens();

/// True while `fd` is a descriptor the seam handed out for /dev/mem and that is not closed yet.
bool fd_open(int fd);

}  // namespace core_seam

// SPDX-License-Identifier: MIT
#include "runner/floor.hpp"

#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace sorvel_sim {
namespace {

constexpr unsigned kIndex = CAP_TO_INDEX(CAP_SYS_RAWIO);
constexpr unsigned kBit = CAP_TO_MASK(CAP_SYS_RAWIO);

bool get_caps(__user_cap_header_struct& head, __user_cap_data_struct (&data)[2]) noexcept {
    head = {_LINUX_CAPABILITY_VERSION_3, 0};
    return syscall(SYS_capget, &head, data) == 0;
}

/// Whether `cap` is in the effective set (what PR_CAPBSET_DROP asks of CAP_SETPCAP).
bool holds(const __user_cap_data_struct (&data)[2], unsigned cap) noexcept {
    return (data[CAP_TO_INDEX(cap)].effective & CAP_TO_MASK(cap)) != 0;
}

}  // namespace

const char* enter_floor() noexcept {
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return "cannot set no-new-privileges";
    // Ambient capabilities appeared in Linux 4.3: without them there is nothing to lower.
    if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_LOWER, CAP_SYS_RAWIO, 0, 0) != 0 && errno != EINVAL)
        return "cannot lower CAP_SYS_RAWIO from the ambient set";
    __user_cap_header_struct head{};
    __user_cap_data_struct data[2]{};
    if (!get_caps(head, data)) return "cannot read the capability sets";
    // The bounding set changes only with CAP_SETPCAP (root has it; an ordinary user has neither).
    if (holds(data, CAP_SETPCAP) && prctl(PR_CAPBSET_DROP, CAP_SYS_RAWIO, 0, 0, 0) != 0)
        return "cannot drop CAP_SYS_RAWIO from the bounding set";
    data[kIndex].effective &= ~kBit;
    data[kIndex].permitted &= ~kBit;
    data[kIndex].inheritable &= ~kBit;
    if (syscall(SYS_capset, &head, data) != 0) return "cannot drop CAP_SYS_RAWIO";
    if (!on_floor()) {
        errno = EPERM;
        return "CAP_SYS_RAWIO is still held";
    }
    return nullptr;
}

bool on_floor() noexcept {
    if (prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) != 1) return false;
    __user_cap_header_struct head{};
    __user_cap_data_struct data[2]{};
    if (!get_caps(head, data)) return false;
    if (((data[kIndex].effective | data[kIndex].permitted | data[kIndex].inheritable) & kBit) != 0)
        return false;
    if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_IS_SET, CAP_SYS_RAWIO, 0, 0) == 1) return false;
    return !holds(data, CAP_SETPCAP) || prctl(PR_CAPBSET_READ, CAP_SYS_RAWIO, 0, 0, 0) == 0;
}

}  // namespace sorvel_sim

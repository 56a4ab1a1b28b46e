/*
 * Drops root's effective capabilities with the raw capget and capset calls, writing the permitted
 * and inheritable sets back as they were read.
 */
#include <test/util/permission_bits.h>

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace test {

bool ObeyPermissionBits()
{
    if (geteuid() != 0) return true;
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
    if (syscall(SYS_capget, &header, data) != 0) return false;
    // Version 3 spreads each set over two 32-bit words, so both are cleared.
    for (__user_cap_data_struct& set : data) set.effective = 0;
    return syscall(SYS_capset, &header, data) == 0;
}

} // namespace test

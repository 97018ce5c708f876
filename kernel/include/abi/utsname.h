/* The system name record of uname, and the reboot call's magic words and
 * commands. Shared by the kernel (C++) and the user library (C);
 * plain C. */
#ifndef _ABI_UTSNAME_H
#define _ABI_UTSNAME_H
#include <abi/types.h>

#define UTS_FIELD_LEN 65

/* Copied to user space as one 390-byte block. */
struct new_utsname {
    char sysname[UTS_FIELD_LEN];
    char nodename[UTS_FIELD_LEN];
    char release[UTS_FIELD_LEN];
    char version[UTS_FIELD_LEN];
    char machine[UTS_FIELD_LEN];
    char domainname[UTS_FIELD_LEN];
};
ABI_ASSERT(sizeof(struct new_utsname) == 390, "name record");

/* The reboot call's magic words: the first argument must be REBOOT_MAGIC1,
 * the second one of the other three. */
#define REBOOT_MAGIC1 0x7a3c19e5u
#define REBOOT_MAGIC2 0x0da7e1a1u
#define REBOOT_MAGIC2A 0x19990314u
#define REBOOT_MAGIC2B 0x20000314u

#define REBOOT_CMD_RESTART 0x01234567u
#define REBOOT_CMD_HALT 0xcdef0123u
#define REBOOT_CMD_POWER_OFF 0x4321fedcu
#define REBOOT_CMD_CAD_ON 0x89abcdefu
#define REBOOT_CMD_CAD_OFF 0x00000000u
#define REBOOT_CMD_RESTART2 0xa1b2c3d4u

#endif

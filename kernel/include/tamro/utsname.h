// The system name record, the reboot call's notifier chain and the few
// identity helpers other code asks about.
#ifndef _TAMRO_UTSNAME_H
#define _TAMRO_UTSNAME_H

#include <asm/semaphore.h>
#include <tamro/notifier.h>

#define UTS_FIELD_LEN 65

// Copied to user space as one 390-byte block.
struct new_utsname {
    char sysname[UTS_FIELD_LEN];
    char nodename[UTS_FIELD_LEN];
    char release[UTS_FIELD_LEN];
    char version[UTS_FIELD_LEN];
    char machine[UTS_FIELD_LEN];
    char domainname[UTS_FIELD_LEN];
};
static_assert(sizeof(new_utsname) == 390);

// Reboot events handed to the notifier chain.
#define SYS_RESTART 1
#define SYS_HALT 2
#define SYS_POWER_OFF 3

// The reboot call's magic words: the first argument must be REBOOT_MAGIC1,
// the second one of the other three.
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

// securebits: with this bit set, user-id changes leave capabilities alone.
#define SECURE_NO_SETUID_FIXUP 4

struct task_struct;

extern "C" {
extern new_utsname system_utsname;
extern rw_semaphore uts_sem;
extern notifier_block* reboot_notifier_list;
extern int ctrl_alt_del_enabled;
extern unsigned securebits;

int register_reboot_notifier(notifier_block* nb);
int unregister_reboot_notifier(notifier_block* nb);
int notifier_call_chain(notifier_block** list, unsigned long event, void* data);
void handle_ctrl_alt_del(void);
int in_group_p(unsigned gid);
int group_member(unsigned gid);
}

#endif

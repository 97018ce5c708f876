// The system name record, the reboot call's notifier chain and the few
// identity helpers other code asks about.
#ifndef _TAMRO_UTSNAME_H
#define _TAMRO_UTSNAME_H
#include <abi/utsname.h>
#include <asm/semaphore.h>
#include <tamro/notifier.h>

// Reboot events handed to the notifier chain.
#define SYS_RESTART 1
#define SYS_HALT 2
#define SYS_POWER_OFF 3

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

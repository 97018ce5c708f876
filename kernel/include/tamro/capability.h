// Capabilities: bits of a task's effective set, also bounded by cap_bset.
#ifndef _TAMRO_CAPABILITY_H
#define _TAMRO_CAPABILITY_H
#include <tamro/types.h>

#define CAP_CHOWN 0
#define CAP_DAC_OVERRIDE 1
#define CAP_DAC_READ_SEARCH 2
#define CAP_FOWNER 3
#define CAP_FSETID 4
#define CAP_KILL 5
#define CAP_SETGID 6
#define CAP_SETUID 7
#define CAP_SETPCAP 8
#define CAP_IPC_LOCK 14
#define CAP_SYS_MODULE 16
#define CAP_SYS_RAWIO 17
#define CAP_SYS_CHROOT 18
#define CAP_SYS_ADMIN 21
#define CAP_SYS_BOOT 22
#define CAP_SYS_NICE 23
#define CAP_SYS_RESOURCE 24
#define CAP_SYS_TIME 25
#define CAP_SYS_TTY_CONFIG 26
#define CAP_MKNOD 27

// The one version of the user's capability records.
#define CAPABILITY_VERSION 0x19980330

// User records of capget and capset.
struct cap_user_header {
    u32 version;
    int pid;
};
struct cap_user_data {
    u32 effective;
    u32 permitted;
    u32 inheritable;
};

extern "C" {
// Bounding set: no task holds a capability outside it. All ones at boot.
extern u32 cap_bset;

// True when bit cap is set in the current task's cap_effective and in
// cap_bset; a true answer marks the task as having used privilege (0x100).
bool capable(int cap);
}

#endif

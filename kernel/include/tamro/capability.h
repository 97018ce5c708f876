// Capabilities: bits of a task's effective set, also bounded by cap_bset.
#ifndef _TAMRO_CAPABILITY_H
#define _TAMRO_CAPABILITY_H

#define CAP_CHOWN 0
#define CAP_DAC_OVERRIDE 1
#define CAP_DAC_READ_SEARCH 2
#define CAP_FOWNER 3
#define CAP_FSETID 4
#define CAP_SYS_RAWIO 17
#define CAP_SYS_CHROOT 18
#define CAP_SYS_ADMIN 21
#define CAP_SYS_TTY_CONFIG 26
#define CAP_MKNOD 27

extern "C" {
// True when bit cap is set in the current task's cap_effective and in
// cap_bset; a true answer marks the task as having used privilege (0x100).
bool capable(int cap);
}

#endif

/* Capabilities: the bit numbers, and the records of capget and capset.
 * Shared by the kernel (C++) and the user library (C); plain C. */
#ifndef _ABI_CAPABILITY_H
#define _ABI_CAPABILITY_H

#define CAP_CHOWN 0
#define CAP_DAC_OVERRIDE 1
#define CAP_DAC_READ_SEARCH 2
#define CAP_FOWNER 3
#define CAP_FSETID 4
#define CAP_KILL 5
#define CAP_SETGID 6
#define CAP_SETUID 7
#define CAP_SETPCAP 8
#define CAP_IMMUTABLE 9 // set or clear the append-only and immutable flags
#define CAP_NET_BIND_SERVICE 10
#define CAP_NET_BROADCAST 11
#define CAP_NET_ADMIN 12
#define CAP_NET_RAW 13
#define CAP_IPC_LOCK 14
#define CAP_SYS_MODULE 16
#define CAP_SYS_RAWIO 17
#define CAP_SYS_CHROOT 18
#define CAP_SYS_PTRACE 19
#define CAP_SYS_ADMIN 21
#define CAP_SYS_BOOT 22
#define CAP_SYS_NICE 23
#define CAP_SYS_RESOURCE 24
#define CAP_SYS_TIME 25
#define CAP_SYS_TTY_CONFIG 26
#define CAP_MKNOD 27

/* The one version of the user's capability records. */
#define CAPABILITY_VERSION 0x19980330

/* User records of capget and capset. */
struct cap_user_header {
    unsigned int version;
    int pid;
};
struct cap_user_data {
    unsigned int effective;
    unsigned int permitted;
    unsigned int inheritable;
};

#endif

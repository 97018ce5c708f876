/* The socket interface as user programs see it: families, types, message
 * and option numbers (MIPS numbering), the message header, control
 * messages and UNIX-domain addresses. Plain C, shared by the kernel and the
 * user library. */
#ifndef _ABI_SOCKET_H
#define _ABI_SOCKET_H
#include <abi/uio.h>

#define AF_UNSPEC 0
#define AF_UNIX 1
#define AF_INET 2
#define AF_PACKET 17
#define NPROTO 32
#define PF_UNIX AF_UNIX
#define PF_INET AF_INET

#define SOCK_DGRAM 1
#define SOCK_STREAM 2
#define SOCK_RAW 3
#define SOCK_SEQPACKET 5
#define SOCK_PACKET 10

#define MSG_OOB 0x01
#define MSG_PEEK 0x02
#define MSG_DONTROUTE 0x04
#define MSG_CTRUNC 0x08
#define MSG_TRUNC 0x20
#define MSG_PROBE 0x10
#define MSG_DONTWAIT 0x40
#define MSG_EOR 0x80
#define MSG_WAITALL 0x100
#define MSG_CONFIRM 0x800
#define MSG_ERRQUEUE 0x2000
#define MSG_NOSIGNAL 0x4000

#define SOL_SOCKET 0xffff
#define SO_DEBUG 1
#define SO_REUSEADDR 4
#define SO_KEEPALIVE 8
#define SO_DONTROUTE 16
#define SO_BROADCAST 0x20
#define SO_LINGER 0x80
#define SO_OOBINLINE 0x100
#define SO_NO_CHECK 11
#define SO_PRIORITY 12
#define SO_BSDCOMPAT 14
#define SO_PASSCRED 17
#define SO_PEERCRED 18
#define SO_BINDTODEVICE 25
#define SO_PEERNAME 28
#define SO_SNDBUF 0x1001
#define SO_RCVBUF 0x1002
#define SO_SNDLOWAT 0x1003
#define SO_RCVLOWAT 0x1004
#define SO_SNDTIMEO 0x1005
#define SO_RCVTIMEO 0x1006
#define SO_ERROR 0x1007
#define SO_TYPE 0x1008

#define SCM_RIGHTS 1
#define SCM_CREDENTIALS 2
#define SCM_MAX_FD 255

#define SHUT_RD 0
#define SHUT_WR 1
#define SHUT_RDWR 2

/* Socket ioctls of the UNIX family: bytes readable, bytes the peer has not
 * yet consumed. */
#define SIOCINQ 0x467F
#define SIOCOUTQ 0x7472
/* Whether the read position is at the urgent mark. */
#define SIOCATMARK 0x40047307

/* sys_socketcall's call numbers. */
#define SYS_SOCKET 1
#define SYS_BIND 2
#define SYS_CONNECT 3
#define SYS_LISTEN 4
#define SYS_ACCEPT 5
#define SYS_GETSOCKNAME 6
#define SYS_GETPEERNAME 7
#define SYS_SOCKETPAIR 8
#define SYS_SEND 9
#define SYS_RECV 10
#define SYS_SENDTO 11
#define SYS_RECVFROM 12
#define SYS_SHUTDOWN 13
#define SYS_SETSOCKOPT 14
#define SYS_GETSOCKOPT 15
#define SYS_SENDMSG 16
#define SYS_RECVMSG 17

#define MAX_SOCK_ADDR 128 /* the kernel's address buffer */

struct sockaddr {
    unsigned short sa_family;
    char sa_data[14];
};

#define UNIX_PATH_MAX 108
struct sockaddr_un {
    unsigned short sun_family;
    char sun_path[UNIX_PATH_MAX];
};

struct msghdr {
    void* msg_name;
    int msg_namelen;
    struct iovec* msg_iov;
    unsigned int msg_iovlen;
    void* msg_control;
    unsigned int msg_controllen;
    unsigned int msg_flags;
};

struct cmsghdr {
    unsigned int cmsg_len;
    int cmsg_level;
    int cmsg_type;
};

struct ucred {
    int pid;
    int uid;
    int gid;
};

struct linger {
    int l_onoff;
    int l_linger;
};

#define CMSG_ALIGN(len) (((len) + 3) & ~3U)
#define CMSG_LEN(len) (sizeof(struct cmsghdr) + (len))
#define CMSG_SPACE(len) (sizeof(struct cmsghdr) + CMSG_ALIGN(len))
#define CMSG_DATA(c) ((unsigned char*)((struct cmsghdr*)(c) + 1))

#endif

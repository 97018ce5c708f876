/* poll's records and event bits, and select's descriptor sets.
 * Shared by the kernel (C++) and the user library (C); plain C. */
#ifndef _ABI_POLL_H
#define _ABI_POLL_H
#include <abi/types.h>

#define POLLIN 0x0001
#define POLLPRI 0x0002
#define POLLOUT 0x0004
#define POLLERR 0x0008
#define POLLHUP 0x0010
#define POLLNVAL 0x0020
#define POLLRDNORM 0x0040
#define POLLRDBAND 0x0080
#define POLLWRNORM POLLOUT
#define POLLWRBAND 0x0100
#define POLLMSG 0x0400

/* 8 bytes each. */
struct pollfd {
    int fd; /* negative: skipped, answered with 0 */
    short events;
    short revents;
};

/* select's sets: descriptor d is bit d % 32 of 32-bit word d / 32; the
 * kernel reads and writes only the words that cover the n it is given. */
#define SELECT_SETSIZE 1024
#define SELECT_WORDS(n) (((n) + 31) / 32)
struct select_set {
    unsigned int bits[SELECT_WORDS(SELECT_SETSIZE)];
};

ABI_ASSERT(sizeof(struct pollfd) == 8, "poll record");

#endif

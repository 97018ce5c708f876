/* The ioctl commands every file answers, and those of regular files and
 * pipes. Shared by the kernel (C++) and the user library (C); plain C. */
#ifndef _ABI_IOCTLS_H
#define _ABI_IOCTLS_H

#define FIOCLEX 0x6601
#define FIONCLEX 0x6602
#define FIOASYNC 0x667d
#define FIONBIO 0x667e
#define FIONREAD 0x467f
#define FIBMAP 0x20000001
#define FIGETBSZ 0x20000002

#endif

// I/O signals: a driver keeps a list of the files that asked for SIGIO
// (fasync_helper from its fasync slot) and signals their owners with
// kill_fasync when data comes or goes.
#ifndef _TAMRO_FASYNC_H
#define _TAMRO_FASYNC_H
#include <tamro/fs.h>

#define FASYNC_MAGIC 0x4601

struct fasync_struct {
    int fa_magic; // FASYNC_MAGIC while the entry is valid
    int fa_fd;
    fasync_struct* fa_next;
    filp* fa_file;
};

// Reasons for kill_fasync, each with its poll bits in the signal record.
#define POLL_IN 1
#define POLL_OUT 2
#define POLL_MSG 3
#define POLL_ERR 4
#define POLL_PRI 5
#define POLL_HUP 6

extern "C" {
// At most one entry per file: on != 0 adds (1) or updates (0) it, on == 0
// removes it (1) or finds none (0); -ENOMEM. Interrupts are off while the
// list changes, so kill_fasync may walk it from an interrupt handler.
[[nodiscard]] int fasync_helper(int fd, filp* file, int on, fasync_struct** list);
void kill_fasync(fasync_struct** list, int sig, int reason);
}

#endif

/* What the everyday commands share: mount flags, the shutdown step, and
 * the texts of modes, dates and numbers. */
#ifndef TAMRO_CMD_H
#define TAMRO_CMD_H
#include <abi/fcntl.h>
#include <abi/stat.h>
#include <tamro_user.h>

/* The mount call's flags and the magic word in the top half of them. */
#define MS_RDONLY 1
#define MS_NOSUID 2
#define MS_NODEV 4
#define MS_NOEXEC 8
#define MS_SYNCHRONOUS 16
#define MS_REMOUNT 32
#define MS_MGC_VAL 0xC0ED0000u

/* Before the machine stops: every mount but the root unmounted (newest
 * first), the buffers written back and the root remounted read-only, so
 * that the volumes are clean; what fails is said, prefixed with who. */
void prepare_shutdown(const char* who);

/* Stops the machine with the reboot call's command: prepare_shutdown
 * first, unless the one argument is -f; the status when the call fails. */
int stop_machine(int argc, char** argv, const char* who, unsigned command);

/* One line of /proc/mounts. */
struct mount_entry {
    char* device;
    char* dir;
    char* type;
    char* options;
};
#define MAX_MOUNTS 32
/* The mounts in mount order into entries (texts in a static buffer, good
 * until the next call); their number, or -1 with errno. */
int read_mounts(struct mount_entry* entries);

/* head's and tail's line count: "-n N" or "-N" at argv[*i] (10 without;
 * *i is moved past it); -1 when it is malformed. */
long line_count_option(int argc, char** argv, int* i);

/* "drwxr-xr-x" for a mode; out holds 11 bytes. */
void mode_text(unsigned mode, char* out);
/* "2026-12-28 07:03:15" for seconds since 1970 (UTC); out holds 20. */
void date_text(long seconds, char* out);
/* A decimal number without sign; -1 when s is not one. */
long parse_unsigned(const char* s);
/* The last component of a path. */
const char* base_name(const char* path);
/* dir + "/" + name into out (size bytes); -1 when it does not fit. */
int join_path(char* out, size_t size, const char* dir, const char* name);
char* strrchr(const char* s, int c);

#endif

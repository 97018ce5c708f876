/* The walk of the damaged-volume runs (t_ext2_walk, t_fat_walk). The IDE
 * disk of such a run (tests/boot/make_*_mutants.py) holds each volume
 * twice, on logical partitions hdaN (N odd, from 5) and hdaN+1. The first
 * copy is mounted read-only and walked: every directory read to its end,
 * every name lstat'ed, every file read (up to 1 MB), every link read and
 * followed. The second copy is mounted read-write, walked the same way,
 * and then written by the file system's own steps. Whatever the volume
 * holds the walk must come to its end; every failure is a return value it
 * prints. The lines, for the judges (tests/boot/check_*_mutants.py):
 *
 *   vol hdaN ro|rw mount R
 *   "  d PATH COUNT", "  d PATH again INO", "  f PATH SIZE BYTES CRC",
 *   "  l PATH READLINK STAT", "  gone PATH INO", "  WHAT PATH: ERROR"
 *   vol hdaN ro|rw end dirs D files F links L entries E errors N umount R
 *   walked N volumes
 *
 * With no disk (the test image's own run) nothing is walked. */
#ifndef TAMRO_WALK_H
#define TAMRO_WALK_H

struct walk_type {
    const char* fs;        /* the mount's type */
    const char* node;      /* the block node made for each partition */
    const char* mnt;       /* where each copy is mounted */
    const char* probe;     /* the file made and unlinked in every directory */
    void (*write)(void);   /* the read-write copy's own steps */
};

/* The walk of the copy at hand: its counts and the directories it saw. */
#define WALK_MAX_DIRS 32
struct walk_state {
    int dirs, files, links, errors, entries;
    unsigned int seen[WALK_MAX_DIRS * 4];
    int nseen;
    char dir_paths[WALK_MAX_DIRS][128];
    int ndirs;
};
extern struct walk_state walk_state;
extern unsigned char walk_buf[4096];

/* A failed call's result, -errno for -1. */
long walk_err(long r);
/* A negative r as the line "  WHAT PATH: R", counted as an error. */
void walk_note(long r, const char* what, const char* path);
/* n bytes of a pattern (salt) into a new file at path, read back and
 * fsynced; the errors as lines. */
void walk_write_file(const char* path, unsigned long n, int salt);
/* A file of the volume that the writes may change: "  gone PATH INO". */
void walk_doom(const char* path);
/* In every directory walked: the file probe written and unlinked, a
 * directory "fz_d" made and removed. */
void walk_every_dir(const char* probe);
/* Every volume pair of the disk; main's exit status. */
int walk_volumes(const struct walk_type* t);

#endif

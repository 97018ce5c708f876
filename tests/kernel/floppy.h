// TEST IMAGE ONLY: "tfd", a block driver of major 2 (the floppy's) whose
// unit N is the IDE partition hdaN: its requests are passed on to that
// partition. A root on it ("root=20N") is the one the boot-time RAM-disk
// load reads from; with such a root the test image runs no suites and
// boots as the product does (mount_root, then init).
#ifndef _FLOPPY_H
#define _FLOPPY_H

#define FLOPPY_MAJOR 2

extern "C" {
// Registers the driver (after the IDE disks are known, before the load).
void test_floppy_init(void);
// True when ROOT_DEV was on the floppy at that point.
bool test_floppy_root(void);
}

#endif

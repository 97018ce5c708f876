// Capabilities: bits of a task's effective set, also bounded by cap_bset.
#ifndef _TAMRO_CAPABILITY_H
#define _TAMRO_CAPABILITY_H
#include <abi/capability.h>
#include <tamro/types.h>

extern "C" {
// Bounding set: no task holds a capability outside it. All ones at boot.
extern u32 cap_bset;

// True when bit cap is set in the current task's cap_effective and in
// cap_bset; a true answer marks the task as having used privilege (0x100).
bool capable(int cap);
}

#endif

// What the host table suite runs against (host_fakes.cpp).
#ifndef TESTS_HOST_LOCKMGR_HOST_WORLD_H
#define TESTS_HOST_LOCKMGR_HOST_WORLD_H
#include <gtest/gtest.h>

#include <set>

#include "tests/host/seam/seam.h"
#include "tests/host/host_names.h"
#include <abi/capability.h>
#include <tamro/lockd.h>
#include <tamro/sched.h>

// Gathers in one shared object, hw, the switches and counters of the host table suite, and adds
// two inline readers that take the fsuid and the effective capabilities from whichever task
// seam::current_task points at when they are called.
struct host_world {
    bool fail_alloc = false;
    int live_records = 0;
    int xprts_made = 0;
    int clients_destroyed = 0;
    uid_t xprt_fsuid = 1;
    u32 xprt_caps = 0;
    rpc_program* client_program = nullptr;
    int client_flavor = -1;
    std::set<nlm_host*> held_by_server;
};
extern host_world hw;

inline uid_t current_task_fsuid()
{
    return seam::current_task->fsuid;
}
inline u32 current_task_caps()
{
    return seam::current_task->cap_effective;
}

#endif

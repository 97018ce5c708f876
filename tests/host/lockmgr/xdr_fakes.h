// The lock-manager message suite's stand-in server table: every handler
// records the procedure it was called for.
#ifndef TESTS_HOST_LOCKMGR_XDR_FAKES_H
#define TESTS_HOST_LOCKMGR_XDR_FAKES_H
#include <vector>

#include <tamro/types.h>

struct fake_server {
    std::vector<u32> handled;
};
extern fake_server fake_svc;

#endif

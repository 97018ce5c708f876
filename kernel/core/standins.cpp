// STAND-INS for the kernel core of later work: each keeps its final name and
// signature and does only what the start-up sequence needs now. The comment
// on each says what the real one will do.
#include <asm/current.h>
#include <asm/uaccess.h>
#include <tamro/capability.h>
#include <tamro/core.h>
#include <tamro/init.h>
#include <tamro/module.h>
#include <tamro/sched.h>
#include <tamro/wait.h>

extern "C" {

// Real: the kernel's own module record, last on the module list, with the
// kernel's exception table. Now: only its symbol count is used.
module kernel_module = {sizeof(module), nullptr, "", 0, 0, MOD_RUNNING, 0, 0, nullptr, nullptr, nullptr,
                        nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

// Real (identity and limits code): the same, serving getrusage too. The
// record is fully known, so it is filled here already: who 0 the task
// itself, -1 its reaped children, anything else both summed.
int fill_rusage(task_struct* t, int who, void* user_record)
{
    long utime = t->user_ticks, stime = t->system_ticks;
    unsigned long minflt = t->min_flt, majflt = t->maj_flt, nswap = t->nswap;
    if (who == -1) {
        utime = stime = 0;
        minflt = majflt = nswap = 0;
    }
    if (who != 0) {
        utime += t->child_user_ticks;
        stime += t->child_system_ticks;
        minflt += t->child_min_flt;
        majflt += t->child_maj_flt;
        nswap += t->child_nswap;
    }
    unsigned long r[18] = {};
    r[0] = utime / 100;
    r[1] = (utime % 100) * 10000;
    r[2] = stime / 100;
    r[3] = (stime % 100) * 10000;
    r[8] = minflt;
    r[9] = majflt;
    r[10] = nswap;
    return copy_to_user(user_record, r, sizeof(r)) ? -14 : 0;
}

} // extern "C"


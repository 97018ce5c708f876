// The pid search, apart from the task list so that the rule can be checked
// on its own. A pid is handed out only if no live task uses the number as
// its pid, process group or session; after a full walk every number up to
// the lowest higher value seen is known free and is handed out without one.
#ifndef _TAMRO_PID_ALLOC_H
#define _TAMRO_PID_ALLOC_H

#define PID_LIMIT 32768
#define PID_RESTART 300

struct pid_cursor {
    int last;      // the pid handed out last
    int next_safe; // numbers in (last, next_safe) are free
};

// walk(visit) calls visit(pid, pgrp, session) for every task in turn and
// stops early when visit returns false.
template <typename Walk>
inline int pid_cursor_next(pid_cursor& c, Walk walk)
{
    if (++c.last >= PID_LIMIT)
        c.last = PID_RESTART;
    else if (c.last < c.next_safe)
        return c.last;

    c.next_safe = PID_LIMIT;
    for (;;) {
        bool clash = false;
        walk([&](int pid, int pgrp, int session) -> bool {
            if (pid == c.last || pgrp == c.last || session == c.last) {
                clash = true;
                return false;
            }
            if (pid > c.last && pid < c.next_safe)
                c.next_safe = pid;
            if (pgrp > c.last && pgrp < c.next_safe)
                c.next_safe = pgrp;
            if (session > c.last && session < c.next_safe)
                c.next_safe = session;
            return true;
        });
        if (!clash)
            return c.last;
        if (++c.last >= c.next_safe) {
            if (c.last >= PID_LIMIT)
                c.last = PID_RESTART;
            c.next_safe = PID_LIMIT;
        }
    }
}

#endif

// Signal sets and actions (layout; posting and delivery come later).
#ifndef _TAMRO_SIGNAL_H
#define _TAMRO_SIGNAL_H

#define NSIGNALS 128

struct signal_set {
    unsigned long sig[NSIGNALS / 32];
};

// 32 bytes, the same layout as the user's record of rt_sigaction.
struct signal_action {
    unsigned long flags;
    unsigned long handler; // 0 default, 1 ignore, else a user address
    signal_set mask;
    unsigned long restorer;
    unsigned long reserved;
};

struct signal_action_table {
    int count;
    signal_action action[NSIGNALS]; // signal n uses entry n-1
};

struct signal_queue;

#endif

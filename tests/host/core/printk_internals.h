// What the log tests see of the log code's own state (printk_internals.cpp).
#ifndef PRINTK_INTERNALS_H
#define PRINTK_INTERNALS_H

#include <tamro/wait.h>

extern "C" wait_queue_head log_readers; // the log call's sleepers
// The next printk starts a line.
void kp_start_line();
// printk's line buffer.
const char* kp_line_buffer();

#endif

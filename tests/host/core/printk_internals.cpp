// The log code's line state, for the tests that start a fresh line or look
// into the line buffer.
#include "kernel/core/printk.cpp"

#include "printk_internals.h"

void kp_start_line()
{
    line_level = -1;
}

const char* kp_line_buffer()
{
    return printk_buf;
}

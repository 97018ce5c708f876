// printk's sink: the log string.
#include <cstdarg>
#include <cstdio>

#include "seam.h"

// Appends what fits in 1024 bytes to the log, but returns the full formatted length.
extern "C" int printk(const char* fmt, ...)
{
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    seam::log += buf;
    return n;
}

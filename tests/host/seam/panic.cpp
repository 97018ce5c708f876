// panic: back into the test with the message.
#include <cstdarg>
#include <cstdio>

#include "seam.h"

extern "C" void panic(const char* fmt, ...)
{
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    throw seam::panic_stop{buf};
}

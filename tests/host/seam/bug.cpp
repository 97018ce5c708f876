// BUG(): back into the test.
#include "seam.h"

extern "C" void __bug(const char* file, int line)
{
    throw seam::bug_stop{file, line};
}

// A kernel routine that must stop the kernel: run in a child (so that what
// it leaves half made stays there), it must end in panic with a message
// matching text (a regular expression).
#ifndef SEAM_EXPECT_PANIC_H
#define SEAM_EXPECT_PANIC_H
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "tests/host/seam/seam.h"

inline void expect_panic(const std::function<void()>& run, const std::string& text)
{
    EXPECT_EXIT(
        {
            try {
                run();
            } catch (const seam::panic_stop& p) {
                std::fprintf(stderr, "panic: <%s>\n", p.message.c_str());
                std::_Exit(3);
            }
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(3), "panic: <" + text + ">");
}

#endif

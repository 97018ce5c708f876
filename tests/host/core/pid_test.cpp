// The pid search: numbers in use as a pid, process group or session are
// skipped, a full walk leaves a run of numbers that need no walk, and the
// count wraps from 32767 to 300.
#include <gtest/gtest.h>

#include <vector>

#include <tamro/pid_alloc.h>

namespace {

struct ids {
    int pid, pgrp, session;
};

struct tasks {
    std::vector<ids> list;
    int walks = 0;

    int next(pid_cursor& c)
    {
        return pid_cursor_next(c, [this](auto visit) {
            walks++;
            for (const ids& t : list)
                if (!visit(t.pid, t.pgrp, t.session))
                    return;
        });
    }
};

TEST(KforkPid, CountsUpWithoutWalkingBelowTheSafeMark)
{
    tasks t;
    pid_cursor c = {0, PID_LIMIT};
    EXPECT_EQ(t.next(c), 1);
    EXPECT_EQ(t.next(c), 2);
    EXPECT_EQ(t.next(c), 3);
    EXPECT_EQ(t.walks, 0);
}

TEST(KforkPid, SkipsNumbersUsedAsPidGroupOrSession)
{
    struct row {
        ids task;
    };
    const row rows[] = {{{50, 1, 1}}, {{1, 50, 1}}, {{1, 1, 50}}};
    for (const row& r : rows) {
        tasks t;
        t.list = {{1, 1, 1}, r.task, {51, 51, 51}};
        pid_cursor c = {49, 0}; // a walk is due
        EXPECT_EQ(t.next(c), 52);
        EXPECT_EQ(c.next_safe, PID_LIMIT);
    }
}

TEST(KforkPid, AWalkLeavesARunThatNeedsNone)
{
    tasks t;
    t.list = {{1, 1, 1}, {400, 300, 300}, {120, 120, 900}};
    pid_cursor c = {9, 0};
    EXPECT_EQ(t.next(c), 10);
    EXPECT_EQ(t.walks, 1);
    EXPECT_EQ(c.next_safe, 120); // the lowest higher value of any field
    for (int want = 11; want < 120; want++)
        ASSERT_EQ(t.next(c), want);
    EXPECT_EQ(t.walks, 1);
    // 120 is taken: the walk moves past it, and the next mark is 300.
    EXPECT_EQ(t.next(c), 121);
    EXPECT_EQ(c.next_safe, 300);
}

TEST(KforkPid, WrapsTo300AndStillSkips)
{
    tasks t;
    t.list = {{1, 1, 1}, {300, 300, 300}, {301, 1, 1}, {303, 302, 1}};
    pid_cursor c = {PID_LIMIT - 1, PID_LIMIT};
    EXPECT_EQ(t.next(c), 304);
    EXPECT_GE(t.walks, 1);

    // A clash on the last number wraps inside the search.
    tasks u;
    u.list = {{PID_LIMIT - 1, 1, 1}, {300, 1, 1}};
    pid_cursor d = {PID_LIMIT - 2, 0};
    EXPECT_EQ(u.next(d), 301);
}

TEST(KforkPid, NeverHandsOutALiveNumber)
{
    // Every fifth number from 300 up is in use in one of the three fields.
    tasks t;
    for (int n = 300; n < 2000; n += 5)
        t.list.push_back(n % 3 == 0 ? ids{n, 1, 1} : n % 3 == 1 ? ids{2, n, 1} : ids{2, 1, n});
    pid_cursor c = {299, 0};
    for (int i = 0; i < 1000; i++) {
        int pid = t.next(c);
        ASSERT_GE(pid, 300);
        ASSERT_NE(pid % 5, 0) << pid;
    }
}

} // namespace

/* File-system types and super blocks from user mode: sysfs's three options
 * and its bad arguments, and ustat of a mounted and an unmounted device. */
#include <tamro_syscalls.h>
#include <tamro_test.h>

#define P(s) ((long)(s))

static long err_of(long r)
{
    return r == -1 ? -errno : r;
}

static int same(const char* a, const char* b)
{
    while (*a && *a == *b)
        a++, b++;
    return *a == *b;
}

int main(void)
{
    long types = sysfs(3, 0, 0);
    CHECK(types >= 1);
    long index = sysfs(1, P("testfs"), 0);
    CHECK(index >= 0 && index < types);
    char name[32];
    CHECK_EQ(sysfs(2, index, P(name)), 0);
    CHECK(same(name, "testfs"));
    CHECK_EQ(err_of(sysfs(1, P("no-such-type"), 0)), -EINVAL);
    CHECK_EQ(err_of(sysfs(1, P(""), 0)), -ENOENT);
    CHECK_EQ(err_of(sysfs(1, 0x10, 0)), -EFAULT);
    CHECK_EQ(err_of(sysfs(2, types, P(name))), -EINVAL);
    CHECK_EQ(err_of(sysfs(2, -1, P(name))), -EINVAL);
    CHECK_EQ(err_of(sysfs(2, index, 0x10)), -EFAULT);
    CHECK_EQ(err_of(sysfs(0, 0, 0)), -EINVAL);
    CHECK_EQ(err_of(sysfs(4, 0, 0)), -EINVAL);

    /* The root is the first anonymous device, 00:01. */
    long u[5] = {-1, -1, -1, -1, -1};
    CHECK_EQ(ustat(0x0001, P(u)), 0);
    CHECK(u[1] > 0); /* free inodes */
    CHECK_EQ(u[2], 0);
    CHECK_EQ(u[3], 0);
    CHECK_EQ(u[4], 0);
    CHECK_EQ(err_of(ustat(0x0301, P(u))), -EINVAL);
    CHECK_EQ(err_of(ustat(0x0001, 0x10)), -EFAULT);
    return test_result();
}

/* The network devices as a program sees them without IPv4: /proc/net/dev
 * with its two header lines and a line for "lo", /proc/net/softnet_stat,
 * /proc/net/dev_mcast, and SO_BINDTODEVICE by name (the loopback interface,
 * an unknown name, sixteen bytes without a terminator, unbinding, a bad
 * pointer, and the right it needs). */
#include <abi/socket.h>
#include <tamro_fcntl.h>
#include <tamro_test.h>
#include <tamro_text.h>

#define P(s) ((long)(s))
#define BAD_PTR 0x10 /* never mapped */

static void proc_files(void)
{
    read_text("/proc/net/dev");
    CHECK(starts_with(text, "Inter-|   Receive                                                |  Transmit\n"
                       " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets "
                       "errs drop fifo colls carrier compressed\n"));
    const char* lo = line_of(text, "    lo:");
    CHECK(lo != 0);
    /* sixteen counters after the name */
    int fields = 0;
    for (const char* p = lo + 7; *p && *p != '\n'; p++)
        if (*p != ' ' && (p[-1] == ' ' || p[-1] == ':'))
            fields++;
    CHECK_EQ(fields, 16);
    CHECK_EQ(read_text("/proc/net/softnet_stat"), 9 * 9);
    CHECK_EQ(read_text("/proc/net/dev_mcast"), 0); /* nothing joined on "lo" */
}

static void bind_to_device(void)
{
    long s = socket(AF_UNIX, SOCK_DGRAM, 0);
    CHECK(s >= 0);
    char name[16] = "lo";
    CHECK_EQ(err_of(setsockopt(s, SOL_SOCKET, SO_BINDTODEVICE, P(name), 16)), 0);
    CHECK_EQ(err_of(setsockopt(s, SOL_SOCKET, SO_BINDTODEVICE, P(name), 3)), -EINVAL); /* shorter than an int */
    char none[16] = "nosuch0";
    CHECK_EQ(err_of(setsockopt(s, SOL_SOCKET, SO_BINDTODEVICE, P(none), 16)), -ENODEV);
    /* no terminator in the sixteen bytes: read as its first fifteen */
    char full[16];
    for (int i = 0; i < 16; i++)
        full[i] = 'l';
    CHECK_EQ(err_of(setsockopt(s, SOL_SOCKET, SO_BINDTODEVICE, P(full), 16)), -ENODEV);
    char empty[16] = "";
    CHECK_EQ(err_of(setsockopt(s, SOL_SOCKET, SO_BINDTODEVICE, P(empty), 16)), 0);
    CHECK_EQ(err_of(setsockopt(s, SOL_SOCKET, SO_BINDTODEVICE, BAD_PTR, 16)), -EFAULT);
    close_fd(s);
}

static void bind_without_right(void)
{
    long s = socket(AF_UNIX, SOCK_DGRAM, 0);
    char name[16] = "lo";
    CHECK_EQ(err_of(setsockopt(s, SOL_SOCKET, SO_BINDTODEVICE, P(name), 16)), -EPERM);
    close_fd(s);
}

int main(void)
{
    long m = mount(P("proc"), P("/proc"), P("proc"), 0xC0ED0000L, 0);
    CHECK(m == 0 || errno == EBUSY);
    proc_files();
    bind_to_device();
    run_as_user(bind_without_right);
    if (m == 0)
        CHECK_EQ(umount(P("/proc")), 0);
    return test_result();
}

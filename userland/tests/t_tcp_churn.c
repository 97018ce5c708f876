/* 10,000 TCP connections over lo opened and closed one after another,
 * either end closing first, in two halves: afterwards the socket, TCP
 * in-use and orphan counts are where they began, the TIME-WAIT records
 * go, and the second half takes no memory the first did not give back. */
#include <abi/in.h>
#include <abi/socket.h>
#include <tamro_fcntl.h>
#include <tamro_test.h>
#include <tamro_text.h>

#define P(s) ((long)(s))
#define CONNECTIONS 10000

static unsigned short htons(unsigned short v) { return (unsigned short)((v >> 8) | (v << 8)); }

/* A number after a label in one of the /proc texts, or -1. */
static long number_after(const char* path, const char* line, const char* label)
{
    read_text(path);
    const char* l = line_of(text, line);
    if (!l)
        return -1;
    for (const char* p = l; *p && *p != '\n'; p++)
        if (starts_with(p, label)) {
            p += strlen(label);
            while (*p == ' ')
                p++;
            return strtol10(p, 0);
        }
    return -1;
}

struct counts {
    long used, inuse, orphans, tw, free_kb;
};

static struct counts counts_now(void)
{
    struct counts c;
    c.used = number_after("/proc/net/sockstat", "sockets:", "used ");
    c.inuse = number_after("/proc/net/sockstat", "TCP:", "inuse ");
    c.orphans = number_after("/proc/net/sockstat", "TCP:", "orphan ");
    c.tw = number_after("/proc/net/sockstat", "TCP:", "tw ");
    c.free_kb = number_after("/proc/meminfo", "MemFree:", "MemFree:");
    return c;
}

static void nap(long ms)
{
    struct {
        long s, ns;
    } t = {ms / 1000, (ms % 1000) * 1000000};
    nanosleep(P(&t), 0);
}

/* Waits (at most 5 s) for the TIME-WAIT records to go. */
static struct counts settled(void)
{
    for (int waited = 0; counts_now().tw > 0 && waited < 5000; waited += 100)
        nap(100);
    return counts_now();
}

/* n connections to the listener at a, either end closing first; how many
 * were made. */
static int churn(long ls, struct sockaddr_in* a, int n)
{
    int done = 0;
    for (; done < n; done++) {
        long c = socket(AF_INET, SOCK_STREAM, 0);
        if (c < 0 || connect(c, P(a), sizeof(*a)) != 0) {
            CHECK_EQ(err_of(c < 0 ? c : -errno), 0);
            break;
        }
        long s = accept(ls, 0, 0);
        if (s < 0) {
            CHECK(s >= 0);
            close_fd(c);
            break;
        }
        close_fd(done & 1 ? s : c);
        close_fd(done & 1 ? c : s);
    }
    return done;
}

int main(void)
{
    long m = mount(P("proc"), P("/proc"), P("proc"), 0xC0ED0000L, 0);
    CHECK(m == 0 || errno == EBUSY);
    struct counts before = settled();
    CHECK_EQ(before.tw, 0);
    long ls = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    CHECK_EQ(setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, P(&one), sizeof(one)), 0);
    struct sockaddr_in a;
    memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_port = htons(5100);
    a.sin_addr.s_addr = 0x0100007f;
    CHECK_EQ(bind(ls, P(&a), sizeof(a)), 0);
    CHECK_EQ(listen(ls, 8), 0);
    /* Two halves: what the first leaves in the caches the second reuses. */
    unsigned long t = test_clock();
    int done = churn(ls, &a, CONNECTIONS / 2);
    unsigned long spent = test_clock_since(t);
    struct counts half = settled();
    done += churn(ls, &a, CONNECTIONS / 2);
    close_fd(ls);
    CHECK_EQ(done, CONNECTIONS);
    printf("tcp over lo: connect, accept and close of both ends, %lu instructions a connection\n",
           spent / (CONNECTIONS / 2));
    struct counts after = settled();
    CHECK_EQ(after.used, before.used);
    CHECK_EQ(after.inuse, before.inuse);
    CHECK_EQ(after.orphans, before.orphans);
    CHECK_EQ(after.tw, 0);
    CHECK(after.free_kb >= half.free_kb - 16);
    printf("free memory: %ld kB before, %ld kB after %d connections, %ld kB after %d\n", before.free_kb,
           half.free_kb, CONNECTIONS / 2, after.free_kb, CONNECTIONS);
    if (m == 0)
        CHECK_EQ(umount(P("/proc")), 0);
    return test_result();
}

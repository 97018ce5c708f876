/* UNIX-domain sockets: socket pairs of many sizes, a stream server and
 * client across fork by path and by abstract name, datagram boundaries,
 * descriptors passed and used in the receiver, credentials checked, refused
 * and missing names, a closed peer (EPIPE, SIGPIPE, end of data, reset),
 * poll readiness, non-blocking calls, bad pointers and lengths, datagrams
 * too big for the send buffer, automatic
 * names, the /proc/net/unix listing, the collection of sockets only
 * messages in flight can reach; speed of round trips. */
#include <abi/ioctls.h>
#include <abi/poll.h>
#include <abi/socket.h>
#include <abi/uio.h>
#include <tamro_fcntl.h>
#include <tamro_signal.h>
#include <tamro_test.h>

#define P(s) ((long)(s))
#define BAD_PTR 0x10 /* never mapped */

static long err_of(long r)
{
    return r == -1 ? -errno : r;
}

static char buf[40000], got[40000];

static void fill(char* p, long n, int seed)
{
    for (long i = 0; i < n; i++)
        p[i] = (char)(seed + i * 13 + (i >> 8));
}

static void pair(int type, int sv[2])
{
    CHECK_EQ(socketpair(AF_UNIX, type, 0, P(sv)), 0);
}

/* Reads exactly n bytes (several calls when the stream cuts it). */
static long read_all(long fd, char* p, long n)
{
    long done = 0;
    while (done < n) {
        long r = read(fd, p + done, n - done);
        if (r <= 0)
            return r < 0 ? err_of(r) : done;
        done += r;
    }
    return done;
}

static int sun_len(struct sockaddr_un* a, const char* path, int abstract)
{
    a->sun_family = AF_UNIX;
    size_t n = strlen(path);
    if (abstract) {
        a->sun_path[0] = 0;
        memcpy(a->sun_path + 1, path, n);
        return (int)(2 + 1 + n);
    }
    memcpy(a->sun_path, path, n + 1);
    return (int)(2 + n + 1);
}

static void stream_sizes(void)
{
    static const long sizes[] = {1, 2, 15, 16, 17, 100, 4080, 4081, 4096, 16367, 16368, 32000};
    int sv[2];
    pair(SOCK_STREAM, sv);
    for (unsigned i = 0; i < sizeof(sizes) / sizeof(sizes[0]); i++) {
        long n = sizes[i];
        fill(buf, n, (int)i);
        memset(got, 0, n);
        CHECK_EQ(write(sv[0], buf, n), n);
        CHECK_EQ(read_all(sv[1], got, n), n);
        CHECK(memcmp(buf, got, n) == 0);
        /* and the other way */
        CHECK_EQ(write(sv[1], buf, n), n);
        CHECK_EQ(read_all(sv[0], got, n), n);
        CHECK(memcmp(buf, got, n) == 0);
    }
    /* 100 KB across fork: the writer waits for room. */
    int pid = fork();
    if (pid == 0) {
        close_fd(sv[1]);
        fill(buf, sizeof(buf), 7);
        for (int k = 0; k < 5; k++)
            if (write(sv[0], buf + k, 20000) != 20000)
                _exit(1);
        _exit(0);
    }
    close_fd(sv[0]);
    fill(buf, sizeof(buf), 7);
    int ok = 1;
    for (int k = 0; k < 5; k++) {
        if (read_all(sv[1], got, 20000) != 20000 || memcmp(got, buf + k, 20000))
            ok = 0;
    }
    CHECK(ok);
    CHECK_EQ(read(sv[1], got, 10), 0); /* the writer's end closed */
    int status = -1;
    CHECK_EQ(waitpid(pid, P(&status), 0), pid);
    CHECK_EQ(status, 0);
    close_fd(sv[1]);
}

static void dgram_boundaries(void)
{
    int sv[2];
    pair(SOCK_DGRAM, sv);
    static const long lens[] = {10, 1, 300, 4096};
    for (int i = 0; i < 4; i++) {
        fill(buf + 5000 * i, lens[i], i);
        CHECK_EQ(send(sv[0], P(buf + 5000 * i), lens[i], 0), lens[i]);
    }
    CHECK_EQ(ioctl(sv[1], SIOCINQ, P(&(int){0})), 0);
    int inq = -1;
    CHECK_EQ(ioctl(sv[1], SIOCINQ, P(&inq)), 0);
    CHECK_EQ(inq, 10);
    for (int i = 0; i < 4; i++) {
        CHECK_EQ(recv(sv[1], P(got), sizeof(got), 0), lens[i]);
        CHECK(memcmp(got, buf + 5000 * i, lens[i]) == 0);
    }
    /* A short buffer: the rest of the datagram is lost, MSG_TRUNC says so. */
    CHECK_EQ(send(sv[0], P("0123456789"), 10, 0), 10);
    CHECK_EQ(send(sv[0], P("next"), 4, 0), 4);
    struct iovec iov = {got, 4};
    struct msghdr m = {0, 0, &iov, 1, 0, 0, 0};
    CHECK_EQ(recvmsg(sv[1], P(&m), 0), 4);
    CHECK(memcmp(got, "0123", 4) == 0);
    CHECK(m.msg_flags & MSG_TRUNC);
    /* peek, then take */
    CHECK_EQ(recv(sv[1], P(got), 100, MSG_PEEK), 4);
    CHECK_EQ(recv(sv[1], P(got), 100, 0), 4);
    CHECK(memcmp(got, "next", 4) == 0);
    /* The queue takes 11 datagrams, then a non-blocking send gets EAGAIN. */
    int sent = 0;
    while (sent < 20 && send(sv[0], P("q"), 1, MSG_DONTWAIT) == 1)
        sent++;
    CHECK_EQ(sent, 11);
    CHECK_EQ(errno, EAGAIN);
    for (int i = 0; i < 11; i++)
        CHECK_EQ(recv(sv[1], P(got), 1, 0), 1);
    CHECK_EQ(err_of(recv(sv[1], P(got), 1, MSG_DONTWAIT)), -EAGAIN);
    close_fd(sv[0]);
    close_fd(sv[1]);

    /* Unconnected: no peer, no name. */
    long d = socket(AF_UNIX, SOCK_DGRAM, 0);
    CHECK(d >= 0);
    CHECK_EQ(err_of(send(d, P("x"), 1, 0)), -ENOTCONN);
    /* Datagrams by name, with the sender's name reported. */
    struct sockaddr_un a, from;
    int alen = sun_len(&a, "tunix-dgram", 1);
    CHECK_EQ(bind(d, P(&a), alen), 0);
    long c = socket(AF_UNIX, SOCK_DGRAM, 0);
    struct sockaddr_un ca;
    int calen = sun_len(&ca, "tunix-dgram-c", 1);
    CHECK_EQ(bind(c, P(&ca), calen), 0);
    CHECK_EQ(sendto(c, P("hello"), 5, 0, P(&a), alen), 5);
    int flen = sizeof(from);
    CHECK_EQ(recvfrom(d, P(got), 100, 0, P(&from), P(&flen)), 5);
    CHECK_EQ(flen, calen);
    CHECK(memcmp(&from, &ca, calen) == 0);
    close_fd(c);
    close_fd(d);
}

static void on_sigpipe(int sig)
{
    (void)sig;
}
static int sigpipes;
static void count_sigpipe(int sig)
{
    (void)sig;
    sigpipes++;
}

/* A server bound by path or abstract name echoes to a client of fork. */
static void server_client(int abstract)
{
    struct sockaddr_un a;
    int alen = sun_len(&a, abstract ? "tunix-srv" : "/tunix-srv", abstract);
    if (!abstract)
        unlink(P("/tunix-srv"));
    long srv = socket(AF_UNIX, SOCK_STREAM, 0);
    CHECK(srv >= 0);
    CHECK_EQ(err_of(listen(srv, 5)), -EINVAL); /* unbound */
    CHECK_EQ(bind(srv, P(&a), alen), 0);
    CHECK_EQ(err_of(bind(srv, P(&a), alen)), -EINVAL); /* bound already */
    long other = socket(AF_UNIX, SOCK_STREAM, 0);
    CHECK_EQ(err_of(bind(other, P(&a), alen)), -EADDRINUSE);
    close_fd(other);
    /* Not listening yet: refused. */
    long early = socket(AF_UNIX, SOCK_STREAM, 0);
    CHECK_EQ(err_of(connect(early, P(&a), alen)), -ECONNREFUSED);
    close_fd(early);
    CHECK_EQ(listen(srv, 5), 0);
    int pid = fork();
    if (pid == 0) {
        long c = socket(AF_UNIX, SOCK_STREAM, 0);
        if (connect(c, P(&a), alen) != 0)
            _exit(2);
        struct sockaddr_un peer;
        int plen = sizeof(peer);
        if (getpeername(c, P(&peer), P(&plen)) != 0 || plen != alen || memcmp(&peer, &a, alen))
            _exit(3);
        if (write(c, "ping-1234", 9) != 9)
            _exit(4);
        char r[9];
        if (read_all(c, r, 9) != 9 || memcmp(r, "PING-1234", 9))
            _exit(5);
        _exit(0);
    }
    struct sockaddr_un peer;
    int plen = sizeof(peer);
    long s = accept(srv, P(&peer), P(&plen));
    CHECK(s >= 0);
    CHECK_EQ(plen, 2); /* the client is unbound */
    struct ucred cr;
    int crlen = sizeof(cr);
    CHECK_EQ(getsockopt(s, SOL_SOCKET, SO_PEERCRED, P(&cr), P(&crlen)), 0);
    CHECK_EQ(crlen, 12);
    CHECK_EQ(cr.pid, pid);
    CHECK_EQ(cr.uid, getuid());
    char r[9];
    CHECK_EQ(read_all(s, r, 9), 9);
    for (int i = 0; i < 9; i++)
        if (r[i] >= 'a' && r[i] <= 'z')
            r[i] -= 32;
    CHECK_EQ(write(s, r, 9), 9);
    int status = -1;
    CHECK_EQ(waitpid(pid, P(&status), 0), pid);
    CHECK_EQ(status, 0);
    CHECK_EQ(read(s, r, 9), 0);
    close_fd(s);
    close_fd(srv);
    if (!abstract)
        CHECK_EQ(unlink(P("/tunix-srv")), 0);
}

static void names(void)
{
    struct sockaddr_un a;
    long s = socket(AF_UNIX, SOCK_STREAM, 0);
    /* A missing path, a missing abstract name, a path of a datagram socket. */
    int alen = sun_len(&a, "/tunix-missing", 0);
    CHECK_EQ(err_of(connect(s, P(&a), alen)), -ENOENT);
    alen = sun_len(&a, "tunix-missing", 1);
    CHECK_EQ(err_of(connect(s, P(&a), alen)), -ECONNREFUSED);
    unlink(P("/tunix-dg"));
    long d = socket(AF_UNIX, SOCK_DGRAM, 0);
    alen = sun_len(&a, "/tunix-dg", 0);
    CHECK_EQ(bind(d, P(&a), alen), 0);
    CHECK_EQ(err_of(connect(s, P(&a), alen)), -EPROTOTYPE);
    /* The same abstract name on another type is another name. */
    int blen = sun_len(&a, "tunix-shared", 1);
    long st = socket(AF_UNIX, SOCK_STREAM, 0);
    long dg = socket(AF_UNIX, SOCK_DGRAM, 0);
    CHECK_EQ(bind(st, P(&a), blen), 0);
    CHECK_EQ(bind(dg, P(&a), blen), 0);
    close_fd(st);
    close_fd(dg);
    close_fd(d);
    CHECK_EQ(unlink(P("/tunix-dg")), 0);
    /* Bad addresses and lengths. */
    a.sun_family = AF_UNIX;
    CHECK_EQ(err_of(bind(s, P(&a), 1)), -EINVAL);
    CHECK_EQ(err_of(bind(s, P(&a), 111)), -EINVAL);
    CHECK_EQ(err_of(bind(s, P(&a), 129)), -EINVAL);
    CHECK_EQ(err_of(bind(s, BAD_PTR, 10)), -EFAULT);
    a.sun_family = AF_INET;
    CHECK_EQ(err_of(bind(s, P(&a), 10)), -EINVAL);
    /* An automatic name: a zero byte and five hex digits, then the next. */
    struct sockaddr_un n1, n2;
    int l1 = sizeof(n1), l2 = sizeof(n2);
    long t = socket(AF_UNIX, SOCK_STREAM, 0);
    a.sun_family = AF_UNIX;
    CHECK_EQ(bind(s, P(&a), 2), 0);
    CHECK_EQ(bind(t, P(&a), 2), 0);
    CHECK_EQ(getsockname(s, P(&n1), P(&l1)), 0);
    CHECK_EQ(getsockname(t, P(&n2), P(&l2)), 0);
    CHECK_EQ(l1, 8);
    CHECK_EQ(l2, 8);
    CHECK_EQ(n1.sun_path[0], 0);
    CHECK(memcmp(n1.sun_path, n2.sun_path, 6) != 0);
    /* a short length buffer: truncated copy, the full length reported */
    int l3 = 4;
    CHECK_EQ(getsockname(s, P(&n1), P(&l3)), 0);
    CHECK_EQ(l3, 8);
    CHECK_EQ(err_of(getsockname(s, P(&n1), BAD_PTR)), -EFAULT);
    CHECK_EQ(err_of(getpeername(s, P(&n1), P(&l1))), -ENOTCONN);
    close_fd(s);
    close_fd(t);
}

static int cmsg_fds(struct msghdr* m, int* out, int max)
{
    struct cmsghdr* c = (struct cmsghdr*)m->msg_control;
    if (m->msg_controllen < sizeof(*c) || c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS)
        return -1;
    int n = (int)((c->cmsg_len - sizeof(*c)) / 4);
    for (int i = 0; i < n && i < max; i++)
        out[i] = ((int*)CMSG_DATA(c))[i];
    return n;
}

static long send_fds(long s, const int* fds, int n, const char* data)
{
    static char ctl[CMSG_SPACE(4 * 300)];
    struct cmsghdr* c = (struct cmsghdr*)ctl;
    c->cmsg_len = CMSG_LEN(4 * n);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    memcpy(CMSG_DATA(c), fds, 4 * n);
    struct iovec iov = {(void*)data, strlen(data)};
    struct msghdr m = {0, 0, &iov, 1, ctl, CMSG_LEN(4 * n), 0};
    return err_of(sendmsg(s, P(&m), 0));
}

static void pass_fds(void)
{
    int sv[2], p[2];
    pair(SOCK_STREAM, sv);
    CHECK_EQ(pipe(p), 0);
    /* The pipe's write end goes to a child, which writes through it. */
    int pid = fork();
    if (pid == 0) {
        close_fd(p[1]);
        close_fd(sv[0]);
        char ctl[CMSG_SPACE(8)];
        char d[8];
        struct iovec iov = {d, sizeof(d)};
        struct msghdr m = {0, 0, &iov, 1, ctl, sizeof(ctl), 0};
        if (recvmsg(sv[1], P(&m), 0) != 3)
            _exit(2);
        int fd = -1;
        if (cmsg_fds(&m, &fd, 1) != 1 || m.msg_controllen != CMSG_LEN(4))
            _exit(3);
        if (write(fd, "via-fd", 6) != 6)
            _exit(4);
        _exit(0);
    }
    close_fd(sv[1]);
    CHECK_EQ(send_fds(sv[0], &p[1], 1, "one"), 3);
    close_fd(p[1]);
    char r[6];
    CHECK_EQ(read_all(p[0], r, 6), 6);
    CHECK(memcmp(r, "via-fd", 6) == 0);
    int status = -1;
    CHECK_EQ(waitpid(pid, P(&status), 0), pid);
    CHECK_EQ(status, 0);
    CHECK_EQ(read(p[0], r, 1), 0); /* the child's copy was the last writer */
    close_fd(p[0]);
    close_fd(sv[0]);

    pair(SOCK_DGRAM, sv);
    int fds[256];
    for (int i = 0; i < 256; i++)
        fds[i] = sv[0];
    /* A descriptor that is not open; too many; malformed headers. */
    int bad = 200;
    CHECK_EQ(send_fds(sv[0], &bad, 1, "x"), -EBADF);
    CHECK_EQ(send_fds(sv[0], fds, 256, "x"), -EINVAL);
    CHECK_EQ(send_fds(sv[0], fds, 255, "x"), 1);
    char ctl[CMSG_SPACE(4 * 3)];
    char d[8];
    struct iovec iov = {d, sizeof(d)};
    struct msghdr m = {0, 0, &iov, 1, ctl, sizeof(ctl), 0};
    /* 255 passed, room for 3: the rest are closed, MSG_CTRUNC. */
    CHECK_EQ(recvmsg(sv[1], P(&m), 0), 1);
    int got_fds[3];
    CHECK_EQ(cmsg_fds(&m, got_fds, 3), 3);
    CHECK(m.msg_flags & MSG_CTRUNC);
    for (int i = 0; i < 3; i++) {
        CHECK(got_fds[i] > sv[1]);
        CHECK_EQ(close_fd(got_fds[i]), 0);
    }
    struct cmsghdr* c = (struct cmsghdr*)ctl;
    c->cmsg_len = 11;
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    struct msghdr sm = {0, 0, &iov, 1, ctl, 12, 0};
    CHECK_EQ(err_of(sendmsg(sv[0], P(&sm), 0)), -EINVAL);
    c->cmsg_len = 20;
    c->cmsg_type = SCM_CREDENTIALS;
    sm.msg_controllen = 20;
    CHECK_EQ(err_of(sendmsg(sv[0], P(&sm), 0)), -EINVAL);
    c->cmsg_type = 9;
    CHECK_EQ(err_of(sendmsg(sv[0], P(&sm), 0)), -EINVAL);
    c->cmsg_len = 40; /* past the control length */
    c->cmsg_type = SCM_RIGHTS;
    CHECK_EQ(err_of(sendmsg(sv[0], P(&sm), 0)), -EINVAL);
    sm.msg_controllen = 0x80000000u;
    CHECK_EQ(err_of(sendmsg(sv[0], P(&sm), 0)), -ENOBUFS);
    sm.msg_control = (void*)BAD_PTR;
    sm.msg_controllen = 20;
    CHECK_EQ(err_of(sendmsg(sv[0], P(&sm), 0)), -EFAULT);
    /* No control buffer: the passed file is closed, MSG_CTRUNC. */
    CHECK_EQ(send_fds(sv[0], &sv[0], 1, "y"), 1);
    struct msghdr nm = {0, 0, &iov, 1, 0, 0, 0};
    CHECK_EQ(recvmsg(sv[1], P(&nm), 0), 1);
    CHECK(nm.msg_flags & MSG_CTRUNC);
    close_fd(sv[0]);
    close_fd(sv[1]);

    /* On a stream, descriptors end a read: the data after them comes next. */
    pair(SOCK_STREAM, sv);
    CHECK_EQ(send_fds(sv[0], &sv[0], 1, "abc"), 3);
    CHECK_EQ(write(sv[0], "def", 3), 3);
    m.msg_control = ctl;
    m.msg_controllen = sizeof(ctl);
    iov.iov_base = d;
    iov.iov_len = sizeof(d);
    CHECK_EQ(recvmsg(sv[1], P(&m), 0), 3);
    CHECK_EQ(cmsg_fds(&m, got_fds, 1), 1);
    CHECK_EQ(close_fd(got_fds[0]), 0);
    CHECK_EQ(read(sv[1], d, sizeof(d)), 3);
    CHECK(memcmp(d, "def", 3) == 0);
    close_fd(sv[0]);
    close_fd(sv[1]);
}

static long send_creds(long s, int pid, int uid, int gid)
{
    char ctl[CMSG_SPACE(12)];
    struct cmsghdr* c = (struct cmsghdr*)ctl;
    c->cmsg_len = CMSG_LEN(12);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_CREDENTIALS;
    struct ucred cr = {pid, uid, gid};
    memcpy(CMSG_DATA(c), &cr, 12);
    struct iovec iov = {"c", 1};
    struct msghdr m = {0, 0, &iov, 1, ctl, sizeof(ctl), 0};
    return err_of(sendmsg(s, P(&m), 0));
}

/* Claims beyond the sender's own ids need the capabilities root has. */
static void creds_checked(void)
{
    int sv[2];
    pair(SOCK_DGRAM, sv);
    int pid = (int)getpid(), uid = (int)getuid(), gid = (int)getgid();
    long refused = uid == 0 ? 1 : -EPERM;
    CHECK_EQ(send_creds(sv[0], pid, uid, gid), 1);
    CHECK_EQ(send_creds(sv[0], pid + 1000, uid, gid), refused);
    CHECK_EQ(send_creds(sv[0], pid, 0, gid), uid == 0 ? 1 : -EPERM);
    CHECK_EQ(send_creds(sv[0], pid, uid, 0), refused);
    CHECK_EQ(send_creds(sv[0], pid, 4321, gid), refused);
    /* A refused send delivers nothing. */
    char d[4];
    int delivered = 0;
    while (recv(sv[1], P(d), sizeof(d), MSG_DONTWAIT) == 1)
        delivered++;
    CHECK_EQ(delivered, uid == 0 ? 5 : 1);
    close_fd(sv[0]);
    close_fd(sv[1]);
}

static void creds_delivered(void)
{
    int sv[2];
    pair(SOCK_DGRAM, sv);
    int on = 1;
    CHECK_EQ(setsockopt(sv[1], SOL_SOCKET, SO_PASSCRED, P(&on), 4), 0);
    CHECK_EQ(write(sv[0], "z", 1), 1);
    char ctl[CMSG_SPACE(12)];
    char d[4];
    struct iovec iov = {d, sizeof(d)};
    struct msghdr m = {0, 0, &iov, 1, ctl, sizeof(ctl), 0};
    CHECK_EQ(recvmsg(sv[1], P(&m), 0), 1);
    struct cmsghdr* c = (struct cmsghdr*)ctl;
    CHECK_EQ(m.msg_controllen, 24);
    CHECK_EQ(c->cmsg_type, SCM_CREDENTIALS);
    struct ucred cr;
    memcpy(&cr, CMSG_DATA(c), 12);
    CHECK_EQ(cr.pid, getpid());
    CHECK_EQ(cr.uid, getuid());
    CHECK_EQ(cr.gid, getgid());
    /* 16 bytes of room: a cut message, nothing written past it. */
    char small[20];
    memset(small, 0x5a, sizeof(small));
    CHECK_EQ(write(sv[0], "z", 1), 1);
    struct msghdr sm = {0, 0, &iov, 1, small, 16, 0};
    CHECK_EQ(recvmsg(sv[1], P(&sm), 0), 1);
    CHECK(sm.msg_flags & MSG_CTRUNC);
    CHECK_EQ(sm.msg_controllen, 16);
    CHECK_EQ(small[16], 0x5a);
    /* No control buffer at all. */
    CHECK_EQ(write(sv[0], "z", 1), 1);
    struct msghdr nm = {0, 0, &iov, 1, 0, 0, 0};
    CHECK_EQ(recvmsg(sv[1], P(&nm), 0), 1);
    CHECK(nm.msg_flags & MSG_CTRUNC);
    close_fd(sv[0]);
    close_fd(sv[1]);
}

static void closed_peer(void)
{
    int sv[2];
    pair(SOCK_STREAM, sv);
    close_fd(sv[1]);
    sigpipes = 0;
    CHECK_EQ(set_handler(SIGPIPE, (void*)count_sigpipe, 0), 0);
    CHECK_EQ(err_of(write(sv[0], "x", 1)), -EPIPE);
    CHECK_EQ(sigpipes, 1);
    CHECK_EQ(err_of(send(sv[0], P("x"), 1, MSG_NOSIGNAL)), -EPIPE);
    CHECK_EQ(sigpipes, 1);
    CHECK_EQ(read(sv[0], got, 10), 0);
    struct pollfd pf = {sv[0], POLLIN | POLLOUT, 0};
    CHECK_EQ(poll(P(&pf), 1, 0), 1);
    CHECK(pf.revents & POLLHUP);
    CHECK(pf.revents & POLLIN);
    CHECK_EQ(set_handler(SIGPIPE, (void*)SIG_DFL, 0), 0);
    (void)on_sigpipe;
    int pid = fork();
    if (pid == 0) {
        write(sv[0], "x", 1);
        _exit(0);
    }
    int status = -1;
    CHECK_EQ(waitpid(pid, P(&status), 0), pid);
    CHECK_EQ(status & 0x7f, SIGPIPE);
    close_fd(sv[0]);

    /* A peer that goes with unread data resets the connection. */
    pair(SOCK_STREAM, sv);
    CHECK_EQ(write(sv[0], "unread", 6), 6);
    close_fd(sv[1]);
    CHECK_EQ(err_of(read(sv[0], got, 10)), -ECONNRESET);
    CHECK_EQ(read(sv[0], got, 10), 0);
    close_fd(sv[0]);

    /* Shutting down: writes fail, the peer reads its end. */
    pair(SOCK_STREAM, sv);
    CHECK_EQ(shutdown(sv[0], 3), 0); /* nothing for how 3 */
    CHECK_EQ(write(sv[0], "a", 1), 1);
    CHECK_EQ(shutdown(sv[0], SHUT_WR), 0);
    CHECK_EQ(err_of(send(sv[0], P("x"), 1, MSG_NOSIGNAL)), -EPIPE);
    CHECK_EQ(read(sv[1], got, 10), 1);
    CHECK_EQ(read(sv[1], got, 10), 0);
    CHECK_EQ(send(sv[1], P("x"), 1, MSG_NOSIGNAL), 1); /* the other way is open */
    CHECK_EQ(read(sv[0], got, 10), 1);
    CHECK_EQ(shutdown(sv[1], SHUT_RD), 0);
    CHECK_EQ(err_of(send(sv[0], P("x"), 1, MSG_NOSIGNAL)), -EPIPE);
    close_fd(sv[0]);
    close_fd(sv[1]);
}

static int revents(long fd, int events)
{
    struct pollfd pf = {(int)fd, (short)events, 0};
    CHECK(poll(P(&pf), 1, 0) >= 0);
    return pf.revents;
}

static void readiness(void)
{
    int sv[2];
    pair(SOCK_STREAM, sv);
    CHECK_EQ(revents(sv[1], POLLIN | POLLOUT), POLLOUT);
    CHECK_EQ(write(sv[0], "r", 1), 1);
    CHECK_EQ(revents(sv[1], POLLIN | POLLOUT), POLLIN | POLLOUT);
    CHECK_EQ(read(sv[1], got, 1), 1);
    /* Non-blocking: the file flag and the message flag. */
    CHECK_EQ(err_of(recv(sv[1], P(got), 1, MSG_DONTWAIT)), -EAGAIN);
    CHECK_EQ(fcntl(sv[1], F_SETFL, O_NONBLOCK), 0);
    CHECK_EQ(err_of(read(sv[1], got, 1)), -EAGAIN);
    /* A blocked reader is woken by a child's write; poll sleeps too. */
    CHECK_EQ(fcntl(sv[1], F_SETFL, 0), 0);
    int pid = fork();
    if (pid == 0) {
        for (volatile int i = 0; i < 20000; i++)
            ;
        write(sv[0], "w", 1);
        _exit(0);
    }
    struct pollfd pf = {sv[1], POLLIN, 0};
    CHECK_EQ(poll(P(&pf), 1, 5000), 1);
    CHECK_EQ(read(sv[1], got, 1), 1);
    int status;
    CHECK_EQ(waitpid(pid, P(&status), 0), pid);
    /* A full send side: no POLLOUT, EAGAIN for a non-blocking write. */
    CHECK_EQ(fcntl(sv[0], F_SETFL, O_NONBLOCK), 0);
    long total = 0, r;
    while ((r = write(sv[0], buf, 8000)) > 0)
        total += r;
    CHECK_EQ(errno, EAGAIN);
    CHECK(total >= 16000);
    CHECK_EQ(revents(sv[0], POLLOUT), 0);
    int outq = -1;
    CHECK_EQ(ioctl(sv[0], SIOCOUTQ, P(&outq)), 0);
    CHECK(outq > 0);
    close_fd(sv[0]);
    close_fd(sv[1]);
}

static void bad_input(void)
{
    int sv[2];
    pair(SOCK_STREAM, sv);
    CHECK_EQ(err_of(write(sv[0], (char*)BAD_PTR, 10)), -EFAULT);
    CHECK_EQ(write(sv[0], "abc", 3), 3);
    CHECK_EQ(err_of(read(sv[1], (char*)BAD_PTR, 10)), -EFAULT);
    CHECK_EQ(read(sv[1], got, 10), 3); /* the data stayed queued */
    CHECK_EQ(err_of(recvmsg(sv[1], BAD_PTR, 0)), -EFAULT);
    CHECK_EQ(err_of(sendmsg(sv[0], BAD_PTR, 0)), -EFAULT);
    struct iovec iov[2] = {{got, 0x7fffffff}, {got, 1}};
    struct msghdr m = {0, 0, iov, 2, 0, 0, 0};
    CHECK_EQ(err_of(sendmsg(sv[0], P(&m), 0)), -EMSGSIZE);
    m.msg_iovlen = 1025;
    CHECK_EQ(err_of(sendmsg(sv[0], P(&m), 0)), -EINVAL);
    m.msg_iov = (struct iovec*)BAD_PTR;
    m.msg_iovlen = 1;
    CHECK_EQ(err_of(sendmsg(sv[0], P(&m), 0)), -EFAULT);
    /* The result array of socketpair unwritable: no descriptor is left. */
    long before = dup(0);
    close_fd(before);
    CHECK_EQ(err_of(socketpair(AF_UNIX, SOCK_STREAM, 0, BAD_PTR)), -EFAULT);
    long after = dup(0);
    CHECK_EQ(after, before);
    close_fd(after);
    CHECK_EQ(err_of(send(sv[0], P("x"), 1, MSG_OOB)), -EOPNOTSUPP);
    CHECK_EQ(err_of(listen(sv[0], 1)), -EINVAL);
    CHECK_EQ(err_of(accept(sv[0], 0, 0)), -EINVAL);
    CHECK_EQ(err_of(ioctl(sv[0], SIOCINQ, BAD_PTR)), -EFAULT);
    close_fd(sv[0]);
    close_fd(sv[1]);
    long d = socket(AF_UNIX, SOCK_DGRAM, 0);
    CHECK_EQ(err_of(listen(d, 1)), -EOPNOTSUPP);
    CHECK_EQ(err_of(accept(d, 0, 0)), -EOPNOTSUPP);
    close_fd(d);
}

/* A datagram goes whole into one buffer: one the send buffer can never
 * hold is refused at once, blocking or not, by writev, sendmsg and send,
 * and one that just fits goes through whole. */
static void dgram_too_big(void)
{
    int sv[2];
    pair(SOCK_DGRAM, sv);
    int sndbuf = 0, olen = sizeof sndbuf;
    CHECK_EQ(getsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, P(&sndbuf), P(&olen)), 0);
    CHECK(sndbuf >= 2048);
    /* The lengths only: nothing is copied from a datagram that cannot go. */
    struct iovec huge[2] = {{buf, 700000000}, {buf, 16669797}};
    CHECK_EQ(err_of(writev(sv[0], P(huge), 2)), -EMSGSIZE);
    struct msghdr m = {0, 0, huge, 2, 0, 0, 0};
    CHECK_EQ(err_of(sendmsg(sv[0], P(&m), 0)), -EMSGSIZE);
    CHECK_EQ(err_of(sendmsg(sv[0], P(&m), MSG_DONTWAIT)), -EMSGSIZE);
    CHECK_EQ(err_of(send(sv[0], P(buf), sndbuf - 31, 0)), -EMSGSIZE);
    CHECK_EQ(err_of(send(sv[0], P(buf), sizeof buf, 0)), -EMSGSIZE);
    fill(buf, sndbuf - 32, 7);
    CHECK_EQ(send(sv[0], P(buf), sndbuf - 32, 0), sndbuf - 32);
    CHECK_EQ(recv(sv[1], P(got), sizeof got, 0), sndbuf - 32);
    CHECK(memcmp(got, buf, sndbuf - 32) == 0);
    /* A smaller send buffer (twice what is asked) refuses sooner. */
    int small = 2048;
    CHECK_EQ(setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, P(&small), sizeof small), 0);
    CHECK_EQ(getsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, P(&sndbuf), P(&olen)), 0);
    CHECK_EQ(sndbuf, 4096);
    CHECK_EQ(err_of(send(sv[0], P(buf), 4096, 0)), -EMSGSIZE);
    CHECK_EQ(send(sv[0], P(buf), 4000, 0), 4000);
    CHECK_EQ(recv(sv[1], P(got), sizeof got, 0), 4000);
    close_fd(sv[0]);
    close_fd(sv[1]);
}

/* A stream reader joins buffers of one sender, never of two: the
 * credentials (pid included) travel with each buffer. */
static void stream_senders(void)
{
    int sv[2];
    pair(SOCK_STREAM, sv);
    CHECK_EQ(write(sv[0], buf, 40), 40);
    CHECK_EQ(write(sv[0], buf, 40), 40);
    CHECK_EQ(read(sv[1], got, 100), 80);
    CHECK_EQ(write(sv[0], buf, 40), 40);
    int pid = fork();
    if (pid == 0)
        _exit(write(sv[0], buf, 40) == 40 ? 0 : 1);
    int status = -1;
    CHECK_EQ(waitpid(pid, P(&status), 0), pid);
    CHECK_EQ(status, 0);
    CHECK_EQ(read(sv[1], got, 100), 40);
    CHECK_EQ(read(sv[1], got, 100), 40);
    close_fd(sv[0]);
    close_fd(sv[1]);
}

/* A peek at a datagram with descriptors gives duplicates; the read after
 * it delivers them again. */
static void peek_fds(void)
{
    int sv[2];
    pair(SOCK_DGRAM, sv);
    CHECK_EQ(send_fds(sv[0], &sv[0], 1, "p"), 1);
    char ctl[CMSG_SPACE(4)];
    char d[4];
    struct iovec iov = {d, sizeof(d)};
    int fds[2] = {-1, -1};
    for (int i = 0; i < 2; i++) {
        struct msghdr m = {0, 0, &iov, 1, ctl, sizeof(ctl), 0};
        CHECK_EQ(recvmsg(sv[1], P(&m), i == 0 ? MSG_PEEK : 0), 1);
        CHECK_EQ(cmsg_fds(&m, &fds[i], 1), 1);
    }
    CHECK(fds[0] != fds[1]);
    struct sockaddr_un a;
    int alen = sizeof(a);
    CHECK_EQ(getsockname(fds[0], P(&a), P(&alen)), 0);
    CHECK_EQ(close_fd(fds[0]), 0);
    CHECK_EQ(close_fd(fds[1]), 0);
    CHECK_EQ(err_of(recv(sv[1], P(d), 4, MSG_DONTWAIT)), -EAGAIN);
    close_fd(sv[0]);
    close_fd(sv[1]);
}

/* A listener with a backlog of 1 holds 2 connections; a third
 * non-blocking connect gets EAGAIN; closing the listener resets the
 * queued ones. */
static void backlog_full(void)
{
    struct sockaddr_un a;
    int alen = sun_len(&a, "tunix-backlog", 1);
    long l = socket(AF_UNIX, SOCK_STREAM, 0);
    CHECK_EQ(bind(l, P(&a), alen), 0);
    CHECK_EQ(listen(l, 1), 0);
    long c[3];
    for (int i = 0; i < 3; i++) {
        c[i] = socket(AF_UNIX, SOCK_STREAM, 0);
        CHECK_EQ(fcntl(c[i], F_SETFL, O_NONBLOCK), 0);
    }
    CHECK_EQ(connect(c[0], P(&a), alen), 0);
    CHECK_EQ(connect(c[1], P(&a), alen), 0);
    CHECK_EQ(err_of(connect(c[2], P(&a), alen)), -EAGAIN);
    CHECK_EQ(revents(l, POLLIN), POLLIN);
    long s = accept(l, 0, 0);
    CHECK(s >= 0);
    CHECK_EQ(err_of(connect(c[0], P(&a), alen)), -EISCONN);
    CHECK_EQ(write(c[0], "a", 1), 1);
    CHECK_EQ(read(s, got, 1), 1);
    close_fd(l);
    CHECK_EQ(err_of(read(c[1], got, 1)), -ECONNRESET);
    CHECK_EQ(read(c[1], got, 1), 0);
    CHECK_EQ(fcntl(s, F_SETFL, O_NONBLOCK), 0);
    CHECK_EQ(err_of(read(s, got, 1)), -EAGAIN); /* the accepted one stays */
    for (int i = 0; i < 3; i++)
        close_fd(c[i]);
    CHECK_EQ(read(s, got, 1), 0);
    close_fd(s);
}

/* The listing's text, read in small pieces to cross the windows. */
static long read_proc_unix(char* out, long max)
{
    long fd = open(P("/proc/net/unix"), O_RDONLY, 0);
    CHECK(fd >= 0);
    long n = 0, r;
    while (n < max - 1 && (r = read(fd, out + n, 37)) > 0)
        n += r;
    out[n] = 0;
    close_fd(fd);
    return n;
}

static long count_lines(const char* t)
{
    long n = 0;
    for (; *t; t++)
        n += *t == '\n';
    return n;
}

static int has_line_ending(const char* t, const char* tail)
{
    size_t n = strlen(tail);
    for (const char* p = t; *p; p++)
        if (*p == '\n' || p == t) {
            const char* line = *p == '\n' ? p + 1 : p;
            const char* e = strchr(line, '\n');
            if (e && (size_t)(e - line) >= n && !memcmp(e - n, tail, n))
                return 1;
        }
    return 0;
}

static char text[16384];

static void proc_listing(void)
{
    static const char header[] = "Num       RefCount Protocol Flags    Type St Inode Path\n";
    struct sockaddr_un a;
    int alen = sun_len(&a, "tunix-proc", 1);
    long l = socket(AF_UNIX, SOCK_STREAM, 0);
    CHECK_EQ(bind(l, P(&a), alen), 0);
    CHECK_EQ(listen(l, 1), 0);
    unlink(P("/tunix-proc"));
    long d = socket(AF_UNIX, SOCK_DGRAM, 0);
    int plen = sun_len(&a, "/tunix-proc", 0);
    CHECK_EQ(bind(d, P(&a), plen), 0);
    long n = read_proc_unix(text, sizeof(text));
    CHECK(n > (long)sizeof(header));
    CHECK(memcmp(text, header, sizeof(header) - 1) == 0);
    if (n <= (long)sizeof(header))
        return;
    CHECK(has_line_ending(text, " @tunix-proc"));
    CHECK(has_line_ending(text, " /tunix-proc"));
    /* Every line: "%p: %08X %08X %08X %04X %02X %5ld" and maybe a name. */
    const char* line = strchr(text, '\n') + 1;
    int lines_ok = 1;
    while (*line) {
        const char* e = strchr(line, '\n');
        if (!e || e - line < 8 + 2 + 9 * 3 + 5 + 3 + 5 || line[8] != ':' || line[9] != ' ')
            lines_ok = 0;
        line = e ? e + 1 : line + strlen(line);
    }
    CHECK(lines_ok);
    /* The listener's line: flags 00010000, type 0002, state 01. */
    int found = 0;
    for (const char* p = text; (p = strchr(p, '\n')) && p[1]; p++) {
        const char* q = p + 1;
        const char* e = strchr(q, '\n');
        size_t len = (size_t)(e - q);
        if (len > 11 && !memcmp(e - 11, "@tunix-proc", 11))
            found = !memcmp(q + 28, "00010000 0002 01 ", 17);
    }
    CHECK(found);
    close_fd(l);
    close_fd(d);
    CHECK_EQ(unlink(P("/tunix-proc")), 0);
}

/* Each end of a pair sent over itself, both closed: nothing but the
 * messages holds them, and the next release collects both. */
static void collect_in_flight(void)
{
    read_proc_unix(text, sizeof(text));
    long base = count_lines(text);
    int sv[2];
    pair(SOCK_STREAM, sv);
    CHECK_EQ(send_fds(sv[0], &sv[0], 1, "a"), 1);
    CHECK_EQ(send_fds(sv[1], &sv[1], 1, "b"), 1);
    close_fd(sv[0]);
    close_fd(sv[1]);
    read_proc_unix(text, sizeof(text));
    CHECK_EQ(count_lines(text), base + 2);
    long t = socket(AF_UNIX, SOCK_DGRAM, 0);
    close_fd(t);
    read_proc_unix(text, sizeof(text));
    CHECK_EQ(count_lines(text), base);

    /* A socket in flight whose receiving end is still open stays. */
    pair(SOCK_STREAM, sv);
    long x = socket(AF_UNIX, SOCK_DGRAM, 0);
    CHECK_EQ(send_fds(sv[0], (int*)&(int){(int)x}, 1, "c"), 1);
    close_fd(x);
    t = socket(AF_UNIX, SOCK_DGRAM, 0);
    close_fd(t);
    read_proc_unix(text, sizeof(text));
    CHECK_EQ(count_lines(text), base + 3);
    char ctl[CMSG_SPACE(4)];
    char d[4];
    struct iovec iov = {d, sizeof(d)};
    struct msghdr m = {0, 0, &iov, 1, ctl, sizeof(ctl), 0};
    CHECK_EQ(recvmsg(sv[1], P(&m), 0), 1);
    int fd = -1;
    CHECK_EQ(cmsg_fds(&m, &fd, 1), 1);
    struct sockaddr_un a;
    int alen = sizeof(a);
    CHECK_EQ(getsockname(fd, P(&a), P(&alen)), 0); /* a usable socket */
    CHECK_EQ(alen, 2);
    close_fd(fd);
    close_fd(sv[0]);
    close_fd(sv[1]);
    read_proc_unix(text, sizeof(text));
    CHECK_EQ(count_lines(text), base);
}

#define ROUNDS 6

static void speed(void)
{
    int sv[2];
    pair(SOCK_STREAM, sv);
    unsigned long one = test_best_write_read(sv[0], sv[1], buf, got, 1, ROUNDS);
    unsigned long page = test_best_write_read(sv[0], sv[1], buf, got, 4096, ROUNDS);
    printf("unix stream socketpair write+read: 1 byte %lu, 4096 bytes %lu instructions\n", one, page);
    CHECK(one < 20000);
    CHECK(page < one + 8 * 4096);
    int pid = fork();
    if (pid == 0) {
        char c[4096];
        close_fd(sv[0]);
        long n;
        while ((n = read(sv[1], c, sizeof(c))) > 0)
            if (write(sv[1], c, n) != n)
                break;
        _exit(0);
    }
    close_fd(sv[1]);
    unsigned long best1 = ~0UL, best4k = ~0UL;
    for (int r = 0; r < ROUNDS; r++) {
        unsigned long t = test_clock();
        write(sv[0], buf, 1);
        read(sv[0], got, 1);
        t = test_clock_since(t);
        if (t < best1)
            best1 = t;
        t = test_clock();
        write(sv[0], buf, 4096);
        read_all(sv[0], got, 4096);
        t = test_clock_since(t);
        if (t < best4k)
            best4k = t;
    }
    printf("unix stream round trip between two processes: 1 byte %lu, 4096 bytes %lu instructions\n", best1,
           best4k);
    close_fd(sv[0]);
    int status = -1;
    CHECK_EQ(waitpid(pid, P(&status), 0), pid);
}

int main(void)
{
    test_keep_low_fds();
    stream_sizes();
    dgram_boundaries();
    server_client(0);
    server_client(1);
    names();
    pass_fds();
    creds_checked();
    run_as_user(creds_checked);
    creds_delivered();
    closed_peer();
    readiness();
    bad_input();
    dgram_too_big();
    stream_senders();
    peek_fds();
    backlog_full();
    CHECK_EQ(mount(P("proc"), P("/proc"), P("proc"), 0xC0ED0000L, 0), 0);
    proc_listing();
    collect_in_flight();
    CHECK_EQ(umount(P("/proc")), 0);
    speed();
    return test_result();
}

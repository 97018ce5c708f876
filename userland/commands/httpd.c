/* /bin/httpd [-p PORT] [-n COUNT] DIR: a small HTTP/1.0 file server.
 * Answers GET and HEAD for the regular files under DIR ("/" is
 * /index.html), one connection at a time; every answer closes its
 * connection. -n: stop after COUNT connections (default: never).
 * Requests are read up to their blank line within 2 KB; a path with a
 * ".." part, a missing file or anything else unusual gets its error
 * status and nothing from outside DIR. */
#include <abi/in.h>
#include <abi/socket.h>
#include <abi/stat.h>
#include <tamro_cmd.h>
#include <tamro_fcntl.h>
#include <tamro_inet.h>
#include <tamro_syscalls.h>

#define REQ_MAX 2048

static const char* root;

static int send_all(long fd, const char* p, long n)
{
    while (n > 0) {
        long w = write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return -1;
        p += w;
        n -= w;
    }
    return 0;
}

/* Appends s to the text in buf (cap bytes), cutting it to fit. */
static void cat(char* buf, unsigned long cap, const char* s)
{
    unsigned long n = strlen(buf);
    while (*s && n + 1 < cap)
        buf[n++] = *s++;
    buf[n] = 0;
}

static void put_num(char* out, unsigned long v)
{
    char tmp[24];
    int n = 0;
    do
        tmp[n++] = (char)('0' + v % 10);
    while ((v /= 10));
    for (int i = 0; i < n; i++)
        out[i] = tmp[n - 1 - i];
    out[n] = 0;
}

static void status(long fd, const char* line)
{
    static char buf[160];
    buf[0] = 0;
    cat(buf, sizeof buf, "HTTP/1.0 ");
    cat(buf, sizeof buf, line);
    cat(buf, sizeof buf, "\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n");
    cat(buf, sizeof buf, line);
    cat(buf, sizeof buf, "\n");
    send_all(fd, buf, (long)strlen(buf));
}

static const char* content_type(const char* path)
{
    const char* dot = 0;
    for (const char* p = path; *p; p++)
        if (*p == '.')
            dot = p;
        else if (*p == '/')
            dot = 0;
    if (dot && (!strcmp(dot, ".html") || !strcmp(dot, ".htm")))
        return "text/html";
    if (dot && !strcmp(dot, ".txt"))
        return "text/plain";
    return "application/octet-stream";
}

/* A path part ".." would leave DIR. */
static int path_ok(const char* p)
{
    if (*p != '/')
        return 0;
    for (const char* s = p; *s; s++)
        if (s[0] == '/' && s[1] == '.' && s[2] == '.' && (s[3] == '/' || s[3] == 0))
            return 0;
    return 1;
}

/* Reads until the blank line that ends the request head; 0 when the head
 * does not fit or the peer stopped first. */
static long read_head(long fd, char* req)
{
    long n = 0;
    while (n < REQ_MAX - 1) {
        long r = read(fd, req + n, REQ_MAX - 1 - n);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return 0;
        n += r;
        req[n] = 0;
        for (long i = 3; i < n; i++)
            if (req[i - 3] == '\r' && req[i - 2] == '\n' && req[i - 1] == '\r' && req[i] == '\n')
                return n;
        for (long i = 1; i < n; i++) /* a bare-LF client */
            if (req[i - 1] == '\n' && req[i] == '\n')
                return n;
    }
    return 0;
}

static void serve(long fd)
{
    static char req[REQ_MAX], path[512], head[256], buf[4096];
    if (!read_head(fd, req)) {
        status(fd, "400 Bad Request");
        return;
    }
    int head_only = 0;
    char* p;
    if (!strncmp(req, "GET ", 4)) {
        p = req + 4;
    } else if (!strncmp(req, "HEAD ", 5)) {
        p = req + 5;
        head_only = 1;
    } else {
        status(fd, "501 Not Implemented");
        return;
    }
    char* end = p;
    while (*end && *end != ' ' && *end != '\r' && *end != '\n' && *end != '?')
        end++;
    *end = 0;
    if (!path_ok(p)) {
        status(fd, "400 Bad Request");
        return;
    }
    if (!strcmp(p, "/"))
        p = "/index.html";
    if (strlen(root) + strlen(p) + 1 > sizeof path) {
        status(fd, "414 Request-URI Too Long");
        return;
    }
    path[0] = 0;
    cat(path, sizeof path, root);
    cat(path, sizeof path, p);
    struct stat_record st;
    long f = open((long)path, O_RDONLY, 0);
    if (f < 0 || fstat(f, (long)&st) < 0 || (st.st_mode & 0170000) != 0100000) {
        if (f >= 0)
            close_fd(f);
        status(fd, errno == EACCES ? "403 Forbidden" : "404 Not Found");
        return;
    }
    char num[24];
    put_num(num, st.st_size);
    head[0] = 0;
    cat(head, sizeof head, "HTTP/1.0 200 OK\r\nContent-Type: ");
    cat(head, sizeof head, content_type(path));
    cat(head, sizeof head, "\r\nContent-Length: ");
    cat(head, sizeof head, num);
    cat(head, sizeof head, "\r\nConnection: close\r\n\r\n");
    if (send_all(fd, head, (long)strlen(head)) == 0 && !head_only) {
        for (;;) {
            long n = read(f, buf, sizeof buf);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0 || send_all(fd, buf, n) < 0)
                break;
        }
    }
    close_fd(f);
}

int main(int argc, char** argv)
{
    long port = 80, count = -1;
    int i = 1;
    for (; i + 1 < argc && argv[i][0] == '-'; i += 2) {
        if (!strcmp(argv[i], "-p"))
            port = strtol10(argv[i + 1], 0);
        else if (!strcmp(argv[i], "-n"))
            count = strtol10(argv[i + 1], 0);
        else
            break;
    }
    if (i + 1 != argc || port <= 0 || port > 65535) {
        dprintf(2, "usage: httpd [-p PORT] [-n COUNT] DIR\n");
        return 2;
    }
    root = argv[i];
    long s = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    struct sockaddr_in a = inet_sockaddr(INADDR_ANY, (unsigned short)port);
    if (s < 0 || setsockopt(s, SOL_SOCKET, SO_REUSEADDR, (long)&one, sizeof one) < 0 ||
        bind(s, (long)&a, sizeof a) < 0 || listen(s, 8) < 0) {
        dprintf(2, "httpd: port %ld: %s\n", port, strerror(errno));
        return 1;
    }
    printf("httpd: serving %s on port %ld\n", root, port);
    for (long served = 0; count < 0 || served < count;) {
        long c = accept(s, 0, 0);
        if (c < 0) {
            if (errno == EINTR)
                continue; /* a signal is not a connection: -n counts served ones */
            dprintf(2, "httpd: accept: %s\n", strerror(errno));
            return 1;
        }
        serve(c);
        close_fd(c);
        served++;
    }
    close_fd(s);
    return 0;
}

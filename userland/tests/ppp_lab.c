/* The root disk's init for the PPP lab: brings ppp0 up on the serial line
 * with /bin/pppup (header compression asked for), pings the peer, sends a
 * block of bytes over TCP to the peer's echo service and checks what comes
 * back, then reports on the same connection, waits for the peer's end of
 * it, and powers off. The serial line carries the link, so nothing is
 * written to it directly. */
#include <abi/fcntl.h>
#include <abi/poll.h>
#include <abi/socket.h>
#include <abi/time.h>
#include <abi/utsname.h>
#include <abi/wait.h>
#include <tamro_fcntl.h>
#include <tamro_inet.h>
#include <tamro_syscalls.h>
#include <tamro_user.h>

#define P(x) ((long)(x))
#define PEER "10.9.0.1"
#define TCP_BYTES 16384

static unsigned char out[TCP_BYTES], in[TCP_BYTES];

static int run(char* const argv[])
{
    long pid = fork();
    if (pid == 0) {
        char* envp[] = {0};
        execve(argv[0], argv, envp);
        _exit(127);
    }
    int status = -1;
    waitpid(pid, P(&status), 0);
    return status;
}

static long usec_now(void)
{
    struct time_val tv;
    gettimeofday(P(&tv), 0);
    return tv.tv_sec * 1000000L + tv.tv_usec;
}

int main(void)
{
    long null = open(P("/dev/null"), O_RDWR, 0);
    for (int fd = 0; fd < 3; fd++)
        dup2(null, fd);
    char* up[] = {"/bin/pppup", "/dev/ttyS0", "10.9.0.2", "vj", 0};
    int up_status = run(up);
    char* ping[] = {"/bin/ping", "-c", "3", "-i", "0.2", PEER, 0};
    int ping_status = up_status == 0 ? run(ping) : -1;

    const char* tcp = "no connection";
    long elapsed = 0;
    unsigned peer;
    inet_parse(PEER, &peer);
    long s = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in to = inet_sockaddr(peer, 7);
    if (up_status == 0 && connect(s, P(&to), sizeof to) == 0) {
        for (int i = 0; i < TCP_BYTES; i++)
            out[i] = (unsigned char)(i * 31 + (i >> 8));
        long start = usec_now();
        long sent = 0, got = 0;
        while (sent < TCP_BYTES) {
            long n = write(s, out + sent, TCP_BYTES - sent);
            if (n <= 0)
                break;
            sent += n;
        }
        while (got < TCP_BYTES) {
            long n = read(s, in + got, TCP_BYTES - got);
            if (n <= 0)
                break;
            got += n;
        }
        elapsed = usec_now() - start;
        tcp = got == TCP_BYTES && !memcmp(in, out, TCP_BYTES) ? "ok" : "wrong data";
        dprintf((int)s, "VERDICT up=%d ping=%d tcp=%s usec=%ld\n", up_status, ping_status, tcp, elapsed);
        /* the verdict is on the line once the peer's FIN follows ours */
        shutdown(s, SHUT_WR);
        struct pollfd p = {(int)s, POLLIN, 0};
        while (poll(P(&p), 1, 5000) > 0 && read(s, in, sizeof in) > 0)
            ;
        close_fd(s);
    }
    /* (the last acknowledgement out over the line) */
    struct time_spec t = {0, 200000000};
    nanosleep(P(&t), 0);
    reboot(REBOOT_MAGIC1, REBOOT_MAGIC2, REBOOT_CMD_POWER_OFF);
    return 0;
}

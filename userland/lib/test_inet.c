/* Socket helpers of the t_* network programs, in an object of their own:
 * only the programs that call them carry them. */
#include <abi/ioctls.h>
#include <abi/socket.h>
#include <tamro_fcntl.h>
#include <tamro_inet.h>
#include <tamro_syscalls.h>
#include <tamro_test.h>
#include <tamro_text.h>

int test_local_port(long s)
{
    struct sockaddr_in a;
    int len = sizeof(a);
    if (getsockname(s, (long)&a, (long)&len) != 0)
        return -1;
    return htons(a.sin_port);
}

void test_lo_address(void)
{
    long s = socket(AF_INET, SOCK_DGRAM, 0);
    struct {
        char name[16];
        struct sockaddr_in addr;
    } req;
    memset(&req, 0, sizeof(req));
    memcpy(req.name, "lo", 3);
    req.addr = inet_sockaddr(htonl(0x7f000001), 0);
    CHECK_EQ(err_of(ioctl(s, SIOCSIFADDR, (long)&req)), 0);
    close_fd(s);
}

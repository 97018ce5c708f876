/* /bin/id: the user and group numbers of this process, and its groups. */
#include <tamro_syscalls.h>
#include <tamro_user.h>

int main(void)
{
    long uid = getuid(), euid = geteuid(), gid = getgid(), egid = getegid();
    printf("uid=%ld gid=%ld", uid, gid);
    if (euid != uid)
        printf(" euid=%ld", euid);
    if (egid != gid)
        printf(" egid=%ld", egid);
    unsigned int groups[32];
    long n = getgroups(32, (long)groups);
    for (long i = 0; i < n; i++)
        printf("%s%u", i ? "," : " groups=", groups[i]);
    printf("\n");
    return 0;
}

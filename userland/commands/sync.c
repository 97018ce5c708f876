/* /bin/sync: writes every dirty buffer back. */
#include <tamro_syscalls.h>

int main(void)
{
    sync();
    return 0;
}

// What the start-up sequence calls of the network code, which is not built
// yet. Each stand-in keeps its final name and signature; its tag says what
// the real one does (`make standins` lists them).
#include <abi/errno.h>
#include <tamro/init.h>
#include <tamro/net.h>

extern "C" {

// STANDIN ether_boot_settings: the devices' own boot-time records.
ether_boot_setting ether_boot_settings[ETHER_BOOT_SETTINGS];

// STANDIN sock_init: prints the socket layer's banners, creates the "sock" and
// "skbuff_head_cache" caches and starts UNIX and INET.
__init void sock_init(void) {}

// STANDIN sock_fcntl: a socket file's fcntl, through its family operations.
// No socket inodes exist yet, so no file reaches it: -EINVAL, as for a file
// that is no socket.
int sock_fcntl(filp*, unsigned int, unsigned long)
{
    return -EINVAL;
}

// STANDIN ether_setup_option: up to four numbers, then the device name
// they are for. Real: stores them
// in that device's boot-time record. Now: keeps them by name for it.
static void copy_name(char* dst, const char* src)
{
    unsigned i = 0;
    for (; i < sizeof(ether_boot_setting::name) - 1 && src[i]; i++)
        dst[i] = src[i];
    dst[i] = 0;
}

static bool same_name(const char* a, const char* b)
{
    char t[sizeof(ether_boot_setting::name)];
    copy_name(t, b);
    unsigned i = 0;
    while (a[i] && a[i] == t[i])
        i++;
    return a[i] == t[i];
}

__init int ether_setup_option(char* rest)
{
    int ints[5];
    char* name = get_options(rest, 5, ints);
    if (!*name)
        return 0;
    ether_boot_setting* s = nullptr;
    for (ether_boot_setting& e : ether_boot_settings) {
        if (e.name[0] && same_name(e.name, name)) {
            s = &e;
            break;
        }
        if (!s && !e.name[0])
            s = &e;
    }
    if (!s)
        return 1; // every record taken: the setting is dropped
    copy_name(s->name, name);
    for (int k = 0; k < 5; k++)
        s->ints[k] = k <= ints[0] ? ints[k] : 0;
    return 1;
}

// STANDIN ppp_init: starts the PPP generic driver.
__init int ppp_init(void)
{
    return 0;
}

// STANDIN ppp_async_init: registers the PPP asynchronous line discipline.
__init int ppp_async_init(void)
{
    return 0;
}

} // extern "C"

__setup("ether=", ether_setup_option);
__initcall(ppp_init);
__initcall(ppp_async_init);

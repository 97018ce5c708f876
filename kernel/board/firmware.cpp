// The firmware file loader: the file calls are made as system calls from
// kernel mode, with the task's address limit opened to kernel memory for
// the time of the load and put back whatever happens.
#include <asm/uaccess.h>
#include <tamro/firmware.h>
#include <tamro/kernel.h>
#include <tamro/syscalls.h>
#include <tamro/vmalloc.h>

namespace {

constexpr long SYS_READ = 4003, SYS_OPEN = 4005, SYS_CLOSE = 4006, SYS_LSEEK = 4019;
constexpr long SEEK_SET = 0, SEEK_END = 2;

int load(const char* path, char** result)
{
    long fd = kernel_syscall3(SYS_OPEN, (long)path, 0, 0);
    if (fd < 0) {
        printk("<6>Unable to load '%s'.\n", path);
        return 0;
    }
    long length = kernel_syscall3(SYS_LSEEK, fd, 0, SEEK_END);
    if (length < 1 || length > FIRMWARE_MAX_SIZE) {
        printk("<6>Invalid firmware '%s'\n", path);
        (void)sys_close(fd, 0, 0);
        return 0;
    }
    (void)kernel_syscall3(SYS_LSEEK, fd, 0, SEEK_SET);
    char* buffer = (char*)vmalloc((unsigned long)length);
    if (!buffer) {
        printk("<6>Out of memory loading '%s'.\n", path);
        (void)sys_close(fd, 0, 0);
        return 0;
    }
    if (kernel_syscall3(SYS_READ, fd, (long)buffer, length) != length) {
        printk("<6>Failed to read '%s'.\n", path);
        vfree(buffer);
        (void)sys_close(fd, 0, 0);
        return 0;
    }
    (void)kernel_syscall1(SYS_CLOSE, fd);
    *result = buffer;
    return (int)length;
}

} // namespace

extern "C" int mod_firmware_load(const char* path, char** result)
{
    kernel_addr_limit_scope kernel;
    return load(path, result);
}

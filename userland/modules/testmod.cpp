// A test module: a character device on major 60 whose read gives a fixed
// text. Built as a relocatable object with the kernel's compiler; t_module
// relocates and loads it. Calls into the kernel are long calls, as the
// module lies in the vmalloc area, beyond a jump's reach of the kernel.
// Each open holds a use reference of the module, so it cannot be deleted
// while a file is open. The text is stored with put_user, whose fix-ups
// are in this module's own exception table.
#include <asm/uaccess.h>
#include <tamro/devices.h>
#include <tamro/fs.h>
#include <tamro/kernel.h>
#include <tamro/module.h>

#define TESTMOD_MAJOR 60

extern "C" {
// The loader resolves this to the module's own record.
extern module __this_module;
// Exported to other modules: reads so far.
unsigned long testmod_reads;
}

namespace {

const char message[] = "hello from testmod\n";

ssize_t testmod_read(filp* file, char* buf, size_t count, loff_t* pos)
{
    size_t n = 0;
    while (n < count && *pos + n < sizeof message - 1) {
        if (put_user(message[*pos + n], buf + n))
            return -EFAULT;
        n++;
    }
    *pos += n;
    testmod_reads++;
    return (ssize_t)n;
}

int testmod_open(inode* ino, filp* file)
{
    return module_try_get(&__this_module) ? 0 : -ENODEV;
}

int testmod_release(inode* ino, filp* file)
{
    module_put(&__this_module);
    return 0;
}

file_operations testmod_fops = {
    .read = testmod_read,
    .open = testmod_open,
    .release = testmod_release,
};

} // namespace

extern "C" int init_module(void)
{
    int r = register_chrdev(TESTMOD_MAJOR, "testmod", &testmod_fops);
    printk("testmod: init %d\n", r);
    return r;
}

extern "C" void cleanup_module(void)
{
    unregister_chrdev(TESTMOD_MAJOR, "testmod");
    printk("testmod: cleanup after %lu reads\n", testmod_reads);
}

// The symbols the kernel exports to modules: what a driver, file system or
// program format built as a module links against. Each EXPORT_SYMBOL puts
// a {value, name} record in __ksymtab; kernel_module carries the table.
#include <asm/irq.h>
#include <asm/mmu.h>
#include <asm/semaphore.h>
#include <asm/time.h>
#include <asm/uaccess.h>
#include <tamro/binfmt.h>
#include <tamro/block.h>
#include <tamro/block_dev.h>
#include <tamro/capability.h>
#include <tamro/chardevs.h>
#include <tamro/console.h>
#include <tamro/devices.h>
#include <tamro/dma.h>
#include <tamro/fasync.h>
#include <tamro/file.h>
#include <tamro/filesystems.h>
#include <tamro/fs.h>
#include <tamro/kernel.h>
#include <tamro/mm.h>
#include <tamro/module.h>
#include <tamro/namei.h>
#include <tamro/open.h>
#include <tamro/personality.h>
#include <tamro/poll.h>
#include <tamro/resource.h>
#include <tamro/signal.h>
#include <tamro/slab.h>
#include <tamro/softirq.h>
#include <tamro/string.h>
#include <tamro/timer.h>
#include <tamro/utsname.h>
#include <tamro/vmalloc.h>
#include <tamro/wait.h>

// The kernel log and panics.
EXPORT_SYMBOL(printk);
EXPORT_SYMBOL(panic);

// Strings and formatting.
EXPORT_SYMBOL(sprintf);
EXPORT_SYMBOL(snprintf);
EXPORT_SYMBOL(vsprintf);
EXPORT_SYMBOL(vsnprintf);
EXPORT_SYMBOL(simple_strtoul);
EXPORT_SYMBOL(memcpy);
EXPORT_SYMBOL(memset);
EXPORT_SYMBOL(memmove);
EXPORT_SYMBOL(memcmp);
EXPORT_SYMBOL(strcmp);
EXPORT_SYMBOL(strncmp);
EXPORT_SYMBOL(strlen);
EXPORT_SYMBOL(strnlen);
EXPORT_SYMBOL(strcpy);
EXPORT_SYMBOL(strncpy);
EXPORT_SYMBOL(strcat);
EXPORT_SYMBOL(strchr);
EXPORT_SYMBOL(strrchr);
EXPORT_SYMBOL(strstr);

// Memory.
EXPORT_SYMBOL(kmalloc);
EXPORT_SYMBOL(kfree);
EXPORT_SYMBOL(vmalloc);
EXPORT_SYMBOL(vfree);
EXPORT_SYMBOL(__get_free_pages);
EXPORT_SYMBOL(free_pages);
EXPORT_SYMBOL(kmem_cache_create);
EXPORT_SYMBOL(kmem_cache_destroy);
EXPORT_SYMBOL(kmem_cache_alloc);
EXPORT_SYMBOL(kmem_cache_free);

// User memory: the routines the inline accessors call.
EXPORT_SYMBOL(__copy_user);
EXPORT_SYMBOL(__bzero);
EXPORT_SYMBOL(__strncpy_from_user_asm);
EXPORT_SYMBOL(__strnlen_user_asm);

// Devices, file systems and program formats.
EXPORT_SYMBOL(register_chrdev);
EXPORT_SYMBOL(unregister_chrdev);
EXPORT_SYMBOL(register_blkdev);
EXPORT_SYMBOL(unregister_blkdev);
EXPORT_SYMBOL(misc_register);
EXPORT_SYMBOL(misc_deregister);
EXPORT_SYMBOL(register_filesystem);
EXPORT_SYMBOL(unregister_filesystem);
EXPORT_SYMBOL(register_binfmt);
EXPORT_SYMBOL(unregister_binfmt);
EXPORT_SYMBOL(register_exec_domain);
EXPORT_SYMBOL(unregister_exec_domain);
EXPORT_SYMBOL(register_console);
EXPORT_SYMBOL(unregister_console);
EXPORT_SYMBOL(create_proc_entry);
EXPORT_SYMBOL(fasync_helper);
EXPORT_SYMBOL(kill_fasync);
EXPORT_SYMBOL(__pollwait);
EXPORT_SYMBOL(fget);
EXPORT_SYMBOL(fput);
EXPORT_SYMBOL(filp_open);
EXPORT_SYMBOL(filp_close);
EXPORT_SYMBOL(iput);
EXPORT_SYMBOL(dput);
EXPORT_SYMBOL(tq_disk);

// Interrupts, DMA channels and resources.
EXPORT_SYMBOL(request_irq);
EXPORT_SYMBOL(free_irq);
EXPORT_SYMBOL(disable_irq);
EXPORT_SYMBOL(enable_irq);
EXPORT_SYMBOL(request_dma);
EXPORT_SYMBOL(free_dma);
EXPORT_SYMBOL(request_resource);
EXPORT_SYMBOL(release_resource);

// Sleeping, waking, timers and time.
EXPORT_SYMBOL(schedule);
EXPORT_SYMBOL(schedule_timeout);
EXPORT_SYMBOL(__wake_up);
EXPORT_SYMBOL(sleep_on);
EXPORT_SYMBOL(interruptible_sleep_on);
EXPORT_SYMBOL(interruptible_sleep_on_timeout);
EXPORT_SYMBOL(add_wait_queue);
EXPORT_SYMBOL(remove_wait_queue);
EXPORT_SYMBOL(__down);
EXPORT_SYMBOL(__down_interruptible);
EXPORT_SYMBOL(__down_trylock);
EXPORT_SYMBOL(__up);
EXPORT_SYMBOL(add_timer);
EXPORT_SYMBOL(del_timer);
EXPORT_SYMBOL(mod_timer);
EXPORT_SYMBOL(tasklet_init);
EXPORT_SYMBOL(tasklet_schedule);
EXPORT_SYMBOL(jiffies);
EXPORT_SYMBOL(xtime);
EXPORT_SYMBOL(do_gettimeofday);
EXPORT_SYMBOL(register_reboot_notifier);
EXPORT_SYMBOL(unregister_reboot_notifier);

// Processes, signals and privilege.
EXPORT_SYMBOL(kernel_thread);
EXPORT_SYMBOL(kill_proc);
EXPORT_SYMBOL(send_sig);
EXPORT_SYMBOL(force_sig);
EXPORT_SYMBOL(capable);

// Caches (new code is written back through these) and modules.
EXPORT_SYMBOL(cpu_cache_hooks);
EXPORT_SYMBOL(get_module_symbol);

// The pseudo-terminal suite's fakes of what the terminal layer calls
// outside the terminal subsystem.
#include <cstdio>
#include <cstdlib>

#include "pty_host.h"

#include <tamro/blkdev.h>
#include <tamro/capability.h>
#include <tamro/console.h>
#include <tamro/devices.h>
#include <tamro/fasync.h>
#include <tamro/kiu.h>
#include <tamro/signal.h>
#include <tamro/slab.h>
#include <tamro/softirq.h>
#include <tamro/terminal.h>
#include <tamro/timer.h>

file_operations* chrdev_ops[256];

extern "C" {
console* console_list; // no console: nothing waits for a key
task_union init_task_union;
task_queue tq_timer, tq_scheduler;
time_val xtime;
}

namespace {
// A task list holding only the idle task.
struct tasks_at_start {
    tasks_at_start() { init_task.next_task = init_task.prev_task = &init_task; }
} at_start;
} // namespace

extern "C" {
// No /proc here: drivers get no files in tty/driver.
void proc_tty_register_driver(tty_driver*) {}
void proc_tty_unregister_driver(tty_driver*) {}

void* kmalloc(unsigned long size, int)
{
    return std::malloc(size);
}
void kfree(const void* obj)
{
    std::free((void*)obj);
}

int register_chrdev(unsigned int major, const char*, file_operations* fops)
{
    chrdev_ops[major] = fops;
    return 0;
}
int unregister_chrdev(unsigned int major, const char*)
{
    chrdev_ops[major] = nullptr;
    return 0;
}
const char* kdevname(kdev_t dev)
{
    static char buf[8];
    std::snprintf(buf, sizeof buf, "%02x:%02x", MAJOR(dev), MINOR(dev));
    return buf;
}

void file_move(filp* file, list_head* list)
{
    list_move(&file->f_list, list);
}
int fasync_helper(int, filp*, int, fasync_struct**)
{
    return 0;
}

void __run_task_queue(task_queue* q)
{
    task_queue_entry* e = *q;
    *q = nullptr;
    while (e) {
        task_queue_entry* next = e->next;
        e->sync = 0;
        e->routine(e->data);
        e = next;
    }
}

bool capable(int)
{
    return true;
}
int send_sig(int, task_struct*, int)
{
    return 0;
}
int pgrp_session(int)
{
    return 0;
}

// The consoles and keyboard start-up that tty_init runs after its own
// drivers: nothing of them is here.
void vc_boot_init(void) {}
void vc_register_device_names(void) {}
int kbd_start(void)
{
    return 0;
}
int screen_dev_init(void)
{
    return 0;
}
int fg_console;
int vc_subcommand(tty_struct*, unsigned long)
{
    return -EINVAL;
}
}

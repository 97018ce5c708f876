// The first task's 8 KB block: task record at the base, kernel stack above.
#include <asm/page.h>
#include <tamro/compiler.h>

extern "C" {
union init_task_block {
    unsigned long stack[KERNEL_STACK_SIZE / sizeof(unsigned long)];
};
init_task_block init_task_union __section(".data.init_task") __aligned(KERNEL_STACK_SIZE);
}

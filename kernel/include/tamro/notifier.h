// Notification chains: lists of callbacks run when an event happens.
#ifndef _TAMRO_NOTIFIER_H
#define _TAMRO_NOTIFIER_H

#define NOTIFY_DONE 0x0000
#define NOTIFY_OK 0x0001
#define NOTIFY_STOP_MASK 0x8000 // a result with this bit ends the walk

struct notifier_block {
    int (*notifier_call)(notifier_block* self, unsigned long event, void* data);
    notifier_block* next;
    int priority;
};

extern "C" {
// Insert before the first entry of lower priority (after equal ones); 0.
int notifier_chain_register(notifier_block** list, notifier_block* nb);
// 0, or -ENOENT when the entry is not on the chain.
int notifier_chain_unregister(notifier_block** list, notifier_block* nb);
}

#endif

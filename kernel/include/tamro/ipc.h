// System V IPC entries behind the IPC multiplexer call. This system has no
// semaphores, message queues or shared memory: each entry answers ENOSYS,
// and the hooks of exit, reclaim, swap-off and the zero device do nothing.
#ifndef _TAMRO_IPC_H
#define _TAMRO_IPC_H
#include <stddef.h>

struct zone;
struct page;
struct vm_area_struct;

extern "C" {
int ipc_semop(int semid, void* sops, unsigned nsops);                         // sub-call 1
int ipc_semget(int key, int nsems, int semflg);                               // 2
int ipc_semctl(int semid, int semnum, int cmd, unsigned long arg);            // 3
int ipc_msgsnd(int msqid, void* msgp, size_t msgsz, int msgflg);              // 11
int ipc_msgrcv(int msqid, void* msgp, size_t msgsz, long msgtyp, int msgflg); // 12
int ipc_msgget(int key, int msgflg);                                          // 13
int ipc_msgctl(int msqid, int cmd, void* buf);                                // 14
int ipc_shmat(int shmid, char* shmaddr, int shmflg, unsigned long* raddr);    // 21
int ipc_shmdt(char* shmaddr);                                                 // 22
int ipc_shmget(int key, int size, int shmflg);                                // 23
int ipc_shmctl(int shmid, int cmd, void* buf);                                // 24

void ipc_sem_exit(void);                                     // task exit
int ipc_shm_swap_out(int priority, int mask, zone* z);       // reclaim: pages freed
void ipc_shm_unuse(unsigned long entry, page* p);            // swap-off
int ipc_shared_zero_map(vm_area_struct* area);               // shared /dev/zero
}

#endif

// Permanent fixed answers, by design and not waiting for any code: the call
// numbers without a call (state nosys in abi/syscalls.h), system control,
// and System V IPC. Unlike a stand-in, nothing here is ever replaced.
#include <abi/errno.h>
#include <tamro/ipc.h>
#include <tamro/syscalls.h>
#include <tamro/sysctl.h>

extern "C" {

// Answers calls for system control, System V IPC and unassigned numbers with fixed results: no
// function here reads its arguments or keeps state, so none depends on call order or locking.
// Calls that can report failure mostly return -ENOSYS, while the hooks called for their effect
// simply do nothing.
long sys_not_implemented(void) { return -ENOSYS; }
long sys_nosys_4051(void) { return -ENOSYS; }
long sys_nosys_4101(void) { return -ENOSYS; }
long sys_nosys_4110(void) { return -ENOSYS; }
long sys_nosys_4113(void) { return -ENOSYS; }
long sys_nosys_4131(void) { return -ENOSYS; }
long sys_nosys_4148(void) { return -ENOSYS; }
long sys_sysctl(long) { return -ENOSYS; }

int sysctl_string(ctl_table*, int*, int, void*, size_t*, void*, size_t, void**) { return -ENOSYS; }
int sysctl_intvec(ctl_table*, int*, int, void*, size_t*, void*, size_t, void**) { return -ENOSYS; }
// The user buffer and the length pointer are not touched, so even a bad pointer gives -ENOSYS and
// not -EFAULT.
int proc_dostring(ctl_table*, int, filp*, void*, size_t*) { return -ENOSYS; }
int proc_dointvec(ctl_table*, int, filp*, void*, size_t*) { return -ENOSYS; }
int proc_dointvec_minmax(ctl_table*, int, filp*, void*, size_t*) { return -ENOSYS; }
int proc_dointvec_jiffies(ctl_table*, int, filp*, void*, size_t*) { return -ENOSYS; }
int proc_doulongvec_minmax(ctl_table*, int, filp*, void*, size_t*) { return -ENOSYS; }
int proc_doulongvec_ms_jiffies_minmax(ctl_table*, int, filp*, void*, size_t*) { return -ENOSYS; }

// A null header is the normal answer here, so a caller cannot take it as a sign of memory
// shortage.
ctl_table_header* register_sysctl_table(ctl_table*, int) { return nullptr; }
void unregister_sysctl_table(ctl_table_header*) {}

int ipc_semop(int, void*, unsigned) { return -ENOSYS; }
int ipc_semget(int, int, int) { return -ENOSYS; }
int ipc_semctl(int, int, int, unsigned long) { return -ENOSYS; }
int ipc_msgsnd(int, void*, size_t, int) { return -ENOSYS; }
int ipc_msgrcv(int, void*, size_t, long, int) { return -ENOSYS; }
int ipc_msgget(int, int) { return -ENOSYS; }
int ipc_msgctl(int, int, void*) { return -ENOSYS; }
int ipc_shmat(int, char*, int, unsigned long*) { return -ENOSYS; }
int ipc_shmdt(char*) { return -ENOSYS; }
int ipc_shmget(int, int, int) { return -ENOSYS; }
int ipc_shmctl(int, int, void*) { return -ENOSYS; }

void ipc_sem_exit(void) {}
// Reports 0 and not an error code, and leaves the zone alone.
int ipc_shm_swap_out(int, int, zone*) { return 0; }
void ipc_shm_unuse(unsigned long, page*) {}
// The error differs from the -ENOSYS of the IPC calls above, so a caller sees an invalid request.
int ipc_shared_zero_map(vm_area_struct*) { return -EINVAL; }

} // extern "C"

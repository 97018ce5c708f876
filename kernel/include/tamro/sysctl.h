// System-control tables are not built into this system: registration keeps
// nothing and the handlers that modules may name all answer ENOSYS.
#ifndef _TAMRO_SYSCTL_H
#define _TAMRO_SYSCTL_H
#include <stddef.h>

struct ctl_table;
struct ctl_table_header;
struct filp;

extern "C" {
// Binary-interface handlers.
int sysctl_string(ctl_table* table, int* name, int nlen, void* oldval, size_t* oldlenp, void* newval,
                  size_t newlen, void** context);
int sysctl_intvec(ctl_table* table, int* name, int nlen, void* oldval, size_t* oldlenp, void* newval,
                  size_t newlen, void** context);

// Text-interface handlers.
int proc_dostring(ctl_table* table, int write, filp* file, void* buffer, size_t* lenp);
int proc_dointvec(ctl_table* table, int write, filp* file, void* buffer, size_t* lenp);
int proc_dointvec_minmax(ctl_table* table, int write, filp* file, void* buffer, size_t* lenp);
int proc_dointvec_jiffies(ctl_table* table, int write, filp* file, void* buffer, size_t* lenp);
int proc_doulongvec_minmax(ctl_table* table, int write, filp* file, void* buffer, size_t* lenp);
int proc_doulongvec_ms_jiffies_minmax(ctl_table* table, int write, filp* file, void* buffer, size_t* lenp);

// Null: there is no handle to give back.
ctl_table_header* register_sysctl_table(ctl_table* table, int insert_at_head);
void unregister_sysctl_table(ctl_table_header* header);
}

#endif

// System-control tables are not built into this system: registration keeps
// nothing and the handlers that modules may name all answer ENOSYS.
#ifndef _TAMRO_SYSCTL_H
#define _TAMRO_SYSCTL_H
#include <stddef.h>

struct ctl_table;
struct ctl_table_header;
struct filp;

// A table entry, as the RPC layer's "sunrpc" directory describes its debug
// words; the tables are kept by their owners and reach nobody.
typedef int ctl_handler(ctl_table* table, int write, filp* file, void* buffer, size_t* lenp);
struct ctl_table {
    int ctl_name;
    const char* procname;
    void* data;
    int maxlen;
    unsigned int mode;
    ctl_table* child;
    ctl_handler* proc_handler;
};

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

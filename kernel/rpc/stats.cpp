// The statistics files under /proc/net/rpc.
#include <asm/page.h>
#include <tamro/proc_fs.h>
#include <tamro/string.h>
#include <tamro/sunrpc/clnt.h>
#include <tamro/sunrpc/svc.h>

// Shows the call counters of RPC clients and servers as text files in one proc directory.
// Registering a statistics block makes the directory if it is not there yet, creates a file named
// after the program, and hangs the block and a reader on it. On a read the reader prints the whole
// text into the page again, and rpc_proc_window picks out the part asked for. proc_net_rpc is the
// shared state: while it is null, registering tries to make the directory and unregistering does
// nothing.
proc_entry* proc_net_rpc;

void rpc_proc_init(void)
{
    if (proc_net_rpc)
        return;
    rpc_dprintk(RPCDBG_MISC, "RPC: registering /proc/net/rpc\n");
    proc_net_rpc = proc_mkdir("net/rpc", nullptr);
}

void rpc_proc_exit(void)
{
    rpc_dprintk(RPCDBG_MISC, "RPC: unregistering /proc/net/rpc\n");
    if (proc_net_rpc) {
        remove_proc_entry("net/rpc", nullptr);
        // Cleared so that a later rpc_proc_init makes the directory again instead of returning
        // early.
        proc_net_rpc = nullptr;
    }
}

// The window of a text made whole each time.
static int rpc_proc_window(char* page, char** start, off_t offset, int count, int* eof, int len)
{
    if (offset >= len) {
        *start = page;
        *eof = 1;
        return 0;
    }
    *start = page + offset;
    // A text of 100 bytes read at offset 60 with count 50 returns 40 and sets eof; with count 30
    // it returns 30 and leaves eof alone, as 10 bytes are still to come.
    len -= (int)offset;
    if (len <= count)
        *eof = 1;
    return len < count ? len : count;
}

int rpc_proc_read(char* page, char** start, off_t offset, int count, int* eof, void* data)
{
    rpc_stat* st = (rpc_stat*)data;
    rpc_program* prog = st->program;
    int len = sprintf(page, "net %d %d %d %d\n", (int)st->net_calls, (int)st->net_udp_calls,
                      (int)st->net_tcp_calls, (int)st->net_tcp_connects);
    len += sprintf(page + len, "rpc %d %d %d\n", (int)st->calls, (int)st->retransmits, (int)st->cred_refreshes);
    for (u32 i = 0; prog && i < prog->version_count; i++) {
        rpc_version* vers = prog->versions[i];
        if (!vers)
            continue;
        len += sprintf(page + len, "proc%d %d", (int)vers->number, (int)vers->proc_count);
        // Counts stop once 16 bytes or fewer are left in the page, so a line can show fewer of
        // them than the procedure count printed ahead of them.
        for (u32 j = 0; j < vers->proc_count && len < (int)PAGE_SIZE - 16; j++)
            len += sprintf(page + len, " %d", (int)vers->procs[j].calls);
        page[len++] = '\n';
    }
    return rpc_proc_window(page, start, offset, count, eof, len);
}

int svc_proc_read(char* page, char** start, off_t offset, int count, int* eof, void* data)
{
    svc_stat* st = (svc_stat*)data;
    svc_program* prog = st->program;
    int len = sprintf(page, "net %d %d %d %d\n", (int)st->net_calls, (int)st->net_udp_calls,
                      (int)st->net_tcp_calls, (int)st->net_tcp_connects);
    len += sprintf(page + len, "rpc %d %d %d %d %d\n", (int)st->calls,
                   (int)(st->bad_format + st->bad_auth + st->bad_client), (int)st->bad_format, (int)st->bad_auth,
                   (int)st->bad_client);
    for (u32 i = 0; prog && i < prog->version_count; i++) {
        svc_version* vers = prog->versions[i];
        if (!vers || !vers->procs)
            continue;
        // A server version is known by its slot in the table, so the index is printed here.
        len += sprintf(page + len, "proc%d %d", (int)i, (int)vers->proc_count);
        for (u32 j = 0; j < vers->proc_count && len < (int)PAGE_SIZE - 16; j++)
            len += sprintf(page + len, " %d", (int)vers->procs[j].calls);
        page[len++] = '\n';
    }
    return rpc_proc_window(page, start, offset, count, eof, len);
}

static proc_entry* do_register(const char* name, void* data, read_proc_t reader)
{
    rpc_proc_init();
    rpc_dprintk(RPCDBG_MISC, "RPC: registering /proc/net/rpc/%s\n", name);
    if (!proc_net_rpc)
        return nullptr;
    proc_entry* ent = create_proc_entry(name, 0, proc_net_rpc);
    if (ent) {
        ent->read_proc = reader;
        ent->data = data;
    }
    return ent;
}

// stats->program has to be set before this call, since the file takes its name from it.
proc_entry* rpc_proc_register(rpc_stat* stats)
{
    return do_register(stats->program->name, stats, rpc_proc_read);
}

void rpc_proc_unregister(const char* name)
{
    if (proc_net_rpc)
        remove_proc_entry(name, proc_net_rpc);
}

proc_entry* svc_proc_register(svc_stat* stats)
{
    return do_register(stats->program->name, stats, svc_proc_read);
}

void svc_proc_unregister(const char* name)
{
    if (proc_net_rpc)
        remove_proc_entry(name, proc_net_rpc);
}

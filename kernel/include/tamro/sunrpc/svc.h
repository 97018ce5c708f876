// The RPC server: a service of one program with its UDP and TCP sockets,
// the service threads that take calls from them, authentication of the
// calls, dispatch to the procedure table and the replies.
#ifndef _TAMRO_SUNRPC_SVC_H
#define _TAMRO_SUNRPC_SVC_H
#include <abi/in.h>
#include <abi/uio.h>
#include <tamro/sunrpc/xdr.h>
#include <tamro/types.h>
#include <tamro/wait.h>

struct socket;
struct sock;
struct sk_buff;
struct svc_rqst;
struct svc_serv;
struct svc_sock;
struct svc_program;
struct proc_entry;

typedef u32 (*svc_procfunc)(svc_rqst* rqstp, void* argp, void* resp);
typedef int (*kxdrsvcproc_t)(svc_rqst* rqstp, u32* p, void* obj);

struct svc_procedure {
    svc_procfunc handler;  // the accept status, network order
    kxdrsvcproc_t decode;  // 0: cannot decode
    kxdrsvcproc_t encode;  // 0: cannot encode; null: no reply
    kxdrsvcproc_t release;
    u32 arg_size;
    u32 res_size;
    u32 calls;
};

struct svc_version {
    u32 number;
    u32 proc_count;
    svc_procedure* procs;
    // Replaces decode, handler and encode when set; 0 drops the request.
    int (*dispatch)(svc_rqst* rqstp, u32* statp);
};

struct svc_stat {
    svc_program* program;
    u32 net_calls;
    u32 net_udp_calls;
    u32 net_tcp_calls;
    u32 net_tcp_connects;
    u32 calls;
    u32 bad_format;
    u32 bad_auth;
    u32 bad_client;
};

struct svc_program {
    u32 number;
    u32 low_vers;
    u32 high_vers;
    u32 version_count;
    svc_version** versions;
    const char* name;
    svc_stat* stats;
};

struct svc_serv {
    svc_rqst* threads; // idle threads, circular
    svc_sock* sockets; // sockets with pending work, circular
    svc_program* program;
    svc_stat* stats;
    u32 nr_threads;
    u32 buf_size;
    u32 xdr_size;
    svc_sock* all_socks;
    const char* name;
};

#define SVC_IOV_MAX 5

// A view on a thread's buffer; lengths in words.
struct svc_buf {
    u32* area;
    u32* base;
    u32 buf_len;
    u32* buf;
    u32 len;
    iovec iov[SVC_IOV_MAX];
    u32 iov_count;
};

#define SVC_MAX_GROUPS 32

struct svc_cred {
    u32 flavor;
    u32 uid;
    u32 gid;
    u32 groups[SVC_MAX_GROUPS]; // (u32)-1 ends a shorter list
};

struct svc_rqst {
    svc_rqst* prev;
    svc_rqst* next;
    svc_sock* sock;
    sockaddr_in addr;
    int addr_len;
    svc_serv* server;
    svc_procedure* procinfo;
    svc_cred cred;
    sk_buff* skb;
    svc_buf defbuf;
    svc_buf argbuf;
    svc_buf resbuf;
    u32 xid; // raw
    u32 prog;
    u32 vers;
    u32 proc;
    u32 prot;
    void* argp;
    void* resp;
    void* client;
    wait_queue_head wait;
    void (*thread_fn)(svc_rqst* rqstp); // what the thread runs
};

// svc_sock.flags
#define SVC_SOCK_TEMPORARY 0x1
#define SVC_SOCK_QUEUED 0x2
#define SVC_SOCK_DEAD 0x4

struct svc_sock {
    svc_sock* prev;
    svc_sock* next;
    svc_sock* all_next;
    socket* sock;
    struct sock* sk;
    svc_serv* server;
    u8 inuse;
    u8 busy;
    u8 conn;
    u8 close;
    int data;
    u32 flags;
    int (*recvfrom)(svc_rqst* rqstp);
    int (*sendto)(svc_rqst* rqstp);
    void (*old_state_change)(struct sock* sk);
    void (*old_data_ready)(struct sock* sk, int bytes);
    u32 reclen;
    u32 tcplen;
    u32 marker; // raw record marker being read
};

// A server flavour: reads the credential after its flavour word and
// leaves its verdict in *statp (accept status) and *authp (auth status).
typedef int (*svc_authfunc)(svc_rqst* rqstp, u32* statp, u32* authp);

extern "C" {
svc_serv* svc_create(svc_program* prog, unsigned int bufsize, unsigned int xdrsize);
void svc_destroy(svc_serv* serv);
int svc_create_thread(void (*func)(svc_rqst*), svc_serv* serv);
void svc_exit_thread(svc_rqst* rqstp);
int svc_register(svc_serv* serv, int proto, unsigned short port);
int svc_makesock(svc_serv* serv, int protocol, unsigned short port);
int svc_recv(svc_serv* serv, svc_rqst* rqstp, long timeout);
int svc_process(svc_serv* serv, svc_rqst* rqstp);
int svc_send(svc_rqst* rqstp);
void svc_drop(svc_rqst* rqstp);
void svc_wake_up(svc_serv* serv);
int svc_auth_register(u32 flavor, svc_authfunc func);
void svc_auth_unregister(u32 flavor);
void svc_authenticate(svc_rqst* rqstp, u32* statp, u32* authp);
int svcauth_null(svc_rqst* rqstp, u32* statp, u32* authp);
int svcauth_unix(svc_rqst* rqstp, u32* statp, u32* authp);

// The record length of a TCP call marker: the length, or -EIO for a
// marker without the last-fragment bit, -EMSGSIZE for a record that does
// not fit a buffer of bufbytes (the word kept for the reply marker aside).
int svc_tcp_record_length(u32 marker_raw, u32 bufbytes);
int svc_create_socket(svc_serv* serv, int protocol, const sockaddr_in* sin);
void svc_delete_socket(svc_sock* svsk);
svc_sock* svc_setup_socket(svc_serv* serv, socket* sock, int* errp, int pmap_register);

proc_entry* svc_proc_register(svc_stat* stats);
void svc_proc_unregister(const char* name);
int svc_proc_read(char* page, char** start, off_t offset, int count, int* eof, void* data);
}

#endif

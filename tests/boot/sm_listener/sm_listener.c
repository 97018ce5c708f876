/* A status monitor's listening side on the host, for the handheld's
 * reboot notices: program 100024 version 1 over UDP, registered with the
 * host's rpcbind, answering NULL and SM_NOTIFY (procedure 6: mon_name,
 * state) and refusing the rest.
 *
 *   sm_listener LOG SECONDS
 *     writes "notify NAME STATE from ADDR:PORT" to LOG for each SM_NOTIFY
 *     and "ready" once registered; ends after SECONDS or when its parent
 *     goes. sm_inter.x has no SM_NOTIFY, so its arguments are read with
 *     libtirpc's own string and int routines.
 */
#include <arpa/inet.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <rpc/pmap_clnt.h>
#include <rpc/rpc.h>

#include "sm_inter.h"

#define SM_NOTIFY 6

static FILE* log_file;

struct stat_chge {
    char* mon_name;
    int state;
};

static bool_t xdr_stat_chge(XDR* x, struct stat_chge* s)
{
    return xdr_string(x, &s->mon_name, SM_MAXSTRLEN) && xdr_int(x, &s->state);
}

static void dispatch(struct svc_req* rq, SVCXPRT* xprt)
{
    switch (rq->rq_proc) {
    case 0:
        svc_sendreply(xprt, (xdrproc_t)xdr_void, 0);
        return;
    case SM_NOTIFY: {
        struct stat_chge s = {0, 0};
        if (!svc_getargs(xprt, (xdrproc_t)xdr_stat_chge, (caddr_t)&s)) {
            svcerr_decode(xprt);
            return;
        }
        const struct sockaddr_in* from = (const struct sockaddr_in*)svc_getrpccaller(xprt)->buf;
        fprintf(log_file, "notify %s %d from %s:%d\n", s.mon_name, s.state, inet_ntoa(from->sin_addr),
                ntohs(from->sin_port));
        fflush(log_file);
        svc_sendreply(xprt, (xdrproc_t)xdr_void, 0);
        svc_freeargs(xprt, (xdrproc_t)xdr_stat_chge, (caddr_t)&s);
        return;
    }
    default:
        svcerr_noproc(xprt);
    }
}

int main(int argc, char** argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: sm_listener LOG SECONDS\n");
        return 2;
    }
    if (!(log_file = fopen(argv[1], "a"))) {
        perror(argv[1]);
        return 1;
    }
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    alarm((unsigned)atoi(argv[2]));
    SVCXPRT* xprt = svcudp_create(RPC_ANYSOCK);
    if (!xprt) {
        fprintf(stderr, "sm_listener: no UDP service\n");
        return 1;
    }
    pmap_unset(SM_PROG, SM_VERS);
    if (!svc_register(xprt, SM_PROG, SM_VERS, dispatch, IPPROTO_UDP)) {
        fprintf(stderr, "sm_listener: cannot register with rpcbind\n");
        return 1;
    }
    fprintf(log_file, "ready\n");
    fflush(log_file);
    svc_run();
    return 0;
}

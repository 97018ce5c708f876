// The procedure table names the messages' coders; the suite calls the
// procedures on decoded records, so the coders are never run.
#include "lockd_world.h"

extern "C" {
#define CODER(name) \
    int name(svc_rqst*, u32*, void*) { throw seam::bug_stop{#name " is not part of this suite", 0}; }
CODER(nlm_svc_dec_void)
CODER(nlm_svc_enc_void)
CODER(nlm_svc_dec_testargs)
CODER(nlm_svc_dec_lockargs)
CODER(nlm_svc_dec_cancargs)
CODER(nlm_svc_dec_unlockargs)
CODER(nlm_svc_dec_shareargs)
CODER(nlm_svc_dec_notify)
CODER(nlm_svc_dec_reboot)
CODER(nlm_svc_enc_testres)
CODER(nlm_svc_enc_res)
CODER(nlm_svc_enc_shareres)
}

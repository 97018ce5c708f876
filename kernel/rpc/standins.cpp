// What the RPC layer declares and has not built yet; the tags list them
// (`make standins`).
#include <tamro/sunrpc/clnt.h>
#include <tamro/sunrpc/svc.h>

// The kernel's capability code on the host stand-ins of ksignal_host.h.
#include "ksignal_host.h"

#include "../../kernel/core/capability.cpp"

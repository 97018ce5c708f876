// The kernel's capability code on the host stand-ins of ksignal_host.h.
#include "signal_host.h"

#include "kernel/core/capability.cpp"

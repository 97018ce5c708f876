// Execution domains: how programs of a personality are served. The
// built-in domain covers personalities 0-255; modules may add others.
#ifndef _TAMRO_PERSONALITY_H
#define _TAMRO_PERSONALITY_H
#include <tamro/core.h>

#define PER_SVR4 0x4000001UL // what the foreign call gate switches to

extern "C" {
extern exec_domain* exec_domains;

// The first domain serving the personality's low byte whose module can be
// referenced (the reference is taken); null with a log line otherwise.
exec_domain* lookup_exec_domain(unsigned long personality);
// 0, -22 for null, -16 when linked already.
[[nodiscard]] int register_exec_domain(exec_domain* domain);
// 0, or -22 when not registered.
int unregister_exec_domain(exec_domain* domain);
void default_lcall7(trap_frame* frame);
// The "execdomains" text into a page; its length.
int list_exec_domains(char* page);
}

#endif

// Network services used by the start-up sequence.
//
// What of this is not built yet lives in kernel/net/standins.cpp
// (`make standins` lists it).
#ifndef _TAMRO_NET_H
#define _TAMRO_NET_H

extern "C" {

void sock_init(void);
int ether_setup_option(char* rest); // "ether="

// fcntl of a socket file: its family's fcntl operation, or -EINVAL.
struct filp;
int sock_fcntl(filp* file, unsigned int cmd, unsigned long arg);

int ppp_init(void);       // initcall 12
int ppp_async_init(void); // initcall 13
}

#endif

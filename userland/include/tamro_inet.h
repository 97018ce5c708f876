/* IPv4 helpers of the network commands and tests: byte order, dotted-quad
 * addresses, socket addresses and the Internet checksum. */
#ifndef TAMRO_INET_H
#define TAMRO_INET_H
#include <abi/in.h>

static inline unsigned short htons(unsigned short v)
{
    return (unsigned short)((v >> 8) | (v << 8));
}
#define ntohs htons

static inline unsigned htonl(unsigned v)
{
    return (v >> 24) | ((v >> 8) & 0xff00) | ((v << 8) & 0xff0000) | (v << 24);
}
#define ntohl htonl

/* "a.b.c.d" (each 0..255) into *addr (network order): 0, or -1. */
int inet_parse(const char* text, unsigned* addr);
/* The address as "a.b.c.d" into out (16 bytes); out. */
char* inet_text(unsigned addr, char* out);
/* An IPv4 socket address of an address (network order) and a port. */
struct sockaddr_in inet_sockaddr(unsigned addr, unsigned short port);
/* The Internet checksum of len bytes. */
unsigned short inet_checksum(const void* data, int len);

#endif

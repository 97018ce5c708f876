/* What ifconfig, route and arp share besides tamro_inet.h: socket
 * addresses in ioctl records, hardware address texts, the socket the
 * ioctls go through, and whole /proc files. */
#ifndef TAMRO_NETCMD_H
#define TAMRO_NETCMD_H
#include <tamro_inet.h>
#include <tamro_user.h>

/* The IPv4 socket address of an address (network order) at sa. */
void set_sockaddr(void* sa, unsigned addr);
unsigned sockaddr_addr(const void* sa);
/* "xx:xx:xx:xx:xx:xx" into 6 bytes; -1 when malformed. */
int parse_mac(const char* s, unsigned char* mac);
/* An IPv4 datagram socket for the ioctls; exits with a message when none. */
int inet_socket(const char* who);
/* A /proc file whole into buf (size bytes, terminated); its length or -1. */
long read_file(const char* path, char* buf, size_t size);

#endif

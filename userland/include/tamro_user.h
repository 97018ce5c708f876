/* The user-side C library of the test programs. */
#ifndef TAMRO_USER_H
#define TAMRO_USER_H
#include <abi/errno.h>
#include <stddef.h>

/* A number as text, for inline assembly: "li $2, " TAMRO_STR(SYS_kill). */
#define TAMRO_STR_(x) #x
#define TAMRO_STR(x) TAMRO_STR_(x)

long __syscall(long number, long a1, long a2, long a3, long a4, long a5, long a6);
extern int errno;

void _exit(int status) __attribute__((noreturn));
long write(int fd, const void* buf, size_t len);
long read(int fd, void* buf, size_t len);

/* The system calls whose C signature is not the table's plain row of longs
   (tamro_syscalls.h declares the rest). */
long syscall(long number, ...);
void exit(int status) __attribute__((noreturn));
int execve(const char* path, char* const argv[], char* const envp[]);
int pipe(int fds[2]);
long sigsuspend(long mask);
long clone(long flags, long stack);
long rt_sigsuspend(long mask, long size);
long sigaltstack(long new_stack, long old_stack);
long fdatasync(long fd);

size_t strlen(const char* s);
int strcmp(const char* a, const char* b);
void* memcpy(void* d, const void* s, size_t n);
void* memset(void* d, int c, size_t n);
int memcmp(const void* a, const void* b, size_t n);
char* strchr(const char* s, int c);
int strncmp(const char* a, const char* b, size_t n);
long strtol10(const char* s, const char** end);
const char* strerror(int e);

int puts(const char* s);
int printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int dprintf(int fd, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
/* Into buf, with a closing 0 (the caller sizes it); the length. */
int sprintf(char* buf, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

#endif

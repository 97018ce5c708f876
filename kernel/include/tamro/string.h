/* Kernel string routines, number readers and formatted output. */
#ifndef _TAMRO_STRING_H
#define _TAMRO_STRING_H
#include <stdarg.h>
#include <tamro/types.h>

extern "C" {
/* Block moves: the assembly copy and clear routines. */
void* memcpy(void* dst, const void* src, size_t n);
void* memmove(void* dst, const void* src, size_t n);
void* memset(void* dst, int c, size_t n);

/* Unsigned byte difference of the first unequal pair, 0 when equal. */
int memcmp(const void* a, const void* b, size_t n);
void* memchr(const void* s, int c, size_t n);
/* First c within n bytes, else s + n. */
void* memscan(void* s, int c, size_t n);

size_t strlen(const char* s);
size_t strnlen(const char* s, size_t n);
char* strcpy(char* dst, const char* src);
/* Copies at most n bytes and pads with NULs up to n; no NUL when src fills n. */
char* strncpy(char* dst, const char* src, size_t n);
/* Copies at most size - 1 bytes, always terminates (size > 0); returns strlen(src). */
size_t strlcpy(char* dst, const char* src, size_t size);
char* strcat(char* dst, const char* src);
char* strncat(char* dst, const char* src, size_t n);
int strcmp(const char* a, const char* b);
int strncmp(const char* a, const char* b, size_t n);
int strnicmp(const char* a, const char* b, size_t n);
char* strchr(const char* s, int c);
char* strrchr(const char* s, int c);
size_t strspn(const char* s, const char* accept);
size_t strcspn(const char* s, const char* reject);
char* strpbrk(const char* s, const char* set);
char* strstr(const char* s, const char* sub);
char* strtok(char* s, const char* delim);
/* Next field of *sp ended by a delimiter (replaced by NUL); *sp moves past it. */
char* strsep(char** sp, const char* delim);

/* strtok's position between calls: one for the whole system. */
extern char* ___strtok;

/* Numbers: no sign (except the _strtol forms), no blanks, no overflow check;
 * base 0 takes "0x" (hex) and a leading "0" (octal). */
unsigned long simple_strtoul(const char* cp, char** endp, unsigned int base);
long simple_strtol(const char* cp, char** endp, unsigned int base);
unsigned long long simple_strtoull(const char* cp, char** endp, unsigned int base);
long long simple_strtoll(const char* cp, char** endp, unsigned int base);

/* Formatted output. vsprintf/sprintf are unbounded: callers size the buffer.
 * vsnprintf/snprintf store at most size bytes, always NUL-terminated when
 * size > 0, and return the length the whole output would have had (as C99).
 * vscnprintf/scnprintf return the characters actually stored (NUL not counted). */
int vsprintf(char* buf, const char* fmt, va_list args);
int sprintf(char* buf, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
int vsnprintf(char* buf, size_t size, const char* fmt, va_list args);
int snprintf(char* buf, size_t size, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
int vscnprintf(char* buf, size_t size, const char* fmt, va_list args);
int scnprintf(char* buf, size_t size, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
}

#endif

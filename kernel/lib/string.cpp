// String routines. The block moves (memcpy, memmove, memset) live with the
// assembly copy code; everything here is plain byte-at-a-time C++.
#include <tamro/ctype.h>
#include <tamro/string.h>

extern "C" {

// Handles NUL-terminated strings and counted memory; the searches return pointers into the
// caller's own string, and the copies trust the caller for room. strtok and strsep find delimiters
// with strpbrk and cut the string in place by writing NULs over them. strtok keeps its position in
// this one variable between calls, so a single scan can be under way at a time, whereas strsep
// keeps it in the caller's pointer.
char* ___strtok;

size_t strlen(const char* s)
{
    const char* p = s;
    while (*p)
        p++;
    return p - s;
}

size_t strnlen(const char* s, size_t n)
{
    const char* p = s;
    while (n-- && *p)
        p++;
    return p - s;
}

char* strcpy(char* dst, const char* src)
{
    char* d = dst;
    while ((*d++ = *src++) != '\0') {
    }
    return dst;
}

// Writes exactly n bytes. For "abc" and n = 5 the first loop leaves n at 2 and the second adds two
// NULs; with n = 3 no NUL is written at all.
char* strncpy(char* dst, const char* src, size_t n)
{
    char* d = dst;
    while (n && (*d = *src) != '\0') {
        d++;
        src++;
        n--;
    }
    while (n--)
        *d++ = '\0';
    return dst;
}

// Returns the full length of src, so a result of size or more means the copy was cut: "abcdef"
// with size 4 stores "abc" and returns 6. Size 0 writes nothing.
size_t strlcpy(char* dst, const char* src, size_t size)
{
    size_t len = strlen(src);
    if (size) {
        size_t n = len >= size ? size - 1 : len;
        for (size_t i = 0; i < n; i++)
            dst[i] = src[i];
        dst[n] = '\0';
    }
    return len;
}

char* strcat(char* dst, const char* src)
{
    char* d = dst + strlen(dst);
    while ((*d++ = *src++) != '\0') {
    }
    return dst;
}

// n limits the characters taken from src, not the size of dst, which needs room for its old text,
// up to n more characters and the NUL.
char* strncat(char* dst, const char* src, size_t n)
{
    if (n) {
        char* d = dst + strlen(dst);
        while (n-- && *src)
            *d++ = *src++;
        *d = '\0';
    }
    return dst;
}

int strcmp(const char* a, const char* b)
{
    unsigned char c1, c2;
    do {
        c1 = *a++;
        c2 = *b++;
    } while (c1 == c2 && c1);
    return c1 - c2;
}

int strncmp(const char* a, const char* b, size_t n)
{
    unsigned char c1 = 0, c2 = 0;
    while (n--) {
        c1 = *a++;
        c2 = *b++;
        if (c1 != c2 || !c1)
            break;
    }
    return c1 - c2;
}

int strnicmp(const char* a, const char* b, size_t n)
{
    unsigned char c1 = 0, c2 = 0;
    while (n) {
        c1 = *a;
        c2 = *b;
        if (!c1 || !c2)
            break;
        if (c1 != c2) {
            // Folding in place makes two letters that differ only in case leave equal values, so
            // the result is 0 if n runs out right after them.
            c1 = tolower(c1);
            c2 = tolower(c2);
            if (c1 != c2)
                break;
        }
        a++;
        b++;
        n--;
    }
    return (int)c1 - (int)c2;
}

char* strchr(const char* s, int c)
{
    // The match is tested before the end, so searching for '\0' finds the terminator.
    for (; *s != (char)c; s++)
        if (!*s)
            return nullptr;
    return (char*)s;
}

char* strrchr(const char* s, int c)
{
    const char* p = s + strlen(s);
    do {
        if (*p == (char)c)
            return (char*)p;
    } while (--p >= s);
    return nullptr;
}

size_t strspn(const char* s, const char* accept)
{
    const char* p = s;
    for (; *p; p++) {
        const char* a = accept;
        while (*a && *a != *p)
            a++;
        if (!*a)
            break;
    }
    return p - s;
}

size_t strcspn(const char* s, const char* reject)
{
    const char* p = s;
    for (; *p; p++)
        for (const char* r = reject; *r; r++)
            if (*r == *p)
                return p - s;
    return p - s;
}

char* strpbrk(const char* s, const char* set)
{
    for (; *s; s++)
        for (const char* t = set; *t; t++)
            if (*t == *s)
                return (char*)s;
    return nullptr;
}

char* strtok(char* s, const char* delim)
{
    char* sbegin = s ? s : ___strtok;
    if (!sbegin)
        return nullptr;
    // Skipping leading delimiters means strtok returns no empty tokens.
    sbegin += strspn(sbegin, delim);
    if (*sbegin == '\0') {
        ___strtok = nullptr;
        return nullptr;
    }
    char* send = strpbrk(sbegin, delim);
    if (send)
        *send++ = '\0';
    ___strtok = send;
    return sbegin;
}

// Adjacent delimiters give empty tokens: "a,,b" yields "a", "" and "b". After the last token *sp
// is null, which ends the next call.
char* strsep(char** sp, const char* delim)
{
    char* begin = *sp;
    if (!begin)
        return nullptr;
    char* end = strpbrk(begin, delim);
    if (end)
        *end++ = '\0';
    *sp = end;
    return begin;
}

char* strstr(const char* s, const char* sub)
{
    size_t l2 = strlen(sub);
    if (!l2)
        return (char*)s;
    size_t l1 = strlen(s);
    // l1 is the length still ahead of s; stopping below l2 keeps memcmp inside the string.
    while (l1 >= l2) {
        if (!memcmp(s, sub, l2))
            return (char*)s;
        s++;
        l1--;
    }
    return nullptr;
}

// The difference is taken on the unsigned bytes and kept whole: cutting it to
// 8 signed bits would make 0x01 compare above 0xff.
int memcmp(const void* a, const void* b, size_t n)
{
    const unsigned char* p = (const unsigned char*)a;
    const unsigned char* q = (const unsigned char*)b;
    for (; n; n--, p++, q++)
        if (*p != *q)
            return (int)*p - (int)*q;
    return 0;
}

void* memchr(const void* s, int c, size_t n)
{
    const unsigned char* p = (const unsigned char*)s;
    for (; n; n--, p++)
        if (*p == (unsigned char)c)
            return (void*)p;
    return nullptr;
}

// Returns the address just past the area when c is absent, not a null pointer.
void* memscan(void* s, int c, size_t n)
{
    unsigned char* p = (unsigned char*)s;
    for (; n; n--, p++)
        if (*p == (unsigned char)c)
            break;
    return p;
}

} // extern "C"

/*
 * Gives the kernel its fixed-width integers and its scalar types for ids, devices, offsets and
 * times; kdev_t is an unsigned short, so device numbers stay small.
 */
#ifndef _TAMRO_TYPES_H
#define _TAMRO_TYPES_H
#include <stddef.h>
#include <stdint.h>

typedef uint8_t u8;
typedef uint16_t u16;
typedef uint32_t u32;
typedef uint64_t u64;
typedef int8_t s8;
typedef int16_t s16;
typedef int32_t s32;
typedef int64_t s64;

typedef int pid_t;
typedef unsigned int uid_t;
typedef unsigned int gid_t;
typedef unsigned short kdev_t;
typedef long off_t;
typedef long long loff_t;
typedef __PTRDIFF_TYPE__ ssize_t; // size_t's signed counterpart
typedef long time_t;
typedef long clock_t;
typedef unsigned int mode_t;

#endif

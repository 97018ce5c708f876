/* ELF records of 32-bit little-endian MIPS program and core files. */
#ifndef _ABI_ELF_H
#define _ABI_ELF_H
#include <abi/types.h>

/* \177 is octal for the single byte 0x7f, so the magic is four bytes; the literal's closing NUL is
   not part of e_ident. */
#define ELF_MAGIC "\177ELF"
#define ELFCLASS32 1
#define ELFDATA2LSB 1
#define EV_CURRENT 1

#define ET_EXEC 2
#define ET_DYN 3
#define ET_CORE 4
#define EM_MIPS 8
#define EM_MIPS_RS3_LE 10
/* Covers the top four bits of e_flags; the other flag bits must be masked off before architecture
   values are compared. */
#define EF_MIPS_ARCH 0xf0000000u

#define PT_LOAD 1
#define PT_INTERP 3
#define PT_NOTE 4
#define PF_X 1
#define PF_W 2
#define PF_R 4

#define NT_PRSTATUS 1
#define NT_PRFPREG 2
#define NT_PRPSINFO 3
#define NT_TASKSTRUCT 4

#define AT_NULL 0
#define AT_PHDR 3
#define AT_PHENT 4
#define AT_PHNUM 5
#define AT_PAGESZ 6
#define AT_BASE 7
#define AT_FLAGS 8
#define AT_ENTRY 9
#define AT_UID 11
#define AT_EUID 12
#define AT_GID 13
#define AT_EGID 14
#define AT_HWCAP 16

struct elf32_header {
    unsigned char e_ident[16];
    unsigned short e_type, e_machine;
    unsigned int e_version, e_entry, e_phoff, e_shoff, e_flags;
    unsigned short e_ehsize, e_phentsize, e_phnum, e_shentsize, e_shnum, e_shstrndx;
};

struct elf32_phdr {
    /* p_memsz may exceed p_filesz in a PT_LOAD segment: the tail has no file bytes and reads as
       zero. */
    unsigned int p_type, p_offset, p_vaddr, p_paddr, p_filesz, p_memsz, p_flags, p_align;
};

/* Name and descriptor follow, each padded to 4 bytes that the sizes leave out: n_namesz 5 occupies
   8. */
struct elf32_note {
    unsigned int n_namesz, n_descsz, n_type;
};

#ifndef __cplusplus
typedef struct elf32_header elf32_header;
typedef struct elf32_phdr elf32_phdr;
#endif
ABI_ASSERT(sizeof(struct elf32_header) == 52, "ELF file header");
ABI_ASSERT(sizeof(struct elf32_phdr) == 32, "ELF program header");
#endif

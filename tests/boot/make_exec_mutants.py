#!/usr/bin/env python3
"""Corrupt program images for t_exec_fuzz: a fixed set of mutants of a small
static MIPS program (header fields, program headers, interpreter segments,
truncations, seeded byte flips) and of "#!" scripts.

Writes an assembler file for the program: the base image (.incbin) and a
table of cases, each {name, path, mode, expect, base, length, patch,
patch_end}. A case's file is the base (or nothing) cut or zero-extended to
length, then patched (records described at patch_of). expect: >0 the error execve must return; 0 the program must run
and exit 0; -1 any error or a signal, never a clean run; -2 a signal after
the point of no return; -3 anything, as long as it ends; -4 a helper file
(written, never run).

usage: make_exec_mutants.py BASE_ELF OUT.S
"""
import random
import struct
import sys

ENOENT, EACCES, ENOMEM, EINVAL, ENOEXEC, ENAMETOOLONG, ELIBBAD = 2, 13, 12, 22, 8, 78, 84
ANY_FAIL, SIGNAL, ANY, HELPER, RUNS = -1, -2, -3, -4, 0

PT_LOAD, PT_INTERP = 1, 3
FUZZ = "/fz"  # where each case is written and run


class Elf:
    def __init__(self, data):
        self.data = bytearray(data)
        (self.phoff,) = struct.unpack_from("<I", data, 28)
        (self.phnum,) = struct.unpack_from("<H", data, 44)

    def copy(self):
        return Elf(self.data)

    def hdr(self, fmt, off, value):
        struct.pack_into(fmt, self.data, off, value)
        return self

    def ph(self, i):
        return list(struct.unpack_from("<8I", self.data, self.phoff + 32 * i))

    def set_ph(self, i, **fields):
        names = ["p_type", "p_offset", "p_vaddr", "p_paddr", "p_filesz", "p_memsz", "p_flags", "p_align"]
        p = self.ph(i)
        for k, v in fields.items():
            p[names.index(k)] = v & 0xFFFFFFFF
        struct.pack_into("<8I", self.data, self.phoff + 32 * i, *p)
        return self

    def append(self, blob):
        """Appends blob at a 16-byte aligned end; its offset."""
        while len(self.data) % 16:
            self.data.append(0)
        at = len(self.data)
        self.data += blob
        return at

    def interp(self, name, size=None):
        """Turns the second program header into an interpreter segment."""
        at = self.append(name)
        return self.set_ph(1, p_type=PT_INTERP, p_offset=at, p_vaddr=0, p_filesz=len(name) if size is None else size,
                           p_memsz=0, p_flags=4)


def elf_cases(base):
    load = base.ph(0)
    assert load[0] == PT_LOAD and base.phnum >= 2 and base.ph(1)[0] != PT_LOAD
    vaddr, offset, filesz, memsz = load[2], load[1], load[4], load[5]
    entry = struct.unpack_from("<I", base.data, 24)[0]
    size = len(base.data)
    c = []

    def add(name, elf, expect, path=FUZZ, mode=0o755):
        c.append((name, path, mode, expect, True, bytes(elf.data)))

    def m():
        return base.copy()

    add("unchanged", m(), RUNS)
    # The file header.
    add("bad_magic", m().hdr("<B", 1, ord("F")), ENOEXEC)
    for t in (0, 1, 4, 0xFFFF):
        add("e_type_%d" % t, m().hdr("<H", 16, t), ENOEXEC)
    for mach in (0, 3, 0xFFFF):
        add("e_machine_%d" % mach, m().hdr("<H", 18, mach), ENOEXEC)
    add("e_flags_arch_level", m().hdr("<I", 36, 0xF0000000), ENOEXEC)
    add("e_phoff_huge", m().hdr("<I", 28, 0xFFFFFFF0), ENOEXEC)
    add("e_phoff_past_end", m().hdr("<I", 28, size), ENOEXEC)
    add("e_phoff_last_bytes", m().hdr("<I", 28, size - 16), ENOEXEC)
    add("e_phoff_unaligned", m().hdr("<I", 28, base.phoff + 1), ANY_FAIL)
    add("e_phnum_0", m().hdr("<H", 44, 0), ENOEXEC)
    add("e_phnum_1000_past_end", m().hdr("<H", 44, 1000), ENOEXEC)
    add("e_phnum_65535", m().hdr("<H", 44, 0xFFFF), ENOMEM)
    for es in (0, 1, 31, 33, 64, 0xFFFF):
        add("e_phentsize_%d" % es, m().hdr("<H", 42, es), ENOMEM if es * base.phnum > 65536 else ENOEXEC)
    for e, what in ((0, "0"), (0x80000000, "kernel"), (0xFFFFFFFC, "top"), (vaddr + memsz, "segment_end"),
                    (vaddr - 4, "below_segment")):
        add("e_entry_" + what, m().hdr("<I", 24, e), ENOEXEC)
    # The loadable segment.
    add("p_offset_past_end", m().set_ph(0, p_offset=0x100000), ENOEXEC)
    add("p_offset_wraps", m().set_ph(0, p_offset=0xFFFFF000), ENOEXEC)
    add("p_filesz_past_end", m().set_ph(0, p_filesz=size + 1, p_memsz=memsz + 0x1000), ENOEXEC)
    add("p_filesz_above_memsz", m().set_ph(0, p_memsz=filesz - 1), EINVAL)
    add("p_filesz_huge", m().set_ph(0, p_filesz=0xFFFFFFFF, p_memsz=0xFFFFFFFF), ANY_FAIL)
    add("p_memsz_huge", m().set_ph(0, p_memsz=0x7FC00000), EINVAL)
    add("p_vaddr_kernel", m().set_ph(0, p_vaddr=0x80000000, p_paddr=0x80000000).hdr("<I", 24, 0x80000080), EINVAL)
    add("p_vaddr_wraps", m().set_ph(0, p_vaddr=0xFFFFF000).hdr("<I", 24, 0xFFFFF080), EINVAL)
    add("p_vaddr_page_0", m().set_ph(0, p_vaddr=0).hdr("<I", 24, entry - vaddr), ANY)
    add("p_vaddr_unaligned", m().set_ph(0, p_vaddr=vaddr + 4), EINVAL)
    add("p_offset_unaligned", m().set_ph(0, p_offset=offset + 1), EINVAL)
    add("p_vaddr_p_offset_shifted", m().set_ph(0, p_vaddr=vaddr + 4, p_offset=offset + 4), ANY)
    add("p_memsz_0", m().set_ph(0, p_filesz=0, p_memsz=0), ENOEXEC)
    add("not_loadable", m().set_ph(0, p_type=0x70000000), ENOEXEC)
    # A second loadable segment in place of the other header.
    second = dict(p_type=PT_LOAD, p_offset=offset, p_vaddr=vaddr + 0x100000, p_filesz=filesz, p_memsz=memsz, p_flags=6)
    add("second_segment", m().set_ph(1, **second), RUNS)
    add("second_overlapping", m().set_ph(1, **dict(second, p_vaddr=vaddr + 0x1000)), EINVAL)
    add("second_same_address", m().set_ph(1, **dict(second, p_vaddr=vaddr)), EINVAL)
    add("second_zero_size", m().set_ph(1, **dict(second, p_filesz=0, p_memsz=0)), RUNS)
    add("second_bss_only", m().set_ph(1, **dict(second, p_filesz=0, p_memsz=0x3000)), RUNS)
    add("second_bss_only_unaligned", m().set_ph(1, **dict(second, p_vaddr=vaddr + 0x100010, p_offset=0x10,
                                                              p_filesz=0, p_memsz=0x3000)), RUNS)
    add("second_in_kernel", m().set_ph(1, **dict(second, p_vaddr=0xC0000000)), EINVAL)
    add("second_below_top", m().set_ph(1, **dict(second, p_vaddr=0x7FFFF000, p_memsz=0x2000)), EINVAL)
    add("second_past_end", m().set_ph(1, **dict(second, p_offset=size)), ENOEXEC)
    # Shared objects: loaded where the first segment's mapping lands, the
    # rest shifted by the same bias.
    dyn = m().hdr("<H", 16, 3)
    add("dyn", dyn, RUNS)
    add("dyn_at_0", dyn.copy().set_ph(0, p_vaddr=0).hdr("<I", 24, entry - vaddr), ANY)
    add("dyn_bias_pushes_second_into_kernel",
        dyn.copy().set_ph(0, p_vaddr=0).hdr("<I", 24, entry - vaddr).set_ph(1, **dict(second, p_vaddr=0x7FF00000)),
        SIGNAL)
    add("dyn_second_overlapping", dyn.copy().set_ph(1, **dict(second, p_vaddr=vaddr + 0x1000)), EINVAL)
    # Interpreter segments.
    add("interp_missing", m().interp(b"/no/such/ld.so\0"), ENOENT)
    add("interp_no_nul", m().interp(b"/no/such/ld.so"), ENOENT)
    add("interp_empty", m().interp(b"", 0), EINVAL)
    add("interp_only_nul", m().interp(b"\0"), ANY_FAIL)
    add("interp_past_end", m().set_ph(1, p_type=PT_INTERP, p_offset=size + 100, p_filesz=16), ENOEXEC)
    add("interp_too_long", m().interp(b"/" * 4097), EINVAL)
    add("interp_long_name", m().interp(b"/" + b"a" * 4094 + b"\0"), ANY_FAIL)
    add("interp_directory", m().interp(b"/fz_dir\0"), EACCES)
    add("interp_script", m().interp(b"/fz_script\0"), ELIBBAD)
    add("interp_text", m().interp(b"/fz_text\0"), ELIBBAD)
    add("interp_empty_file", m().interp(b"/fz_empty\0"), ELIBBAD)
    add("interp_not_executable", m().interp(b"/fz_noexec\0"), ANY_FAIL)  # root may use it
    add("interp_itself", m().interp(FUZZ.encode() + b"\0"), ANY)
    add("interp_program", m().interp(b"/bin/true\0"), ANY)
    two = m()
    at = two.append(b"/bin/true\0")
    table = bytearray(two.data[two.phoff:two.phoff + 32 * two.phnum])
    table += struct.pack("<8I", PT_INTERP, at, 0, 0, 10, 0, 4, 1)
    table += struct.pack("<8I", PT_INTERP, at, 0, 0, 10, 0, 4, 1)
    two.hdr("<I", 28, two.append(bytes(table))).hdr("<H", 44, two.phnum + 2)
    add("interp_twice", two, EINVAL)
    # Interpreters that fail after the point of no return: an ELF one whose
    # segment cannot be mapped, one that is cut short, one whose entry lies
    # in the kernel; a.out ones with absurd sizes.
    bad_interps = [
        ("kernel_segment", m().set_ph(0, p_vaddr=0x80000000).hdr("<I", 24, 0x80000080)),
        ("wrapping_segment", m().set_ph(0, p_vaddr=0xFFFFF000, p_memsz=0x3000)),
        ("headers_past_end", m().hdr("<I", 28, 0x7FFFFFF0)),
        ("too_many_headers", m().hdr("<H", 44, 200)),
        ("entry_in_kernel", m().hdr("<I", 24, 0x80001000)),
        ("segment_past_end", m().set_ph(0, p_offset=0x100000)),
    ]
    for name, elf in bad_interps:
        c.append(("interp_" + name + "_file", "/fz_i_" + name, 0o755, HELPER, True, bytes(elf.data)))
        add("interp_elf_" + name, m().interp(b"/fz_i_" + name.encode() + b"\0"), SIGNAL)
    for name, words in (("text_huge", [0x107, 0x7FFFF000, 0, 0, 0, 0, 0, 0]),
                        ("text_wraps", [0x107, 0xFFFFF000, 0x2000, 0, 0, 0, 0, 0]),
                        ("bss_huge", [0x10B, 16, 0, 0x7FFFFFFF, 0, 0, 0, 0]),
                        ("entry_kernel", [0xCC, 16, 0, 0, 0, 0x80000000, 0, 0])):
        c.append(("aout_" + name + "_file", "/fz_a_" + name, 0o755, HELPER, False, struct.pack("<8I", *words)))
        add("interp_aout_" + name, m().interp(b"/fz_a_" + name.encode() + b"\0"), ANY_FAIL)
    # Cut at every boundary of the headers and just short of the segment.
    cuts = sorted({0, 1, 3, 4, 5, 15, 16, 17, 23, 24, 28, 32, 36, 40, 44, 46, 48, 50, 51, 52}
                  | {base.phoff + 32 * i + d for i in range(base.phnum + 1) for d in (-1, 0, 1, 4, 16)}
                  | {offset + filesz - 1, offset + filesz // 2})
    for n in cuts:
        if 0 <= n < offset + filesz:
            e = m()
            e.data = e.data[:n]
            add("cut_at_%d" % n, e, ENOEXEC)
    # Seeded byte flips in the headers: anything may come of them but a
    # kernel fault or a hang.
    rng = random.Random(4141)
    header_bytes = base.phoff + 32 * base.phnum
    for k in range(48):
        e = m()
        for _ in range(rng.randint(1, 3)):
            at = rng.randrange(header_bytes)
            e.data[at] ^= 1 << rng.randrange(8)
        add("flip_%02d" % k, e, ANY)
    for k in range(16):
        e = m()
        at = rng.randrange(base.phoff, header_bytes - 3) & ~3
        struct.pack_into("<I", e.data, at, rng.choice([0, 0xFFFFFFFF, 0x80000000, 0x7FFFFFFF, rng.getrandbits(32)]))
        add("word_%02d" % k, e, ANY)
    # Seeded damage to an interpreter's headers, past the point of no
    # return: each is written to /fz_i just before the program naming it.
    for k in range(24):
        e = m()
        for _ in range(rng.randint(1, 3)):
            at = rng.randrange(header_bytes)
            e.data[at] ^= 1 << rng.randrange(8)
        c.append(("interp_flip_%02d_file" % k, "/fz_i", 0o755, HELPER, True, bytes(e.data)))
        add("interp_flip_%02d" % k, m().interp(b"/fz_i\0"), ANY)
    return c


def script_cases():
    c = []

    def add(name, text, expect, path=FUZZ, mode=0o755):
        c.append((name, path, mode, expect, False, text))

    add("script_runs", b"#!/bin/true\n", RUNS)
    add("script_no_newline", b"#!/bin/true", RUNS)
    add("script_args_with_spaces", b"#!/bin/true  one two   three \n", RUNS)
    add("script_empty_line", b"#!\n", ENOEXEC)
    add("script_bare", b"#!", ENOEXEC)
    add("script_blanks", b"#!" + b" \t" * 80 + b"\n", ENOEXEC)
    add("script_missing", b"#!/no/such/interpreter\n", ENOENT)
    add("script_nul_in_name", b"#!/bin/tr\0ue\n", ENOENT)
    for n in (125, 126, 127, 128, 200):
        add("script_line_%d" % n, b"#!/" + b"a" * (n - 3) + b"\n", ENOENT)
    add("script_long_argument", b"#!/bin/true " + b"x" * 300 + b"\n", RUNS)
    add("script_directory", b"#!/fz_dir\n", EACCES)
    add("script_not_executable", b"#!/fz_noexec\n", EACCES)
    add("script_itself", b"#!" + FUZZ.encode() + b"\n", ENOEXEC)
    add("script_nested", b"#!/fz_script\n", ENOEXEC)
    add("script_nested_3", b"#!/fz_script2\n", ENOEXEC)
    add("script_bad_elf", b"#!/fz_i_headers_past_end\n", ENOEXEC)
    add("script_text", b"#!/fz_text\n", ENOEXEC)
    add("script_empty_file", b"#!/fz_empty\n", ENOEXEC)
    return c


def helpers():
    return [("helper_script", "/fz_script", 0o755, HELPER, False, b"#!/bin/true\n"),
            ("helper_script2", "/fz_script2", 0o755, HELPER, False, b"#!/fz_script\n"),
            ("helper_text", "/fz_text", 0o755, HELPER, False, b"plain text, no program format"),
            ("helper_empty", "/fz_empty", 0o755, HELPER, False, b""),
            ("helper_noexec", "/fz_noexec", 0o644, HELPER, False, b"#!/bin/true\n")]


def patch_of(base, data):
    """Records that turn base (cut or zero-extended to len(data)) into data:
    {u32 offset, u16 count, count bytes}, or with bit 15 of the count set,
    {u32 offset, u16 0x8000 | count, one byte to repeat count times}."""
    ref = bytearray(base[:len(data)]) + bytearray(max(0, len(data) - len(base)))
    out = bytearray()
    i = 0
    while i < len(data):
        if data[i] == ref[i]:
            i += 1
            continue
        run = i
        while run < len(data) and run - i < 0x7FFF and data[run] == data[i]:
            run += 1
        if run - i >= 16:
            out += struct.pack("<IHB", i, 0x8000 | (run - i), data[i])
            i = run
            continue
        j = i + 1
        while (j < len(data) and j - i < 0x7FFF and data[j:j + 16] != data[j:j + 1] * 16
               and (data[j] != ref[j] or (j + 1 < len(data) and data[j + 1] != ref[j + 1]))):
            j += 1
        out += struct.pack("<IH", i, j - i) + data[i:j]
        i = j
    return bytes(out)


def main():
    base_path, out_path = sys.argv[1], sys.argv[2]
    base = open(base_path, "rb").read()
    cases = helpers() + elf_cases(Elf(base)) + script_cases()
    names = [x[0] for x in cases]
    assert len(names) == len(set(names)), "case names repeat"
    s = ["\t.section .rodata", "\t.align 4", "\t.globl fz_base, fz_base_end", "fz_base:",
         '\t.incbin "%s"' % base_path, "fz_base_end:"]
    table = ["\t.align 2", "\t.globl fz_cases, fz_case_count", "fz_cases:"]
    for k, (name, path, mode, expect, on_base, data) in enumerate(cases):
        p = patch_of(base if on_base else b"", data)
        s.append("fz_n%d: .asciz \"%s\"" % (k, name))
        s.append("fz_p%d: .asciz \"%s\"" % (k, path))
        s.append("fz_d%d:" % k)
        for i in range(0, len(p), 32):
            s.append("\t.byte " + ",".join(str(b) for b in p[i:i + 32]))
        s.append("fz_e%d:" % k)
        table.append("\t.word fz_n%d, fz_p%d, %d, %d, %d, %d, fz_d%d, fz_e%d"
                     % (k, k, mode, expect, 1 if on_base else 0, len(data), k, k))
    table.append("fz_case_count:\t.word %d" % len(cases))
    # The table first: the assembler moves a label that precedes an
    # alignment, so nothing may be aligned after the data's end labels.
    open(out_path, "w").write("\n".join(s[:2] + table + s[2:]) + "\n")


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Holds the kernel's exported-symbol table to the image's own symbols:
every {value, name} record of __ksymtab names a symbol of the image (by
nm; an inline routine's out-of-line copy is a local one) whose address is
the value, no name comes twice, and none lies in
the init sections (freed before a module could be loaded). Prints the
count and what get_kernel_syms with a null table answers on a kernel
without modules (one more: the kernel's own record).

  check_ksyms.py NM IMAGE
"""
import re
import struct
import subprocess
import sys


def sections(data):
    shoff, = struct.unpack_from("<I", data, 0x20)
    shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 0x2E)
    heads = [struct.unpack_from("<IIIIIIIIII", data, shoff + i * shentsize) for i in range(shnum)]
    names_off = heads[shstrndx][4]

    def name(off):
        end = data.index(b"\0", names_off + off)
        return data[names_off + off:end].decode()
    return {name(h[0]): h for h in heads} , heads


def main():
    nm, image = sys.argv[1], sys.argv[2]
    data = open(image, "rb").read()
    by_name, heads = sections(data)
    tab = by_name.get("__ksymtab")
    if not tab:
        sys.exit("FAIL: no __ksymtab section")
    addr, off, size = tab[3], tab[4], tab[5]

    def string_at(vaddr):
        for h in heads:
            if h[1] != 8 and h[3] <= vaddr < h[3] + h[5]:  # not NOBITS
                o = h[4] + vaddr - h[3]
                return data[o:data.index(b"\0", o)].decode()
        return None
    symbols = {}
    init = [None, None]
    for line in subprocess.run([nm, "-C", image], capture_output=True, text=True, check=True).stdout.splitlines():
        m = re.match(r"([0-9a-f]+) ([A-Za-z]) (.*)$", line)
        if not m:
            continue
        value, kind, name = int(m.group(1), 16) & 0xFFFFFFFF, m.group(2), m.group(3)
        if name in ("__init_begin", "__init_end"):
            init[name == "__init_end"] = value
        if kind in "TDBRVWtdbr":
            symbols.setdefault(re.sub(r"\(.*\)$", "", name), set()).add(value)
    failures, seen = [], set()
    count = size // 8
    for i in range(count):
        value, name_ptr = struct.unpack_from("<II", data, off + 8 * i)
        name = string_at(name_ptr)
        if not name:
            failures.append("record %d: its name is nowhere in the image" % i)
            continue
        if name in seen:
            failures.append("%s: exported twice" % name)
        seen.add(name)
        if value not in symbols.get(name, ()):
            failures.append("%s: 0x%08x is not the address of a symbol of that name" % (name, value))
        if init[0] is not None and init[0] <= value < init[1]:
            failures.append("%s: in the init sections" % name)
    for f in failures:
        print("FAIL: " + f)
    print("ksyms: %d exported symbols, get_kernel_syms with a null table %d" % (count, count + 1))
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()

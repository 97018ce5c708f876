"""Reads FAT12/16/32 volume images for the FAT corruption runs: the boot
record's geometry, the FAT entries, cluster chains (with the reason a chain
ends) and directories with their long names. Tolerant of damage: a chain
stops at a loop, a free or out-of-range cluster; a directory is read entry
by entry in every cluster its chain reaches."""
import struct

ATTR_DIR = 0x10
ATTR_VOLUME = 0x08
ATTR_LONG = 0x0F


class Volume:
    def __init__(self, data):
        self.data = data
        d = data
        self.sector = struct.unpack_from("<H", d, 11)[0]
        self.spc = d[13]
        self.reserved = struct.unpack_from("<H", d, 14)[0]
        self.fats = d[16]
        self.root_entries = struct.unpack_from("<H", d, 17)[0]
        total16 = struct.unpack_from("<H", d, 19)[0]
        fat16 = struct.unpack_from("<H", d, 22)[0]
        self.total = total16 or struct.unpack_from("<I", d, 32)[0]
        self.fat32 = fat16 == 0
        self.fat_len = struct.unpack_from("<I", d, 36)[0] if self.fat32 else fat16
        self.root_cluster = struct.unpack_from("<I", d, 44)[0] if self.fat32 else 0
        self.fsinfo = struct.unpack_from("<H", d, 48)[0] if self.fat32 else 0
        self.fat_start = self.reserved * self.sector
        self.dir_start = (self.reserved + self.fats * self.fat_len) * self.sector
        self.data_start = self.dir_start + (self.root_entries * 32 + self.sector - 1) // self.sector * self.sector
        self.cluster_size = self.spc * self.sector
        self.clusters = (self.total * self.sector - self.data_start) // self.cluster_size if self.spc else 0
        self.bits = 32 if self.fat32 else (16 if self.clusters > 4084 else 12)
        self.eof = {12: 0xFF8, 16: 0xFFF8, 32: 0xFFFFFF8}[self.bits]
        self.fat_bytes = (self.clusters + 2) * self.bits // 8 + 1

    def fat_offset(self, copy=0):
        return self.fat_start + copy * self.fat_len * self.sector

    def entry(self, n, copy=0):
        base = self.fat_offset(copy)
        if self.bits == 12:
            off = base + n * 3 // 2
            v = struct.unpack_from("<H", self.data, off)[0]
            return v >> 4 if n & 1 else v & 0xFFF
        if self.bits == 16:
            return struct.unpack_from("<H", self.data, base + 2 * n)[0]
        return struct.unpack_from("<I", self.data, base + 4 * n)[0] & 0x0FFFFFFF

    def entry_range(self, n, copy=0):
        """(first, end) of the bytes that hold FAT entry n."""
        base = self.fat_offset(copy)
        if self.bits == 12:
            off = base + n * 3 // 2
            return off, off + 2
        w = self.bits // 8
        return base + w * n, base + w * n + w

    def set_entry(self, n, v, copies=None):
        for c in range(self.fats) if copies is None else copies:
            base = self.fat_offset(c)
            if self.bits == 12:
                off = base + n * 3 // 2
                old = struct.unpack_from("<H", self.data, off)[0]
                new = (old & 0x000F) | ((v & 0xFFF) << 4) if n & 1 else (old & 0xF000) | (v & 0xFFF)
                self.data[off:off + 2] = struct.pack("<H", new)
            elif self.bits == 16:
                self.data[base + 2 * n:base + 2 * n + 2] = struct.pack("<H", v & 0xFFFF)
            else:
                old = struct.unpack_from("<I", self.data, base + 4 * n)[0]
                self.data[base + 4 * n:base + 4 * n + 4] = struct.pack("<I", (old & 0xF0000000) | (v & 0x0FFFFFFF))

    def valid(self, c):
        return 2 <= c < self.clusters + 2

    def chain(self, start):
        """(clusters, how it ends: "eof", "loop", "free", "bad" or "none")."""
        if start == 0:
            return [], "none"
        out, seen, c = [], set(), start
        while True:
            if not self.valid(c):
                return out, "bad"
            if c in seen:
                return out, "loop"
            seen.add(c)
            out.append(c)
            n = self.entry(c)
            if n >= self.eof:
                return out, "eof"
            if n == 0:
                return out, "free"
            c = n

    def cluster_offset(self, c):
        return self.data_start + (c - 2) * self.cluster_size

    def cluster(self, c):
        off = self.cluster_offset(c)
        return bytes(self.data[off:off + self.cluster_size])

    def dir_regions(self, start):
        """(offset, length) of each piece of a directory: the fixed root of
        FAT12/16 (start 0) or the clusters of its chain."""
        if start == 0 and not self.fat32:
            return [(self.dir_start, self.root_entries * 32)], "eof"
        cs, end = self.chain(start or self.root_cluster)
        return [(self.cluster_offset(c), self.cluster_size) for c in cs], end

    def dir_entries(self, start):
        """[(offset, raw entry, long name or None)] of the live short entries."""
        regions, _ = self.dir_regions(start)
        out, slots = [], []
        for off, n in regions:
            for e in range(off, off + n, 32):
                raw = bytes(self.data[e:e + 32])
                if len(raw) < 32:
                    return out
                if raw[0] in (0, 0xE5):
                    slots = []
                    continue
                if raw[11] == ATTR_LONG:
                    slots.append(raw)
                    continue
                long = None
                if slots:
                    name = b"".join(s[1:11] + s[14:26] + s[28:32] for s in reversed(slots))
                    text = name.decode("utf-16-le", "replace")
                    long = text.split("\x00")[0]
                slots = []
                if raw[11] & ATTR_VOLUME:
                    continue
                out.append((e, raw, long))
        return out

    @staticmethod
    def short_name(raw):
        base, ext = raw[0:8].rstrip(b" "), raw[8:11].rstrip(b" ")
        s = base.decode("latin-1") + ("." + ext.decode("latin-1") if ext else "")
        return s

    @staticmethod
    def start_of(raw):
        return struct.unpack_from("<H", raw, 26)[0] | (struct.unpack_from("<H", raw, 20)[0] << 16)

    def tree(self, limit=4000):
        """[(path, offset, raw)] of every entry reachable from the root
        (a directory met twice is not read again)."""
        out, seen = [], set()
        todo = [("", 0)]
        while todo and len(out) < limit:
            path, start = todo.pop()
            if start in seen:
                continue
            seen.add(start)
            for off, raw, long in self.dir_entries(start):
                short = self.short_name(raw)
                if short in (".", ".."):
                    continue
                p = path + "/" + (long or short)
                out.append((p, off, raw))
                if raw[11] & ATTR_DIR:
                    todo.append((p, self.start_of(raw)))
        return out

    def content(self, raw):
        size = struct.unpack_from("<I", raw, 28)[0]
        cs, _ = self.chain(self.start_of(raw))
        return b"".join(self.cluster(c) for c in cs)[:size]

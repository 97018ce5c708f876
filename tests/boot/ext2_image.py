"""A small reader of ext2 volume images for the corruption runs: the super
block, group descriptors, inode records, block maps and directory entries,
read defensively (a damaged volume gives short answers, never an
exception from a bad number)."""
import struct


class Volume:
    def __init__(self, data):
        self.data = data
        sb = struct.unpack_from("<13I", data, 1024)
        self.inodes_count, self.blocks_count = sb[0], sb[1]
        self.first_data_block = sb[5]
        self.block_size = 1024 << min(sb[6], 6)
        self.blocks_per_group = sb[8] or 1
        self.inodes_per_group = sb[10] or 1
        self.groups_count = max(1, (self.blocks_count - self.first_data_block + self.blocks_per_group - 1)
                                // self.blocks_per_group) if self.blocks_count > self.first_data_block else 1
        self.groups_count = min(self.groups_count, 64)
        self.per_block = self.block_size // 4

    # ---- places ----
    def in_volume(self, b):
        return 0 < b < self.blocks_count and (b + 1) * self.block_size <= len(self.data)

    def block_offset(self, b):
        return b * self.block_size

    def block(self, b):
        return bytes(self.data[b * self.block_size:(b + 1) * self.block_size])

    def gdt_offset(self, g):
        return (self.first_data_block + 1) * self.block_size + 32 * g

    def group(self, g):
        off = self.gdt_offset(g)
        if off + 32 > len(self.data):
            return {"block_bitmap": 0, "inode_bitmap": 0, "inode_table": 0}
        b, i, t = struct.unpack_from("<III", self.data, off)
        return {"block_bitmap": b, "inode_bitmap": i, "inode_table": t}

    def inode_offset(self, ino):
        g, i = divmod(ino - 1, self.inodes_per_group)
        return self.group(g)["inode_table"] * self.block_size + i * 128

    def inode(self, ino):
        off = self.inode_offset(ino)
        if ino < 1 or off < 0 or off + 128 > len(self.data):
            return None
        mode, = struct.unpack_from("<H", self.data, off)
        size, = struct.unpack_from("<I", self.data, off + 4)
        dtime, = struct.unpack_from("<I", self.data, off + 20)
        links, = struct.unpack_from("<H", self.data, off + 26)
        blocks = list(struct.unpack_from("<15I", self.data, off + 40))
        return {"mode": mode, "type": mode >> 12, "size": size, "dtime": dtime, "links": links, "block": blocks,
                "record": bytes(self.data[off:off + 128])}

    # ---- bitmaps ----
    def bit(self, block, j):
        if not self.in_volume(block) or j // 8 >= self.block_size:
            return None
        return (self.data[block * self.block_size + j // 8] >> (j % 8)) & 1

    def block_in_use(self, b):
        g, j = divmod(b - self.first_data_block, self.blocks_per_group)
        return g < self.groups_count and self.bit(self.group(g)["block_bitmap"], j) == 1

    def inode_in_use(self, ino):
        g, j = divmod(ino - 1, self.inodes_per_group)
        return g < self.groups_count and self.bit(self.group(g)["inode_bitmap"], j) == 1

    def fill_bitmap(self, block, value):
        off = block * self.block_size
        n = (self.blocks_per_group + 7) // 8
        self.data[off:off + n] = bytes([value]) * n

    def system_blocks(self):
        """The super block, descriptors, bitmaps and inode tables as the descriptors place them."""
        s = set(range(0, min(self.first_data_block + 2, self.blocks_count)))
        itb = min((self.inodes_per_group * 128 + self.block_size - 1) // self.block_size, self.blocks_count)
        for g in range(self.groups_count):
            d = self.group(g)
            s.update((d["block_bitmap"], d["inode_bitmap"]))
            s.update(range(d["inode_table"], min(d["inode_table"] + itb, self.blocks_count)))
        return s

    def backup_blocks(self):
        """The copies of the super block and descriptors in groups 1 on."""
        sparse = struct.unpack_from("<I", self.data, 1024 + 100)[0] & 1
        gdb = (self.groups_count * 32 + self.block_size - 1) // self.block_size

        def power(g, b):
            p = b
            while p < g:
                p *= b
            return p == g

        out = set()
        for g in range(1, self.groups_count):
            if not sparse or g == 1 or power(g, 3) or power(g, 5) or power(g, 7):
                start = self.first_data_block + g * self.blocks_per_group
                out.update(range(start, min(start + 1 + gdb, self.blocks_count)))
        return out

    # ---- block maps ----
    def _entries(self, b):
        if not self.in_volume(b):
            return []
        return list(struct.unpack_from("<%dI" % self.per_block, self.data, b * self.block_size))

    def map(self, ino, limit_blocks=4096):
        """(file block -> device block) for the blocks the size covers, and the indirect blocks met."""
        node = self.inode(ino)
        data, meta = {}, []
        if not node:
            return data, meta
        n = min((node["size"] + self.block_size - 1) // self.block_size, limit_blocks)
        p = self.per_block
        for fb in range(n):
            if fb < 12:
                b = node["block"][fb]
            else:
                k, path = fb - 12, None
                if k < p:
                    path = (12, [k])
                elif k - p < p * p:
                    k -= p
                    path = (13, [k // p, k % p])
                else:
                    k -= p + p * p
                    path = (14, [k // (p * p), (k // p) % p, k % p])
                b = node["block"][path[0]]
                for idx in path[1]:
                    if not self.in_volume(b):
                        b = 0
                        break
                    if b not in meta:
                        meta.append(b)
                    b = self._entries(b)[idx]
            if b:
                data[fb] = b
        return data, meta

    def tree_blocks(self, ino):
        """Every block the inode's block tree names, whatever its size says
        (what a truncation walks), each indirect block followed once."""
        node = self.inode(ino)
        if not node or node["type"] not in (4, 8, 10):
            return set()
        if node["type"] == 10 and node["record"][28:32] == b"\0\0\0\0":
            return set()  # a fast link: its text is in the block array
        out, seen = set(), set()

        def walk(b, depth):
            if not self.in_volume(b):
                return
            out.add(b)
            if depth and b not in seen:
                seen.add(b)
                for e in self._entries(b):
                    if e:
                        walk(e, depth - 1)

        for i, b in enumerate(node["block"]):
            if b:
                walk(b, max(0, i - 11))
        return out

    def content(self, ino, limit=1 << 20):
        """The file's bytes (holes as zeros) up to its size or limit."""
        node = self.inode(ino)
        n = min(node["size"], limit)
        data, _ = self.map(ino)
        out = bytearray()
        for fb in range((n + self.block_size - 1) // self.block_size):
            out += self.block(data[fb]) if fb in data else bytes(self.block_size)
        return bytes(out[:n])

    def indirect_blocks(self, ino):
        return self.map(ino)[1]

    def dir_blocks(self, ino):
        d = self.map(ino, 64)[0]
        return [d[k] for k in sorted(d)]

    # ---- directories ----
    def dir_entries(self, ino):
        for b in self.dir_blocks(ino):
            if not self.in_volume(b):
                continue
            base, off = b * self.block_size, 0
            while off + 8 <= self.block_size:
                e_ino, rec, nlen = struct.unpack_from("<IHB", self.data, base + off)
                if rec < 12 or rec % 4 or off + rec > self.block_size or nlen + 8 > rec:
                    break
                yield base + off, e_ino, rec, nlen, bytes(self.data[base + off + 8:base + off + 8 + nlen])
                off += rec

    def lookup(self, path):
        ino = 2
        for part in [p for p in path.split("/") if p]:
            for _, e_ino, _, _, name in self.dir_entries(ino):
                if e_ino and name == part.encode():
                    ino = e_ino
                    break
            else:
                raise KeyError(path)
        return ino

    def live_inodes(self, by_bitmap=True):
        """Records with a mode and links (and, by_bitmap, a set bit)."""
        out = []
        for ino in range(1, min(self.inodes_count, self.inodes_per_group * self.groups_count, 4096) + 1):
            node = self.inode(ino)
            if node and node["mode"] and node["links"] and not node["dtime"] and \
                    (self.inode_in_use(ino) or not by_bitmap) and (ino == 2 or ino >= 11):
                out.append(ino)
        return out

    def tree(self, limit=400):
        """(path, inode number) of every name reachable from the root, each directory once."""
        out, seen, todo = [], {2}, [("", 2)]
        while todo and len(out) < limit:
            path, ino = todo.pop(0)
            for _, e_ino, _, _, name in self.dir_entries(ino):
                if not e_ino or name in (b".", b"..") or e_ino > self.inodes_count:
                    continue
                p = path + "/" + name.decode("latin-1")
                out.append((p, e_ino))
                node = self.inode(e_ino)
                if node and node["type"] == 4 and e_ino not in seen:
                    seen.add(e_ino)
                    todo.append((p, e_ino))
        return out

// The path through a file's block map to file block n.
#include <tamro/ext2_fs.h>

extern "C" int ext2_block_to_path(long n, unsigned int addr_bits, unsigned long offsets[4])
{
    if (n < 0)
        return 0;
    const unsigned long P = 1UL << addr_bits, mask = P - 1;
    unsigned long m = (unsigned long)n;
    if (m < EXT2_NDIR_BLOCKS) {
        offsets[0] = m;
        return 1;
    }
    m -= EXT2_NDIR_BLOCKS;
    if (m < P) {
        offsets[0] = EXT2_IND_BLOCK;
        offsets[1] = m;
        return 2;
    }
    m -= P;
    if (m < P * P) {
        offsets[0] = EXT2_DIND_BLOCK;
        offsets[1] = m >> addr_bits;
        offsets[2] = m & mask;
        return 3;
    }
    m -= P * P;
    // P³ fits 32 bits only below 4 KB blocks; compare the quotient instead.
    if ((m >> (2 * addr_bits)) < P) {
        offsets[0] = EXT2_TIND_BLOCK;
        offsets[1] = m >> (2 * addr_bits);
        offsets[2] = (m >> addr_bits) & mask;
        offsets[3] = m & mask;
        return 4;
    }
    return 0;
}

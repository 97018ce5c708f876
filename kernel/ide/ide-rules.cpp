// The IDE driver's pure rules, kept apart so that the host tests can run
// them: what an error status does to a request's retry count, where a
// block lies in the task file, whether a drive's LBA capacity is to be
// trusted, and a translated BIOS geometry.
#include <tamro/ide.h>

extern "C" {

ide_recovery ide_error_decision(int* errors, unsigned char stat, unsigned char err, int nowerr)
{
    if ((stat & BUSY_STAT) || ((stat & WRERR_STAT) && !nowerr)) {
        *errors |= ERROR_RESET;
    } else if (stat & ERR_STAT) {
        if ((err & (BBD_ERR | ABRT_ERR)) == (BBD_ERR | ABRT_ERR))
            ; // CRC: plain retry
        else if (err & (BBD_ERR | ECC_ERR))
            *errors = ERROR_MAX;
        else if (err & TRK0_ERR)
            *errors |= ERROR_RECAL;
    }
    if (*errors >= ERROR_MAX)
        return IDE_FAIL;
    if ((*errors & ERROR_RESET) == ERROR_RESET) {
        ++*errors;
        return IDE_RESET;
    }
    bool recal = *errors & ERROR_RECAL;
    ++*errors;
    return recal ? IDE_RECALIBRATE : IDE_RETRY;
}

ide_taskfile_addr ide_block_address(unsigned long block, unsigned char select, unsigned int heads,
                                    unsigned int sectors)
{
    ide_taskfile_addr a;
    if (select & 0x40) {
        a.sect = (unsigned char)block;
        a.lcyl = (unsigned char)(block >> 8);
        a.hcyl = (unsigned char)(block >> 16);
        a.select = (unsigned char)(select | ((block >> 24) & 0x0F));
    } else {
        unsigned long track = block / sectors;
        unsigned int head = (unsigned int)(track % heads);
        unsigned long cyl = track / heads;
        a.sect = (unsigned char)(block % sectors + 1);
        a.lcyl = (unsigned char)cyl;
        a.hcyl = (unsigned char)(cyl >> 8);
        a.select = (unsigned char)(select | head);
    }
    return a;
}

int idedisk_lba_ok(u16* id)
{
    unsigned long lba = id[60] | (unsigned long)id[61] << 16;
    unsigned long cyl = id[1], head = id[3], sect = id[6];
    if ((cyl == 16383 || (cyl == 4092 && id[54] == 16383)) && sect == 63 && (head == 15 || head == 16) &&
        lba >= 16383UL * 63 * head)
        return 1;
    unsigned long chs = cyl * head * sect;
    if (lba - chs < chs / 10)
        return 1;
    unsigned long swapped = (lba >> 16) | (lba << 16);
    if (swapped - chs < chs / 10) {
        id[60] = (u16)swapped;
        id[61] = (u16)(swapped >> 16);
        return 1;
    }
    return 0;
}

// A BIOS-style geometry for total sectors: 63 sectors per track, the
// table's head count when one is given, else the first head step whose
// 1024 cylinders hold the disk (255 when none does).
void ide_bios_geometry(unsigned long total, unsigned int heads, unsigned int* cyl, unsigned char* head,
                       unsigned char* sect)
{
    static const unsigned int steps[] = {4, 8, 16, 32, 64, 128, 255};
    if (!heads) {
        heads = 255;
        for (unsigned int h : steps) {
            if ((unsigned long)h * 63 * 1024 >= total) {
                heads = h;
                break;
            }
        }
    }
    *sect = 63;
    *head = (unsigned char)heads;
    *cyl = (unsigned int)(total / (heads * 63));
}

} // extern "C"

// The "ide" and "hd" boot options: drive geometries and quirks, which
// drives and interfaces to probe, port bases and interrupts, the subdriver
// a drive asks for, and the bus speed, applied to the interface table
// before probing; and the table's one-time set-up.
#include <tamro/block.h>
#include <tamro/ide.h>
#include <tamro/init.h>
#include <tamro/kernel.h>
#include <tamro/string.h>

namespace {

// Turns boot words into fields of the interface table before anything is probed. ide_boot_option
// passes the line to ide_parse_options, which cuts it into words and gives those that look like
// IDE options to ide_setup; that decodes each through ide_match_option and writes to the drive or
// interface named. ide_setup calls ide_init_data first, so the defaults are in place before an
// option is stored and cannot wipe it afterwards. This cookie is nonzero until that set-up has run
// once.
unsigned long init_cookie = 0x12345678;

// Position is meaning: word i comes back from ide_match_option as -(i + 1), so "none" is -1 and
// "scsi" is -14. Inserting or moving a word shifts the case labels in ide_setup.
const char* const hd_words[] = {"none",  "noprobe",  "nowerr", "cdrom", "serialize", "autotune", "noautotune",
                                "slow",  "swapdata", "bswap",  "flash", "remap",     "noremap",  "scsi",
                                nullptr};
// Numbered the same way. The three minus words hold places -8 to -10 so that the chipset words
// start at -11.
const char* const ide_words[] = {"noprobe", "serialize", "autotune", "noautotune", "reset",   "dma",
                                 "ata66",   "minus8",    "minus9",   "minus10",    "four",    "qd6580",
                                 "ht6560b", "cmd640_vlb", "dtc2278", "umc8672",    "ali14xx", "dc4030",
                                 nullptr};

bool starts(const char* s, const char* prefix)
{
    return !strncmp(s, prefix, strlen(prefix));
}

void serialize(int h)
{
    ide_hwif* hwif = &ide_hwifs[h];
    // Flipping the lowest bit pairs 0 with 1 and 2 with 3, whichever of the two was named. The
    // mate link also keeps ide_register_hw from treating either slot as free after boot.
    ide_hwif* mate = &ide_hwifs[h ^ 1];
    hwif->mate = mate;
    mate->mate = hwif;
    hwif->serialized = mate->serialized = 1;
}

} // namespace

extern "C" {

// Returns -(i + 1) for keyword i, the count of numbers stored in vals, or 0 for no match. For
// example "=0x1f0,0x3f6,14" stores 496, 1014 and 14 and returns 3. vals may be partly written even
// when 0 comes back.
int ide_match_option(const char* s, const char* const* keywords, int* vals, int max_vals)
{
    if (*s++ != '=')
        return 0;
    if (keywords) {
        for (int i = 0; keywords[i]; i++)
            if (!strcmp(s, keywords[i]))
                return -(i + 1);
    }
    static const char decimal[] = "0123456789", hex[] = "0123456789abcdef";
    int n = 0;
    while (n < max_vals) {
        const char* digits = decimal;
        int base = 10;
        // strchr also finds the terminating zero, so the end of the string needs its own test,
        // here and in the digit loop.
        if (!strchr(decimal, *s) || !*s)
            break;
        int v = 0;
        // Hex needs a lower-case 0x, and its digits must be lower case too.
        if (*s == '0' && s[1] == 'x') {
            s += 2;
            digits = hex;
            base = 16;
        }
        const char* d;
        while (*s && (d = strchr(digits, *s))) {
            v = v * base + (int)(d - digits);
            s++;
        }
        vals[n++] = v;
        if (*s == ',' || *s == ';')
            s++;
    }
    // Leftover text spoils the whole option: with room for three, "=1,2,3,4" gives 0.
    return *s ? 0 : n;
}

void ide_init_data(void)
{
    if (!init_cookie)
        return;
    // Cleared so that the calls from later options return at once and leave earlier settings
    // alone.
    init_cookie = 0;
    for (int i = 0; i < MAX_HWIFS; i++)
        ide_init_hwif_defaults(i);
    idebus_parameter = 0;
    system_bus_speed = 0;
}

void ide_setup(char* s)
{
    int vals[3];
    printk("ide_setup: %s", s);
    ide_init_data();
    bool bad = false, unsupported = false;
    int h = 0;
    if (s[0] == 'h' && s[1] == 'd' && s[2] >= 'a' && s[2] <= 'l') {
        // Letters run through the interfaces in turn: with two drives on each, hdd is number 3,
        // which is unit 1 of interface 1.
        int unit = (s[2] - 'a') % MAX_DRIVES;
        h = (s[2] - 'a') / MAX_DRIVES;
        ide_hwif* hwif = &ide_hwifs[h];
        ide_drive* drive = &hwif->drives[unit];
        if (starts(s + 4, "ide-")) {
            // Keeps at most nine characters and ends them explicitly, since strncpy adds no zero
            // when the source is longer.
            strncpy(drive->driver_request, s + 4, 9);
            drive->driver_request[9] = 0;
            printk("\n");
            return;
        }
        if (starts(s + 3, "lun")) {
            // Here s + 6 is the equals sign of a word like "hda" followed by "lun=3".
            if (ide_match_option(s + 6, nullptr, vals, 1) != 1) {
                bad = true;
            } else if (vals[0] >= 0 && vals[0] <= 7) {
                drive->last_lun = vals[0];
                drive->lun_forced = 1;
            } else {
                printk(" -- BAD LAST LUN! Expected value from 0 to 7");
            }
        } else {
            switch (ide_match_option(s + 3, hd_words, vals, 3)) {
            // A drive declared absent must not be probed either, hence the fall through.
            case -1: drive->no_bios = 1; [[fallthrough]];
            case -2: drive->noprobe = 1; break;
            case -3:
                drive->bad_write_status = 0x81;
                // An option that describes a drive turns probing of its interface back on, undoing
                // an earlier noprobe. Words act in the order given, so a later noprobe wins again.
                hwif->noprobe = 0;
                break;
            case -4:
                drive->media = ide_cdrom;
                drive->present = 1;
                hwif->noprobe = 0;
                break;
            case -5:
                printk(" -- USE \"ide%d=serialize\" INSTEAD", h);
                serialize(h);
                break;
            // 1 asks for tuning and 2 forbids it; two nonzero values keep both apart from a field
            // left at 0.
            case -6: drive->autotune = 1; break;
            case -7: drive->autotune = 2; break;
            case -8: drive->slow = 1; break;
            case -9:
            case -10: drive->bswap = 1; break;
            case -11: drive->flash = 1; break;
            case -12: drive->remap = 1; break;
            case -13: drive->remap = 2; break;
            // The word is recognised but refused, and ends in the BAD OPTION message.
            case -14:
                drive->scsi = 0;
                bad = true;
                break;
            // Exactly three numbers make a geometry: "hda=1024,16,63" is 1024 cylinders, 16 heads
            // and 63 sectors. One or two fall to the default case.
            case 3:
                drive->media = ide_disk;
                drive->cyls = drive->bios_cyl = (unsigned int)vals[0];
                drive->heads = drive->bios_head = (unsigned char)vals[1];
                drive->sectors = drive->bios_sect = (unsigned char)vals[2];
                drive->present = 1;
                drive->geometry_forced = 1;
                hwif->noprobe = 0;
                break;
            default: bad = true; break;
            }
        }
    } else if (starts(s, "idebus")) {
        if (ide_match_option(s + 6, nullptr, vals, 1) != 1)
            bad = true;
        else if (vals[0] >= 20 && vals[0] <= 66)
            idebus_parameter = vals[0];
        else
            printk(" -- BAD BUS SPEED! Expected value from 20 to 66");
    } else if (s[0] == 'i' && s[1] == 'd' && s[2] == 'e' && s[3] >= '0' && s[3] <= '5') {
        h = s[3] - '0';
        ide_hwif* hwif = &ide_hwifs[h];
        int r = ide_match_option(s + 4, ide_words, vals, 3);
        // Port numbers and chipset words both claim the interface, so they are refused once a
        // chipset is set. Giving ports sets it to 1, so a second set of ports for the same
        // interface is rejected.
        if (r > 0 || r <= -11) {
            if (hwif->chipset) {
                printk(" -- BAD OPTION\n");
                return;
            }
            // Words -11 to -17 are accepted on ide0 only and need ide1 unclaimed as well; -18 is
            // exempt from both conditions.
            if (r <= -11 && r != -18) {
                if (h != 0) {
                    printk("-- NOT SUPPORTED ON ide%d\n", h);
                    return;
                }
                if (ide_hwifs[h + 1].chipset) {
                    printk(" -- BAD OPTION\n");
                    return;
                }
            }
            printk("\n");
        }
        switch (r) {
        case -1: hwif->noprobe = 1; break;
        case -2: serialize(h); break;
        case -3: hwif->drives[0].autotune = hwif->drives[1].autotune = 1; break;
        case -4: hwif->drives[0].autotune = hwif->drives[1].autotune = 2; break;
        case -5: hwif->reset = 1; break;
        case -6: hwif->auto_dma = 1; break;
        case -7:
            hwif->ata66 = 0;
            unsupported = true;
            break;
        case -8:
        case -9:
        case -10: bad = true; break;
        case 1:
        case 2:
        case 3: {
            // A lone base gets its control port 0x206 higher: 0x1F0 gives 0x3F6. With fewer than
            // three numbers the interrupt is 0.
            if (r == 1)
                vals[1] = vals[0] + 0x206;
            if (r < 3)
                vals[2] = 0;
            hwif->hw_desc.irq = vals[2];
            ide_ops->setup_ports(&hwif->hw_desc, (unsigned long)vals[0], (unsigned long)vals[1],
                                     &hwif->hw_desc.irq);
            // The two irq fields differ on purpose of order: the description ends with the default
            // for this base, while hwif->irq below takes the number from the option, or 0.
            hwif->hw_desc.irq = ide_ops->default_irq((unsigned long)vals[0]);
            memcpy(hwif->ports, hwif->hw_desc.ports, sizeof(hwif->ports));
            hwif->irq = vals[2];
            hwif->chipset = 1;
            hwif->noprobe = 0;
            break;
        }
        case 0: bad = true; break;
        default: // chipset arrangements
            printk(" -- SUPPORT NOT CONFIGURED IN THIS KERNEL\n");
            // Returns directly because the message line is already complete; the common ending
            // would print another.
            return;
        }
    } else {
        bad = true;
    }
    if (bad)
        printk(" -- BAD OPTION\n");
    else if (unsupported)
        printk("-- NOT SUPPORTED ON ide%d\n", h);
    else
        printk("\n");
}

// Cuts the line in place by writing zeros over spaces, so it must be writable. Null or empty input
// is ignored.
void ide_parse_options(char* line)
{
    if (!line || !*line)
        return;
    while (*line) {
        while (*line == ' ')
            line++;
        char* word = line;
        while (*line && *line != ' ')
            line++;
        if (*line)
            *line++ = 0;
        // Trailing spaces leave an empty last word, which ends the loop.
        if (!*word)
            break;
        // The prefix must open the word, so "root=/dev/hda1" is passed over. A word starting "hd="
        // names no drive and is left out.
        if (starts(word, "ide") || starts(word, "idebus") || starts(word, "hdxlun") ||
            (starts(word, "hd") && word[2] != '='))
            ide_setup(word);
    }
}

// Returns 0 whatever the words held; ide_setup reports a bad option only by printing it.
__init int ide_boot_option(char* word)
{
    ide_parse_options(word);
    return 0;
}

} // extern "C"

__setup("", ide_boot_option);

// The boot command line: split into words, offered to the boot options, and
// what no option takes becomes the init program's arguments and environment.
#include <tamro/init.h>
#include <tamro/kernel.h>
#include <tamro/string.h>

extern "C" {

// Cuts a command line in place at its blanks and files each word: init= names the program, a boot
// option may claim the word, and the rest goes to the environment if it holds '=', else to the
// arguments. The vectors point into the line itself, so it must be writable and outlive their use.
// Option handlers get the text behind their name, return 1 to claim the word, and leave their
// results in globals.
char boot_line[BOOT_LINE_SIZE];
char saved_boot_line[BOOT_LINE_SIZE];

const char* init_program;
const char* init_argv[INIT_VECTOR_SIZE] = {"init", nullptr};
const char* init_envp[INIT_VECTOR_SIZE] = {"HOME=/", "TERM=tamro", nullptr};

int root_mount_flags = 1; // bit 0: read-only
unsigned short ROOT_DEV;
char root_name[64];

}


static inline bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

static inline bool is_space(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

static size_t name_length(const char* s)
{
    size_t n = 0;
    while (s[n])
        n++;
    return n;
}

// True when text begins with the n characters of prefix.
static bool has_prefix(const char* text, const char* prefix, size_t n)
{
    // A text shorter than the prefix fails at its own zero byte and is not read beyond it.
    for (size_t i = 0; i < n; i++)
        if (text[i] != prefix[i])
            return false;
    return true;
}

static bool has_char(const char* s, char c)
{
    for (; *s; s++)
        if (*s == c)
            return true;
    return false;
}

extern "C" {

// Returns 0 for no number, 1 for a number, 2 for a number with a comma behind it, which is
// skipped. On 0 neither cursor nor result changes.
int get_option(char** cursor, int* result)
{
    if (!cursor || !*cursor || !**cursor)
        return 0;
    char* start = *cursor;
    char* end = start;
    long v = simple_strtol(start, &end, 0);
    // Only a digit makes a number: "-" or "x" alone read nothing.
    bool digits = false;
    for (char* p = start; p < end; p++)
        if (is_digit(*p))
            digits = true;
    if (!digits)
        return 0;
    *result = (int)v;
    if (*end == ',') {
        *cursor = end + 1;
        return 2;
    }
    *cursor = end;
    return 1;
}

// The count includes ints[0], which receives how many numbers were read. With count 3, "5,6,7"
// stores 2, 5, 6 and returns the text at "7".
char* get_options(char* text, int count, int* ints)
{
    if (count < 1)
        return text;
    int i = 1;
    while (i < count) {
        int res = get_option(&text, &ints[i]);
        if (res == 0)
            break;
        i++;
        if (res == 1)
            break;
    }
    ints[0] = i - 1;
    return text;
}

// A handler that returns 0 lets the search go on. So "ro", also a prefix of "root=sda1", refuses
// the rest "ot=sda1" and cannot take that word from "root=".
__init int match_boot_option(char* word)
{
    for (const boot_option* o = __setup_start; o < __setup_end; o++) {
        size_t n = name_length(o->name);
        if (has_prefix(word, o->name, n) && o->handler(word + n))
            return 1;
    }
    return 0;
}

__init void parse_boot_options(char* line)
{
    if (!line || !*line)
        return;
    int args = 0; // boot words in init_argv, after "init"
    int envs = 2; // entries of init_envp, "HOME=/" and "TERM=tamro" included
    char* next = line;
    while (next) {
        char* word = next;
        next = nullptr;
        for (char* p = word; *p; p++) {
            if (*p == ' ') {
                *p = 0;
                next = p + 1;
                break;
            }
        }
        if (!*word) // two blanks in a row
            continue;
        if (has_prefix(word, "init=", 5)) {
            init_program = word + 5;
            // Arguments gathered before init= are dropped, while environment entries stay: "a
            // init=/bin/sh b" leaves "init", "b".
            args = 0;
            continue;
        }
        if (match_boot_option(word))
            continue;
        if (has_char(word, '=')) {
            // A full vector ends the whole parse, so later words are not offered to the options
            // either.
            if (envs >= 2 + MAX_INIT_ENVS)
                break;
            init_envp[envs++] = word;
        } else {
            if (args >= MAX_INIT_ARGS)
                break;
            init_argv[++args] = word;
        }
    }
    // Needed even with no arguments left, since an init= word may have left older pointers in
    // these slots.
    init_argv[args + 1] = nullptr;
    init_envp[envs] = nullptr;
}

} // extern "C"

// Device names that "root=" understands, searched in this order; the number
// that follows a name is added to its device number (major in the high byte).
struct root_device_name {
    const char* name;
    unsigned short dev;
};

// The first prefix match wins, so a name that begins another must come after the longer one.
static const root_device_name root_device_names[] __initdata = {
    {"nfs", 0x00ff},    {"hda", 0x0300},     {"hdb", 0x0340},    {"hdc", 0x1600},
    {"hdd", 0x1640},    {"hde", 0x2100},     {"hdf", 0x2140},    {"hdg", 0x2200},
    {"hdh", 0x2240},    {"hdi", 0x3800},     {"hdj", 0x3840},    {"hdk", 0x3900},
    {"hdl", 0x3940},    {"hdm", 0x5800},     {"hdn", 0x5840},    {"hdo", 0x5900},
    {"hdp", 0x5940},    {"hdq", 0x5a00},     {"hdr", 0x5a40},    {"hds", 0x5b00},
    {"hdt", 0x5b40},    {"sda", 0x0800},     {"sdb", 0x0810},    {"sdc", 0x0820},
    {"sdd", 0x0830},    {"sde", 0x0840},     {"sdf", 0x0850},    {"sdg", 0x0860},
    {"sdh", 0x0870},    {"sdi", 0x0880},     {"sdj", 0x0890},    {"sdk", 0x08a0},
    {"sdl", 0x08b0},    {"sdm", 0x08c0},     {"sdn", 0x08d0},    {"sdo", 0x08e0},
    {"sdp", 0x08f0},    {"ada", 0x1c00},     {"adb", 0x1c10},    {"adc", 0x1c20},
    {"add", 0x1c30},    {"ade", 0x1c40},     {"fd", 0x0200},     {"md", 0x0900},
    {"xda", 0x0d00},    {"xdb", 0x0d40},     {"ram", 0x0100},    {"scd", 0x0b00},
    {"mcd", 0x1700},    {"cdu535", 0x1800},  {"sonycd", 0x1800}, {"aztcd", 0x1d00},
    {"cm206cd", 0x2000}, {"gscd", 0x1000},   {"sbpcd", 0x1900},  {"eda", 0x2400},
    {"edb", 0x2440},    {"pda", 0x2d00},     {"pdb", 0x2d10},    {"pdc", 0x2d20},
    {"pdd", 0x2d30},    {"pcd", 0x2e00},     {"pf", 0x2f00},     {"apblock", 0x2600},
    {"ddv", 0x2700},
};
static_assert(ARRAY_SIZE(root_device_names) == 65);

extern "C" {

// "/dev/sdb2" gives 0x0810 + 2 = 0x0812; "0802" matches no name and is read as hexadecimal 0x0802.
__init unsigned short root_name_to_device(const char* name)
{
    if (has_prefix(name, "/dev/", 5))
        name += 5;
    unsigned long base = 0;
    unsigned int radix = 16; // no name: the whole text is a device number
    for (const root_device_name& r : root_device_names) {
        size_t n = name_length(r.name);
        if (has_prefix(name, r.name, n)) {
            base = r.dev;
            name += n;
            radix = 10;
            break;
        }
    }
    return (unsigned short)((base + simple_strtoul(name, nullptr, radix)) & 0xffff);
}

// Claims the word even without a number; profile_shift then keeps its value.
__init int profile_option(char* rest)
{
    int shift;
    if (get_option(&rest, &shift))
        profile_shift = shift;
    return 1;
}

__init int root_option(char* rest)
{
    ROOT_DEV = root_name_to_device(rest);
    // Without this, a second root= with a shorter name would keep the tail of the first: "sda10",
    // then "fd0", would read "fd010".
    for (char& c : root_name)
        c = 0;
    if (has_prefix(rest, "/dev/", 5))
        rest += 5;
    // Stops one short of the array, so the last byte stays zero as terminator.
    for (unsigned i = 0; i < sizeof(root_name) - 1 && rest[i] && rest[i] != ',' && !is_space(rest[i]); i++)
        root_name[i] = rest[i];
    return 1;
}

__init int ro_option(char* rest)
{
    if (*rest)
        return 0;
    root_mount_flags |= 1;
    return 1;
}

// Clears only bit 0; of several ro and rw words the last one decides.
__init int rw_option(char* rest)
{
    if (*rest)
        return 0;
    root_mount_flags &= ~1;
    return 1;
}

__init int debug_option(char* rest)
{
    // "debug=1" is refused here and, if no other option takes it, ends up in the environment.
    if (*rest)
        return 0;
    console_loglevel = 10;
    return 1;
}

} // extern "C"

__setup("profile=", profile_option);
__setup("root=", root_option);
__setup("ro", ro_option);
__setup("rw", rw_option);
__setup("debug", debug_option);

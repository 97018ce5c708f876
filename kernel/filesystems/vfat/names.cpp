// VFAT name rules: valid long names, their UTF-16 form, valid 8.3 names
// and the generation of a unique 8.3 alias with "~n" or hexadecimal tails.
#include <abi/errno.h>
#include <tamro/ctype.h>
#include <tamro/msdos_fs.h>
#include <tamro/nls.h>
#include <tamro/string.h>

namespace {

// Decides how a name is spelled on a VFAT volume. A name is checked as bytes, turned into UTF-16
// padded to whole slots, and from that form either stored directly as an 8.3 name or given a
// generated alias. The alias generator asks a callback about each candidate, so nothing here reads
// the directory itself. The functions that check or build names return 0 for success and a
// negative error number for refusal.
constexpr int MAX_UNI = 260; // characters of a long name: 20 slots

// The test of w itself is needed because strchr also finds the terminator when given 0. With xlate
// set a colon passes, as it starts an escape in vfat_name_to_unicode.
bool bad_char(wchar_t16 w, int xlate)
{
    return w < 0x80 && strchr(xlate ? "*?<>|\"/\\" : "*?<>|\":/\\", (int)w) && w;
}

bool replace_char(wchar_t16 w)
{
    return w == '[' || w == ']' || w == ';' || w == ',' || w == '+' || w == '=';
}

bool skip_char(wchar_t16 w)
{
    return w == '.' || w == ' ' || w == ':' || w == '"' || w == '?' || w == '<' || w == '>' || w == '|';
}

constexpr const char* reserved3[] = {"CON     ", "PRN     ", "NUL     ", "AUX     "};
constexpr const char* reserved4[] = {"COM1    ", "COM2    ", "COM3    ", "COM4    ", "COM5    ", "COM6    ",
                                     "COM7    ", "COM8    ", "COM9    ", "LPT1    ", "LPT2    ", "LPT3    ",
                                     "LPT4    ", "LPT5    ", "LPT6    ", "LPT7    ", "LPT8    ", "LPT9    "};

// Only the first len characters are compared, so the padding in the tables does not matter and
// "con" matches as well as "CON".
bool reserved(const char* name, int len)
{
    auto same = [&](const char* r) {
        for (int i = 0; i < len; i++) {
            char c = name[i];
            if (c >= 'a' && c <= 'z')
                c = (char)(c - 32);
            if (c != r[i])
                return false;
        }
        return true;
    };
    if (len == 3) {
        for (const char* r : reserved3)
            if (same(r))
                return true;
    } else if (len == 4) {
        for (const char* r : reserved4)
            if (same(r))
                return true;
    }
    return false;
}

// The disk byte of c upper-cased; 0 when not representable.
unsigned char upper_byte(nls_table* nls, wchar_t16 c)
{
    unsigned char b = nls_uni2char(nls, c);
    return b ? nls_toupper(nls, b) : 0;
}

// A character usable in an 8.3 name as it is (no case change needed).
int short_char(nls_table* nls, wchar_t16 c, unsigned char* out)
{
    unsigned char b = nls_uni2char(nls, c);
    if (!b)
        return -EINVAL;
    // A zero in the map means no upper case is known, and the byte is kept.
    unsigned char up = nls->upper_map[b];
    if (!up)
        up = b;
    if (replace_char(c) || c < 0x20 || c == ':' || bad_char(c, 0))
        return -EINVAL;
    *out = up;
    return 0;
}

// A character a short name may hold as it is: one byte in the disk table,
// its own lower case form (upper case needs a long name), and no character
// a short name forbids.
bool short_char_ok(nls_table* nls, wchar_t16 c)
{
    unsigned char b = nls_uni2char(nls, c);
    if (!b)
        return false;
    // 'a' maps up to 'A' and back to 'a', so it passes, and so does a digit; 'A' comes back as 'a'
    // and fails.
    unsigned char up = nls->upper_map[b];
    if (!up || nls->lower_map[up] != b)
        return false;
    return !(replace_char(c) || c < 0x20 || c == ':' || bad_char(c, 0));
}

} // namespace

extern "C" {

unsigned int vfat_strip_len(const unsigned char* name, unsigned int len)
{
    while (len && name[len - 1] == '.')
        len--;
    return len;
}

int vfat_valid_longname(const char* name, int len, int xlate)
{
    if (len && name[len - 1] == ' ')
        return -EINVAL;
    if (len >= 256)
        return -EINVAL;
    for (int i = 0; i < len; i++)
        if (bad_char((unsigned char)name[i], xlate))
            return -EINVAL;
    if (len < 3)
        return 0;
    // Device names are barred with an extension too: "con.txt" has a base of 3 characters and is
    // refused, while "console" has 7 and passes.
    int baselen = 0;
    while (baselen < len && name[baselen] != '.')
        baselen++;
    if ((baselen == 3 || baselen == 4) && reserved(name, baselen))
        return -EINVAL;
    return 0;
}

// *outlen receives the length in UTF-16 units and *longlen the same rounded up to whole slots. uni
// must have room for MAX_UNI + 1 units.
int vfat_name_to_unicode(const char* name, int len, wchar_t16* uni, int* outlen, int* longlen, int uni_xlate,
                         int utf8, nls_table* nls)
{
    int n = 0;
    if (utf8) {
        // exactly the given bytes: a lookup's trailing dots are not part of it
        unsigned char tmp[256];
        int l = len;
        while (l && name[l - 1] == '.')
            l--;
        if (l > 255)
            return -ENAMETOOLONG;
        memcpy(tmp, name, (unsigned long)l);
        tmp[l] = 0;
        // The limit is one above MAX_UNI so that a name that is too long shows up as 261 instead
        // of being cut unnoticed.
        n = utf8_mbstowcs(uni, tmp, MAX_UNI + 1);
        if (n > MAX_UNI)
            return -ENAMETOOLONG;
    } else {
        if (len && name[len - 1] == '.')
            len--;
        for (int i = 0; i < len; n++) {
            if (n >= MAX_UNI)
                return -ENAMETOOLONG;
            unsigned char c = (unsigned char)name[i];
            // An escape is a colon and four hexadecimal digits: ":0041" becomes the single
            // character 0x0041 and uses up 5 bytes.
            if (uni_xlate && c == ':') {
                if (i + 5 > len)
                    return -EINVAL;
                int v = 0;
                for (int k = 1; k <= 4; k++) {
                    int h = hex_digit_value(name[i + k]);
                    if (h < 0)
                        return -EINVAL;
                    v = (v << 4) | h;
                }
                uni[n] = (wchar_t16)v;
                i += 5;
            } else {
                uni[n] = nls_char2uni(nls, c);
                i++;
            }
        }
    }
    if (n > MAX_UNI)
        return -ENAMETOOLONG;
    *outlen = n;
    *longlen = n;
    // A partly filled last slot gets a 0 and then 0xFFFF: 5 characters give uni[5] = 0, 0xFFFF in
    // 6 to 12 and *longlen = 13. A name of exactly 13 fills its slot and gets no terminator.
    if (n % 13) {
        uni[n] = 0;
        *longlen = (n / 13 + 1) * 13;
        for (int i = n + 1; i < *longlen; i++)
            uni[i] = 0xFFFF;
    }
    return 0;
}

// Accepts names that can do without long slots: up to 8 characters, then optionally a dot and up
// to 3 more, with no upper case and neither part ending in a space.
int vfat_valid_shortname(nls_table* nls, const wchar_t16* name, int len)
{
    if (!len)
        return -EINVAL;
    unsigned char first = upper_byte(nls, name[0]);
    if (!first || first == 0xE5 || first == 0xF6)
        return -EINVAL;
    int i = 0;
    wchar_t16 last = 0;
    for (; i < len && i < 8; i++) {
        wchar_t16 c = name[i];
        if (c == '.')
            break;
        if (!short_char_ok(nls, c))
            return -EINVAL;
        last = c;
    }
    if (!i || last == ' ')
        return -EINVAL;
    if (i == len)
        return 0;
    if (name[i] != '.')
        return -EINVAL;
    int e = 0;
    last = 0;
    for (i++; i < len; i++, e++) {
        wchar_t16 c = name[i];
        if (e >= 3 || c == '.')
            return -EINVAL;
        if (!short_char_ok(nls, c))
            return -EINVAL;
        last = c;
    }
    if (last == ' ')
        return -EINVAL;
    return 0;
}

// Builds the name field of a directory entry, base from 0 and extension from 8, padded with
// spaces: "readme.txt" gives "README  TXT". On refusal res may be partly filled.
int vfat_format_shortname(nls_table* nls, const wchar_t16* name, int len, char* res)
{
    if (!len)
        return -EINVAL;
    unsigned char first = upper_byte(nls, name[0]);
    if (!first || first == 0xE5 || first == 0xF6)
        return -EINVAL;
    memset(res, ' ', MSDOS_NAME);
    int i = 0;
    unsigned char last = 0;
    for (; i < len && name[i] != '.'; i++) {
        if (i >= 8)
            return -EINVAL;
        unsigned char b;
        if (short_char(nls, name[i], &b))
            return -EINVAL;
        res[i] = (char)b;
        last = b;
    }
    if (!i || last == ' ')
        return -EINVAL;
    if (i == len)
        return 0;
    int e = 0;
    last = 0;
    for (i++; i < len; i++, e++) {
        if (e >= 3 || name[i] == '.')
            return -EINVAL;
        unsigned char b;
        if (short_char(nls, name[i], &b))
            return -EINVAL;
        res[8 + e] = (char)b;
        last = b;
    }
    if (last == ' ')
        return -EINVAL;
    return 0;
}

// Leaves an unused alias in name_res. in_use must answer nonzero for a free name and 0 for a taken
// one.
int vfat_create_shortname(nls_table* nls, const wchar_t16* name, int len, char* name_res, int numtail,
                          unsigned long tick, vfat_alias_in_use_t in_use, void* cookie)
{
    // 1: a name that upper-cases into a valid 8.3 name is its own alias
    if (len <= 12) {
        wchar_t16 up[12] = {};
        bool space = false;
        for (int i = 0; i < len; i++) {
            unsigned char b = upper_byte(nls, name[i]);
            if (b == ' ')
                space = true;
            // A character with no disk byte stays as it is, so that vfat_format_shortname refuses
            // it and the steps below take over.
            up[i] = b ? nls_char2uni(nls, b) : name[i];
        }
        if (!space && !vfat_format_shortname(nls, up, len, name_res))
            return in_use(cookie, name_res) ? 0 : -EEXIST;
    }
    // 2: where the extension starts
    int ext_start = -1;
    for (int i = len - 1; i >= 0; i--)
        if (name[i] == '.') {
            ext_start = i;
            break;
        }
    // A dot at either end starts no extension, nor does one with only skipped characters before
    // it: ".profile" is all base and becomes "PROFIL~1".
    if (ext_start == len - 1)
        ext_start = -1;
    if (ext_start > 0) {
        bool all_skip = true;
        for (int i = 0; i < ext_start; i++)
            if (!skip_char(name[i]))
                all_skip = false;
        if (all_skip)
            ext_start = -1;
    } else if (ext_start == 0)
        ext_start = -1;
    int base_end = ext_start >= 0 ? ext_start : len;
    // Returns the number of bytes written, at most room; skipped characters take up none of it.
    auto convert = [&](int from, int to, char* out, int room) {
        int n = 0;
        for (int i = from; i < to && n < room; i++) {
            wchar_t16 c = name[i];
            if (skip_char(c))
                continue;
            unsigned char b = nls_uni2char(nls, c);
            if (!b || replace_char(c))
                out[n++] = '_';
            else
                out[n++] = (char)nls_toupper(nls, b);
        }
        return n;
    };
    // 3, 4: base and extension
    char base[9], ext[4];
    int baselen = convert(0, base_end, base, 8);
    if (!baselen)
        return -EINVAL;
    int extlen = ext_start >= 0 ? convert(ext_start + 1, len, ext, 3) : 0;
    // 5
    if ((unsigned char)base[0] == 0 || (unsigned char)base[0] == 0xE5 || (unsigned char)base[0] == 0xF6)
        base[0] = '_';
    memset(name_res, ' ', MSDOS_NAME);
    memcpy(name_res, base, (unsigned long)baselen);
    memcpy(name_res + 8, ext, (unsigned long)extlen);
    // 6
    if (!numtail && in_use(cookie, name_res))
        return 0;
    // 7: ~1 .. ~9
    int p = baselen < 6 ? baselen : 6;
    // The tail starts at position 6 at the latest: LONGFILE becomes LONGFI~1, and AB becomes AB~1.
    name_res[p] = '~';
    for (char d = '1'; d <= '9'; d++) {
        name_res[p + 1] = d;
        if (in_use(cookie, name_res))
            return 0;
    }
    // 8: four hexadecimal digits from the clock, then ~ and one digit
    static const char hex[] = "0123456789ABCDEF";
    // With tick 0x00031234, v is 0x1234 and d is 3, so LONGFILE gives LO1234~4. The last digit
    // stays between 1 and 8.
    unsigned int v = (unsigned int)(tick & 0xFFFF), d = (unsigned int)((tick >> 16) & 7);
    int q = p < 2 ? p : 2;
    memset(name_res + q, ' ', (unsigned long)(8 - q));
    name_res[q + 4] = '~';
    name_res[q + 5] = (char)('1' + d);
    for (unsigned int tries = 0; tries < 0x10000; tries++) {
        for (int k = 0; k < 4; k++)
            name_res[q + k] = hex[(v >> (12 - 4 * k)) & 15];
        if (in_use(cookie, name_res))
            return 0;
        // 11 is odd, so the steps pass through all 65536 values before one repeats; 0x1234 is
        // followed by 0x1229.
        v = (v - 11) & 0xFFFF;
    }
    return -EEXIST;
}

} // extern "C"

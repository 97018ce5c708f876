// In-kernel tests of the misc-device registry and of the entropy pools'
// primitives: mixing and extraction against values worked out by hand
// from the pool's definition, the credit limits, and the keyed hashes.
#include <abi/errno.h>
#include <ktest.h>
#include <tamro/blkdev.h>
#include <tamro/chardevs.h>
#include <tamro/devices.h>
#include <tamro/err.h>
#include <tamro/fs.h>
#include <tamro/kernel.h>
#include <tamro/random.h>
#include <tamro/string.h>

namespace {

int misc_opens;
int misc_counting_open(inode*, filp*)
{
    misc_opens++;
    return 0;
}
file_operations counting_fops = {.open = misc_counting_open};
file_operations no_open_fops = {};

// Opens 10:minor through a device inode; the open's result.
int open_misc(int minor, filp* f)
{
    inode* ino = get_empty_inode();
    init_special_inode(ino, S_IFCHR | 0600, MKDEV(MISC_MAJOR, minor));
    dentry* d = d_alloc_root(ino);
    int r = init_private_file(f, d, FMODE_READ);
    dput(d);
    return r;
}

} // namespace

KTEST(misc_register_open_and_list)
{
    misc_device a = {MISC_DYNAMIC_MINOR, "dyn-a", &counting_fops, nullptr, nullptr, nullptr};
    misc_device b = {MISC_DYNAMIC_MINOR, "dyn-b", &no_open_fops, nullptr, nullptr, nullptr};
    misc_device c = {130, nullptr, &counting_fops, nullptr, nullptr, nullptr};
    misc_device c2 = {130, "newer", &no_open_fops, nullptr, nullptr, nullptr};
    // The drivers registered at boot stay behind the newer records.
    static char booted[4096];
    char* start = nullptr;
    int eof = 0;
    booted[misc_proc_read(booted, &start, 0, 4000, &eof, nullptr)] = 0;
    KEXPECT_EQ(misc_register(&a), 0);
    KEXPECT_EQ(misc_register(&b), 0);
    KEXPECT_EQ(a.minor, 63);
    KEXPECT_EQ(b.minor, 62);
    KEXPECT_EQ(misc_register(&a), -EBUSY);
    KEXPECT_EQ(misc_deregister(&c), -EINVAL);
    KEXPECT_EQ(misc_register(&c), 0);

    // Static, like booted: two pages on the 8 KB stack would run it past the
    // task record into whatever lies below.
    static char page[4096];
    int n = misc_proc_read(page, &start, 0, 4096, &eof, nullptr);
    page[n] = 0;
    static char want[4096];
    sprintf(want, "130 \n 62 dyn-b\n 63 dyn-a\n%s", booted);
    KEXPECT_STREQ(page, want);
    KEXPECT_TRUE(start == page);
    KEXPECT_EQ(misc_proc_read(page, &start, 10, 4096, &eof, nullptr), n - 10);
    KEXPECT_TRUE(start == page + 10);
    KEXPECT_EQ(misc_proc_read(page, &start, n, 4096, &eof, nullptr), 0);

    filp f;
    misc_opens = 0;
    KEXPECT_EQ(open_misc(63, &f), 0);
    KEXPECT_TRUE(f.f_op == &counting_fops && misc_opens == 1);
    KEXPECT_EQ(open_misc(62, &f), -ENODEV); // no open of its own
    KEXPECT_EQ(open_misc(61, &f), -ENODEV);
    KEXPECT_EQ(open_misc(130, &f), 0);
    KEXPECT_EQ(misc_opens, 2);
    // A later record of the same minor hides the earlier one.
    KEXPECT_EQ(misc_register(&c2), 0);
    KEXPECT_EQ(open_misc(130, &f), -ENODEV);
    KEXPECT_EQ(misc_deregister(&c2), 0);
    KEXPECT_EQ(open_misc(130, &f), 0);

    // A freed minor is handed out again; a full map refuses.
    KEXPECT_EQ(misc_deregister(&b), 0);
    KEXPECT_TRUE(!b.next && !b.prev);
    KEXPECT_EQ(misc_deregister(&b), -EINVAL);
    b.minor = MISC_DYNAMIC_MINOR;
    KEXPECT_EQ(misc_register(&b), 0);
    KEXPECT_EQ(b.minor, 62);
    static misc_device many[64];
    int got = 0;
    for (misc_device& m : many) {
        m = {MISC_DYNAMIC_MINOR, "many", &no_open_fops, nullptr, nullptr, nullptr};
        if (misc_register(&m) == 0)
            got++;
        else
            break;
    }
    KEXPECT_EQ(got, 61); // 61 down to 0, but for the touch panel's 11
    misc_device extra = {MISC_DYNAMIC_MINOR, "extra", &no_open_fops, nullptr, nullptr, nullptr};
    KEXPECT_EQ(misc_register(&extra), -EBUSY);
    for (int i = 0; i < got; i++)
        KEXPECT_EQ(misc_deregister(&many[i]), 0);
    KEXPECT_EQ(misc_deregister(&a), 0);
    KEXPECT_EQ(misc_deregister(&b), 0);
    KEXPECT_EQ(misc_deregister(&c), 0);
    KEXPECT_EQ(open_misc(63, &f), -ENODEV);
}

KTEST(entropy_pool_shapes_mixing_and_credit)
{
    static const int bad[] = {4, 0, 600, 9000, -8}; // 16, 0, 160, 2256 and 0 words
    for (int size : bad)
        KEXPECT_EQ(PTR_ERR(entropy_store_create(size)), -EINVAL);
    static const struct {
        int bytes, words;
    } good[] = {{128, 32}, {100, 32}, {200, 64}, {512, 128}, {8192, 2048}};
    for (auto g : good) {
        entropy_store* s = entropy_store_create(g.bytes);
        KEXPECT_TRUE(!IS_ERR(s));
        if (IS_ERR(s))
            continue;
        KEXPECT_EQ(s->words, g.words);
        entropy_credit(s, 1 << 20);
        KEXPECT_EQ(s->entropy_count, g.words * 32);
        entropy_credit(s, -(1 << 20));
        KEXPECT_EQ(s->entropy_count, 0);
        entropy_store_free(s);
    }

    // Into a zeroed 32-word pool: word 31 gets (1 >> 3) ^ twist[1], then
    // the next word, rotated by 7, meets it through the fifth tap.
    entropy_store* s = entropy_store_create(128);
    u32 one = 1;
    entropy_mix_words(s, &one, 1);
    KEXPECT_EQ(s->pool[31], 0x3B6E20C8u);
    KEXPECT_EQ(s->input_rotate, 7);
    entropy_mix_words(s, &one, 1);
    KEXPECT_EQ(s->pool[30], 0x076DC409u);
    KEXPECT_EQ(s->add_ptr, 30u);
    KEXPECT_EQ(s->entropy_count, 0); // mixing credits nothing

    // Two 10-byte rounds of SHA-1 over a known pool, each mixing its
    // state back in.
    entropy_store_clear(s);
    for (int i = 0; i < 32; i++)
        s->pool[i] = (u32)i * 0x01010101u;
    entropy_credit(s, 200);
    unsigned char out[20];
    KEXPECT_EQ(entropy_extract(s, out, 20, 0), 20);
    static const unsigned char expect[20] = {0xac, 0x2e, 0x5b, 0x2d, 0xb0, 0x19, 0xda, 0x0c, 0x58, 0x2f,
                                             0x9e, 0x72, 0xee, 0x2f, 0xbb, 0x05, 0xd9, 0x18, 0xb7, 0x53};
    KEXPECT_EQ(memcmp(out, expect, 20), 0);
    KEXPECT_EQ(s->entropy_count, 40);
    KEXPECT_EQ(s->extract_count, 20);
    KEXPECT_EQ(entropy_extract(s, out, 10, 0), 10);
    KEXPECT_EQ(s->entropy_count, 0); // fewer than asked for: none left
    entropy_store_free(s);

    static const struct {
        u32 m;
        int bits;
    } credits[] = {{0, 0}, {1, 0}, {2, 1}, {3, 1}, {4, 2}, {7, 2}, {8, 3}, {0x800, 11}, {0xFFF, 11}};
    for (auto c : credits)
        KEXPECT_EQ(entropy_credit_bits(c.m), c.bits);
}

KTEST(entropy_keyed_hashes)
{
    (void)secure_tcp_sequence_number(0, 0, 0, 0); // keyed on first use
    u32 a = secure_tcp_sequence_number(0x0a000001, 0x0a000002, 1024, 80);
    u32 b = secure_tcp_sequence_number(0x0a000001, 0x0a000002, 1024, 80);
    KEXPECT_TRUE(b - a < 2000); // the clock's microseconds apart
    // Another port is another hash: one of four lands within the clock's
    // reach of the first only by a chance of about 1 in 4000 each.
    int far = 0;
    for (u16 port = 1025; port < 1029; port++) {
        u32 other = secure_tcp_sequence_number(0x0a000001, 0x0a000002, port, 80);
        u32 d = (other - a) & 0xFFFFFF;
        far += d > 2000 && d < 0xFFFFFF - 2000;
    }
    KEXPECT_TRUE(far >= 3);
    KEXPECT_TRUE(ktest_next_tick());
    KEXPECT_TRUE(ktest_next_tick());
    u32 c = secure_tcp_sequence_number(0x0a000001, 0x0a000002, 1024, 80);
    KEXPECT_TRUE(c - b >= 10000 && c - b < 40000); // a tick is 10000 us
    KEXPECT_EQ(secure_ip_ident(0xc0a80001), secure_ip_ident(0xc0a80001));
    KEXPECT_NE(secure_ip_ident(0xc0a80001), secure_ip_ident(0xc0a80002));

    unsigned char u[16], v[16];
    random_uuid(u);
    random_uuid(v);
    KEXPECT_EQ(u[6] >> 4, 4);
    KEXPECT_EQ(u[8] >> 6, 2);
    KEXPECT_NE(memcmp(u, v, 16), 0);
    add_interrupt_randomness(70); // beyond the states: ignored
    add_interrupt_randomness(-1);
    add_blkdev_randomness(300);
}

// Entropy pools: timing noise from keys, the pointer, interrupts and disks
// is queued on a ring from interrupt context and mixed into the primary
// pool by a task on tq_timer; output comes from SHA-1 over a pool, the
// secondary pool refilled from the primary. Uniprocessor: the ring has one
// producer side (interrupts) and one consumer side (the task), so its
// indices need no lock.
#include <abi/errno.h>
#include <abi/fcntl.h>
#include <abi/poll.h>
#include <abi/random.h>
#include <abi/time.h>
#include <asm/current.h>
#include <asm/time.h>
#include <asm/uaccess.h>
#include <tamro/capability.h>
#include <tamro/err.h>
#include <tamro/chardevs.h>
#include <tamro/fs.h>
#include <tamro/init.h>
#include <tamro/kernel.h>
#include <tamro/poll.h>
#include <tamro/random.h>
#include <tamro/sched.h>
#include <tamro/signal.h>
#include <tamro/slab.h>
#include <tamro/softirq.h>
#include <tamro/string.h>
#include <tamro/timer.h>
#include <tamro/utsname.h>
#include <tamro/wait.h>

namespace {

// Collects hard-to-predict events and serves random bytes to two character devices, kernel callers
// and the network code. A sample is rated in bits by entropy_add_timing, queued by
// batch_entropy_store, then mixed and credited by batch_task. entropy_extract hashes a pool, stirs
// part of the hash back in and lowers the pool's count. random_read is held to what the primary's
// count covers, while urandom_read is not. random_init must succeed before the devices open, and
// samples are dropped until then.
constexpr int PRIMARY_WORDS = 128;
constexpr int SECONDARY_WORDS = 32;
// One whole byte, the least random_read can hand out, so waking readers below this would be
// pointless.
constexpr int READ_WAKEUP_BITS = 8;
constexpr int WRITE_WAKEUP_BITS = 128;
constexpr int MAX_READ = 340;      // bytes per read of /dev/random and per reseed
constexpr int RESEED_CREDIT = 680; // bits credited to the secondary per reseed
// Must be a power of two, since the ring indices wrap by masking with RING_SIZE - 1.
constexpr int RING_SIZE = 256;
constexpr int NR_IRQ_STATES = 64;
constexpr int NR_BLKDEV_STATES = 255;

constexpr int EXTRACT_USER = 0x1;
constexpr int EXTRACT_SECONDARY = 0x2;

struct pool_shape {
    int words, tap1, tap2, tap3, tap4, tap5;
};

// Word counts must be powers of two, because entropy_mix_words masks with words - 1, and multiples
// of 16, because entropy_extract hashes 16 words at a time.
constexpr pool_shape shapes[] = {
    {2048, 1638, 1231, 819, 411, 1}, {1024, 817, 615, 412, 204, 1}, {512, 411, 308, 208, 104, 1},
    {256, 205, 155, 101, 52, 1},     {128, 103, 76, 51, 25, 1},     {64, 52, 39, 26, 14, 1},
    {32, 26, 20, 14, 7, 1},
};

// Three steps of the reflected CRC-32 shift over i.
constexpr u32 twist_entry(u32 x)
{
    for (int k = 0; k < 3; k++)
        x = (x >> 1) ^ ((x & 1) ? 0xEDB88320u : 0);
    return x;
}

// Lets entropy_mix_words shift by three bits in one lookup. Entry 1 goes from 1 to 0xEDB88320,
// then 0x76DC4190, then 0x3B6E20C8, which the assertion checks.
constexpr u32 twist_table[8] = {twist_entry(0), twist_entry(1), twist_entry(2), twist_entry(3),
                                twist_entry(4), twist_entry(5), twist_entry(6), twist_entry(7)};
static_assert(twist_table[4] == 0xEDB88320u && twist_table[1] == 0x3B6E20C8u);

// History of one event source: the last time and its first and second differences, from which the
// next event forms a third. A source with dont_count set earns no credit and its history is left
// alone.
struct timing_state {
    u32 last_time;
    s32 last_delta, last_delta2;
    bool dont_count;
};

struct batch_entry {
    u32 a, b;
    int credit;
};

// Both stay null until random_init has everything it needs, and are then set together.
entropy_store* primary;
entropy_store* secondary;

timing_state keyboard_state, mouse_state, extract_state;
timing_state* irq_states[NR_IRQ_STATES];
timing_state* blkdev_states[NR_BLKDEV_STATES];

batch_entry* ring;
int ring_size; // 0 until set up: samples are dropped
// Samples enter at head and leave at tail. Equal indices mean empty, so one slot stays unused and
// at most 255 samples wait.
unsigned int ring_head, ring_tail;

void batch_task(void* data);
task_queue_entry batch_tq = {nullptr, 0, batch_task, nullptr};

wait_queue_head random_read_wait = WAIT_QUEUE_HEAD_INIT(random_read_wait);
wait_queue_head random_write_wait = WAIT_QUEUE_HEAD_INIT(random_write_wait);

inline u32 rotl(u32 x, int s)
{
    // Shifting a 32-bit value by 32 is undefined in C++, and entropy_mix_words can ask for a
    // rotation of 0.
    return s ? (x << s) | (x >> (32 - s)) : x;
}

void wake_readers_if_ready()
{
    if (primary->entropy_count >= READ_WAKEUP_BITS)
        wake_up_interruptible(&random_read_wait);
}

// The smallest of the three deltas' magnitudes decides the credit, so a
// steady rhythm counts for nothing.
void entropy_add_timing(timing_state* state, u32 value)
{
    u32 time = (u32)jiffies;
    int credit = 0;
    if (!state->dont_count) {
        // With delta 40 after last_delta 100 and last_delta2 30, delta2 is -60 and delta3 is -90.
        // The smallest magnitude, 40, is halved to 20 and earns 4 bits. The unsigned subtraction
        // keeps delta right when jiffies wraps.
        s32 delta = (s32)(time - state->last_time);
        s32 delta2 = delta - state->last_delta;
        s32 delta3 = delta2 - state->last_delta2;
        state->last_time = time;
        state->last_delta = delta;
        state->last_delta2 = delta2;
        auto mag = [](s32 v) { return v < 0 ? (u32)-v : (u32)v; };
        u32 m = mag(delta);
        if (mag(delta2) < m)
            m = mag(delta2);
        if (mag(delta3) < m)
            m = mag(delta3);
        // Drops the lowest bit and keeps twelve, so one event earns at most 11 bits.
        m = (m >> 1) & 0xFFF;
        credit = entropy_credit_bits(m);
    }
    batch_entropy_store(value, time, credit);
}

// FIPS 180-1 compression of 16 words as they lie in memory.
void sha_transform(u32 state[5], const u32 in[16])
{
    u32 w[80];
    for (int t = 0; t < 16; t++)
        w[t] = in[t];
    for (int t = 16; t < 80; t++)
        w[t] = rotl(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);
    u32 a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
    for (int t = 0; t < 80; t++) {
        u32 f, k;
        if (t < 20)
            f = (b & c) | (~b & d), k = 0x5A827999;
        else if (t < 40)
            f = b ^ c ^ d, k = 0x6ED9EBA1;
        else if (t < 60)
            f = (b & c) | (b & d) | (c & d), k = 0x8F1BBCDC;
        else
            f = b ^ c ^ d, k = 0xCA62C1D6;
        u32 tmp = rotl(a, 5) + f + e + w[t] + k;
        e = d, d = c, c = rotl(b, 30), b = a, a = tmp;
    }
    // Adding onto the old state chains the blocks, which lets entropy_extract run one hash across
    // a whole pool.
    state[0] += a, state[1] += b, state[2] += c, state[3] += d, state[4] += e;
    memset(w, 0, sizeof w);
}

// Mixes in the time of day and 384 bytes of system_utsname, two words at a time. These make
// machines and boots differ but can be guessed, so no entropy is credited.
void entropy_seed_standard(entropy_store* s)
{
    time_val tv;
    do_gettimeofday(&tv);
    u32 t[2] = {(u32)tv.tv_sec, (u32)tv.tv_usec};
    entropy_mix_words(s, t, 2);
    static_assert(sizeof(system_utsname) >= 384);
    const u32* id = (const u32*)&system_utsname;
    for (int i = 0; i < 384 / 4; i += 2)
        entropy_mix_words(s, id + i, 2);
}

timing_state* new_state(int flags)
{
    auto* s = (timing_state*)kmalloc(sizeof(timing_state), flags);
    if (s)
        memset(s, 0, sizeof *s);
    return s;
}

void batch_task(void*)
{
    if (!ring_size)
        return;
    while (ring_tail != ring_head) {
        batch_entry& e = ring[ring_tail];
        u32 pair[2] = {e.a, e.b};
        entropy_mix_words(primary, pair, 2);
        entropy_credit(primary, e.credit);
        // The tail moves on after the entry has been used; moving it earlier would let an
        // interrupt overwrite the slot while it is being mixed.
        ring_tail = (ring_tail + 1) & (RING_SIZE - 1);
    }
    wake_readers_if_ready();
}

ssize_t random_read(filp* file, char* buf, size_t n, loff_t*)
{
    if (!n)
        return 0;
    ssize_t r = wait_for_read(&random_read_wait, file->f_flags & O_NONBLOCK, [buf, n]() -> ssize_t {
        size_t k = n < (size_t)MAX_READ ? n : MAX_READ;
        // Whole bytes covered by the primary's count: 100 bits allow 12 bytes, and fewer than 8
        // bits allow none, giving -EAGAIN.
        size_t allowed = (size_t)(primary->entropy_count / 8);
        if (allowed < k)
            k = allowed;
        if (!k)
            return -EAGAIN;
        // The extraction may fault on the user buffer or call schedule(), so the task must not
        // still be marked as sleeping when it starts.
        current->state = TASK_RUNNING;
        return entropy_extract(secondary, buf, (int)k, EXTRACT_USER | EXTRACT_SECONDARY);
    });
    if (r > 0)
        update_atime(file->f_dentry->d_inode);
    return r;
}

ssize_t urandom_read(filp*, char* buf, size_t n, loff_t*)
{
    // One call gives at most INT_MAX bytes, so that the byte count and
    // its bits stay in range.
    if (n > 0x7fffffff)
        n = 0x7fffffff;
    return entropy_extract(secondary, buf, (int)n, EXTRACT_USER | EXTRACT_SECONDARY);
}

ssize_t random_write(filp* file, const char* buf, size_t n, loff_t*)
{
    size_t taken = 0;
    int err = 0;
    while (taken < n) {
        // Zeroed on each pass so that a short last piece is padded: 70 bytes go in as 64, then as
        // 6 bytes rounded up to two words whose last 2 bytes are 0.
        u32 chunk[16] = {};
        size_t bytes = n - taken < sizeof chunk ? n - taken : sizeof chunk;
        if (copy_from_user(chunk, buf + taken, bytes)) {
            err = -EFAULT;
            break;
        }
        // Written data stirs the pool but earns no credit, since the writer may know it;
        // RNDADDENTROPY credits separately.
        entropy_mix_words(primary, chunk, (int)((bytes + 3) / 4));
        taken += bytes;
    }
    // An empty write returns 0 and an immediate fault -EFAULT. A fault after some chunks reports
    // the bytes already mixed.
    if (!taken)
        return err;
    inode* ino = file->f_dentry->d_inode;
    ino->i_mtime = xtime.tv_sec;
    mark_inode_dirty(ino);
    return (ssize_t)taken;
}

unsigned int random_poll(filp* file, poll_table* wait)
{
    poll_wait(file, &random_read_wait, wait);
    poll_wait(file, &random_write_wait, wait);
    unsigned int mask = 0;
    // From 8 to 127 bits the device is both readable and writable; below that it is only writable,
    // above it only readable.
    if (primary->entropy_count >= READ_WAKEUP_BITS)
        mask |= POLLIN | POLLRDNORM;
    if (primary->entropy_count < WRITE_WAKEUP_BITS)
        mask |= POLLOUT;
    return mask;
}

int random_ioctl(inode*, filp* file, unsigned int cmd, unsigned long arg)
{
    int* p = (int*)arg;
    int value, size;
    if (cmd == RNDGETENTCNT)
        return put_user(primary->entropy_count, p) ? -EFAULT : 0;
    // Unknown commands are sorted out before the privilege check, so they give -EINVAL rather than
    // -EPERM to every caller.
    if (cmd != RNDADDTOENTCNT && cmd != RNDGETPOOL && cmd != RNDADDENTROPY && cmd != RNDZAPENTCNT &&
        cmd != RNDCLEARPOOL)
        return -EINVAL;
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    switch (cmd) {
    case RNDADDTOENTCNT:
        if (get_user(value, p))
            return -EFAULT;
        // A negative value lowers the count; entropy_credit keeps the result within the pool's
        // limits.
        entropy_credit(primary, value);
        wake_readers_if_ready();
        return 0;
    case RNDGETPOOL:
        // The second int carries the caller's buffer size in words on the way in and the pool's
        // size on the way out, so it must be read before it is overwritten.
        if (put_user(primary->entropy_count, p) || get_user(size, p + 1))
            return -EFAULT;
        if (put_user(primary->words, p + 1))
            return -EFAULT;
        if (size < 0)
            return -EINVAL;
        if (size > primary->words)
            size = primary->words;
        return copy_to_user(p + 2, primary->pool, (unsigned long)size * 4) ? -EFAULT : 0;
    case RNDADDENTROPY: {
        if (get_user(value, p))
            return -EFAULT;
        if (value < 0)
            return -EINVAL;
        if (get_user(size, p + 1))
            return -EFAULT;
        // The argument holds a bit count, a byte size and then the data. The credit waits until
        // random_write has returned without an error.
        ssize_t r = random_write(file, (const char*)(p + 2), (size_t)size, nullptr);
        if (r < 0)
            return (int)r;
        entropy_credit(primary, value);
        wake_readers_if_ready();
        return 0;
    }
    case RNDZAPENTCNT:
        primary->entropy_count = 0;
        return 0;
    default: // RNDCLEARPOOL
        entropy_store_clear(primary);
        // A cleared pool is a known state, so the time and system identity are mixed in again at
        // once.
        entropy_seed_standard(primary);
        return 0;
    }
}

// Half of MD4: three rounds over 8 words, for the keyed network hashes.
u32 half_md4_transform(const u32 buf[4], const u32 in[8])
{
    u32 a = buf[0], b = buf[1], c = buf[2], d = buf[3];
    auto F = [](u32 x, u32 y, u32 z) { return (x & y) | (~x & z); };
    auto G = [](u32 x, u32 y, u32 z) { return (x & y) + ((x ^ y) & z); };
    auto H = [](u32 x, u32 y, u32 z) { return x ^ y ^ z; };
    // Each step updates one of the four words in the order a, d, c, b rather than moving values
    // between them. idx gives the order in which input words are used, and the four shifts repeat.
    auto round = [&](auto f, u32 k, const int(&idx)[8], const int(&s)[4]) {
        for (int i = 0; i < 8; i++) {
            u32 x = in[idx[i]];
            int sh = s[i & 3];
            switch (i & 3) {
            case 0:
                a = rotl(a + f(b, c, d) + x + k, sh);
                break;
            case 1:
                d = rotl(d + f(a, b, c) + x + k, sh);
                break;
            case 2:
                c = rotl(c + f(d, a, b) + x + k, sh);
                break;
            default:
                b = rotl(b + f(c, d, a) + x + k, sh);
                break;
            }
        }
    };
    round(F, 0, {0, 1, 2, 3, 4, 5, 6, 7}, {3, 7, 11, 19});
    round(G, 0x5A827999, {1, 3, 5, 7, 0, 2, 4, 6}, {3, 5, 9, 13});
    round(H, 0x6ED9EBA1, {3, 7, 2, 6, 1, 5, 0, 4}, {3, 9, 11, 15});
    return buf[1] + b;
}

// The pools are made at boot; without them the devices cannot be opened.
int random_open(inode*, filp*)
{
    // The pools are set together, so testing one is enough for the handlers, which use primary
    // without a check.
    return secondary ? 0 : -ENXIO;
}

} // namespace

file_operations random_fops = {
    .read = random_read,
    .write = random_write,
    .poll = random_poll,
    .ioctl = random_ioctl,
    .open = random_open,
};

file_operations urandom_fops = {
    .read = urandom_read,
    .write = random_write,
    .ioctl = random_ioctl,
    .open = random_open,
};

extern "C" {

// Base-2 logarithm rounded down: copying the top bit into all lower places turns 20 into 31, the
// shift makes it 15, and its four ones are the answer. Both 0 and 1 give 0.
int entropy_credit_bits(u32 m)
{
    if (!m)
        return 0;
    m |= m >> 1, m |= m >> 2, m |= m >> 4, m |= m >> 8, m |= m >> 16;
    return __builtin_popcount(m >> 1);
}

// Rounds up to whole words and then to a multiple of 16, and accepts the result if a shape has
// that size. 500 bytes become 125 and then 128 words; 400 bytes become 112 words and give -EINVAL.
// Errors come back as ERR_PTR values, so callers test with IS_ERR, not for null.
entropy_store* entropy_store_create(int bytes)
{
    int words = (bytes + 3) / 4;
    words = (words + 15) & ~15;
    const pool_shape* shape = nullptr;
    for (const pool_shape& s : shapes)
        if (s.words == words)
            shape = &s;
    if (!shape)
        return ERR_PTR<entropy_store>(-EINVAL);
    auto* s = (entropy_store*)kmalloc(sizeof(entropy_store), ALLOC_KERNEL);
    if (!s)
        return ERR_PTR<entropy_store>(-ENOMEM);
    memset(s, 0, sizeof *s);
    s->words = shape->words;
    s->taps[0] = shape->tap1, s->taps[1] = shape->tap2, s->taps[2] = shape->tap3;
    s->taps[3] = shape->tap4, s->taps[4] = shape->tap5;
    s->pool = (u32*)kmalloc(words * 4, ALLOC_KERNEL);
    if (!s->pool) {
        kfree(s);
        return ERR_PTR<entropy_store>(-ENOMEM);
    }
    memset(s->pool, 0, words * 4);
    return s;
}

void entropy_store_free(entropy_store* s)
{
    if (s) {
        kfree(s->pool);
        kfree(s);
    }
}

void entropy_store_clear(entropy_store* s)
{
    s->add_ptr = 0;
    s->entropy_count = 0;
    s->input_rotate = 0;
    s->extract_count = 0;
    memset(s->pool, 0, s->words * 4);
}

// Walks the pool downwards, replacing one word per input word with a mix of the rotated input,
// five tapped words and the old value. The caller's words change the pool but not its entropy
// count.
void entropy_mix_words(entropy_store* s, const u32* in, int n)
{
    const u32 mask = (u32)s->words - 1;
    u32* pool = s->pool;
    while (n-- > 0) {
        u32 w = rotl(*in++, s->input_rotate);
        u32 i = s->add_ptr = (s->add_ptr - 1) & mask;
        // The rotation moves by 7 for each word and by 14 at index 0, so later passes over the
        // pool place input bits differently.
        s->input_rotate = (s->input_rotate + (i ? 7 : 14)) & 31;
        for (int k = 0; k < 5; k++)
            w ^= pool[(i + s->taps[k]) & mask];
        w ^= pool[i];
        pool[i] = (w >> 3) ^ twist_table[w & 7];
    }
}

// Keeps the count between 0 and the pool's size in bits. For the 128-word primary the ceiling is
// 4096, so 4090 plus 11 becomes 4096.
void entropy_credit(entropy_store* s, int bits)
{
    long c = (long)s->entropy_count + bits;
    long max = (long)s->words * 32;
    s->entropy_count = (int)(c < 0 ? 0 : c > max ? max : c);
}

ssize_t entropy_extract(entropy_store* s, void* buf, int n, int options)
{
    if (n < 0)
        return -EINVAL;
    long long bits = (long long)n * 8;
    // Requests are sampled as well, but extract_state has dont_count set, so reading cannot raise
    // the entropy count.
    entropy_add_timing(&extract_state, (u32)n);
    if (s->entropy_count > s->words * 32)
        s->entropy_count = s->words * 32;
    if (options & EXTRACT_SECONDARY) {
        u32 tmp[MAX_READ / 4];
        // The secondary holds at most 1024 bits, so a request above 128 bytes always draws on the
        // primary. The inner call passes no options, which skips this block and ends the recursion
        // after one level.
        if (s->entropy_count < bits) {
            entropy_extract(primary, tmp, MAX_READ, 0);
            entropy_mix_words(s, tmp, MAX_READ / 4);
            entropy_credit(s, RESEED_CREDIT);
        }
        // Forces fresh input after more than 1024 bytes of output, even when the secondary's count
        // still looks sufficient.
        if (s->extract_count > 1024) {
            entropy_extract(primary, tmp, MAX_READ, 0);
            entropy_mix_words(s, tmp, MAX_READ / 4);
            s->extract_count = 0;
        }
        memset(tmp, 0, sizeof tmp);
    }
    // A request larger than the count empties it but is still served in full; limiting the length
    // is left to random_read.
    s->entropy_count = s->entropy_count >= bits ? (s32)(s->entropy_count - bits) : 0;
    if (s->entropy_count < WRITE_WAKEUP_BITS)
        wake_up_interruptible(&random_write_wait);
    // Saturates instead of overflowing the signed counter.
    s->extract_count = s->extract_count > 0x7fffffff - n ? 0x7fffffff : s->extract_count + n;

    char* out = (char*)buf;
    ssize_t done = 0;
    u32 state[5];
    while (done < n) {
        // Long user reads give way to other tasks here. A pending signal ends them with the bytes
        // delivered so far, or -ERESTARTSYS if there are none.
        if ((options & EXTRACT_USER) && current->need_resched) {
            if (signal_pending(current)) {
                if (!done)
                    done = -ERESTARTSYS;
                break;
            }
            schedule();
        }
        state[0] = 0x67452301, state[1] = 0xEFCDAB89, state[2] = 0x98BADCFE;
        state[3] = 0x10325476, state[4] = 0xC3D2E1F0;
        // Each 16-word block is followed by mixing one hash word back into the pool, so the next
        // 10 bytes come from a changed pool. For 128 words the indices picked are 0, 2, 4, 1, 3,
        // 0, 2, 4.
        for (int i = 0, x = 0; i < s->words; i += 16, x += 2) {
            sha_transform(state, s->pool + i);
            entropy_mix_words(s, &state[x % 5], 1);
        }
        // Folds the 20-byte hash in half so the full hash state is not given out. Words 3 and 4 go
        // into 0 and 1, and word 2 is folded onto its own low 16 bits, leaving 10 bytes.
        state[0] ^= state[3];
        state[1] ^= state[4];
        state[2] = (state[2] & 0xFFFF0000u) | ((state[2] ^ (state[2] >> 16)) & 0xFFFF);
        int k = n - (int)done < 10 ? n - (int)done : 10;
        if (options & EXTRACT_USER) {
            // What reached the user counts; nothing at all is a fault.
            unsigned long missed = copy_to_user(out + done, state, (unsigned long)k);
            if (missed) {
                done += k - (int)missed;
                if (!done)
                    done = -EFAULT;
                break;
            }
        } else {
            memcpy(out + done, state, (size_t)k);
        }
        done += k;
        entropy_add_timing(&extract_state, (u32)(n - done));
    }
    memset(state, 0, sizeof state);
    return done;
}

void batch_entropy_store(u32 a, u32 b, int credit)
{
    if (!ring_size)
        return;
    // Process context gets here too, through entropy_extract, so interrupts are held off to keep
    // two producers from taking the same slot.
    unsigned long flags = local_irq_save();
    // The head slot is the spare one, so filling it is harmless even when the ring is full. With
    // head 255 and tail 0, next is 0, head stays where it is and the sample is dropped.
    batch_entry& e = ring[ring_head];
    e.a = a, e.b = b, e.credit = credit;
    unsigned int next = (ring_head + 1) & (RING_SIZE - 1);
    if (next != ring_tail) {
        queue_task(&batch_tq, &tq_timer);
        ring_head = next;
    }
    local_irq_restore(flags);
}

void add_keyboard_randomness(unsigned char scancode)
{
    entropy_add_timing(&keyboard_state, scancode);
}

void add_mouse_randomness(u32 value)
{
    entropy_add_timing(&mouse_state, value);
}

void add_interrupt_randomness(int irq)
{
    if (irq >= 0 && irq < NR_IRQ_STATES && irq_states[irq])
        entropy_add_timing(irq_states[irq], 0x100 + irq);
}

void add_blkdev_randomness(int major)
{
    if (major < 0 || major >= NR_BLKDEV_STATES)
        return;
    // The state is made on the first event of a major, with an allocation that cannot sleep. If it
    // fails the sample is lost, and the next event tries again.
    if (!blkdev_states[major] && !(blkdev_states[major] = new_state(ALLOC_ATOMIC)))
        return;
    entropy_add_timing(blkdev_states[major], 0x200 + major);
}

// Must be called from a context that may sleep. Until it has succeeded for an irq,
// add_interrupt_randomness ignores that irq; repeated calls keep the existing state.
void random_irq_state_alloc(int irq)
{
    if (irq >= 0 && irq < NR_IRQ_STATES && !irq_states[irq])
        irq_states[irq] = new_state(ALLOC_KERNEL);
}

// Leaves out EXTRACT_USER, so buf must be kernel memory and the loop does not reschedule or stop
// for signals. Before random_init, buf is left as it was and only a message is logged.
void get_random_bytes(void* buf, int n)
{
    if (secondary)
        entropy_extract(secondary, buf, n, EXTRACT_SECONDARY);
    else if (primary)
        entropy_extract(primary, buf, n, 0);
    else
        printk(KERN_NOTICE "get_random_bytes called before random driver initialization\n");
}

void random_uuid(unsigned char uuid[16])
{
    get_random_bytes(uuid, 16);
    // The high half of byte 6 becomes 4, the version for random UUIDs, and the top two bits of
    // byte 8 become binary 10, the standard variant.
    uuid[6] = (uuid[6] & 0x0F) | 0x40;
    uuid[8] = (uuid[8] & 0x3F) | 0x80;
}

u32 secure_tcp_sequence_number(u32 saddr, u32 daddr, u16 sport, u16 dport)
{
    static u32 secret[12];
    static u32 keyed_at;
    static bool keyed;
    static u32 count;
    time_val tv;
    do_gettimeofday(&tv);
    // Replaces the key after more than 300 seconds. The flag covers the first call, when keyed_at
    // holds no real time.
    if (!keyed || (u32)tv.tv_sec - keyed_at > 300) {
        keyed = true;
        keyed_at = (u32)tv.tv_sec;
        // Fills words 3 to 11 and leaves the first three for the addresses and ports. Words 8 to
        // 11 serve as the starting state of the hash and words 0 to 7 as its input.
        get_random_bytes(secret + 3, 36);
        // The top 8 bits number the 300-second period, so sequence numbers move forward when the
        // key changes: at second 900 the period is 3.
        count = ((u32)tv.tv_sec / 300) << 24;
    }
    secret[0] = saddr;
    secret[1] = daddr;
    secret[2] = ((u32)sport << 16) | dport;
    u32 seq = half_md4_transform(secret + 8, secret) & 0xFFFFFF;
    // The 24-bit hash separates connections, and the microsecond clock makes numbers for the same
    // connection advance. The sum wraps at 32 bits, as sequence numbers do.
    return seq + count + (u32)tv.tv_usec + (u32)tv.tv_sec * 1000000u;
}

u32 secure_ip_ident(u32 daddr)
{
    static u32 secret[12];
    static u32 keyed_at;
    static bool keyed;
    if (!keyed || (u32)xtime.tv_sec - keyed_at > 300) {
        keyed = true;
        keyed_at = (u32)xtime.tv_sec;
        // Words 1 to 11 are random and word 0 takes the address, so one destination keeps the same
        // result until the key is replaced.
        get_random_bytes(secret + 1, 44);
    }
    secret[0] = daddr;
    return half_md4_transform(secret + 8, secret);
}

entropy_store* random_primary_pool(void)
{
    return primary;
}

__init void random_init(void)
{
    entropy_store* p = entropy_store_create(PRIMARY_WORDS * 4);
    entropy_store* s = entropy_store_create(SECONDARY_WORDS * 4);
    ring = (batch_entry*)kmalloc(RING_SIZE * sizeof(batch_entry), ALLOC_KERNEL);
    // On failure the pools stay null and ring_size stays 0, so opens give -ENXIO and samples are
    // dropped.
    if (IS_ERR(p) || IS_ERR(s) || !ring) {
        printk("random: no memory for the entropy pools\n");
        return;
    }
    primary = p;
    secondary = s;
    batch_tq.data = primary;
    entropy_seed_standard(primary);
    // Interrupt states made before now stay, so their handlers keep
    // sampling; only their history is forgotten.
    keyboard_state = mouse_state = extract_state = {};
    // Must follow the reset above, which clears the flag.
    extract_state.dont_count = true;
    for (timing_state* t : irq_states)
        if (t)
            *t = {};
    for (timing_state*& t : blkdev_states)
        t = nullptr;
    ring_head = ring_tail = 0;
    // Set last, because a nonzero size is what lets batch_entropy_store and batch_task use the
    // ring, and both rely on the pointers and indices set above.
    ring_size = RING_SIZE;
}

} // extern "C"

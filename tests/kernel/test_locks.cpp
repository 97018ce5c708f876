// File locks in the kernel: merge, split and replacement as a table of
// ranges, conflicts between owners, and the deadlock search on lock graphs
// (including a cycle of waiters that leaves the caller out).
#include <asm/current.h>
#include <asm/uaccess.h>
#include <ktest.h>
#include <ktest_vfs.h>
#include <tamro/err.h>
#include <tamro/file.h>
#include <tamro/kernel.h>
#include <tamro/locks.h>
#include <tamro/sched.h>
#include <tamro/string.h>
#include <tamro/syscalls.h>

namespace {

// Distinct owners; only their addresses matter.
files_struct* const OWNER_A = reinterpret_cast<files_struct*>(0x1000);
files_struct* const OWNER_B = reinterpret_cast<files_struct*>(0x2000);
files_struct* const OWNER_C = reinterpret_cast<files_struct*>(0x3000);

constexpr long END = OFFSET_MAX;

struct range {
    char owner; // 'A', 'B', 'C'; 0 ends a list
    unsigned char type;
    long start, end;
};

files_struct* owner_of(char c)
{
    return c == 'A' ? OWNER_A : c == 'B' ? OWNER_B : OWNER_C;
}

void make_request(file_lock* fl, filp* f, const range& r)
{
    memset(fl, 0, sizeof *fl);
    init_waitqueue_head(&fl->fl_wait);
    fl->fl_flags = FL_POSIX;
    fl->fl_owner = owner_of(r.owner);
    fl->fl_pid = r.owner;
    fl->fl_file = f;
    fl->fl_type = r.type;
    fl->fl_start = r.start;
    fl->fl_end = r.end;
}

int apply(filp* f, const range& r, unsigned int wait = 0)
{
    file_lock req;
    make_request(&req, f, r);
    return posix_lock_file(f, &req, wait);
}

void clear_all(filp* f)
{
    locks_remove_posix(f, OWNER_A);
    locks_remove_posix(f, OWNER_B);
    locks_remove_posix(f, OWNER_C);
}

// True when the inode's list holds exactly want, in order.
bool list_is(filp* f, const range* want)
{
    const file_lock* fl = f->f_dentry->d_inode->i_flock;
    for (; want->owner; want++, fl = fl->fl_next) {
        if (!fl || fl->fl_owner != owner_of(want->owner) || fl->fl_type != want->type ||
            fl->fl_start != want->start || fl->fl_end != want->end)
            return false;
    }
    return fl == nullptr;
}

void print_list(filp* f)
{
    for (const file_lock* fl = f->f_dentry->d_inode->i_flock; fl; fl = fl->fl_next)
        printk("  lock %c type %d %ld-%ld\n", (int)fl->fl_pid, fl->fl_type, fl->fl_start, fl->fl_end);
}

struct lock_case {
    const char* what;
    range before[4];
    range request;
    int result;
    range after[5];
};

constexpr unsigned char R = F_RDLCK, W = F_WRLCK, U = F_UNLCK;

const lock_case cases[] = {
    {"same type, touching: one lock", {{'A', W, 0, 99}}, {'A', W, 100, 199}, 0, {{'A', W, 0, 199}}},
    {"same type, overlapping", {{'A', R, 50, 150}}, {'A', R, 0, 99}, 0, {{'A', R, 0, 150}}},
    {"other type, touching: two", {{'A', W, 0, 99}}, {'A', R, 100, 199}, 0, {{'A', W, 0, 99}, {'A', R, 100, 199}}},
    {"unlock splits one lock", {{'A', R, 0, 99}}, {'A', U, 40, 59}, 0, {{'A', R, 0, 39}, {'A', R, 60, 99}}},
    {"write over two reads inside it", {{'A', R, 10, 19}, {'A', R, 50, 59}}, {'A', W, 0, 99}, 0, {{'A', W, 0, 99}}},
    {"fills the gap between two", {{'A', R, 0, 9}, {'A', R, 20, 29}}, {'A', R, 10, 19}, 0, {{'A', R, 0, 29}}},
    {"other type inside: three pieces", {{'A', W, 0, 99}}, {'A', R, 20, 29}, 0,
     {{'A', W, 0, 19}, {'A', R, 20, 29}, {'A', W, 30, 99}}},
    {"unlock all of it", {{'A', W, 0, 99}}, {'A', U, 0, 99}, 0, {}},
    {"unlock the tail", {{'A', W, 0, 99}}, {'A', U, 50, 199}, 0, {{'A', W, 0, 49}}},
    {"unlock the head", {{'A', W, 50, 149}}, {'A', U, 0, 99}, 0, {{'A', W, 100, 149}}},
    {"unlock over several", {{'A', R, 0, 9}, {'A', W, 20, 29}, {'A', R, 40, 49}}, {'A', U, 5, 44}, 0,
     {{'A', R, 0, 4}, {'A', R, 45, 49}}},
    {"unlock with nothing held", {}, {'A', U, 0, END}, 0, {}},
    {"unlock inside a lock to the end", {{'A', R, 0, END}}, {'A', U, 100, 199}, 0,
     {{'A', R, 0, 99}, {'A', R, 200, END}}},
    {"owners stay grouped and sorted", {{'A', W, 0, 99}, {'B', R, 200, 299}}, {'A', W, 150, 199}, 0,
     {{'A', W, 0, 99}, {'A', W, 150, 199}, {'B', R, 200, 299}}},
    {"another owner's write conflicts", {{'B', W, 0, 9}}, {'A', W, 5, 14}, -EAGAIN, {{'B', W, 0, 9}}},
    {"read under another's write conflicts", {{'B', W, 0, 9}}, {'A', R, 9, 9}, -EAGAIN, {{'B', W, 0, 9}}},
    {"reads share", {{'B', R, 0, 9}}, {'A', R, 5, 14}, 0, {{'B', R, 0, 9}, {'A', R, 5, 14}}},
    {"disjoint ranges never conflict", {{'B', W, 0, 9}}, {'A', W, 10, 19}, 0, {{'B', W, 0, 9}, {'A', W, 10, 19}}},
    {"unlock ignores other owners", {{'B', W, 0, 9}}, {'A', U, 0, END}, 0, {{'B', W, 0, 9}}},
};

} // namespace

KTEST(locks_merge_split_and_replace_as_a_table)
{
    filp* f = ktest_open_root_file("lock-table");
    KEXPECT_TRUE(f);
    if (!f)
        return;
    for (const lock_case& c : cases) {
        clear_all(f);
        for (const range* r = c.before; r->owner; r++)
            KEXPECT_EQ(apply(f, *r), 0);
        int result = apply(f, c.request);
        bool ok = result == c.result && list_is(f, c.after);
        if (!ok) {
            printk("lock case \"%s\": result %d, list:\n", c.what, result);
            print_list(f);
        }
        KEXPECT_TRUE(ok);
    }
    clear_all(f);
    KEXPECT_TRUE(f->f_dentry->d_inode->i_flock == nullptr);
    KEXPECT_TRUE(file_lock_table == nullptr);
    fput(f);
}

KTEST(locks_test_lock_reports_the_first_conflict)
{
    filp* f = ktest_open_root_file("lock-test");
    if (!f)
        return;
    clear_all(f);
    KEXPECT_EQ(apply(f, {'B', R, 0, 9}), 0);
    KEXPECT_EQ(apply(f, {'B', W, 20, 29}), 0);
    file_lock probe;
    make_request(&probe, f, {'A', W, 5, 25});
    file_lock* fl = posix_test_lock(f, &probe);
    KEXPECT_TRUE(fl && fl->fl_start == 0 && fl->fl_end == 9);
    make_request(&probe, f, {'A', R, 5, 25});
    fl = posix_test_lock(f, &probe);
    KEXPECT_TRUE(fl && fl->fl_start == 20);
    make_request(&probe, f, {'B', W, 0, END});
    KEXPECT_TRUE(posix_test_lock(f, &probe) == nullptr); // one's own locks
    clear_all(f);
    fput(f);
}

namespace {

// A waiting request of owner o, linked behind blocker as if o slept there.
void park_waiter(file_lock* w, filp* f, char o, file_lock* blocker)
{
    make_request(w, f, {o, W, 0, 0});
    posix_block_lock(blocker, w);
}

file_lock* held_by(filp* f, files_struct* owner)
{
    for (file_lock* fl = f->f_dentry->d_inode->i_flock; fl; fl = fl->fl_next)
        if (fl->fl_owner == owner)
            return fl;
    return nullptr;
}

} // namespace

// The search follows "owner waits for the owner of a lock": a chain that
// comes back to the caller is a deadlock; one that loops elsewhere must
// still end. A pending signal makes the request return at once instead of
// sleeping when no deadlock is found.
KTEST(locks_deadlock_search_ends_on_any_graph)
{
    filp* f = ktest_open_root_file("lock-graph");
    if (!f)
        return;
    clear_all(f);
    KEXPECT_EQ(apply(f, {'A', W, 0, 9}), 0);
    KEXPECT_EQ(apply(f, {'B', W, 10, 19}), 0);
    KEXPECT_EQ(apply(f, {'C', W, 20, 29}), 0);
    file_lock* la = held_by(f, OWNER_A);
    file_lock* lb = held_by(f, OWNER_B);
    file_lock* lc = held_by(f, OWNER_C);
    KEXPECT_TRUE(la && lb && lc);
    if (!la || !lb || !lc)
        return;

    // A waits for B and B for A: a cycle without C. C asking for A's range
    // must neither report a deadlock nor search forever.
    file_lock wa, wb;
    park_waiter(&wa, f, 'A', lb);
    park_waiter(&wb, f, 'B', la);
    int saved = current->sigpending;
    current->sigpending = 1;
    KEXPECT_EQ(apply(f, {'C', W, 0, 0}, 1), -ERESTARTSYS);
    current->sigpending = saved;
    posix_unblock_lock(&wa);
    posix_unblock_lock(&wb);

    // A waits for B, B for C: C asking for A's range closes C -> A -> B -> C,
    // and C asking for B's range the shorter C -> B -> C.
    park_waiter(&wb, f, 'B', lc);
    park_waiter(&wa, f, 'A', lb);
    KEXPECT_EQ(apply(f, {'C', W, 0, 0}, 1), -EDEADLK);
    KEXPECT_EQ(apply(f, {'C', W, 10, 10}, 1), -EDEADLK);
    posix_unblock_lock(&wa);
    posix_unblock_lock(&wb);
    KEXPECT_TRUE(la->fl_nextblock == nullptr && lb->fl_nextblock == nullptr && lc->fl_nextblock == nullptr);

    // Without waiting there is no search: a conflict is EAGAIN.
    KEXPECT_EQ(apply(f, {'C', W, 0, 0}), -EAGAIN);
    clear_all(f);
    fput(f);
}

KTEST(locks_proc_text_lines_and_window)
{
    filp* f = ktest_open_root_file("lock-proc");
    if (!f)
        return;
    clear_all(f);
    KEXPECT_EQ(apply(f, {'A', W, 0, 99}), 0);
    KEXPECT_EQ(apply(f, {'A', R, 200, END}), 0);
    static char text[1024], window[64];
    char* start = nullptr;
    int n = get_locks_status(text, &start, 0, sizeof text - 1);
    text[n > 0 ? n : 0] = 0;
    KEXPECT_TRUE(start == text);
    // Newest first; pid 'A' is 65, the root file system's device 00:01.
    char want[96];
    snprintf(want, sizeof want, "1: POSIX  ADVISORY  READ  65 00:01:%lu 200 2147483647 ", f->f_dentry->d_inode->i_ino);
    KEXPECT_TRUE(strncmp(text, want, strlen(want)) == 0);
    const char* second = strchr(text, '\n');
    snprintf(want, sizeof want, "2: POSIX  ADVISORY  WRITE 65 00:01:%lu 0 99 ", f->f_dentry->d_inode->i_ino);
    KEXPECT_TRUE(second && strncmp(second + 1, want, strlen(want)) == 0);
    // Only the bytes inside [offset, offset + length) are copied.
    start = nullptr;
    KEXPECT_EQ(get_locks_status(window, &start, 5, 10), 10);
    KEXPECT_TRUE(start == window && memcmp(window, text + 5, 10) == 0);
    KEXPECT_EQ(get_locks_status(window, &start, n, 10), 0);
    clear_all(f);
    fput(f);
}

// A file asks for mandatory locking with set-group-id but no group execute
// (on a mount or inode that allows it): truncating opens and size changes
// then respect other owners' locks.
KTEST(locks_mandatory_locks_stop_truncation)
{
    unsigned long limit = get_addr_limit();
    set_addr_limit(KERNEL_ADDR_LIMIT);
    long fd = sys_open(reinterpret_cast<long>("/lock-mand"), O_CREAT | O_RDWR | O_NONBLOCK, 0644);
    KEXPECT_TRUE(fd >= 0);
    filp* f = fd >= 0 ? fget(fd) : nullptr;
    if (f) {
        inode* ino = f->f_dentry->d_inode;
        ino->i_size = 100;
        ino->i_flags |= MS_MANDLOCK;
        ino->i_mode = S_IFREG | 02644;
        KEXPECT_EQ(apply(f, {'B', R, 50, 59}), 0);
        KEXPECT_EQ(sys_ftruncate(fd, 0), -long(EAGAIN));
        KEXPECT_EQ(sys_ftruncate(fd, 40), -long(EAGAIN));
        KEXPECT_EQ(sys_ftruncate(fd, 60), 0L); // the bytes from 60 on are free
        KEXPECT_EQ(ino->i_size, 60LL);
        KEXPECT_EQ(sys_open(reinterpret_cast<long>("/lock-mand"), O_WRONLY | O_TRUNC, 0), -long(EAGAIN));
        // Without set-group-id the locks are advisory again.
        ino->i_mode = S_IFREG | 0644;
        KEXPECT_EQ(sys_ftruncate(fd, 0), 0L);
        ino->i_flags &= ~MS_MANDLOCK;
        clear_all(f);
        fput(f);
    }
    if (fd >= 0)
        sys_close(fd, 0, 0);
    set_addr_limit(limit);
}

namespace {

// A byte map of who holds what, the reference the lock list is compared to.
constexpr int MODEL_BYTES = 48;
constexpr signed char NONE = -1;

struct lock_model {
    signed char type[3][MODEL_BYTES]; // per owner A, B, C: NONE, F_RDLCK or F_WRLCK

    bool conflicts(int owner, unsigned char t, int start, int end) const
    {
        for (int o = 0; o < 3; o++) {
            if (o == owner)
                continue;
            for (int b = start; b <= end; b++)
                if (type[o][b] != NONE && (t == F_WRLCK || type[o][b] == F_WRLCK))
                    return true;
        }
        return false;
    }

    void apply(int owner, unsigned char t, int start, int end)
    {
        for (int b = start; b <= end; b++)
            type[owner][b] = t == F_UNLCK ? NONE : t;
    }
};

// The list must be the model: per owner, maximal runs of one type, sorted,
// owners grouped.
bool list_matches(filp* f, const lock_model& m)
{
    const file_lock* fl = f->f_dentry->d_inode->i_flock;
    files_struct* seen[3] = {};
    int groups = 0;
    files_struct* last_owner = nullptr;
    // One walk checks each lock against the model and the grouping.
    signed char covered[3][MODEL_BYTES];
    memset(covered, NONE, sizeof covered);
    long last_end = -2;
    for (; fl; fl = fl->fl_next) {
        int o = fl->fl_owner == OWNER_A ? 0 : fl->fl_owner == OWNER_B ? 1 : 2;
        if (fl->fl_owner != last_owner) {
            for (int g = 0; g < groups; g++)
                if (seen[g] == fl->fl_owner)
                    return false; // an owner's locks are not together
            seen[groups++] = fl->fl_owner;
            last_owner = fl->fl_owner;
            last_end = -2;
        }
        if (fl->fl_start <= last_end || fl->fl_end >= MODEL_BYTES || fl->fl_start > fl->fl_end)
            return false; // unsorted or overlapping
        for (long b = fl->fl_start; b <= fl->fl_end; b++) {
            if (m.type[o][b] != fl->fl_type)
                return false;
            covered[o][b] = fl->fl_type;
        }
        // A lock never touches another of its owner and type: they merge.
        if ((fl->fl_start > 0 && m.type[o][fl->fl_start - 1] == fl->fl_type) ||
            (fl->fl_end + 1 < MODEL_BYTES && m.type[o][fl->fl_end + 1] == fl->fl_type))
            return false;
        last_end = fl->fl_end;
    }
    return memcmp(covered, m.type, sizeof covered) == 0;
}

} // namespace

// Thousands of pseudo-random requests by three owners, without waiting:
// after each one the list is exactly what a byte map of the same requests
// says, and a conflict changes nothing.
KTEST(locks_random_requests_agree_with_a_byte_map)
{
    filp* f = ktest_open_root_file("lock-churn");
    if (!f)
        return;
    clear_all(f);
    lock_model m;
    memset(m.type, NONE, sizeof m.type);
    unsigned long seed = 4242;
    auto rnd = [&seed](unsigned n) {
        seed = seed * 1103515245UL + 12345UL;
        return static_cast<int>((seed >> 16) % n);
    };
    int mismatches = 0, conflicts = 0;
    for (int i = 0; i < 3000 && mismatches < 3; i++) {
        int owner = rnd(3);
        unsigned char t = static_cast<unsigned char>(rnd(3));
        int start = rnd(MODEL_BYTES);
        int end = start + rnd(12);
        if (end >= MODEL_BYTES)
            end = MODEL_BYTES - 1;
        bool conflict = t != F_UNLCK && m.conflicts(owner, t, start, end);
        int r = apply(f, {static_cast<char>("ABC"[owner]), t, start, end});
        if (r != (conflict ? -EAGAIN : 0)) {
            printk("lock churn step %d: result %d, conflict %d\n", i, r, conflict);
            mismatches++;
        }
        if (conflict)
            conflicts++;
        else
            m.apply(owner, t, start, end);
        if (!list_matches(f, m)) {
            printk("lock churn step %d: owner %d type %d %d-%d, list:\n", i, owner, t, start, end);
            print_list(f);
            mismatches++;
        }
    }
    KEXPECT_EQ(mismatches, 0);
    KEXPECT_TRUE(conflicts > 100);
    clear_all(f);
    KEXPECT_TRUE(file_lock_table == nullptr);
    fput(f);
}

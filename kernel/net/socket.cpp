// The socket layer: socket system calls and socket files, dispatched to
// the registered address families' operation tables. Every socket lives in
// the private area of its socket inode; the file's last release takes the
// socket down, and with the dentry the inode.
#include <abi/errno.h>
#include <abi/fcntl.h>
#include <abi/signal.h>
#include <asm/current.h>
#include <asm/uaccess.h>
#include <tamro/fasync.h>
#include <tamro/file.h>
#include <tamro/init.h>
#include <tamro/kernel.h>
#include <tamro/mm.h>
#include <tamro/net.h>
#include <tamro/poll.h>
#include <tamro/sched.h>
#include <tamro/slab.h>
#include <tamro/sock.h>
#include <tamro/string.h>
#include <tamro/syscalls.h>

extern "C" {
// Raised by sock_alloc and lowered by sock_release, so it also counts sockets that have no
// descriptor yet.
int sockets_in_use;
}

namespace {

// Indexed by family number; a null entry makes sock_create answer -EINVAL.
net_proto_family* net_families[NPROTO];

// Start-up calls these in order and stops at the entry whose name is null, which must stay last.
net_proto protocols[] = {
    {"UNIX", unix_proto_init},
    {"INET", inet_proto_init},
    {nullptr, nullptr},
};

loff_t sock_lseek(filp*, loff_t, int)
{
    return -ESPIPE;
}

// Works only for files known to be sockets; socki_lookup makes that check for descriptors that
// come from users.
inline socket* file_socket(filp* file)
{
    return socki_socket(file->f_dentry->d_inode);
}

int file_msg_flags(filp* file, socket* s)
{
    int flags = (file->f_flags & O_NONBLOCK) ? MSG_DONTWAIT : 0;
    // On a SOCK_SEQPACKET socket each write ends a record, because a plain write has no flags in
    // which to say so.
    if (s->type == SOCK_SEQPACKET)
        flags |= MSG_EOR;
    return flags;
}

ssize_t sock_read(filp* file, char* ubuf, size_t size, loff_t* ppos)
{
    // A read at an offset of the caller's own passes some other pointer than the file's position,
    // and a socket has no positions to read from.
    if (ppos != &file->f_pos)
        return -ESPIPE;
    // An empty read returns at once and does not wait for data.
    if (!size)
        return 0;
    socket* s = file_socket(file);
    iovec iov = {ubuf, size};
    msghdr m = {};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    // Built here rather than by file_msg_flags, because the end-of-record flag belongs to sending.
    int flags = (file->f_flags & O_NONBLOCK) ? MSG_DONTWAIT : 0;
    return sock_recvmsg(s, &m, (int)size, flags);
}

ssize_t sock_write(filp* file, const char* ubuf, size_t size, loff_t* ppos)
{
    if (ppos != &file->f_pos)
        return -ESPIPE;
    if (!size)
        return 0;
    socket* s = file_socket(file);
    iovec iov = {(void*)ubuf, size};
    msghdr m = {};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    // Sending takes its flags from the header, while receiving gets them as an argument.
    m.msg_flags = (unsigned)file_msg_flags(file, s);
    return sock_sendmsg(s, &m, (int)size);
}

// The vector is the kernel copy that readv and writev made.
ssize_t sock_readv_writev(bool write, filp* file, const iovec* vec, unsigned long count)
{
    socket* s = file_socket(file);
    size_t total = 0;
    for (unsigned long i = 0; i < count; i++)
        total += vec[i].iov_len;
    msghdr m = {};
    m.msg_iov = (iovec*)vec;
    m.msg_iovlen = (unsigned)count;
    int flags = file_msg_flags(file, s);
    m.msg_flags = (unsigned)flags;
    if (write)
        return sock_sendmsg(s, &m, (int)total);
    // The end-of-record flag is removed because the protocol would otherwise see it as a request
    // from the reader.
    return sock_recvmsg(s, &m, (int)total, flags & ~MSG_EOR);
}

ssize_t sock_readv(filp* file, const iovec* vec, unsigned long count, loff_t*)
{
    return sock_readv_writev(false, file, vec, count);
}

ssize_t sock_writev(filp* file, const iovec* vec, unsigned long count, loff_t*)
{
    return sock_readv_writev(true, file, vec, count);
}

unsigned int sock_poll(filp* file, poll_table* wait)
{
    socket* s = file_socket(file);
    return s->ops->poll(file, s, wait);
}

int sock_ioctl(inode* ino, filp*, unsigned int cmd, unsigned long arg)
{
    socket* s = socki_socket(ino);
    return s->ops->ioctl(s, cmd, arg);
}

int sock_mmap(filp* file, vm_area_struct* area)
{
    socket* s = file_socket(file);
    return s->ops->mmap(file, s, area);
}

// Socket files come from sock_map_fd, which sets them up without calling open, so this is reached
// only by opening the inode some other way.
int sock_no_open(inode*, filp*)
{
    return -ENXIO;
}

// The sock lock guards changes to the list. A positive result from fasync_helper only says that
// the list changed, and is returned as 0.
int sock_fasync(int fd, filp* file, int on)
{
    socket* s = file_socket(file);
    sock* sk = s->sk;
    if (!sk)
        return -EINVAL;
    lock_sock(sk);
    int err = fasync_helper(fd, file, on, &s->fasync_list);
    release_sock(sk);
    return err < 0 ? err : 0;
}

// Runs at the file's last release. The file leaves the signal list first, because that needs the
// sock for its lock, and sock_release may detach it and complains about a list that is not empty.
int sock_close(inode* ino, filp* file)
{
    if (!ino) {
        printk("<7>sock_close: NULL inode\n");
        return 0;
    }
    (void)sock_fasync(-1, file, 0);
    sock_release(socki_socket(ino));
    return 0;
}

// Shared by all socket files, whatever their family; the differences lie in each socket's own ops
// table.
file_operations socket_file_ops = {
    .llseek = sock_lseek,
    .read = sock_read,
    .write = sock_write,
    .readdir = nullptr,
    .poll = sock_poll,
    .ioctl = sock_ioctl,
    .mmap = sock_mmap,
    .open = sock_no_open,
    .flush = nullptr,
    .release = sock_close,
    .fsync = nullptr,
    .fasync = sock_fasync,
    .lock = nullptr,
    .readv = sock_readv,
    .writev = sock_writev,
};

// The socket behind a descriptor, with a reference on its file; null and
// *err when the descriptor names none.
socket* socki_lookup(long fd, int* err)
{
    filp* file = fget((unsigned int)fd);
    if (!file) {
        *err = -EBADF;
        return nullptr;
    }
    inode* ino = file->f_dentry ? file->f_dentry->d_inode : nullptr;
    // The flag is tested before the private area is used, since in any other inode that area does
    // not hold a socket.
    if (!ino || !ino->i_sock) {
        fput(file);
        *err = -ENOTSOCK;
        return nullptr;
    }
    socket* s = socki_socket(ino);
    // Callers drop their reference through s->file, so it has to be the very file that fget
    // returned.
    if (s->file != file) {
        printk("<3>socki_lookup: socket file changed!\n");
        s->file = file;
    }
    return s;
}

// A descriptor's socket with a file reference held for the call.
struct sock_ref {
    // Members are initialised in the order they are declared, and this order matters. With err
    // after s, its initial 0 would overwrite the error that socki_lookup stores; file reads s and
    // must follow it.
    int err = 0;
    socket* s = nullptr;
    filp* file = nullptr;
    explicit sock_ref(long fd) : s(socki_lookup(fd, &err)), file(s ? s->file : nullptr) {}
    ~sock_ref()
    {
        if (file)
            fput(file);
    }
    sock_ref(const sock_ref&) = delete;
    sock_ref& operator=(const sock_ref&) = delete;
    explicit operator bool() const { return s != nullptr; }
    socket* operator->() const { return s; }
};

// The socket behind fd and the user's address copied in, handed to call.
template <typename Call>
long with_user_addr(long fd, long uaddr, long addrlen, Call call)
{
    sock_ref s(fd);
    if (!s)
        return s.err;
    // The copy is bounded by move_addr_to_kernel, so the array cannot overflow. For length 0
    // nothing is written to it, and the operation must look at the length before the address.
    char address[MAX_SOCK_ADDR];
    int err = move_addr_to_kernel((void*)uaddr, (int)addrlen, address);
    if (err < 0)
        return err;
    return call(s, (sockaddr*)address, (int)addrlen);
}

// Message header, vector and control data of sendmsg and recvmsg: small
// ones on the stack, larger ones charged to the sock's option memory.
struct msg_buffers {
    sock* sk;
    iovec fast[UIO_FASTIOV];
    // A size of zero means that the pointer refers to the array inside the object. The sizes are
    // set only after an allocation succeeds, so the destructor frees exactly what was charged.
    iovec* iov = fast;
    int iov_size = 0;
    unsigned char ctl_fast[32];
    unsigned char* ctl = ctl_fast;
    int ctl_size = 0;
    explicit msg_buffers(sock* s) : sk(s) {}
    // Gives the charges back to the sock. Users declare this object after their sock_ref, so it is
    // destroyed first, while the file reference still keeps the sock in place.
    ~msg_buffers()
    {
        if (iov_size)
            sock_kfree_s(sk, iov, iov_size);
        if (ctl_size)
            sock_kfree_s(sk, ctl, ctl_size);
    }
    msg_buffers(const msg_buffers&) = delete;
    msg_buffers& operator=(const msg_buffers&) = delete;

    // Copies in m's vector and points m's name at address (mode 0, sending,
    // copies the user's address there first): the bytes covered, or an error.
    int import(msghdr& m, char* address, int mode)
    {
        // This limit comes before the multiplication below, which keeps the byte count within an
        // int.
        if (m.msg_iovlen > UIO_MAXIOV)
            return -EINVAL;
        if (m.msg_iovlen > UIO_FASTIOV) {
            int size = (int)(m.msg_iovlen * sizeof(iovec));
            iov = (iovec*)sock_kmalloc(sk, size, ALLOC_KERNEL);
            if (!iov) {
                // Points back at the built-in array, so that the object never holds a null vector.
                iov = fast;
                return -ENOMEM;
            }
            iov_size = size;
        }
        return verify_iovec(&m, iov, address, mode);
    }
};

// For sockets that have no descriptor yet. The result is of no interest to the callers, which use
// it in a comma expression.
int sock_release_both(socket* a, socket* b)
{
    sock_release(b);
    sock_release(a);
    return 0;
}

long do_sendto(long fd, void* buf, long len, unsigned flags, void* addr, int addr_len)
{
    sock_ref s(fd);
    if (!s)
        return s.err;
    char address[MAX_SOCK_ADDR];
    iovec iov = {buf, (unsigned long)len};
    msghdr m = {};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    // Without an address msg_name stays null, which tells the protocol to use the connected peer.
    if (addr) {
        int err = move_addr_to_kernel(addr, addr_len, address);
        if (err < 0)
            return err;
        m.msg_name = address;
    }
    m.msg_namelen = addr_len;
    if (s.file->f_flags & O_NONBLOCK)
        flags |= MSG_DONTWAIT;
    m.msg_flags = flags;
    return sock_sendmsg(s.s, &m, (int)len);
}

long do_recvfrom(long fd, void* ubuf, long size, unsigned flags, void* addr, int* addr_len)
{
    sock_ref s(fd);
    if (!s)
        return s.err;
    char address[MAX_SOCK_ADDR];
    iovec iov = {ubuf, (unsigned long)size};
    msghdr m = {};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_name = address;
    // Tells the protocol how much room there is. It is expected to store the real length, and 0
    // means that there is no address to report.
    m.msg_namelen = MAX_SOCK_ADDR;
    if (s.file->f_flags & O_NONBLOCK)
        flags |= MSG_DONTWAIT;
    int err = sock_recvmsg(s.s, &m, (int)size, (int)flags);
    // The data has already been received at this point, so a bad address pointer replaces the byte
    // count with an error.
    if (err >= 0 && addr && m.msg_namelen) {
        int e = move_addr_to_user(address, m.msg_namelen, addr, addr_len);
        if (e < 0)
            err = e;
    }
    return err;
}

} // namespace

extern "C" {

// Makes inode and socket in one piece. The socket starts without ops, type or file, and until
// sock_map_fd succeeds its owner must drop it with sock_release.
socket* sock_alloc(void)
{
    inode* ino = get_empty_inode();
    if (!ino)
        return nullptr;
    ino->i_mode = S_IFSOCK | 0777;
    ino->i_sock = 1;
    ino->i_uid = current->fsuid;
    ino->i_gid = current->fsgid;
    // Dirty from the start, so it is never queued for writing.
    ino->i_state = I_DIRTY;
    socket* s = socki_socket(ino);
    memset(s, 0, sizeof(*s));
    s->ino = ino;
    s->state = SS_UNCONNECTED;
    init_waitqueue_head(&s->wait);
    sockets_in_use++;
    return s;
}

// Shuts the protocol side down, then lets go of the inode if that is still this socket's job. Ops
// may be null when a family's create failed early.
void sock_release(socket* s)
{
    if (s->ops)
        s->ops->release(s);
    if (s->fasync_list)
        printk("<3>sock_release: fasync list not empty!\n");
    sockets_in_use--;
    // With no file, nothing else owns the inode and it is dropped here. With a file, the dentry
    // holds it and drops it after sock_close returns, so an iput here would be one too many.
    if (!s->file) {
        iput(s->ino);
        return;
    }
    s->file = nullptr;
}

// Returns a socket that has no descriptor yet. On failure res is left unwritten.
int sock_create(int family, int type, int protocol, socket** res)
{
    static bool warned;
    if (family < 0 || family >= NPROTO)
        return -EINVAL;
    if (family == PF_INET && type == SOCK_PACKET) {
        if (!warned) {
            warned = true;
            printk("<6>%s uses obsolete (PF_INET,SOCK_PACKET)\n", current->comm);
        }
        // The old way to ask for packet sockets is turned into the new family before the table
        // lookup, so it fails with -EINVAL if that family is not registered.
        family = AF_PACKET;
    }
    if (!net_families[family])
        return -EINVAL;
    socket* s = sock_alloc();
    if (!s) {
        printk("<4>socket: no more sockets\n");
        return -ENFILE;
    }
    // Stored before create runs, because create receives only the protocol number and has to read
    // the type from the socket.
    s->type = (u16)type;
    int err = net_families[family]->create(s, protocol);
    if (err < 0) {
        // The family may have set ops before it failed, so its release operation must cope with a
        // socket that is only half set up.
        sock_release(s);
        return err;
    }
    *res = s;
    return err;
}

// Gives the socket a file and a descriptor. After success the file owns the socket, which is then
// taken down by closing the descriptor. After a failure s->file is still null and the caller must
// call sock_release.
int sock_map_fd(socket* s)
{
    int fd = get_unused_fd();
    if (fd < 0)
        return fd;
    filp* file = get_empty_filp();
    if (!file) {
        put_unused_fd((unsigned)fd);
        return -ENFILE;
    }
    dentry* d = d_alloc_root(s->ino);
    if (!d) {
        put_filp(file);
        put_unused_fd((unsigned)fd);
        return -ENOMEM;
    }
    // Nothing can fail from here on, so the socket is tied to the file only when the file is sure
    // to be used.
    s->file = file;
    file->f_dentry = d;
    file->f_op = &socket_file_ops;
    file->f_mode = FMODE_READ | FMODE_WRITE;
    file->f_flags = O_RDWR;
    file->f_pos = 0;
    file->f_version = 0;
    // This comes last: once installed, the descriptor can be used by other threads sharing the
    // table, so the file must be complete.
    fd_install((unsigned)fd, file);
    return fd;
}

int move_addr_to_kernel(void* uaddr, int len, void* kaddr)
{
    // The unsigned cast catches negative lengths together with those too large for the callers'
    // arrays.
    if ((unsigned)len > MAX_SOCK_ADDR)
        return -EINVAL;
    if (len == 0)
        return 0;
    return copy_from_user(kaddr, uaddr, (unsigned long)len) ? -EFAULT : 0;
}

// Copies as much of the address as the user has room for but stores the full length, so a cut can
// be noticed: with 16 bytes of address and room for 8, 8 are copied and 16 is stored.
int move_addr_to_user(void* kaddr, int klen, void* uaddr, int* ulen)
{
    int len;
    if (get_user(len, ulen))
        return -EFAULT;
    if (len > klen)
        len = klen;
    // A negative user length gets past the cut above and is refused here.
    if ((unsigned)len > MAX_SOCK_ADDR)
        return -EINVAL;
    if (len && copy_to_user(uaddr, kaddr, (unsigned long)len))
        return -EFAULT;
    return put_user(klen, ulen) ? -EFAULT : 0;
}

int sock_sendmsg(socket* s, msghdr* m, int size)
{
    scm_cookie scm = {};
    // The sender's identity is taken from the running task on each call, whether or not control
    // data was given.
    scm.creds.pid = current->pid;
    scm.creds.uid = (int)current->uid;
    scm.creds.gid = (int)current->gid;
    if (m->msg_controllen) {
        int err = __scm_send(s, m, &scm);
        if (err < 0)
            return err;
    }
    int err = s->ops->sendmsg(s, m, size, &scm);
    // A protocol that keeps the passed files must clear scm.fp; whatever is still there is
    // released here, after success and failure alike.
    if (scm.fp)
        __scm_destroy(&scm);
    return err;
}

int sock_recvmsg(socket* s, msghdr* m, int size, int flags)
{
    scm_cookie scm = {};
    int len = s->ops->recvmsg(s, m, size, flags, &scm);
    if (len < 0) {
        if (scm.fp)
            __scm_destroy(&scm);
        return len;
    }
    // Without a control buffer, as with a plain read, passed files cannot be delivered. They are
    // released, and MSG_CTRUNC records that something was dropped.
    if (!m->msg_control) {
        if (s->passcred || scm.fp)
            m->msg_flags |= MSG_CTRUNC;
        if (scm.fp)
            __scm_destroy(&scm);
    } else {
        // Credentials go in first, so when the buffer is short the descriptors are what runs out
        // of room.
        if (s->passcred)
            (void)put_cmsg(m, SOL_SOCKET, SCM_CREDENTIALS, sizeof(ucred), &scm.creds);
        if (scm.fp)
            scm_detach_fds(m, &scm);
    }
    return len;
}

// Signals the owners on the socket's list. Mode 1 is for new data, 2 for write space, 0 for errors
// and other unconditional events, and 3 for urgent data, which uses SIGURG. It returns -1 when
// nobody is listening.
int sock_wake_async(socket* s, int how, int band)
{
    if (!s || !s->fasync_list)
        return -1;
    switch (how) {
    case 1:
        if (s->flags & SOCK_WAITDATA)
            break;
        kill_fasync(&s->fasync_list, SIGIO, band);
        break;
    case 2:
        if (!(s->flags & SOCK_NOSPACE))
            break;
        // Clearing the flag gives one signal for each time a sender ran out of room, not one for
        // every buffer freed.
        s->flags &= ~SOCK_NOSPACE;
        kill_fasync(&s->fasync_list, SIGIO, band);
        break;
    case 0:
        kill_fasync(&s->fasync_list, SIGIO, band);
        break;
    case 3:
        kill_fasync(&s->fasync_list, SIGURG, band);
        break;
    }
    return 0;
}

// Only the pointer is kept, so the structure must stay in place while the family is registered. A
// slot already taken is not replaced.
int sock_register(net_proto_family* ops)
{
    if (ops->family >= NPROTO) {
        printk("<2>protocol %d >= NPROTO(%d)\n", ops->family, NPROTO);
        return -ENOBUFS;
    }
    if (net_families[ops->family])
        return -EEXIST;
    net_families[ops->family] = ops;
    return 0;
}

// New sockets of the family are refused from now on; existing ones go on using their own ops
// pointer.
int sock_unregister(int family)
{
    if (family < 0 || family >= NPROTO)
        return -1;
    net_families[family] = nullptr;
    return 0;
}

int sock_fcntl(filp* file, unsigned int cmd, unsigned long arg)
{
    socket* s = file_socket(file);
    if (!s->ops)
        return -EINVAL;
    return s->ops->fcntl(s, cmd, arg);
}

// Hands out the part of the text starting at offset. For "sockets: used 5" and its newline, 16
// bytes, offset 10 with length 4 leaves 6 bytes and returns 4; offset 16 returns 0, the end.
int socket_get_info(char* buffer, char** start, off_t offset, int length)
{
    int len = sprintf(buffer, "sockets: used %d\n", sockets_in_use < 0 ? 0 : sockets_in_use);
    if (offset >= len) {
        *start = buffer;
        return 0;
    }
    *start = buffer + offset;
    len -= (int)offset;
    return len > length ? length : len;
}

__init void sock_init(void)
{
    printk("<6>Tamro Kavel.0 for Tamro 2.3\n");
    printk("<6>Kavel: sockets, socket buffers and UNIX-domain sockets\n");
    // The table is emptied before the protocols start, since their registrations would otherwise
    // be lost. The sock and buffer set-up also comes first, so that a protocol may create socks as
    // it starts.
    for (auto& f : net_families)
        f = nullptr;
    sk_init();
    skb_init();
    for (net_proto* p = protocols; p->name; p++)
        p->init_func(p);
}

// ---- system calls ----

long sys_socket(long family, long type, long protocol)
{
    socket* s;
    int err = sock_create((int)family, (int)type, (int)protocol, &s);
    if (err < 0)
        return err;
    int fd = sock_map_fd(s);
    // A failed mapping leaves the socket without a file, so it is released by hand.
    if (fd < 0)
        sock_release(s);
    return fd;
}

// Ownership moves step by step, and each error path follows it: sockets without a descriptor are
// released directly, those with one are closed through it.
long sys_socketpair(long family, long type, long protocol, long usockvec)
{
    socket *s1, *s2;
    int err = sock_create((int)family, (int)type, (int)protocol, &s1);
    if (err < 0)
        return err;
    err = sock_create((int)family, (int)type, (int)protocol, &s2);
    if (err < 0) {
        sock_release(s1);
        return err;
    }
    err = s1->ops->socketpair(s1, s2);
    if (err < 0)
        return sock_release_both(s1, s2), err;
    int fd1 = sock_map_fd(s1);
    if (fd1 < 0)
        return sock_release_both(s1, s2), fd1;
    int fd2 = sock_map_fd(s2);
    if (fd2 < 0) {
        // At this point s1 belongs to the file behind fd1 and goes with it, while s2 still has no
        // file.
        sock_release(s2);
        sys_close(fd1, 0, 0);
        return fd2;
    }
    int* pair = (int*)usockvec;
    // The descriptors are already live, so a bad user pointer means closing both.
    if (put_user(fd1, &pair[0]) || put_user(fd2, &pair[1])) {
        sys_close(fd2, 0, 0);
        sys_close(fd1, 0, 0);
        return -EFAULT;
    }
    return 0;
}

long sys_bind(long fd, long umyaddr, long addrlen)
{
    return with_user_addr(fd, umyaddr, addrlen, [](sock_ref& s, sockaddr* addr, int len) {
        return (long)s->ops->bind(s.s, addr, len);
    });
}

long sys_listen(long fd, long backlog)
{
    sock_ref s(fd);
    if (!s)
        return s.err;
    // The unsigned comparison also turns a negative backlog into 128; zero is passed on unchanged.
    if ((unsigned long)backlog > 128)
        backlog = 128;
    return s->ops->listen(s.s, (int)backlog);
}

long sys_accept(long fd, long upeer_sockaddr, long upeer_addrlen)
{
    sock_ref s(fd);
    if (!s)
        return s.err;
    socket* ns = sock_alloc();
    if (!ns)
        return -EMFILE;
    // The new socket takes type and ops from the listener before accept runs, as no family's
    // create is called for it. From here sock_release also calls the protocol's release, even if
    // accept attached no sock.
    ns->type = s->type;
    ns->ops = s->ops;
    int err = s->ops->accept(s.s, ns, (int)s.file->f_flags);
    if (err < 0) {
        sock_release(ns);
        return err;
    }
    // The peer's address is delivered before a descriptor exists, so a failure can still be undone
    // with sock_release and the user never sees the descriptor.
    if (upeer_sockaddr) {
        char address[MAX_SOCK_ADDR];
        int len;
        if (ns->ops->getname(ns, (sockaddr*)address, &len, 2) < 0) {
            sock_release(ns);
            return -ECONNABORTED;
        }
        err = move_addr_to_user(address, len, (void*)upeer_sockaddr, (int*)upeer_addrlen);
        if (err < 0) {
            sock_release(ns);
            return err;
        }
    }
    int nfd = sock_map_fd(ns);
    if (nfd < 0)
        sock_release(ns);
    return nfd;
}

long sys_connect(long fd, long uservaddr, long addrlen)
{
    return with_user_addr(fd, uservaddr, addrlen, [](sock_ref& s, sockaddr* addr, int len) {
        return (long)s->ops->connect(s.s, addr, len, (int)s.file->f_flags);
    });
}

static long get_name(long fd, long usockaddr, long usockaddr_len, int peer)
{
    sock_ref s(fd);
    if (!s)
        return s.err;
    char address[MAX_SOCK_ADDR];
    int len;
    // Peer 0 asks for the socket's own name and 1 for the other end's; accept and SO_PEERNAME pass
    // 2 instead.
    int err = s->ops->getname(s.s, (sockaddr*)address, &len, peer);
    if (err)
        return err;
    return move_addr_to_user(address, len, (void*)usockaddr, (int*)usockaddr_len);
}

long sys_getsockname(long fd, long usockaddr, long usockaddr_len)
{
    return get_name(fd, usockaddr, usockaddr_len, 0);
}

long sys_getpeername(long fd, long usockaddr, long usockaddr_len)
{
    return get_name(fd, usockaddr, usockaddr_len, 1);
}

long sys_sendto(long fd, long buff, long len, long flags, long addr, long addr_len)
{
    return do_sendto(fd, (void*)buff, len, (unsigned)flags, (void*)addr, (int)addr_len);
}

long sys_send(long fd, long buff, long len, long flags)
{
    return do_sendto(fd, (void*)buff, len, (unsigned)flags, nullptr, 0);
}

long sys_recvfrom(long fd, long ubuf, long size, long flags, long addr, long addr_len)
{
    return do_recvfrom(fd, (void*)ubuf, size, (unsigned)flags, (void*)addr, (int*)addr_len);
}

long sys_recv(long fd, long ubuf, long size, long flags)
{
    return do_recvfrom(fd, (void*)ubuf, size, (unsigned)flags, nullptr, nullptr);
}

long sys_setsockopt(long fd, long level, long optname, long optval, long optlen)
{
    sock_ref s(fd);
    if (!s)
        return s.err;
    // Options at the socket level are common to all families and go straight to the sock code;
    // other levels belong to the protocol.
    if (level == SOL_SOCKET)
        return sock_setsockopt(s.s, (int)level, (int)optname, (char*)optval, (int)optlen);
    return s->ops->setsockopt(s.s, (int)level, (int)optname, (char*)optval, (int)optlen);
}

long sys_getsockopt(long fd, long level, long optname, long optval, long optlen)
{
    sock_ref s(fd);
    if (!s)
        return s.err;
    if (level == SOL_SOCKET)
        return sock_getsockopt(s.s, (int)level, (int)optname, (char*)optval, (int*)optlen);
    return s->ops->getsockopt(s.s, (int)level, (int)optname, (char*)optval, (int*)optlen);
}

long sys_shutdown(long fd, long how)
{
    sock_ref s(fd);
    if (!s)
        return s.err;
    return s->ops->shutdown(s.s, (int)how);
}

long sys_sendmsg(long fd, long umsg, long flags)
{
    msghdr m;
    if (copy_from_user(&m, (void*)umsg, sizeof(m)))
        return -EFAULT;
    sock_ref s(fd);
    if (!s)
        return s.err;
    msg_buffers b(s->sk);
    char address[MAX_SOCK_ADDR];
    int total = b.import(m, address, 0);
    if (total < 0)
        return total;
    // The length is passed on as an int, so values that would turn negative are refused before
    // they reach sock_kmalloc.
    if ((int)m.msg_controllen < 0)
        return -ENOBUFS;
    if (m.msg_controllen) {
        // Up to 32 bytes fit in the built-in array. Anything longer is charged to the sock, which
        // refuses it when its option memory is used up.
        if (m.msg_controllen > sizeof(b.ctl_fast)) {
            b.ctl = (unsigned char*)sock_kmalloc(s->sk, (int)m.msg_controllen, ALLOC_KERNEL);
            if (!b.ctl) {
                b.ctl = b.ctl_fast;
                return -ENOBUFS;
            }
            b.ctl_size = (int)m.msg_controllen;
        }
        if (copy_from_user(b.ctl, m.msg_control, m.msg_controllen))
            return -EFAULT;
        // From here the header points at the kernel's copy, so the user cannot change the control
        // data while it is being parsed.
        m.msg_control = b.ctl;
    }
    // Replaces the flags that came in with the user's header; only the call's argument counts.
    m.msg_flags = (unsigned)flags;
    if (s.file->f_flags & O_NONBLOCK)
        m.msg_flags |= MSG_DONTWAIT;
    return sock_sendmsg(s.s, &m, total);
}

long sys_recvmsg(long fd, long umsg, long flags)
{
    msghdr m;
    auto* user = (msghdr*)umsg;
    if (copy_from_user(&m, user, sizeof(m)))
        return -EFAULT;
    sock_ref s(fd);
    if (!s)
        return s.err;
    msg_buffers b(s->sk);
    char address[MAX_SOCK_ADDR];
    // The user's name pointer must be saved now, because import points msg_name at the local
    // array.
    void* uaddr = m.msg_name;
    int total = b.import(m, address, 1);
    if (total < 0)
        return total;
    // Control messages are written straight to user memory and move msg_control forward. The
    // distance from this start is the length reported at the end.
    auto* cmsg_start = (char*)m.msg_control;
    // Cleared so that the flags returned to the user are those set while receiving, not those
    // passed in.
    m.msg_flags = 0;
    if (s.file->f_flags & O_NONBLOCK)
        flags |= MSG_DONTWAIT;
    int len = sock_recvmsg(s.s, &m, total, (int)flags);
    if (len < 0)
        return len;
    if (uaddr && m.msg_namelen) {
        int err = move_addr_to_user(address, m.msg_namelen, uaddr, &user->msg_namelen);
        if (err < 0)
            return err;
    }
    if (put_user(m.msg_flags, &user->msg_flags))
        return -EFAULT;
    if (put_user((unsigned)((char*)m.msg_control - cmsg_start), &user->msg_controllen))
        return -EFAULT;
    return len;
}

long sys_socketcall(long call, long args)
{
    // Bytes of arguments to copy, indexed by call number. No entry may exceed the size of a, and
    // the range check below must come before the lookup.
    static const unsigned char nargs[18] = {0, 12, 12, 12, 8, 12, 12, 12, 16, 16, 16, 24, 24, 8, 20, 20, 12, 12};
    if (call < 1 || call > SYS_RECVMSG)
        return -EINVAL;
    long a[6];
    if (copy_from_user(a, (void*)args, nargs[call]))
        return -EFAULT;
    switch (call) {
    case SYS_SOCKET: return sys_socket(a[0], a[1], a[2]);
    case SYS_BIND: return sys_bind(a[0], a[1], a[2]);
    case SYS_CONNECT: return sys_connect(a[0], a[1], a[2]);
    case SYS_LISTEN: return sys_listen(a[0], a[1]);
    case SYS_ACCEPT: return sys_accept(a[0], a[1], a[2]);
    case SYS_GETSOCKNAME: return sys_getsockname(a[0], a[1], a[2]);
    case SYS_GETPEERNAME: return sys_getpeername(a[0], a[1], a[2]);
    case SYS_SOCKETPAIR: return sys_socketpair(a[0], a[1], a[2], a[3]);
    case SYS_SEND: return sys_send(a[0], a[1], a[2], a[3]);
    case SYS_RECV: return sys_recv(a[0], a[1], a[2], a[3]);
    case SYS_SENDTO: return sys_sendto(a[0], a[1], a[2], a[3], a[4], a[5]);
    case SYS_RECVFROM: return sys_recvfrom(a[0], a[1], a[2], a[3], a[4], a[5]);
    case SYS_SHUTDOWN: return sys_shutdown(a[0], a[1]);
    case SYS_SETSOCKOPT: return sys_setsockopt(a[0], a[1], a[2], a[3], a[4]);
    case SYS_GETSOCKOPT: return sys_getsockopt(a[0], a[1], a[2], a[3], a[4]);
    case SYS_SENDMSG: return sys_sendmsg(a[0], a[1], a[2]);
    // The range check leaves only SYS_RECVMSG for this branch.
    default: return sys_recvmsg(a[0], a[1], a[2]);
    }
}

} // extern "C"

// Socket-level control messages: the sender's credentials and open files
// passed to the receiver. A send's control data is parsed before the family
// sees the message; a forged credential fails the send.
#include <abi/capability.h>
#include <abi/errno.h>
#include <asm/current.h>
#include <asm/uaccess.h>
#include <tamro/capability.h>
#include <tamro/file.h>
#include <tamro/slab.h>
#include <tamro/mm.h>
#include <tamro/sock.h>
#include <tamro/string.h>

namespace {

// Turns control messages into credentials and counted file references, and back into descriptors
// for the receiver. __scm_send walks the sender's headers and fills the cookie; scm_detach_fds
// later installs the files in the receiving process and empties the cookie. The list in scm->fp
// owns one reference per entry up to its count, and __scm_destroy drops them. put_cmsg and
// scm_detach_fds write to user memory and move msg_control and msg_controllen past what they
// wrote.
constexpr unsigned int CMSG_HDR = sizeof(cmsghdr);

// Each id must be one that the sender has now: its pid, or any of its real, effective or saved
// ids. A differing value needs the capability tested beside it.
bool cred_ok(const ucred& c)
{
    task_struct* t = current;
    if (c.pid != t->pid && !capable(CAP_SYS_ADMIN))
        return false;
    uid_t u = (uid_t)c.uid;
    if (u != t->uid && u != t->euid && u != t->suid && !capable(CAP_SETUID))
        return false;
    gid_t g = (gid_t)c.gid;
    if (g != t->gid && g != t->egid && g != t->sgid && !capable(CAP_SETGID))
        return false;
    return true;
}

int scm_fp_copy(cmsghdr* cmsg, scm_fp_list** fplp)
{
    // A partial descriptor at the end is ignored: ten bytes of data give two. The caller has
    // checked that cmsg_len covers the header, so the subtraction cannot wrap.
    int num = (int)((cmsg->cmsg_len - CMSG_HDR) / sizeof(int));
    if (num <= 0)
        return 0;
    if (num > SCM_MAX_FD)
        return -EINVAL;
    scm_fp_list* fpl = *fplp;
    if (!fpl) {
        fpl = (scm_fp_list*)kmalloc(sizeof(scm_fp_list), ALLOC_KERNEL);
        if (!fpl)
            return -ENOMEM;
        *fplp = fpl;
        fpl->count = 0;
    }
    // The limit covers the whole message, since several SCM_RIGHTS headers add to the same list.
    if (fpl->count + num > SCM_MAX_FD)
        return -EINVAL;
    const int* fdp = (const int*)CMSG_DATA(cmsg);
    for (int i = 0; i < num; i++) {
        int fd = fdp[i];
        filp* file = fd < 0 ? nullptr : fget((unsigned int)fd);
        if (!file)
            return -EBADF;
        // The count grows only once the reference is held, so after a bad descriptor __scm_destroy
        // releases exactly the files collected so far.
        fpl->fp[fpl->count++] = file;
    }
    return num;
}

} // namespace

extern "C" {

void __scm_destroy(scm_cookie* scm)
{
    scm_fp_list* fpl = scm->fp;
    if (!fpl)
        return;
    // Detached before the files are released, so a second call finds nothing to do.
    scm->fp = nullptr;
    for (int i = fpl->count - 1; i >= 0; i--)
        fput(fpl->fp[i]);
    kfree(fpl);
}

// msg_control holds a kernel copy of the caller's control data.
int __scm_send(socket*, msghdr* m, scm_cookie* p)
{
    int err = 0;
    unsigned char* base = (unsigned char*)m->msg_control;
    unsigned int total = m->msg_controllen;
    unsigned int at = 0;
    // The first test keeps total - CMSG_HDR from wrapping below zero; the second ensures that a
    // whole header is left.
    while (total >= CMSG_HDR && at <= total - CMSG_HDR) {
        auto* cmsg = (cmsghdr*)(base + at);
        // The length must cover its own header and stay within the rest of the buffer. This also
        // guarantees that the walk moves forward.
        if (cmsg->cmsg_len < CMSG_HDR || cmsg->cmsg_len > total - at) {
            err = -EINVAL;
            goto error;
        }
        if (cmsg->cmsg_level == SOL_SOCKET) {
            switch (cmsg->cmsg_type) {
            case SCM_RIGHTS:
                err = scm_fp_copy(cmsg, &p->fp);
                if (err < 0)
                    goto error;
                break;
            case SCM_CREDENTIALS:
                if (cmsg->cmsg_len != CMSG_LEN(sizeof(ucred))) {
                    err = -EINVAL;
                    goto error;
                }
                memcpy(&p->creds, CMSG_DATA(cmsg), sizeof(ucred));
                if (!cred_ok(p->creds)) {
                    err = -EPERM;
                    goto error;
                }
                break;
            default:
                err = -EINVAL;
                goto error;
            }
        }
        unsigned int step = CMSG_ALIGN(cmsg->cmsg_len);
        // Alignment padding may reach past the end after the last header, which ends the walk
        // without an error.
        if (step > total - at)
            break;
        at += step;
    }
    if (p->fp && !p->fp->count) {
        kfree(p->fp);
        p->fp = nullptr;
    }
    return 0;
error:
    // Also releases the files gathered from earlier headers, so a failed send leaves no references
    // in the cookie.
    __scm_destroy(p);
    return err;
}

int put_cmsg(msghdr* m, int level, int type, int len, const void* data)
{
    auto* cm = (char*)m->msg_control;
    if (!cm || m->msg_controllen < CMSG_HDR) {
        m->msg_flags |= MSG_CTRUNC;
        return 0;
    }
    unsigned int cmlen = CMSG_LEN((unsigned)len);
    // Too little room shortens the data and sets MSG_CTRUNC, but still returns 0. With space for
    // the header and two bytes, an int is cut to its first two bytes.
    if (m->msg_controllen < cmlen) {
        m->msg_flags |= MSG_CTRUNC;
        cmlen = m->msg_controllen;
    }
    cmsghdr h = {cmlen, level, type};
    if (copy_to_user(cm, &h, CMSG_HDR) || copy_to_user(cm + CMSG_HDR, data, cmlen - CMSG_HDR))
        return -EFAULT;
    unsigned int step = CMSG_SPACE((unsigned)len);
    if (step > m->msg_controllen)
        step = m->msg_controllen;
    m->msg_control = cm + step;
    m->msg_controllen -= step;
    return 0;
}

void scm_detach_fds(msghdr* m, scm_cookie* scm)
{
    auto* cm = (char*)m->msg_control;
    // Counts whole descriptors only: room for the header and ten bytes takes two. scm->fp must not
    // be null here.
    int fdmax = m->msg_controllen >= CMSG_HDR ? (int)((m->msg_controllen - CMSG_HDR) / sizeof(int)) : 0;
    int fdnum = scm->fp->count;
    auto* cmfptr = (int*)(cm + CMSG_HDR);
    int i = 0;
    bool failed = false;
    for (; i < fdmax && i < fdnum; i++) {
        int fd = get_unused_fd();
        if (fd < 0) {
            failed = true;
            break;
        }
        // The number is written before the file is installed, so on a fault the unused descriptor
        // can simply be given back.
        if (put_user(fd, cmfptr + i)) {
            put_unused_fd((unsigned int)fd);
            failed = true;
            break;
        }
        filp* file = scm->fp->fp[i];
        // The new descriptor gets its own reference, because __scm_destroy below drops the list's.
        get_file(file);
        fd_install((unsigned int)fd, file);
    }
    if (i > 0 && !failed) {
        unsigned int cmlen = CMSG_LEN(i * sizeof(int));
        cmsghdr h = {cmlen, SOL_SOCKET, SCM_RIGHTS};
        if (!copy_to_user(cm, &h, CMSG_HDR)) {
            unsigned int step = CMSG_SPACE(i * sizeof(int));
            if (step > m->msg_controllen)
                step = m->msg_controllen;
            m->msg_control = cm + step;
            m->msg_controllen -= step;
        }
    }
    // Set whenever some files were not delivered, for lack of room or because of a failure; those
    // files are simply released.
    if (i < fdnum)
        m->msg_flags |= MSG_CTRUNC;
    __scm_destroy(scm);
}

// Null comes back both for a null list and for a failed allocation, so the caller must look at its
// argument to tell them apart. On success each list holds its own references.
scm_fp_list* scm_fp_dup(scm_fp_list* fpl)
{
    if (!fpl)
        return nullptr;
    auto* n = (scm_fp_list*)kmalloc(sizeof(scm_fp_list), ALLOC_KERNEL);
    if (!n)
        return nullptr;
    n->count = fpl->count;
    for (int i = 0; i < fpl->count; i++) {
        n->fp[i] = fpl->fp[i];
        get_file(n->fp[i]);
    }
    return n;
}

} // extern "C"

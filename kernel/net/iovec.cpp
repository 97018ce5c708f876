// Copies between socket buffers and a caller's scatter/gather list. The
// copies consume the list (base advanced, length reduced) so that a message
// can be moved in several pieces; the "at" form leaves it alone.
#include <abi/errno.h>
#include <asm/uaccess.h>
#include <tamro/sock.h>
#include <tamro/string.h>

extern "C" {

int verify_iovec(msghdr* m, iovec* iov, char* address, int mode)
{
    if (m->msg_namelen) {
        if (mode == 0) {
            int err = move_addr_to_kernel(m->msg_name, m->msg_namelen, address);
            if (err < 0)
                return err;
        }
        m->msg_name = address;
    } else {
        m->msg_name = nullptr;
    }
    if (copy_from_user(iov, m->msg_iov, m->msg_iovlen * sizeof(iovec)))
        return -EFAULT;
    m->msg_iov = iov;
    int total = 0;
    for (unsigned i = 0; i < m->msg_iovlen; i++) {
        total += (int)iov[i].iov_len;
        if (total < 0)
            return -EMSGSIZE;
    }
    return total;
}

int memcpy_toiovec(iovec* iov, const unsigned char* kdata, int len)
{
    while (len > 0) {
        if (iov->iov_len) {
            int copy = (int)iov->iov_len < len ? (int)iov->iov_len : len;
            if (copy_to_user(iov->iov_base, kdata, (unsigned long)copy))
                return -EFAULT;
            kdata += copy;
            len -= copy;
            iov->iov_len -= (unsigned long)copy;
            iov->iov_base = (char*)iov->iov_base + copy;
        }
        iov++;
    }
    return 0;
}

void memcpy_tokerneliovec(iovec* iov, const unsigned char* kdata, int len)
{
    while (len > 0) {
        if (iov->iov_len) {
            int copy = (int)iov->iov_len < len ? (int)iov->iov_len : len;
            memcpy(iov->iov_base, kdata, (size_t)copy);
            kdata += copy;
            len -= copy;
            iov->iov_len -= (unsigned long)copy;
            iov->iov_base = (char*)iov->iov_base + copy;
        }
        iov++;
    }
}

int memcpy_fromiovec(unsigned char* kdata, iovec* iov, int len)
{
    while (len > 0) {
        if (iov->iov_len) {
            int copy = (int)iov->iov_len < len ? (int)iov->iov_len : len;
            if (copy_from_user(kdata, iov->iov_base, (unsigned long)copy))
                return -EFAULT;
            len -= copy;
            kdata += copy;
            iov->iov_base = (char*)iov->iov_base + copy;
            iov->iov_len -= (unsigned long)copy;
        }
        iov++;
    }
    return 0;
}

int memcpy_fromiovec_at(unsigned char* kdata, const iovec* iov, int offset, int len)
{
    while (offset >= (int)iov->iov_len) {
        offset -= (int)iov->iov_len;
        iov++;
    }
    while (len > 0) {
        int copy = (int)iov->iov_len - offset;
        if (copy > len)
            copy = len;
        if (copy_from_user(kdata, (char*)iov->iov_base + offset, (unsigned long)copy))
            return -EFAULT;
        offset = 0;
        kdata += copy;
        len -= copy;
        iov++;
    }
    return 0;
}

} // extern "C"

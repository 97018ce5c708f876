// Copies between socket buffers and a caller's scatter/gather list. The
// copies consume the list (base advanced, length reduced) so that a message
// can be moved in several pieces; the "at" form leaves it alone.
#include <abi/errno.h>
#include <asm/checksum.h>
#include <asm/uaccess.h>
#include <tamro/sock.h>
#include <tamro/string.h>

extern "C" {

// Brings a caller's message header and element array into the kernel, then moves bytes through
// such a list in either direction. verify_iovec prepares the header: it points msg_iov at the
// kernel copy and returns the byte total that later lengths have to respect. The copy routines
// walk the elements without being told how many there are, so the length and offset passed in must
// fit in the list. The consuming ones leave it positioned for the next call.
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
    // Used-up elements have length zero and are stepped over, which is how a later call resumes.
    // Elements of 4 and 8 bytes with len 6 end with lengths 0 and 6, the second base advanced by
    // 2. After a fault the elements already filled stay consumed.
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
    // Finds the element that holds offset; empty ones are passed too, since 0 >= 0. With elements
    // of 4 and 8 bytes, offset 6 becomes offset 2 in the second. offset must lie inside the list.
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

// The sum runs over 32-bit words of the destination: a word split between
// two elements is completed before it is summed, so that the result is
// the sum of the gathered bytes whatever the elements' sizes.
int csum_partial_copy_fromiovec_at(unsigned char* kdata, const iovec* iov, int offset, int len, u32* csump)
{
    u32 csum = *csump;
    int partial = 0; // bytes of a word begun in an earlier element
    while (offset >= (int)iov->iov_len) {
        offset -= (int)iov->iov_len;
        iov++;
    }
    while (len > 0) {
        const char* base = (const char*)iov->iov_base + offset;
        int copy = (int)iov->iov_len - offset;
        if (copy > len)
            copy = len;
        offset = 0;
        if (partial) {
            // Elements of 6 and 10 bytes with len 16: the first pass sums 4 bytes and leaves
            // partial at 2; the second fetches the 2 missing bytes, sums that word, then sums the
            // remaining 8.
            int missing = 4 - partial;
            if (copy < missing) {
                if (copy_from_user(kdata, base, (unsigned long)copy))
                    return -EFAULT;
                kdata += copy;
                len -= copy;
                partial += copy;
                iov++;
                continue;
            }
            if (copy_from_user(kdata, base, (unsigned long)missing))
                return -EFAULT;
            csum = csum_partial(kdata - partial, 4, csum);
            kdata += missing;
            base += missing;
            copy -= missing;
            len -= missing;
            partial = 0;
        }
        // When more elements follow, only whole words are summed here; the 1 to 3 bytes left over
        // are copied now and summed once their word is complete. The last element's tail goes
        // straight into the sum.
        if (len > copy) {
            partial = copy % 4;
            copy -= partial;
            if (partial && copy_from_user(kdata + copy, base + copy, (unsigned long)partial))
                return -EFAULT;
        }
        if (copy) {
            int err = 0;
            csum = csum_partial_copy_from_user(base, kdata, copy, csum, &err);
            if (err)
                return -EFAULT;
        }
        kdata += copy + partial;
        len -= copy + partial;
        iov++;
    }
    // Still set when the last bytes wanted were too few to finish the word.
    if (partial)
        csum = csum_partial(kdata - partial, partial, csum);
    *csump = csum;
    return 0;
}

// A datagram whose checksum (over the whole buffer from the transport
// header, started from csum) does not come out right is not delivered.
int skb_copy_and_csum_toiovec(iovec* iov, sk_buff* skb, int hlen)
{
    int chunk = (int)skb->len - hlen;
    if (chunk > 0)
        while (!iov->iov_len)
            iov++;
    // Data that spans elements is verified before it is copied, because memcpy_toiovec consumes
    // the list and a bad datagram must leave it as it was.
    if (chunk <= 0 || (int)iov->iov_len < chunk) {
        if (csum_fold(csum_partial(skb->transport_hdr, (int)skb->len, skb->csum)))
            return -EINVAL;
        return memcpy_toiovec(iov, skb->transport_hdr + hlen, chunk);
    }
    u32 csum = csum_partial(skb->transport_hdr, hlen, skb->csum);
    csum = csum_partial(skb->transport_hdr + hlen, chunk, csum);
    if (copy_to_user(iov->iov_base, skb->transport_hdr + hlen, (unsigned long)chunk))
        return -EFAULT;
    // The bytes are already in the caller's memory here, but a bad sum returns before the element
    // is advanced, so the list still describes the full space.
    if (csum_fold(csum))
        return -EINVAL;
    iov->iov_len -= (unsigned long)chunk;
    iov->iov_base = (char*)iov->iov_base + chunk;
    return 0;
}

} // extern "C"

// Checksum while copying from user space.
#include <abi/errno.h>
#include <asm/checksum.h>
#include <asm/uaccess.h>
#include <tamro/string.h>

// The sum covers exactly what dst ends up holding: on a fault the bytes not
// copied are zeroed and summed as zeros, and -EFAULT goes to *err.
extern "C" u32 csum_partial_copy_from_user(const void* src, void* dst, int len, u32 sum, int* err)
{
    if (len <= 0)
        return sum;
    unsigned long missing = len;
    if (access_ok(src, len))
        missing = __copy_from_user(dst, src, len);
    if (missing) {
        memset((char*)dst + (len - missing), 0, missing);
        *err = -EFAULT;
    }
    return csum_partial(dst, len, sum);
}

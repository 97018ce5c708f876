// The calls that move data through a descriptor and reposition it. Each
// checks the access mode and the mandatory locks of the range, then hands
// the work to the file's own operation.
#include <abi/errno.h>
#include <abi/uio.h>
#include <asm/uaccess.h>
#include <tamro/file.h>
#include <tamro/kernel.h>
#include <tamro/locks.h>
#include <tamro/slab.h>
#include <tamro/syscalls.h>

namespace {

// A file reference for the length of one call.
class file_ref {
public:
    explicit file_ref(long fd) : file_(fget((unsigned int)fd)) {}
    ~file_ref()
    {
        if (file_)
            fput(file_);
    }
    file_ref(const file_ref&) = delete;
    file_ref& operator=(const file_ref&) = delete;
    filp* get() const { return file_; }
    filp* operator->() const { return file_; }
    explicit operator bool() const { return file_ != nullptr; }

private:
    filp* file_;
};

inode* file_inode(filp* file)
{
    return file->f_dentry ? file->f_dentry->d_inode : nullptr;
}

// The mandatory-lock check of a range; a file without an inode has no locks.
long verify_area(int kind, filp* file, loff_t pos, size_t count)
{
    inode* ino = file_inode(file);
    return ino ? locks_verify_area(kind, ino, file, pos, count) : 0;
}

loff_t do_llseek(filp* file, loff_t offset, int whence)
{
    if (file->f_op && file->f_op->llseek)
        return file->f_op->llseek(file, offset, whence);
    return default_llseek(file, offset, whence);
}

loff_t join64(long low, long high)
{
    return (loff_t)(((unsigned long long)(unsigned long)high << 32) | (unsigned long)low);
}

enum class io_dir { read, write };

// A buffer must start in user space even for a file that never touches it
// (null, zero); a huge count still reads what there is, as the copies stop
// at the first address they may not use.
bool user_buffer(const void* buf)
{
    return access_ok(buf, 0);
}

long do_readv_writev(io_dir dir, filp* file, const iovec* uvector, unsigned long count)
{
    if (!count)
        return 0;
    if (count > UIO_MAXIOV || !file->f_op)
        return -EINVAL;
    iovec fast[UIO_FASTIOV];
    iovec* vector = fast;
    if (count > UIO_FASTIOV) {
        vector = (iovec*)kmalloc(count * sizeof(iovec), ALLOC_KERNEL);
        if (!vector)
            return -ENOMEM;
    }
    long ret;
    if (copy_from_user(vector, uvector, count * sizeof(iovec))) {
        ret = -EFAULT;
    } else {
        // The total must stay a count the result can carry, and every
        // segment start in user space, whatever the file does with it.
        size_t total = 0;
        ret = 0;
        for (unsigned long i = 0; i < count && !ret; i++) {
            size_t len = vector[i].iov_len;
            if ((ssize_t)len < 0 || (ssize_t)(total + len) < 0)
                ret = -EINVAL;
            else if (!user_buffer(vector[i].iov_base))
                ret = -EFAULT;
            total += len;
        }
        if (!ret)
            ret = verify_area(dir == io_dir::read ? FLOCK_VERIFY_READ : FLOCK_VERIFY_WRITE, file, file->f_pos, total);
        if (!ret) {
            auto vec_fn = dir == io_dir::read ? file->f_op->readv : file->f_op->writev;
            if (vec_fn) {
                ret = vec_fn(file, vector, count, &file->f_pos);
            } else {
                ret = 0;
                for (unsigned long i = 0; i < count; i++) {
                    char* base = (char*)vector[i].iov_base;
                    size_t len = vector[i].iov_len;
                    ssize_t n = dir == io_dir::read ? file->f_op->read(file, base, len, &file->f_pos)
                                                    : file->f_op->write(file, base, len, &file->f_pos);
                    if (n < 0) {
                        if (!ret)
                            ret = n;
                        break;
                    }
                    ret += n;
                    if ((size_t)n != len)
                        break;
                }
            }
        }
    }
    if (vector != fast)
        kfree(vector);
    return ret;
}

} // namespace

extern "C" {

loff_t default_llseek(filp* file, loff_t offset, int whence)
{
    if (whence == 2)
        offset += file_inode(file)->i_size;
    else if (whence == 1)
        offset += file->f_pos;
    if (offset < 0)
        return -EINVAL;
    if (offset != file->f_pos) {
        file->f_pos = offset;
        file->f_ra_flag = 0;
        file->f_version = ++event;
    }
    return offset;
}

ssize_t generic_read_dir(filp* file, char* buf, size_t count, loff_t* ppos)
{
    return -EISDIR;
}

long sys_lseek(long fd, long offset, long whence)
{
    file_ref file(fd);
    if (!file || !file_inode(file.get()))
        return -EBADF;
    if ((unsigned long)whence > 2)
        return -EINVAL;
    loff_t res = do_llseek(file.get(), (loff_t)offset, (int)whence);
    if (res != (loff_t)(long)res)
        return -EOVERFLOW;
    return (long)res;
}

long sys_llseek(long fd, long high, long low, long result, long whence)
{
    file_ref file(fd);
    if (!file || !file_inode(file.get()))
        return -EBADF;
    if ((unsigned long)whence > 2)
        return -EINVAL;
    loff_t res = do_llseek(file.get(), join64(low, high), (int)whence);
    if (res < 0)
        return (long)res;
    if (copy_to_user((void*)result, &res, sizeof res))
        return -EFAULT;
    return 0;
}

long sys_read(long fd, long buf, long count)
{
    file_ref file(fd);
    if (!file || !(file->f_mode & FMODE_READ))
        return -EBADF;
    if (!user_buffer((const void*)buf))
        return -EFAULT;
    if (long err = verify_area(FLOCK_VERIFY_READ, file.get(), file->f_pos, count))
        return err;
    if (!file->f_op || !file->f_op->read)
        return -EINVAL;
    return file->f_op->read(file.get(), (char*)buf, (size_t)count, &file->f_pos);
}

long sys_write(long fd, long buf, long count)
{
    file_ref file(fd);
    if (!file || !(file->f_mode & FMODE_WRITE))
        return -EBADF;
    if (!user_buffer((const void*)buf))
        return -EFAULT;
    if (count < 0)
        return -EINVAL; // a sink that takes it all would answer with an error number
    if (long err = verify_area(FLOCK_VERIFY_WRITE, file.get(), file->f_pos, count))
        return err;
    if (!file->f_op || !file->f_op->write)
        return -EINVAL;
    return file->f_op->write(file.get(), (const char*)buf, (size_t)count, &file->f_pos);
}

long sys_pread(long fd, long buf, long count, long, long low, long high)
{
    file_ref file(fd);
    if (!file || !(file->f_mode & FMODE_READ))
        return -EBADF;
    if (!user_buffer((const void*)buf))
        return -EFAULT;
    loff_t pos = join64(low, high);
    if (long err = verify_area(FLOCK_VERIFY_READ, file.get(), pos, count))
        return err;
    if (!file->f_op || !file->f_op->read || pos < 0)
        return -EINVAL;
    return file->f_op->read(file.get(), (char*)buf, (size_t)count, &pos);
}

long sys_pwrite(long fd, long buf, long count, long, long low, long high)
{
    file_ref file(fd);
    if (!file || !(file->f_mode & FMODE_WRITE))
        return -EBADF;
    if (!user_buffer((const void*)buf))
        return -EFAULT;
    if (count < 0)
        return -EINVAL;
    loff_t pos = join64(low, high);
    if (long err = verify_area(FLOCK_VERIFY_WRITE, file.get(), pos, count))
        return err;
    if (!file->f_op || !file->f_op->write || pos < 0)
        return -EINVAL;
    return file->f_op->write(file.get(), (const char*)buf, (size_t)count, &pos);
}

long sys_readv(long fd, long vector, long count)
{
    file_ref file(fd);
    if (!file || !file->f_op || !(file->f_mode & FMODE_READ) || !(file->f_op->readv || file->f_op->read))
        return -EBADF;
    return do_readv_writev(io_dir::read, file.get(), (const iovec*)vector, (unsigned long)count);
}

long sys_writev(long fd, long vector, long count)
{
    file_ref file(fd);
    if (!file || !file->f_op || !(file->f_mode & FMODE_WRITE) || !(file->f_op->writev || file->f_op->write))
        return -EBADF;
    return do_readv_writev(io_dir::write, file.get(), (const iovec*)vector, (unsigned long)count);
}

} // extern "C"

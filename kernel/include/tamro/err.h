// Error pointers: a routine that returns a pointer reports failure by
// returning the negative error number (-1 .. -1000) as the pointer value.
// The top 1000 addresses are never a kernel object, so one compare tells.
// Only EDQUOT lies above 1000, and no routine here returns it.
#ifndef _TAMRO_ERR_H
#define _TAMRO_ERR_H

#include <abi/errno.h>

#define MAX_ERRPTR 1000

template <typename T = void>
[[nodiscard]] inline T* ERR_PTR(long error)
{
    return reinterpret_cast<T*>(error);
}

[[nodiscard]] inline long PTR_ERR(const void* ptr)
{
    return reinterpret_cast<long>(ptr);
}

[[nodiscard]] inline bool IS_ERR(const void* ptr)
{
    return reinterpret_cast<unsigned long>(ptr) >= static_cast<unsigned long>(-MAX_ERRPTR);
}

// Null or an error pointer: callers that treat "nothing" and "failed" alike.
[[nodiscard]] inline bool IS_ERR_OR_NULL(const void* ptr)
{
    return !ptr || IS_ERR(ptr);
}

// Carries an error pointer on as another pointer type.
template <typename T>
[[nodiscard]] inline T* ERR_CAST(const void* ptr)
{
    return reinterpret_cast<T*>(const_cast<void*>(ptr));
}

#endif

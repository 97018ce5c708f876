// Error pointers and the error numbers as host code sees them: the last
// 1000 addresses carry errors, everything below them is a pointer, and the
// system's numbers replace the host's even where both are included.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>

#include <tamro/err.h>

namespace {

TEST(ErrPtr, TheLastThousandAddressesAreErrors)
{
    const struct {
        uintptr_t address;
        bool error;
    } cases[] = {
        {0, false},
        {1, false},
        {0x80001000, false},
        {UINTPTR_MAX - 1000, false}, // just below -1000
        {UINTPTR_MAX - 999, true},   // -1000
        {UINTPTR_MAX - 21, true},    // -22
        {UINTPTR_MAX, true},         // -1
    };
    for (const auto& c : cases) {
        const void* p = reinterpret_cast<const void*>(c.address);
        EXPECT_EQ(IS_ERR(p), c.error) << std::hex << c.address;
        EXPECT_EQ(IS_ERR_OR_NULL(p), c.error || !c.address) << std::hex << c.address;
    }
}

TEST(ErrPtr, ANumberSurvivesTheRoundTrip)
{
    for (long e : {-1L, -(long)EINVAL, -(long)ENAMETOOLONG, -(long)MAX_ERRPTR}) {
        int* p = ERR_PTR<int>(e);
        EXPECT_TRUE(IS_ERR(p)) << e;
        EXPECT_EQ(PTR_ERR(p), e);
        EXPECT_EQ(PTR_ERR(ERR_CAST<char>(p)), e) << "carried as another type";
    }
}

TEST(ErrPtr, TheSystemsNumbersWinOverTheHosts)
{
    // Values where the handheld's numbering differs from the host's.
    EXPECT_EQ(ENOSYS, 89);
    EXPECT_EQ(EDEADLK, 45);
    EXPECT_EQ(ENAMETOOLONG, 78);
    EXPECT_EQ(EWOULDBLOCK, EAGAIN);
    EXPECT_EQ(EDQUOT, EMAXERRNO);
}

} // namespace

// The caches of the file-system set-up that the cache suite does not
// build: each one that cannot be made stops the boot with its own text (in
// a child, so that nothing here keeps a half-made cache).
#include <gtest/gtest.h>

#include "tests/host/seam/expect_panic.h"
#include "tests/host/seam/seam.h"

extern "C" {
void bdev_cache_init(void);
void kiobuf_setup(void);
void filp_cache_init(void);
}
extern const char* setup_failing_cache; // setup_fakes.cpp

namespace {

TEST(FsSetUp, EachCacheFailurePanicsWithItsText)
{
    struct {
        const char* cache;
        void (*init)();
        const char* text;
    } cases[] = {
        {"kiobuf", kiobuf_setup, "Cannot create kernel iobuf cache\n"},
        {"bdev_cache", bdev_cache_init, "cannot create bdev slab cache"},
        {"filp", filp_cache_init, "VFS: Cannot alloc filp SLAB cache\\."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cache);
        expect_panic(
            [&] {
                setup_failing_cache = c.cache;
                c.init();
            },
            c.text);
    }
}

// Made, the same set-up goes through without a word.
TEST(FsSetUp, EachCacheMadeQuietly)
{
    seam::reset();
    setup_failing_cache = nullptr;
    kiobuf_setup();
    bdev_cache_init();
    filp_cache_init();
    EXPECT_EQ(seam::log, "");
}

} // namespace

// The IDE boot options' number and keyword matcher on the host
// (kernel/ide/ide-setup.cpp).
#include <gtest/gtest.h>

#include "tests/host/seam/seam.h"
#include <tamro/ide.h>

extern "C" {
// Defined here with C linkage so that references to these names resolve when the driver code is
// linked into a host test. The cases below read none of them.
ide_hwif ide_hwifs[MAX_HWIFS];
int idebus_parameter, system_bus_speed;
struct ide_ops* ide_ops;
void ide_init_hwif_defaults(int) {}
}

namespace {

TEST(IdeOptions, MatchKeywordsAndNumbers)
{
    // A keyword's result is minus its position counted from one: "none" at index 0 gives -1,
    // "noprobe" at index 1 gives -2. The null entry ends the list.
    static const char* const words[] = {"none", "noprobe", "nowerr", nullptr};
    struct Case {
        const char* text;
        int result;
        int vals[3];
    } cases[] = {
        {"=noprobe", -2, {}},
        {"=none", -1, {}},
        {"=nope", 0, {}},
        {"noprobe", 0, {}},               // no '='
        {"=1024,16,63", 3, {1024, 16, 63}},
        {"=0x1f0", 1, {0x1f0}},
        {"=0x1f0;0x3f6", 2, {0x1f0, 0x3f6}},
        {"=0x1F0", 0, {}},                // upper-case digits are not hexadecimal
        {"=0X1F0", 0, {}},
        {"=1,2,3,4", 0, {}},              // more numbers than allowed
        {"=12a", 0, {}},
        {"=", 0, {}},
    };
    for (const Case& c : cases) {
        // No expected value is -1, so a counted slot that the matcher failed to write shows up as
        // a mismatch.
        int vals[3] = {-1, -1, -1};
        int r = ide_match_option(c.text, words, vals, 3);
        EXPECT_EQ(r, c.result) << c.text;
        // The loop runs only for a positive count; keywords (negative) and rejected text (0) skip
        // it, so what vals holds then is not checked.
        for (int i = 0; i < r; i++)
            EXPECT_EQ(vals[i], c.vals[i]) << c.text << " value " << i;
    }
}

} // namespace

// The reference bytes of an XDR suite: a host program on libtirpc (one
// of the *_xdr_ref programs) prints one line "NAME HEX" per case, encoded
// by rpcgen's routines; the suite compares its own bytes with them.
#ifndef TESTS_HOST_XDR_REFERENCE_H
#define TESTS_HOST_XDR_REFERENCE_H
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace xdr_reference {

using bytes = std::vector<unsigned char>;

// Every case the program prints, read once.
inline const std::map<std::string, bytes>& cases(const char* program)
{
    static std::map<std::string, std::map<std::string, bytes>> read;
    auto& found = read[program];
    if (!found.empty())
        return found;
    FILE* f = popen(program, "r");
    EXPECT_TRUE(f) << program;
    static char line[70000];
    while (f && fgets(line, sizeof line, f)) {
        char* sp = strchr(line, ' ');
        if (!sp)
            continue;
        *sp = 0;
        bytes b;
        for (char* h = sp + 1; h[0] && h[1] && h[0] != '\n'; h += 2) {
            unsigned v;
            sscanf(h, "%2x", &v);
            b.push_back((unsigned char)v);
        }
        found[line] = b;
    }
    if (f)
        pclose(f);
    return found;
}

// One case; a case the program does not print fails the test.
inline const bytes& of(const char* program, const std::string& name)
{
    static const bytes none;
    const auto& all = cases(program);
    auto it = all.find(name);
    EXPECT_NE(it, all.end()) << program << " has no case " << name;
    return it == all.end() ? none : it->second;
}

} // namespace xdr_reference

#endif

/*
 * Stores display memory as plain bytes and turns it into an RGB image or a PNG file. write_png()
 * takes its pixels from rgb(), compresses them with zlib and assembles the whole file in memory
 * before opening the output, so a compression failure leaves an existing file untouched.
 */
#include "devices/lcd.h"

#include <zlib.h>

#include <cstdio>
#include <memory>

namespace emu {

uint32_t Lcd::read(uint32_t pa, unsigned size) {
    uint32_t off = pa - kLcdBase;
    uint32_t v = 0;
    // Bytes past the end of display memory read as 0, and write() drops them, so an access
    // straddling the end is clipped rather than refused.
    for (unsigned i = 0; i < size && off + i < kBytes; ++i) v |= uint32_t(mem_[off + i]) << (8 * i);
    return v;
}

void Lcd::write(uint32_t pa, unsigned size, uint32_t value) {
    uint32_t off = pa - kLcdBase;
    for (unsigned i = 0; i < size && off + i < kBytes; ++i) mem_[off + i] = uint8_t(value >> (8 * i));
}

std::vector<uint8_t> Lcd::rgb() const {
    std::vector<uint8_t> out(size_t(kWidth) * kHeight * 3);
    size_t k = 0;
    for (uint32_t y = 0; y < kHeight; ++y)
        for (uint32_t x = 0; x < kWidth; ++x) {
            uint16_t p = pixel(x, y);
            uint8_t r = uint8_t((p >> 11) & 31), g = uint8_t((p >> 5) & 63), b = uint8_t(p & 31);
            // Copying the top bits into the low ones maps full scale to full scale: 31 becomes 248
            // | 7 = 255, while 16 becomes 128 | 4 = 132.
            out[k++] = uint8_t(r << 3 | r >> 2);
            out[k++] = uint8_t(g << 2 | g >> 4);
            out[k++] = uint8_t(b << 3 | b >> 2);
        }
    return out;
}

namespace {

// PNG stores its integers most significant byte first, unlike the little-endian display memory.
void put32(std::vector<uint8_t>& v, uint32_t x) {
    for (int s = 24; s >= 0; s -= 8) v.push_back(uint8_t(x >> s));
}

// The length counts the data alone, but the CRC also covers the four type bytes, which is why
// start is taken after the length. An empty chunk such as IEND still gets a CRC over its type.
void chunk(std::vector<uint8_t>& out, const char* type, const std::vector<uint8_t>& data) {
    put32(out, uint32_t(data.size()));
    size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    put32(out, uint32_t(crc32(0, &out[start], uInt(out.size() - start))));
}

}  // namespace

bool Lcd::write_png(const std::string& path, std::string& err) const {
    std::vector<uint8_t> raw;
    raw.reserve(size_t(kHeight) * (kWidth * 3 + 1));
    std::vector<uint8_t> px = rgb();
    for (uint32_t y = 0; y < kHeight; ++y) {
        raw.push_back(0);  // no filter
        raw.insert(raw.end(), px.begin() + y * kWidth * 3, px.begin() + (y + 1) * kWidth * 3);
    }
    // compress2() takes the buffer's capacity in zlen and returns the size used there, so z must
    // be cut to it before it becomes chunk data.
    uLongf zlen = compressBound(uLong(raw.size()));
    std::vector<uint8_t> z(zlen);
    if (compress2(z.data(), &zlen, raw.data(), uLong(raw.size()), 6) != Z_OK) {
        err = "screenshot: compression failed";
        return false;
    }
    z.resize(zlen);
    std::vector<uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    std::vector<uint8_t> ihdr;
    put32(ihdr, kWidth);
    put32(ihdr, kHeight);
    ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});  // 8-bit RGB
    chunk(out, "IHDR", ihdr);
    chunk(out, "IDAT", z);
    chunk(out, "IEND", {});
    std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "wb"), std::fclose);
    if (!f) {
        err = "screenshot: cannot write " + path;
        return false;
    }
    if (std::fwrite(out.data(), 1, out.size(), f.get()) != out.size()) {
        err = "screenshot: short write to " + path;
        return false;
    }
    return true;
}

}  // namespace emu

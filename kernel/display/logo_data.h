// The boot logo: 80 x 80 palette indices, made at compile time: a disc in
// the handheld's blue with a white "T" on it, shaded towards its rim.
#ifndef DISPLAY_LOGO_DATA_H
#define DISPLAY_LOGO_DATA_H

namespace {

// The three tables are read side by side: entry n of each gives colour n. 0 is black, 1 to 13
// climb from dark to light blue, 14 is white and 15 grey.
constexpr unsigned char logo_red[16] = {0x00, 0x10, 0x18, 0x20, 0x28, 0x30, 0x38, 0x40,
                                        0x48, 0x50, 0x58, 0x60, 0x68, 0x70, 0xFF, 0xC0};
constexpr unsigned char logo_green[16] = {0x00, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80, 0x90,
                                          0xA0, 0xB0, 0xC0, 0xD0, 0xE0, 0xF0, 0xFF, 0xC0};
constexpr unsigned char logo_blue[16] = {0x00, 0x60, 0x70, 0x80, 0x90, 0xA0, 0xB0, 0xC0,
                                         0xD0, 0xE0, 0xF0, 0xF8, 0xFC, 0xFF, 0xFF, 0xC0};

struct logo_image {
    unsigned char px[80 * 80];
};

constexpr logo_image make_logo()
{
    logo_image img{};
    for (int y = 0; y < 80; y++)
        for (int x = 0; x < 80; x++) {
            int dx = x - 40, dy = y - 40;
            int d2 = dx * dx + dy * dy;
            unsigned char c = 0;
            // The centre gives 13 - 0 = 13 and the last value inside, d2 = 1443, gives 13 - 17316
            // / 1444 = 13 - 11 = 2, so the disc darkens outwards from entry 13 to entry 2.
            if (d2 < 38 * 38)
                c = (unsigned char)(13 - d2 * 12 / (38 * 38));
            bool bar = y >= 18 && y < 28 && x >= 18 && x < 62;
            bool stem = y >= 28 && y < 64 && x >= 35 && x < 45;
            if (bar || stem)
                c = 14;
            // A grey ring from radius 38 up to 40; pixels further out keep 0.
            if (d2 >= 38 * 38 && d2 < 40 * 40)
                c = 15;
            img.px[y * 80 + x] = c;
        }
    return img;
}

constexpr logo_image logo_image_data = make_logo();
constexpr const unsigned char* logo_pixels = logo_image_data.px;

} // namespace

#endif

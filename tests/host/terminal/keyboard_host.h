// What the keyboard suite runs against: the real driver, one console
// terminal, and fakes that record what the handlers asked for.
#ifndef KEYBOARD_HOST_H
#define KEYBOARD_HOST_H

#include <vector>

#include "tests/host/seam/seam.h"
#include "tests/host/host_names.h"
#include <tamro/keyboard.h>
#include <tamro/kiu.h>
#include <tamro/tty.h>
#include <tamro/vt.h>

struct kb_world {
    int view_shift = 0;
    int saks = 0;
    int reboots = 0;
    int unexpected_ups = 0;
    std::vector<int> resets;
    std::vector<unsigned char> leds;
};
extern kb_world kw;

#endif

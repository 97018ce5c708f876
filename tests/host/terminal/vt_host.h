// What the virtual-console suite runs against: the console records, output
// engine and maps for real, a recording drawing driver that keeps its own
// copy of the display, and fakes of the later console parts.
#ifndef VT_HOST_H
#define VT_HOST_H

#include <string>
#include <vector>

#include "tests/host/seam/seam.h"
#include "tests/host/host_names.h"
#include <tamro/slab.h>
#include <tamro/tty.h>
#include <tamro/vt.h>

struct vt_world {
    int columns = 10, rows = 6; // what the recording driver's init gives a new console
    bool hi_font = false;       // a 512-glyph font: glyph bit 8 in cell bit 8
    std::vector<u16> display;   // the driver's picture, columns x rows cells
    int display_columns = 0;
    int putcs_calls = 0, putcs_cells = 0;
    std::vector<std::pair<unsigned, unsigned>> bells; // (pitch, ticks)
    std::vector<int> signals;                          // groups sent SIGWINCH
    int palette_loads = 0;
    int live_allocations = 0;
};
extern vt_world vw;
extern const console_switch recording_switch;

// Sizes the driver's picture to the console and copies nothing into it.
void vw_reset_display(const vt_console* vc);

#endif

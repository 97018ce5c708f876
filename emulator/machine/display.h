// The LCD shown to a person: a window on the host that shows the display
// memory and gives back what is typed and clicked in it, as the
// handheld's key codes (8 * scan line + sense line) and touch-panel
// positions (raw 10-bit values). The machine paces what comes back in
// emulated time; the window knows nothing of the units.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace emu {

struct DisplayInput {
    enum class Kind { Key, PenDown, PenMove, PenUp, Close };
    Kind kind;
    int key = 0;      // Key: the handheld's key code
    bool down = false;
    int x = 0, y = 0;  // Pen*: raw panel position 0..1023
};

class Display {
public:
    virtual ~Display() = default;
    // Appends what was typed and clicked since the last call.
    virtual void poll(std::vector<DisplayInput>& out) = 0;
    // Shows a 640x480 picture of 5-6-5 pixels, little-endian, row after row.
    virtual void show(const uint8_t* pixels) = 0;
};

// kind: "sdl" (a window; false with a message where there is no display
// or the emulator was built without SDL2) or "none" (null, true).
bool open_display(const std::string& kind, std::unique_ptr<Display>& out, std::string& err);

// The handheld's key code for a host key, by its USB usage ID (SDL's
// scancodes are these), or -1 for a key the handheld does not have.
int handheld_key(int usb_usage);

}  // namespace emu

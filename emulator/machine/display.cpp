/*
 * Opens a host window through SDL2, draws the emulated picture in it and turns host key and mouse
 * events into handheld key codes and raw panel positions. open_display() loads the library and
 * fills the sdl call table before it constructs the window object, because that object, its
 * destructor included, calls SDL through those pointers. After that the caller drives both
 * directions: show() hands over a frame and poll() drains the event queue. Built without SDL2, the
 * code keeps the key table, the "none" kind and an error message for "sdl".
 */
#include "machine/display.h"


#if TAMRO_HAVE_SDL
#include <SDL.h>
#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#endif

namespace emu {

namespace {

constexpr int kWidth = 640, kHeight = 480;

// Host keys by USB usage ID (keyboard page) and the handheld key each is.
struct KeyRow {
    uint8_t usage;
    int8_t key;
};
constexpr KeyRow kKeys[] = {
    // Letters a..z are usages 4..29.
    {4, 11}, {5, 24}, {6, 18}, {7, 20}, {8, 14}, {9, 21}, {10, 26}, {11, 27}, {12, 37}, {13, 34},
    {14, 35}, {15, 42}, {16, 32}, {17, 25}, {18, 43}, {19, 44}, {20, 3}, {21, 22}, {22, 12}, {23, 28},
    {24, 36}, {25, 19}, {26, 13}, {27, 10}, {28, 29}, {29, 9},
    // 1..9, 0.
    {30, 5}, {31, 15}, {32, 23}, {33, 30}, {34, 31}, {35, 38}, {36, 39}, {37, 45}, {38, 46}, {39, 47},
    // Enter, Esc, Backspace, Tab, Space.
    {40, 61}, {41, 4}, {42, 63}, {43, 1}, {44, 17},
    // - = [ ] \ ; ' ` , . /
    {45, 54}, {46, 55}, {47, 48}, {48, 49}, {49, 62}, {51, 53}, {52, 60}, {53, 2}, {54, 33}, {55, 51},
    {56, 52},
    // Caps Lock; the arrows right, left, down, up.
    {57, 41}, {79, 57}, {80, 50}, {81, 59}, {82, 58},
    // Left and right Control, Shift, Alt.
    {224, 8}, {225, 0}, {226, 6}, {228, 8}, {229, 56}, {230, 16},
};

}  // namespace

int handheld_key(int usb_usage) {
    for (const KeyRow& r : kKeys)
        if (r.usage == usb_usage) return r.key;
    return -1;
}

#if TAMRO_HAVE_SDL

namespace {

// SDL2 is opened when a window is asked for: linked in, it and the fifty
// libraries it needs cost every run about 5 ms of the host's time at start.
#define TAMRO_SDL_CALLS(X)                                                                                \
    X(SDL_CreateRenderer) X(SDL_CreateTexture) X(SDL_CreateWindow) X(SDL_DestroyRenderer)                 \
    X(SDL_DestroyTexture) X(SDL_DestroyWindow) X(SDL_GetCurrentVideoDriver) X(SDL_GetError)               \
    X(SDL_InitSubSystem) X(SDL_PollEvent) X(SDL_QuitSubSystem) X(SDL_RenderClear) X(SDL_RenderCopy)      \
    X(SDL_RenderPresent) X(SDL_RenderSetLogicalSize) X(SDL_SetHint) X(SDL_SetRenderDrawColor)           \
    X(SDL_UpdateTexture)

// One pointer per listed call, typed by decltype from SDL's own declaration, so that arguments are
// checked as in a direct call. The pointers are null until load_sdl() fills them.
struct SdlCalls {
#define TAMRO_SDL_SLOT(f) decltype(&::f) f = nullptr;
    TAMRO_SDL_CALLS(TAMRO_SDL_SLOT)
#undef TAMRO_SDL_SLOT
} sdl;

// Resolves the whole list or fails. A missing symbol closes the library and leaves lib null, so
// the next call starts over; some slots may be filled by then, so none may be used unless this
// returned true. After a success the handle is kept open and later calls return at once.
bool load_sdl(std::string& err) {
    static void* lib = nullptr;
    if (lib) return true;
    void* h = ::dlopen("libSDL2-2.0.so.0", RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        const char* why = ::dlerror();
        err = std::string("--display sdl: cannot load SDL2 (") + (why ? why : "libSDL2-2.0.so.0") + ")";
        return false;
    }
#define TAMRO_SDL_FIND(f)                                                        \
    if (!(sdl.f = reinterpret_cast<decltype(sdl.f)>(::dlsym(h, #f)))) {         \
        err = "--display sdl: SDL2 has no " #f;                                  \
        ::dlclose(h);                                                            \
        return false;                                                            \
    }
    TAMRO_SDL_CALLS(TAMRO_SDL_FIND)
#undef TAMRO_SDL_FIND
    lib = h;
    return true;
}

class SdlDisplay final : public Display {
public:
    // Also runs after an open() that stopped halfway, hence the null checks. The parts go in
    // reverse order of their creation, and the video subsystem they depend on goes last.
    ~SdlDisplay() override {
        if (texture_) sdl.SDL_DestroyTexture(texture_);
        if (renderer_) sdl.SDL_DestroyRenderer(renderer_);
        if (window_) sdl.SDL_DestroyWindow(window_);
        sdl.SDL_QuitSubSystem(SDL_INIT_VIDEO);
    }

    bool open(std::string& err) {
        // The emulator handles its own signals; SDL would take SIGINT.
        sdl.SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
        // The display the environment names, and no probing of the other
        // kind (which has messages of its own to print).
        const bool x11 = std::getenv("DISPLAY"), wayland = std::getenv("WAYLAND_DISPLAY");
        // A driver named in SDL_VIDEODRIVER skips both this choice and the driver check further
        // down. Otherwise a single variable pins the driver, DISPLAY alone giving x11; with both
        // set, SDL chooses.
        if (!std::getenv("SDL_VIDEODRIVER")) {
            if (!x11 && !wayland) {
                err = "--display sdl: no display (DISPLAY and WAYLAND_DISPLAY are unset)";
                return false;
            }
            if (x11 != wayland) sdl.SDL_SetHint(SDL_HINT_VIDEODRIVER, x11 ? "x11" : "wayland");
        }
        if (sdl.SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
            err = std::string("--display sdl: no display (") + sdl.SDL_GetError() + ")";
            return false;
        }
        // Without a display SDL falls back on drawing into memory, which no
        // one sees: that is only wanted when asked for by name.
        const char* driver = sdl.SDL_GetCurrentVideoDriver();
        if (!std::getenv("SDL_VIDEODRIVER") && driver && std::strcmp(driver, "x11") && std::strcmp(driver, "wayland")) {
            err = std::string("--display sdl: no display (SDL offers '") + driver + "')";
            return false;
        }
        window_ = sdl.SDL_CreateWindow("Quelt Arvo 2 (tamro-emu)", SDL_WINDOWPOS_UNDEFINED,
                                       SDL_WINDOWPOS_UNDEFINED, kWidth, kHeight, 0);
        // If no renderer can be had without special demands, the software one is asked for by
        // name. A failure at any stage leaves texture_ null, so the one test below covers window,
        // renderer and texture.
        if (window_) renderer_ = sdl.SDL_CreateRenderer(window_, -1, 0);
        if (window_ && !renderer_) renderer_ = sdl.SDL_CreateRenderer(window_, -1, SDL_RENDERER_SOFTWARE);
        if (renderer_)
            texture_ = sdl.SDL_CreateTexture(renderer_, SDL_PIXELFORMAT_RGB565, SDL_TEXTUREACCESS_STREAMING,
                                             kWidth, kHeight);
        if (!texture_) {
            err = std::string("--display sdl: cannot open the window (") + sdl.SDL_GetError() + ")";
            return false;
        }
        // With a logical size set, SDL also reports mouse positions in 640x480 picture
        // coordinates, which is what push_pen() scales from.
        sdl.SDL_RenderSetLogicalSize(renderer_, kWidth, kHeight);
        sdl.SDL_SetRenderDrawColor(renderer_, 0, 0, 0, 255);
        sdl.SDL_RenderClear(renderer_);
        sdl.SDL_RenderPresent(renderer_);
        return true;
    }

    void poll(std::vector<DisplayInput>& out) override {
        SDL_Event e;
        while (sdl.SDL_PollEvent(&e)) {
            switch (e.type) {
            case SDL_QUIT: out.push_back({DisplayInput::Kind::Close}); break;
            case SDL_KEYDOWN:
            case SDL_KEYUP: {
                if (e.key.repeat) break;  // the kernel repeats a held key itself
                // Scancodes name key positions, so the host's keyboard layout plays no part. Keys
                // without a counterpart give -1 and are dropped.
                const int key = handheld_key(e.key.keysym.scancode);
                if (key >= 0) out.push_back({DisplayInput::Kind::Key, key, e.type == SDL_KEYDOWN});
                break;
            }
            case SDL_MOUSEBUTTONDOWN:
            case SDL_MOUSEBUTTONUP:
                if (e.button.button != SDL_BUTTON_LEFT) break;
                pen_ = e.type == SDL_MOUSEBUTTONDOWN;
                push_pen(out, pen_ ? DisplayInput::Kind::PenDown : DisplayInput::Kind::PenUp, e.button.x,
                         e.button.y);
                break;
            case SDL_MOUSEMOTION:
                // Motion counts only after a press seen here and while SDL still reports the left
                // button held, so hovering yields nothing and a release that went unseen still
                // ends the moves.
                if (pen_ && (e.motion.state & SDL_BUTTON_LMASK))
                    push_pen(out, DisplayInput::Kind::PenMove, e.motion.x, e.motion.y);
                break;
            case SDL_WINDOWEVENT:
                // The texture still holds the last frame, so an uncovered window is redrawn
                // without waiting for the next show().
                if (e.window.event == SDL_WINDOWEVENT_EXPOSED) present();
                break;
            default: break;
            }
        }
    }

    void show(const uint8_t* pixels) override {
        // The pitch is in bytes, 640 * 2 = 1280 a row with no gap between rows. The texture takes
        // a copy, so pixels need only stay valid during this call.
        sdl.SDL_UpdateTexture(texture_, nullptr, pixels, kWidth * 2);
        present();
    }

private:
    void present() {
        sdl.SDL_RenderClear(renderer_);
        sdl.SDL_RenderCopy(renderer_, texture_, nullptr, nullptr);
        sdl.SDL_RenderPresent(renderer_);
    }

    // Window pixels to the panel's raw 0..1023 range, clamped (a drag may
    // leave the window).
    static void push_pen(std::vector<DisplayInput>& out, DisplayInput::Kind kind, int px, int py) {
        // Dividing by size - 1 lets both edges reach the ends of the range: across the width 0
        // gives 0, 639 gives 1023, and 320 gives 320 * 1023 / 639 = 512, rounded down.
        auto raw = [](int v, int size) { return v <= 0 ? 0 : v >= size - 1 ? 1023 : v * 1023 / (size - 1); };
        DisplayInput in{kind};
        in.x = raw(px, kWidth);
        in.y = raw(py, kHeight);
        out.push_back(in);
    }

    SDL_Window* window_ = nullptr;
    SDL_Renderer* renderer_ = nullptr;
    SDL_Texture* texture_ = nullptr;
    bool pen_ = false;
};

}  // namespace

#endif

bool open_display(const std::string& kind, std::unique_ptr<Display>& out, std::string& err) {
    // Emptied first, so out is null after "none" as well as after a failure; only the result tells
    // the two apart.
    out.reset();
    if (kind == "none") return true;
    if (kind != "sdl") {
        err = "--display needs sdl or none, not '" + kind + "'";
        return false;
    }
#if TAMRO_HAVE_SDL
    if (!load_sdl(err)) return false;
    auto d = std::make_unique<SdlDisplay>();
    if (!d->open(err)) return false;
    out = std::move(d);
    return true;
#else
    err = "--display sdl: this emulator was built without SDL2 (Debian's libsdl2-dev)";
    return false;
#endif
}

}  // namespace emu

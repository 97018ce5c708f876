// The "Quelt Arvo 2" handheld: RAM, the VR4121-class core, the VR41xx units
// and the serial line, with the boot loader, the kernel-log view and the run
// loop that ties emulated time to the core (deterministic) or the host clock
// (real time).
#pragma once
#include <csignal>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/bus.h"
#include "core/clock.h"
#include "core/status.h"
#include "core/trace.h"
#include "cpu/cpu.h"
#include "devices/aiu.h"
#include "devices/ata.h"
#include "devices/giu.h"
#include "devices/lcd.h"
#include "devices/i82365.h"
#include "devices/icu.h"
#include "devices/io_window.h"
#include "devices/kiu.h"
#include "devices/piu.h"
#include "devices/rtc.h"
#include "devices/serial_host.h"
#include "devices/uart.h"
#include "devices/units.h"
#include "machine/bootargs.h"
#include "machine/display.h"
#include "machine/elf.h"
#include "machine/klog.h"
#include "machine/monitor_port.h"

namespace emu {

struct MachineOptions {
    uint32_t mem_mb = 16;              // 1..64
    bool realtime = false;
    // With realtime: emulated seconds per host second (protocol timers
    // run that much sooner in host time).
    double realtime_multiple = 1;
    // With realtime: the clock runs free (as without realtime) until this
    // emulated second, then follows the host's: a boot with no peer yet
    // costs no host time.
    double realtime_from = 0;
    // The emulated clock starts this many seconds on (long-uptime tests).
    double clock_start = 0;
    bool strict = false;               // reject odd register widths
    // The core's engine: the translator on top of the interpreter (where
    // the host has one), or the interpreter alone.
    bool jit = true;
    uint32_t jit_buffer_kb = 0;        // 0: the translator's default
    std::optional<double> rtc_time;    // seconds since 1970; default: host time
    std::vector<double> power_presses; // emulated seconds
    // A button on a GPIO input pin: high from `at` for `hold` seconds.
    struct ButtonPress {
        int pin;
        double at, hold;
    };
    std::vector<ButtonPress> button_presses;
    // A key of the keyboard matrix: down from `at` for `hold` seconds.
    struct KeyPress {
        int line, sense;
        double at, hold;
    };
    std::vector<KeyPress> key_presses;
    // The pen on the touch panel from `at` for `hold` seconds, moving in a
    // straight line from (x0, y0) to (x1, y1) (raw 10-bit panel values).
    struct TouchStroke {
        double at, hold;
        int x0, y0, x1, y1;
    };
    std::vector<TouchStroke> touch_strokes;
    uint64_t max_insns = 0;            // 0 = no limit
    double max_seconds = 0;            // emulated; 0 = no limit
    std::string serial = "stdio";
    std::string serial_input;          // file fed to the serial line
    // Scripted line errors: the byte at this position of the serial input
    // arrives with a parity or framing error, or a break comes before it.
    std::vector<std::pair<uint64_t, Uart::LineError>> serial_inject;
    // Emulated seconds at which the far end of the line disconnects and
    // reconnects in turn (carrier, DSR and CTS drop and come back).
    std::vector<double> serial_carrier_toggles;
    std::string klog = "stdout";
    std::string monitor;               // --monitor stdio|pty|tcp:PORT; "" = the Ctrl-A c prompt only
    bool klog_raw = false;
    bool quiet = false;                // no "powered off" note
    bool stats = false;
    bool jit_stats = false;  // the translator's own figures (engine-specific)
    TraceOptions trace;
    bool exit_on_panic = false;        // end the run once the kernel panicked
    std::vector<std::string> disks;    // ATA disk images on the IDE port: units 0, 1
    bool snapshot = false;             // disk writes kept in memory, dropped at the end
    bool disk_read_only = false;
    bool disk_lba = true;
    AtaFaults disk_faults;
    std::string audio_wav;             // capture of the speaker; "" = none
    std::string screenshot;            // a PNG of the LCD when the run ends; "" = none
    std::string display = "none";      // --display sdl|none: a window showing the LCD
    struct Screenshot {
        double at;  // emulated seconds
        std::string file;
    };
    std::vector<Screenshot> screenshots_at;
    // PC cards in the controller's slots at power-on, and cards inserted
    // (desc) or ejected (empty desc) at emulated seconds.
    struct Card {
        int slot;
        std::string desc;
    };
    std::vector<Card> cards;
    struct CardChange {
        double at;
        int slot;
        std::string desc;
    };
    std::vector<CardChange> card_changes;
};

// The GPIO pin the IDE port's interrupt request reaches (active low, as a
// PC Card IREQ#): IRQ 40 + pin.
constexpr int kIdeGpioPin = 14;

// How a run ended. Reboot: the monitor's system_reset; the machine is
// built again around the same host ends (HostEnds) and boots once more.
enum class Outcome {
    PowerOff, Reset, Limit, Hang, Fault, Break, Quit, Signal, Interrupted, Panic, OutputClosed, Reboot
};

// What outlives a reboot in place: the host's ends of the machine (serial
// line, terminal, log view, monitor channel, trace) and what the disks of
// a --snapshot run hold in memory.
struct HostEnds {
    SerialHost serial;
    KlogView klog;
    std::unique_ptr<MonitorPort> monitor;
    std::unique_ptr<Trace> trace;
    std::unique_ptr<Display> display;
    std::vector<AtaDisk::Overlay> overlays;
    bool opened = false;
};

class Machine {
public:
    explicit Machine(const MachineOptions& opt, std::unique_ptr<HostEnds> ends = nullptr);
    // The host ends, for the machine built next (after Outcome::Reboot).
    std::unique_ptr<HostEnds> release_ends();
    ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    // Opens the host ends (serial line, log view). False with a message.
    bool open_host(std::string& err);
    // Loads the image, places argv (argv[0] = image name, then the words)
    // and sets the core up as the boot loader leaves it.
    bool boot(const std::string& image_path, const std::vector<std::string>& words, std::string& err);

    // Runs until the machine stops (power-off, reset, limit, hang, fault...),
    // or, given interrupted, until it returns true (Outcome::Interrupted;
    // polled every few ms).
    Outcome run();
    Outcome run(const std::function<bool()>& interrupted);
    // For the debugger: one instruction, or run until a breakpoint, the end
    // of the machine, or interrupted() returns true (polled every few ms).
    Stop resume(bool single_step, const std::function<bool()>& interrupted);
    // The outcome behind the last resume() that ended the machine, if any.
    std::optional<Outcome> ended() const { return ended_; }

    // The exit status an outcome gives.
    static Exit status_of(Outcome o);
    // For the debugger: the exit status once the last resume() ended the
    // machine for good, else -1 (a fault leaves it to be looked at).
    int exit_status() const;

    // Flushes every output, reports the outcome (and the statistics when
    // asked) on stderr and answers the exit status.
    Exit finish(Outcome o);

    // Gives the terminal back (before exiting on an error).
    void release_terminal();

    // Debugger breakpoints. The machine's own stop (at `panic`, for the
    // notice) uses the same mechanism in the core; a breakpoint the
    // debugger did not set never ends a run.
    void set_breakpoint(uint32_t va);
    void clear_breakpoint(uint32_t va);
    bool is_breakpoint(uint32_t va) const { return user_bps_.count(va) != 0; }

    // One monitor command (the gdb "monitor" command and the Ctrl-A c
    // prompt share them); answers its text. Sets quit for "quit".
    std::string monitor(const std::string& line, bool& quit);
    // The Ctrl-A c prompt on the console; false when the user quit.
    bool monitor_prompt();
    // While the machine stands still (waiting for the debugger): reads the
    // console's keys; true when the run must end (a signal or a quit).
    bool console_idle();

    Cpu& cpu() { return *cpu_; }
    Bus& bus() { return *bus_; }
    AtaDisk* disk(size_t unit = 0) { return unit < disks_.size() ? disks_[unit].get() : nullptr; }
    I82365& pcic() { return *pcic_; }
    Aiu& aiu() { return *aiu_; }
    Clock& clock() { return *clock_; }
    const ElfImage& image() const { return image_; }

    // Set by the signal handlers main installs.
    static volatile std::sig_atomic_t signal_seen;

private:
    Outcome loop(const std::function<bool()>* interrupted);
    std::optional<Outcome> standby(const std::function<bool()>* interrupted);
    std::optional<Outcome> check_flags(const std::function<bool()>* interrupted);
    void housekeeping(const std::function<bool()>* interrupted);
    void poll_input();
    void paused_wait(const std::function<bool()>* interrupted);
    int host_fds(struct pollfd* fds) const;  // room for 6
    void serve_monitor_port();
    bool wake_possible() const;
    void wait_host(uint64_t until_cycle, const std::function<bool()>* interrupted);
    void realtime_anchor();
    int64_t host_elapsed_ns() const;
    uint64_t host_cycle() const;  // real time: the cycle the host clock stands at
    bool paced();                 // real time now (past --realtime-from)
    void report_state(const char* what, const std::string& detail);
    std::string where(uint32_t pc) const;
    void attach_log_view(const std::string& image_path);
    void console_requests();
    void poll_log();
    void note_panic();
    bool own_stop();  // a stop at one of the machine's own breakpoints, handled
    void enter_panic(const std::string& msg);
    std::string kernel_printf(uint32_t fmt, int first_arg) const;
    bool read_string(uint32_t va, size_t max, std::string& out) const;
    uint32_t arg_word(int slot) const;
    std::string monitor_units(const std::string& which) const;
    std::string monitor_cp0() const;
    std::string monitor_tlb() const;
    std::string monitor_regs() const;
    std::string monitor_card(std::istringstream& args);
    std::string monitor_disks() const;
    bool monitor_address(const std::string& expr, uint32_t& out) const;
    void press_key_now(int line, int sense, uint64_t hold_cycles);
    bool serve_display();
    void display_input_due();

    // The monitor: one row per command in monitor_commands() (monitor.cpp),
    // each with a handler below.
    struct MonitorCall {
        std::string name, format;        // the command word; what follows a '/'
        std::vector<std::string> args;
        bool gdb = false;                // gdb's "monitor": gdb runs the machine
        bool prompt = false;             // the Ctrl-A c prompt: the machine stands still
        bool quit = false, leave = false;  // out: end the run; leave the prompt
    };
    struct MonitorCommand {
        const char* name;
        const char* aliases;  // separated by blanks
        const char* usage;
        const char* help;
        std::string (Machine::*fn)(MonitorCall&);
    };
    static const std::vector<MonitorCommand>& monitor_commands();
    std::string monitor_run(const std::string& line, MonitorCall& call);
    std::string mon_help(MonitorCall&);
    std::string mon_info(MonitorCall&);
    std::string mon_regs(MonitorCall&);
    std::string mon_cp0(MonitorCall&);
    std::string mon_tlb(MonitorCall&);
    std::string mon_x(MonitorCall&);
    std::string mon_log(MonitorCall&);
    std::string mon_units(MonitorCall&);
    std::string mon_card(MonitorCall&);
    std::string mon_stats(MonitorCall&);
    std::string mon_stop(MonitorCall&);
    std::string mon_cont(MonitorCall&);
    std::string mon_step(MonitorCall&);
    std::string mon_sendkey(MonitorCall&);
    std::string mon_screendump(MonitorCall&);
    std::string mon_powerdown(MonitorCall&);
    std::string mon_reset(MonitorCall&);
    std::string mon_quit(MonitorCall&);

    MachineOptions opt_;
    std::unique_ptr<HostEnds> ends_;
    SerialHost& serial_;
    KlogView& klog_;
    std::unique_ptr<MonitorPort>& monitor_port_;
    std::unique_ptr<Trace>& trace_;
    std::unique_ptr<Display>& display_;
    std::unique_ptr<Bus> bus_;
    std::unique_ptr<Clock> clock_;
    std::unique_ptr<Cpu> cpu_;
    std::unique_ptr<UnitContext> ctx_;
    std::unique_ptr<Icu> icu_;
    std::unique_ptr<Giu> giu_;
    std::unique_ptr<Rtc> rtc_;
    std::unique_ptr<Bcu> bcu_;
    std::unique_ptr<Pmu> pmu_;
    std::unique_ptr<Dsu> dsu_;
    std::unique_ptr<Kiu> kiu_;
    std::unique_ptr<Piu> piu_;
    std::unique_ptr<RegisterFile> cmu_, other_units_;
    std::unique_ptr<Aiu> aiu_;
    std::unique_ptr<Lcd> lcd_;
    std::unique_ptr<Uart> uart_;
    OpenBus io_ports_, io_mem_;
    std::vector<std::unique_ptr<Mmio>> traced_;  // --trace unimp wrappers
    std::unique_ptr<I82365> pcic_;
    std::vector<std::unique_ptr<PcCard>> staged_cards_;  // made at boot, for the scripted changes
    std::vector<int> card_events_;
    std::unique_ptr<AtaPort> ide_;
    std::vector<std::unique_ptr<AtaDisk>> disks_;  // IDE units 0 and 1

    ElfImage image_;

    uint64_t poll_every_;         // housekeeping interval in cycles (~1 ms)
    uint64_t next_poll_ = 0;
    uint64_t limit_cycle_ = UINT64_MAX;
    int power_event_ = -1;
    std::vector<uint64_t> presses_;
    size_t next_press_ = 0;
    std::vector<int> button_events_;  // one per edge of a scripted button
    std::vector<int> key_events_;     // one per edge of a scripted key
    std::vector<int> stroke_events_;  // one per scripted stroke: down, moves, up
    std::vector<int> carrier_events_; // one per scripted carrier change

    bool reset_requested_ = false;
    bool quit_ = false;  // the monitor's quit
    bool paused_ = false;  // the monitor's stop
    bool reboot_requested_ = false;  // the monitor's system_reset
    std::optional<Outcome> pending_end_;  // the machine ended in a monitor step
    // The window: what was typed and clicked there, played to the keyboard
    // and touch units one edge at a time, far enough apart in emulated time
    // for their scans to see each; the picture redrawn when the memory moved.
    std::deque<DisplayInput> display_input_;
    std::vector<DisplayInput> display_polled_;
    int display_event_ = -1;
    uint64_t display_next_ = 0;        // the cycle the next edge may come
    // What the window shows (empty before the first picture): the core
    // writes the display memory directly, so a change is found by comparing.
    std::vector<uint8_t> display_shown_;
    int64_t display_poll_ns_ = 0, display_show_ns_ = 0;  // host times of the next poll and redraw
    int sendkey_event_ = -1;
    int sendkey_line_ = -1, sendkey_sense_ = -1;  // the key sendkey holds down
    std::string strict_fault_;
    std::string hang_reason_;
    std::string limit_reason_;
    std::optional<Outcome> ended_;

    std::set<uint32_t> user_bps_;
    std::optional<uint32_t> panic_pc_;
    bool panicked_ = false, panic_noted_ = false;
    std::string panic_msg_;
    uint64_t panic_end_ = UINT64_MAX;  // --exit-on-panic: the cycle the run ends

    // Real time: cycle rt_cycle_ was at host time rt_host_ns_.
    uint64_t rt_cycle_ = 0;
    uint64_t start_cycle_ = 0;  // --clock-start
    bool started_ = false;      // the first housekeeping has run
    uint64_t rt_from_cycle_ = 0;  // --realtime-from
    bool paced_ = false;
    int64_t rt_host_ns_ = 0;
    int64_t last_interrupt_check_ns_ = 0;
};

}  // namespace emu

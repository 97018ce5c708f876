/*
 * Assembles an emulated VR41xx machine from core, bus, units, disks and cards, boots a kernel
 * image on it and runs it to an outcome. The constructor wires the units, open_host() connects the
 * host's ends and boot() loads the kernel; run() or resume() comes after these. loop() alternates
 * between running the core up to a cycle budget, housekeeping about once per emulated millisecond,
 * and standby() while the core sleeps. Stop requests are left in flags, which check_flags() turns
 * into an Outcome for finish() to report. Emulated time is clock_->now, shared by units and
 * scripted events; host time enters through an anchor when the run is paced.
 */
#include "machine/machine.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <poll.h>
#include <unistd.h>

namespace emu {

// The type is one that a signal handler may write. The loops test it between steps, so a signal
// ends the run at the next check and not in the middle of an instruction.
volatile std::sig_atomic_t Machine::signal_seen = 0;

namespace {
// A 64-bit MIPS register holds a 32-bit value sign-extended: 0x80001000 becomes
// 0xFFFFFFFF80001000. An address put into a register without this would not be a valid kseg0
// address to a 64-bit core.
uint64_t sx32(uint32_t v) { return uint64_t(int64_t(int32_t(v))); }

int64_t host_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

uint64_t host_rtc_count() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    // Whole seconds and the nanosecond rest are scaled apart, so the products stay far from 64-bit
    // overflow; half a second adds half of Rtc::kHz ticks, rounded down.
    return uint64_t(ts.tv_sec) * Rtc::kHz + uint64_t(ts.tv_nsec) * Rtc::kHz / 1000000000u;
}

constexpr uint64_t kNever = UINT64_MAX;

// An unmodelled unit or window under --trace unimp: every access is noted
// with the instruction behind it, then served as before.
class UnimpTrace final : public Mmio {
public:
    UnimpTrace(Mmio* inner, const char* name, Cpu& cpu, Trace& t)
        : inner_(inner), name_(name), cpu_(cpu), t_(t) {}
    uint32_t read(uint32_t pa, unsigned size) override {
        const uint32_t v = inner_->read(pa, size);
        // size counts bytes, so a size of 2 is logged as a 16-bit access with four hex digits. The
        // read comes first because the line shows its result; a write already has its value and is
        // logged before it is passed on.
        t_.line(cpu_.instructions(), "unimp: pc 0x%08x %u-bit read of %s 0x%08x -> 0x%0*x", cpu_.access_pc(),
                size * 8, name_, pa, int(size * 2), v);
        return v;
    }
    void write(uint32_t pa, unsigned size, uint32_t v) override {
        t_.line(cpu_.instructions(), "unimp: pc 0x%08x %u-bit write of %s 0x%08x <- 0x%0*x", cpu_.access_pc(),
                size * 8, name_, pa, int(size * 2), v);
        inner_->write(pa, size, v);
    }

private:
    Mmio* inner_;
    const char* name_;
    Cpu& cpu_;
    Trace& t_;
};
}  // namespace

// ends may have been moved from by the time the later initialisers run, so they read through
// ends_. Members are initialised in declaration order, whatever the order here, so ends_ must stay
// declared ahead of everything that is built from it.
Machine::Machine(const MachineOptions& opt, std::unique_ptr<HostEnds> ends)
    : opt_(opt), ends_(ends ? std::move(ends) : std::make_unique<HostEnds>()), serial_(ends_->serial),
      klog_(ends_->klog), monitor_port_(ends_->monitor), trace_(ends_->trace),
      display_(ends_->display) {
    const uint64_t hz = Bcu::core_hz();
    bus_ = std::make_unique<Bus>(opt_.mem_mb << 20);
    clock_ = std::make_unique<Clock>(hz);
    start_cycle_ = uint64_t(opt_.clock_start * double(hz));
    rt_from_cycle_ = uint64_t(opt_.realtime_from * double(hz));
    // With realtime_from at 5 s and a clock starting at 0, the run begins unpaced and paced()
    // switches it over once the clock reaches 5 s; a clock that starts at 5 s or later is paced
    // from the outset.
    paced_ = opt_.realtime && rt_from_cycle_ <= start_cycle_;
    clock_->now = start_cycle_;
    cpu_ = std::make_unique<Cpu>(*bus_, *clock_);
    if (opt_.jit_buffer_kb) cpu_->set_jit_buffer(size_t(opt_.jit_buffer_kb) << 10);
    cpu_->set_engine(opt_.jit ? Cpu::Engine::Jit : Cpu::Engine::Interp);
    ctx_ = std::make_unique<UnitContext>(*clock_);
    if (opt_.strict) {
        ctx_->reject = [this](const std::string& msg) {
            // Only the first rejection is kept, since later ones may just follow from it. The
            // yield asks the core to hand back control, and check_flags() then ends the run with
            // Outcome::Fault.
            if (strict_fault_.empty()) strict_fault_ = msg;
            cpu_->yield();
        };
    }
    Cpu* cpu = cpu_.get();

    icu_ = std::make_unique<Icu>(*ctx_, [cpu](bool l) { cpu->set_irq(2, l); });
    Icu* icu = icu_.get();
    giu_ = std::make_unique<Giu>(*ctx_, *icu);
    uint64_t rtc0 = opt_.rtc_time ? uint64_t(*opt_.rtc_time * double(Rtc::kHz)) : host_rtc_count();
    rtc_ = std::make_unique<Rtc>(
        *ctx_,
        Rtc::Lines{[icu](bool l) { icu->set_line1(Icu::kAlarm, l); },
                   [cpu](bool l) { cpu->set_irq(3, l); },
                   [cpu](bool l) { cpu->set_irq(4, l); }},
        rtc0);
    bcu_ = std::make_unique<Bcu>(*ctx_);
    pmu_ = std::make_unique<Pmu>(*ctx_, [icu](bool l) { icu->set_line1(Icu::kPower, l); });
    dsu_ = std::make_unique<Dsu>(*ctx_, [this] {
        reset_requested_ = true;
        cpu_->yield();
    });
    cmu_ = std::make_unique<RegisterFile>(*ctx_, "clock mask unit", 0x60, 0x7E);
    RegisterFile* cmu = cmu_.get();
    // The clock mask register is read each time the unit asks, so a kernel that switches a unit's
    // clock on or off is followed without any notification between the units.
    kiu_ = std::make_unique<Kiu>(*ctx_, *icu, [cmu] { return (cmu->reg_read(0x60) & 0x0008) != 0; });
    piu_ = std::make_unique<Piu>(*ctx_, *icu, [cmu] { return (cmu->reg_read(0x60) & 0x0001) != 0; });
    other_units_ = std::make_unique<RegisterFile>(*ctx_, "VR41xx unit", 0x000, 0xFFE);
    aiu_ = std::make_unique<Aiu>(*ctx_, *bus_, *icu, [cmu] { return cmu->reg_read(0x60); });
    uart_ = std::make_unique<Uart>(*ctx_, [icu](bool l) { icu->set_line1(Icu::kSerial, l); },
                                   [this](uint8_t c) { serial_.put(c); });

    if (opt_.trace.any()) {
        // A trace handed over with the host ends is kept, so a machine that takes over another's
        // ends goes on writing to the same one.
        if (!trace_) trace_ = std::make_unique<Trace>(opt_.trace);
        cpu_->set_trace(trace_.get());
    }
    // Units and windows without a model behind them.
    auto unimp = [this](Mmio* m, const char* name) -> Mmio* {
        if (!opt_.trace.unimp) return m;
        traced_.push_back(std::make_unique<UnimpTrace>(m, name, *cpu_, *trace_));
        return traced_.back().get();
    };
    Bus& b = *bus_;
    // This range spans the whole 0x1000 bytes, so the smaller unit ranges below overlap it. What
    // they do not claim is left to other_units_, a plain register file.
    b.map(kUnitBase, 0x1000, unimp(other_units_.get(), "unmodelled unit register"), "VR41xx units");
    b.map(kUnitBase + 0x00, 0x20, bcu_.get(), "bus unit");
    b.map(kUnitBase + 0x60, 0x20, unimp(cmu_.get(), "clock mask unit"), "clock mask unit");
    b.map(kUnitBase + 0x80, 0x20, icu_.get(), "interrupt unit");
    b.map(kUnitBase + 0x200, 0x20, icu_.get(), "interrupt unit 2");
    b.map(kUnitBase + 0xA0, 0x20, pmu_.get(), "power unit");
    b.map(kUnitBase + 0xC0, 0x20, rtc_.get(), "RTC unit");
    b.map(kUnitBase + 0x1C0, 0x20, rtc_.get(), "RTC unit 2");
    b.map(kUnitBase + 0xE0, 0x20, dsu_.get(), "deadman switch");
    b.map(kUnitBase + 0x100, 0x20, giu_.get(), "GPIO unit");
    b.map(kUnitBase + 0x20, 0x20, aiu_.get(), "DMA address unit");
    b.map(kUnitBase + 0x40, 0x20, aiu_.get(), "DMA control unit");
    b.map(kUnitBase + 0x160, 0x20, aiu_.get(), "audio unit");
    b.map(kUnitBase + 0x120, 0x20, piu_.get(), "touch panel unit");
    b.map(kUnitBase + 0x2A0, 0x20, piu_.get(), "touch panel unit 2");
    b.map(kUnitBase + 0x180, 0x20, kiu_.get(), "keyboard unit");
    b.map(kSerialBase, 0x10, uart_.get(), "serial unit");
    lcd_ = std::make_unique<Lcd>();
    b.map(kLcdBase, Lcd::kBytes, lcd_.get(), "LCD memory");
    // The controller decodes its card windows anywhere in both windows and
    // leaves the rest to them.
    pcic_ = std::make_unique<I82365>(*giu_, *unimp(&io_ports_, "I/O port window"),
                                     *unimp(&io_mem_, "I/O memory window"));
    b.map(kIoMemBase, 0x04000000, pcic_.get(), "PC Card memory windows");
    b.map(kIoPortBase, 0x04000000, pcic_.get(), "PC Card controller and I/O windows");
    if (!opt_.disks.empty()) {
        Giu* giu = giu_.get();
        // The pin carries the inverse of the IDE interrupt: the callback passes !l, so an asserted
        // line pulls the pin low. Setting it high before the port exists keeps the kernel from
        // seeing a request that no disk has made.
        giu->set_input(kIdeGpioPin, true);  // idle high
        ide_ = std::make_unique<AtaPort>([giu](bool l) { giu->set_input(kIdeGpioPin, !l); });
        // An IDE port has two units, so a third disk or later is not attached. Fault injection
        // applies to unit 0 alone.
        for (size_t u = 0; u < opt_.disks.size() && u < 2; ++u) {
            disks_.push_back(std::make_unique<AtaDisk>(*clock_, ide_->unit_line(int(u))));
            AtaDisk& d = *disks_.back();
            d.set_unit(int(u));
            d.set_lba(opt_.disk_lba);
            if (u == 0) d.set_faults(opt_.disk_faults);
            ide_->attach(int(u), &d);
        }
        b.map(kIoPortBase + ata::kDataPort, 8, ide_.get(), "IDE task file");
        b.map(kIoPortBase + ata::kControlPort, 1, ide_.get(), "IDE control");
    }

    // One emulated millisecond; loop() never gives the core a budget that reaches past the next
    // poll, so this also bounds how long typed input waits in emulated time.
    poll_every_ = hz / 1000;
    if (opt_.max_seconds > 0) limit_cycle_ = start_cycle_ + uint64_t(std::ceil(opt_.max_seconds * double(hz)));

    for (double s : opt_.power_presses) presses_.push_back(uint64_t(s * double(hz)));
    std::sort(presses_.begin(), presses_.end());
    power_event_ = clock_->add_event([this] {
        // Presses that are already due are skipped together. With presses at 1, 1 and 2 s, the
        // firing at 1 s presses once, steps over both entries and schedules the one at 2 s.
        pmu_->press_power();
        while (next_press_ < presses_.size() && presses_[next_press_] <= clock_->now) ++next_press_;
        if (next_press_ < presses_.size()) clock_->schedule(power_event_, presses_[next_press_]);
    });
    if (!presses_.empty()) clock_->schedule(power_event_, presses_[0]);

    for (const auto& [at, e] : opt_.serial_inject) uart_->inject(at, e);
    {
        std::vector<double> t = opt_.serial_carrier_toggles;
        std::sort(t.begin(), t.end());
        bool on = true;
        for (double s : t) {
            // The line counts as connected at first, so toggles at 2 and 5 s drop it at 2 and
            // restore it at 5. Sorting comes first because each event captures its own level, and
            // that level depends on its place in time.
            on = !on;
            Uart* u = uart_.get();
            int ev = clock_->add_event([u, on] { u->set_connected(on); });
            carrier_events_.push_back(ev);
            clock_->schedule(ev, uint64_t(s * double(hz)));
        }
    }

    // Scripted buttons drive their pins high while pressed, low otherwise.
    for (const auto& bp : opt_.button_presses) {
        Giu* giu = giu_.get();
        const int pin = bp.pin;
        for (bool level : {true, false}) {
            int ev = clock_->add_event([giu, pin, level] { giu->set_input(pin, level); });
            button_events_.push_back(ev);
            // A press at 3 s held for 0.5 s becomes two events, high at 3 s and low at 3.5 s. Both
            // times are absolute on the emulated clock, not counted from clock_start.
            clock_->schedule(ev, uint64_t((bp.at + (level ? 0 : bp.hold)) * double(hz)));
        }
    }
    for (const auto& sh : opt_.screenshots_at) {
        Lcd* lcd = lcd_.get();
        int ev = clock_->add_event([lcd, sh] {
            std::string err;
            if (!lcd->write_png(sh.file, err)) std::fprintf(stderr, "tamro-emu: %s\n", err.c_str());
        });
        key_events_.push_back(ev);
        clock_->schedule(ev, uint64_t(sh.at * double(hz)));
    }
    for (const auto& kp : opt_.key_presses) {
        Kiu* kiu = kiu_.get();
        for (bool down : {true, false}) {
            int ev = clock_->add_event([kiu, kp, down] { kiu->set_key(kp.line, kp.sense, down); });
            key_events_.push_back(ev);
            clock_->schedule(ev, uint64_t((kp.at + (down ? 0 : kp.hold)) * double(hz)));
        }
    }
    display_event_ = clock_->add_event([this] { display_input_due(); });
    // A stroke is one event that moves the pen every millisecond from its
    // touch to its lift.
    for (const auto& ts : opt_.touch_strokes) {
        const uint64_t start = uint64_t(ts.at * double(hz)), end = uint64_t((ts.at + ts.hold) * double(hz));
        const uint64_t step = hz / 1000;
        const size_t slot = stroke_events_.size();
        // The event has to reschedule itself, but its id exists only once add_event() has
        // returned. So it captures the slot in stroke_events_ where the id will be stored, and
        // looks it up when it fires.
        stroke_events_.push_back(clock_->add_event([this, ts, start, end, step, slot] {
            const uint64_t now = clock_->now;
            // Tested before the division below, so a stroke with no hold time lifts at once and
            // never divides by zero.
            if (now >= end) {
                piu_->pen(false);
                return;
            }
            // f runs from 0 at the touch towards 1 at the lift. Halfway through a stroke from x0
            // 100 to x1 200, f is 0.5 and the pen is at 150; adding 0.5 rounds to the nearest
            // pixel.
            const double f = double(now - start) / double(end - start);
            piu_->pen(true, uint16_t(ts.x0 + (ts.x1 - ts.x0) * f + 0.5), uint16_t(ts.y0 + (ts.y1 - ts.y0) * f + 0.5));
            // The min keeps the last move from stepping past the end, so the lift comes exactly on
            // time even when the hold is no whole number of milliseconds.
            clock_->schedule(stroke_events_[slot], std::min(end, now + step));
        }));
        clock_->schedule(stroke_events_.back(), start);
    }
}

Machine::~Machine() {
    // After release_ends() the pointer is null and the terminal belongs to the machine that took
    // the ends, so it must not be restored here.
    if (ends_) serial_.restore_terminal();
}

std::unique_ptr<HostEnds> Machine::release_ends() {
    poll_log();
    klog_.end_line();
    klog_.flush();
    serial_.flush();
    // Overlays are stored in disk order because boot() hands them back by index. They are taken
    // from the disks before the ends leave, so what the guest wrote goes along with them.
    ends_->overlays.clear();
    for (auto& d : disks_) ends_->overlays.push_back(d->take_overlay());
    // Tells the next machine's open_host() to reuse these ends and open nothing again. Once the
    // return has moved ends_ out, this object no longer owns its consoles or its log view.
    ends_->opened = true;
    return std::move(ends_);
}

// The monitor's sendkey: down now, up hold_cycles later; a key still held
// from the last one comes up first.
void Machine::press_key_now(int line, int sense, uint64_t hold_cycles) {
    // The release event is made at the first use and then reused, so repeated sendkey commands do
    // not pile up events. sendkey_line_ is -1 while no key is held.
    if (sendkey_event_ < 0)
        sendkey_event_ = clock_->add_event([this] {
            kiu_->set_key(sendkey_line_, sendkey_sense_, false);
            sendkey_line_ = -1;
        });
    if (sendkey_line_ >= 0) kiu_->set_key(sendkey_line_, sendkey_sense_, false);
    sendkey_line_ = line;
    sendkey_sense_ = sense;
    kiu_->set_key(line, sense, true);
    clock_->schedule(sendkey_event_, clock_->now + hold_cycles);
}

void Machine::release_terminal() { serial_.restore_terminal(); }

namespace {
constexpr int64_t kDisplayPollNs = 10000000;  // the window's input, 100 times a second
constexpr int64_t kDisplayShowNs = 33000000;  // its picture, at most 30 times a second
}  // namespace

// The window between instructions (host time decides, so a fast or a slow
// machine costs the host the same): its input queued for the units, its
// picture redrawn when the memory changed. True when input came.
bool Machine::serve_display() {
    if (!display_) return false;
    const int64_t t = host_ns();
    // Callers come here far more often than the window needs. The steady host clock turns away
    // calls until 10 ms have passed since the last poll that was let through.
    if (t < display_poll_ns_) return false;
    display_poll_ns_ = t + kDisplayPollNs;
    display_polled_.clear();
    display_->poll(display_polled_);
    for (const DisplayInput& in : display_polled_) {
        if (in.kind == DisplayInput::Kind::Close) {
            quit_ = true;  // as Ctrl-A x
            cpu_->yield();
            continue;
        }
        // A drag's moves that the panel has not been given yet: the last counts.
        if (in.kind == DisplayInput::Kind::PenMove && !display_input_.empty() &&
            display_input_.back().kind == DisplayInput::Kind::PenMove)
            display_input_.back() = in;
        else
            display_input_.push_back(in);
    }
    // display_next_ is the earliest cycle at which the panel or keyboard may see another edge. If
    // a key went down at cycle time 0 and its release arrives at 3 ms, the release is still held
    // back to 25 ms.
    if (!display_input_.empty() && !clock_->pending(display_event_))
        clock_->schedule(display_event_, std::max(clock_->now, display_next_));
    // The copy in display_shown_ is what the window last got. It is empty before the first
    // picture, which forces that one out; after that an unchanged screen costs one comparison and
    // no redraw.
    if (t >= display_show_ns_ &&
        (display_shown_.empty() || std::memcmp(display_shown_.data(), lcd_->memory(), Lcd::kBytes) != 0)) {
        display_->show(lcd_->memory());
        display_shown_.assign(lcd_->memory(), lcd_->memory() + Lcd::kBytes);
        display_show_ns_ = t + kDisplayShowNs;
    }
    return !display_polled_.empty();
}

// The next edge from the window reaches its unit. A key stays down (or up)
// 25 ms, longer than one scan of the keyboard (17 ms as the kernel sets it
// up), and a touch as long, past the panel's first sample; a drag moves the
// pen every 10 ms.
void Machine::display_input_due() {
    if (display_input_.empty()) return;
    const DisplayInput in = display_input_.front();
    display_input_.pop_front();
    uint64_t gap_ms = 25;
    switch (in.kind) {
    // A key number packs both matrix coordinates: the quotient by Kiu::kSense is the line and the
    // remainder the sense bit.
    case DisplayInput::Kind::Key: kiu_->set_key(in.key / Kiu::kSense, in.key % Kiu::kSense, in.down); break;
    case DisplayInput::Kind::PenDown: piu_->pen(true, uint16_t(in.x), uint16_t(in.y)); break;
    case DisplayInput::Kind::PenMove:
        piu_->pen(true, uint16_t(in.x), uint16_t(in.y));
        gap_ms = 10;
        break;
    case DisplayInput::Kind::PenUp: piu_->pen(false); break;
    case DisplayInput::Kind::Close: break;
    }
    // Recorded even when the queue has run empty, because serve_display() needs it to space out an
    // edge that arrives later.
    display_next_ = clock_->now + clock_->hz() / 1000 * gap_ms;
    if (!display_input_.empty()) clock_->schedule(display_event_, display_next_);
}

bool Machine::open_host(std::string& err) {
    if (ends_->opened) {
        // Rebooted in place: the ends are open; the line is as it was.
        if (serial_.kind() == SerialHost::Kind::None && opt_.serial_input.empty()) uart_->set_connected(false);
        // The units are new even though the ends are not, so the fresh serial unit has to be told
        // the state of the line again. A serial input script is not fed a second time on this
        // path.
        uart_->set_input_open(serial_.input_open());
        return true;
    }
    if (trace_ && !trace_->open(err)) return false;
    if (!serial_.open(opt_.serial, opt_.serial_input.empty(), err)) return false;
    if (serial_.kind() == SerialHost::Kind::Pty)
        std::fprintf(stderr, "tamro-emu: serial line on %s\n", serial_.pty_name().c_str());
    if (serial_.kind() == SerialHost::Kind::Tcp)
        std::fprintf(stderr, "tamro-emu: serial line on tcp 127.0.0.1:%d\n", serial_.tcp_port());
    if (!opt_.monitor.empty()) {
        monitor_port_ = std::make_unique<MonitorPort>();
        // The monitor's channel is given the serial host, so the serial line has to be open before
        // this.
        if (!monitor_port_->open(opt_.monitor, serial_, err)) return false;
    }
    if (!klog_.open(opt_.klog, opt_.klog_raw, err)) return false;
    if (!open_display(opt_.display, display_, err)) return false;
    if (!klog_.pty_name().empty())
        std::fprintf(stderr, "tamro-emu: kernel log on %s\n", klog_.pty_name().c_str());
    if (!opt_.audio_wav.empty() && !aiu_->capture().open(opt_.audio_wav, err)) return false;
    if (!opt_.serial_input.empty()) {
        std::vector<uint8_t> data;
        if (!read_host_file(opt_.serial_input, kMaxRam, data, err)) {
            err = "serial input " + err;
            return false;
        }
        // A script plays as a terminal would that honours DTR and RTS.
        uart_->set_sender_waits_for_dtr_rts(true);
        uart_->feed(data.data(), data.size());
    }
    // Nothing at the far end of a line that is not connected.
    if (serial_.kind() == SerialHost::Kind::None && opt_.serial_input.empty()) uart_->set_connected(false);
    uart_->set_input_open(serial_.input_open());
    return true;
}

bool Machine::boot(const std::string& image_path, const std::vector<std::string>& words,
                   std::string& err) {
    for (size_t u = 0; u < disks_.size(); ++u) {
        if (!disks_[u]->open(opt_.disks[u], opt_.disk_read_only, err, opt_.snapshot)) return false;
        // The overlay goes on after the open, and is moved, so each one serves a single boot. On a
        // first boot the list is empty and the disks start with none.
        if (u < ends_->overlays.size()) disks_[u]->set_overlay(std::move(ends_->overlays[u]));
    }
    for (const auto& c : opt_.cards) {
        auto card = make_card(c.desc, *clock_, err, opt_.snapshot);
        if (!card || !pcic_->insert(c.slot, std::move(card), err)) {
            err = "--card " + std::to_string(c.slot) + ":" + c.desc + ": " + err;
            return false;
        }
    }
    // Scripted changes: the cards are made (their files opened) now, so that
    // a bad one stops the run before it starts.
    for (const auto& ch : opt_.card_changes) {
        std::unique_ptr<PcCard> card;
        // An empty description stands for an ejection: no card is made, and the null entry staged
        // for it tells the event below to eject.
        if (!ch.desc.empty() && !(card = make_card(ch.desc, *clock_, err, opt_.snapshot))) {
            err = "--card-insert " + ch.desc + ": " + err;
            return false;
        }
        const size_t i = staged_cards_.size();
        staged_cards_.push_back(std::move(card));
        const int slot = ch.slot;
        // The event captures an index and not a pointer, since staged_cards_ may still grow and
        // move its elements. The insertion moves the card out of its entry, so each event uses its
        // card once.
        const int ev = clock_->add_event([this, i, slot] {
            if (!staged_cards_[i]) {
                pcic_->eject(slot);
                return;
            }
            std::string e;
            if (!pcic_->insert(slot, std::move(staged_cards_[i]), e))
                std::fprintf(stderr, "tamro-emu: card change at %.3f s: %s\n",
                             double(clock_->now) / double(clock_->hz()), e.c_str());
        });
        card_events_.push_back(ev);
        clock_->schedule(ev, uint64_t(ch.at * double(clock_->hz())));
    }
    if (!image_.read_file(image_path, err)) return false;
    // The argument area is passed as reserved, so an image that overlaps it is refused. Otherwise
    // place_boot_args(), which writes later, would overwrite part of the kernel.
    if (!image_.load(*bus_, err, kArgAreaStart, kArgAreaEnd)) {
        err = image_path + ": " + err;
        return false;
    }
    std::vector<std::string> args;
    size_t slash = image_path.find_last_of('/');
    // As for any program, argument 0 is the name without its directory: images/vmlinux becomes
    // vmlinux, and the given words follow it.
    args.push_back(slash == std::string::npos ? image_path : image_path.substr(slash + 1));
    args.insert(args.end(), words.begin(), words.end());
    BootArgs ba;
    if (!place_boot_args(*bus_, args, ba, err)) return false;

    // The core as the boot loader leaves it: kernel mode, interrupts off,
    // exception vectors still at the boot location.
    cpu_->reset();
    cpu_->set_cp0(12, 0x00400000);  // BEV
    // By the MIPS calling convention these are a0 and a1 for argc and argv, t9 for the called
    // address and sp for the stack. With 16 MB of RAM the stack starts at 0x01000000 - 32 =
    // 0x00FFFFE0, already a multiple of 16, which kseg0 shows at 0x80FFFFE0.
    cpu_->gpr[4] = ba.argc;
    cpu_->gpr[5] = sx32(ba.argv);
    cpu_->gpr[25] = sx32(image_.entry());
    cpu_->gpr[29] = sx32(0x80000000u | ((bus_->ram_size() - 32) & ~15u));
    cpu_->pc = image_.entry();

    // the names the start needs, in one pass over the image's symbols
    image_.look_up({"log_buf", "log_oldest", "log_count", "panic"});
    attach_log_view(image_path);
    image_.drop_bytes();
    // The panic notice: the core stops at the entry of `panic` (a patched
    // breakpoint in kseg0 costs nothing while it is not reached).
    const ElfSymbol* p = image_.symbol("panic");
    // Only a word-aligned function in kseg0 or kseg1 qualifies: those addresses bypass the TLB, so
    // the breakpoint can be placed before the kernel has set up any mapping. Without one,
    // poll_log() still notices the panic from the log text.
    if (p && p->function && !(p->value & 3) && p->value >= 0x80000000u && p->value < 0xC0000000u) {
        panic_pc_ = p->value;
        cpu_->add_breakpoint(p->value);
    }
    realtime_anchor();
    next_poll_ = clock_->now;  // the log view looks before the first instruction
    return true;
}

// The log view reads the ring through the image's symbols; everything it
// reads must lie in RAM, and the ring is no larger than its symbol says.
void Machine::attach_log_view(const std::string& image_path) {
    const ElfSymbol* buf = image_.symbol("log_buf");
    const ElfSymbol* oldest = image_.symbol("log_oldest");
    const ElfSymbol* count = image_.symbol("log_count");
    const bool shown = opt_.klog != "none";
    if (!buf || !oldest || !count) {
        if (shown)
            std::fprintf(stderr,
                         "tamro-emu: warning: %s has no log_buf, log_oldest and log_count symbols "
                         "(stripped?): the kernel-log view is off\n",
                         image_path.c_str());
        return;
    }
    const uint32_t ram = bus_->ram_size();
    auto phys = [ram](uint32_t va, uint32_t len, uint32_t& pa) {
        if (va < 0x80000000u || va >= 0xC0000000u) return false;
        // Dropping the top three bits gives the physical address: 0x80012340 and 0xA0012340 both
        // become 0x00012340. The length is compared with ram - pa, which cannot overflow the way
        // pa + len could.
        pa = va & 0x1FFFFFFFu;
        return pa < ram && len <= ram - pa;
    };
    const uint32_t ring = buf->size ? buf->size : 16384;
    uint32_t b, o, c;
    // A power of two has a single bit set, so 16384 & 16383 is 0. The log view finds a byte by
    // masking with ring - 1, which would pick wrong places for any other size.
    if ((ring & (ring - 1)) || !phys(buf->value, ring, b) || !phys(oldest->value, 4, o) ||
        !phys(count->value, 4, c)) {
        if (shown)
            std::fprintf(stderr,
                         "tamro-emu: warning: the kernel log ring of %s is not readable (%u bytes "
                         "at 0x%08x: not a power of two, or not in RAM through kseg0/kseg1): the "
                         "kernel-log view is off\n",
                         image_path.c_str(), ring, buf->value);
        return;
    }
    klog_.attach(b, ring, o, c);
}

void Machine::realtime_anchor() {
    rt_cycle_ = clock_->now;
    rt_host_ns_ = host_ns();
    // Until the machine runs, a clock started late counts as host time
    // already gone by, as in a session that has been up that long.
    if (!started_) {
        // Take a clock starting at 60 s and a multiple of 2. The cycle anchor goes back to 0 and
        // the host anchor 30 s into the past; 30 s of host time times 2 is 60 s, so host_cycle()
        // begins at the clock's own start.
        rt_cycle_ -= start_cycle_;
        rt_host_ns_ -= int64_t(double(clock_->cycles_to_ns(start_cycle_)) / opt_.realtime_multiple);
    }
}

bool Machine::paced() {
    if (!paced_ && opt_.realtime && clock_->now >= rt_from_cycle_) {
        // This switch happens once and is not undone. Without a new anchor, the host time spent in
        // the unpaced stretch would be compared with cycles that ran at another speed.
        paced_ = true;
        realtime_anchor();  // the host's clock takes over from here
    }
    return paced_;
}

// Host time since the anchor, in emulated nanoseconds.
int64_t Machine::host_elapsed_ns() const {
    int64_t d = host_ns() - rt_host_ns_;
    // At a multiple of 1 the integer is returned as it is, so a long session loses nothing to
    // rounding in a double.
    return opt_.realtime_multiple == 1 ? d : int64_t(double(d) * opt_.realtime_multiple);
}

uint64_t Machine::host_cycle() const {
    int64_t d = host_elapsed_ns();
    // A negative difference counts as none, because the conversion takes an unsigned number and
    // would turn it into an enormous time.
    return rt_cycle_ + (d > 0 ? clock_->ns_to_cycles(uint64_t(d)) : 0);
}

int Machine::host_fds(struct pollfd* fds) const {
    // Fills the caller's array with the serial line's descriptors and then the monitor's. The
    // callers here provide six entries, which has to cover both together.
    int n = serial_.poll_fds(fds);
    if (monitor_port_) n += monitor_port_->poll_fds(fds + n);
    return n;
}

// Commands typed on the monitor's own channel, run between instructions.
void Machine::serve_monitor_port() {
    for (const std::string& line : monitor_port_->take_lines()) {
        MonitorCall call;
        std::string out = monitor_run(line, call);
        if (call.quit) {
            // A quit command gets no answer, and lines typed after it are dropped, since the run
            // ends at the next check.
            quit_ = true;
            return;
        }
        monitor_port_->answer(out);
    }
}

void Machine::poll_input() {
    uint8_t buf[256];
    size_t n = serial_.read_input(buf, sizeof buf);
    if (n) uart_->feed(buf, n);
    // While a script supplies the serial input, the state of the host's line is left alone, so a
    // closed terminal does not cut the script short.
    if (serial_.kind() != SerialHost::Kind::None && opt_.serial_input.empty())
        uart_->set_input_open(serial_.input_open());
    console_requests();
    if (monitor_port_) serve_monitor_port();
    serve_display();
}

bool Machine::console_idle() {
    if (!signal_seen && !quit_) {
        serial_.flush();
        klog_.flush();
        poll_input();
    }
    // True tells the caller to stop waiting. The host ends are served only while no end is
    // requested, but a request that comes in during that service is seen here at once.
    return signal_seen || quit_ || serial_.quit_requested();
}

void Machine::console_requests() {
    // Requests are taken until none is left, so several key commands read in one go are all
    // carried out in this call.
    for (;;) {
        switch (serial_.take_request()) {
        case SerialHost::Request::None: return;
        case SerialHost::Request::Help:
            std::fputs("\ntamro-emu keys:\n"
                       "  Ctrl-A h       this help\n"
                       "  Ctrl-A x       quit the emulator (pulling the plug)\n"
                       "  Ctrl-A c       monitor prompt (registers, CP0, TLB, kernel log, units)\n"
                       "  Ctrl-A b       send a break on the serial line\n"
                       "  Ctrl-A p       press the power switch (the kernel writes back and powers off)\n"
                       "  Ctrl-A Ctrl-A  send Ctrl-A\n",
                       stderr);
            break;
        case SerialHost::Request::Monitor:
            klog_.flush();
            serial_.flush();
            if (!monitor_prompt()) quit_ = true;
            realtime_anchor();  // time stood still at the prompt
            break;
        case SerialHost::Request::PowerSwitch:
            pmu_->press_power();
            break;
        case SerialHost::Request::Break:
            uart_->receive_break();
            break;
        }
    }
}

// Sleeps (real time) until the host clock reaches until_cycle, or typed
// input, a signal or the debugger needs attention.
void Machine::wait_host(uint64_t until_cycle, const std::function<bool()>* interrupted) {
    for (;;) {
        if (signal_seen || serial_.quit_requested() || quit_) return;
        if (interrupted && (*interrupted)()) return;
        uint64_t hc = host_cycle();
        if (hc >= until_cycle) return;
        // Cycles still to go become host nanoseconds: 20 ms of emulated time at a multiple of 2 is
        // 10 ms of sleep. The added 1 makes up for rounding down, which could otherwise ask for a
        // sleep of zero and spin.
        uint64_t ns = uint64_t(double(clock_->cycles_to_ns(until_cycle - hc)) / opt_.realtime_multiple) + 1;
        int64_t cap = interrupted ? 5000000 : display_ ? kDisplayPollNs : 50000000;  // ms-scale polling for the debugger
        // The cap stays under a second, so tv_sec can be 0. It also bounds how long a debugger's
        // interrupt or the window goes unserved, as the loop comes back to test them after each
        // sleep.
        struct timespec ts{0, long(std::min<uint64_t>(ns, uint64_t(cap)))};
        struct pollfd p[6];
        int r = ::ppoll(p, nfds_t(host_fds(p)), &ts, nullptr);
        if (r > 0) {
            size_t before = uart_->line_backlog();
            poll_input();
            // A changed backlog means that input may now raise an interrupt, so the caller must
            // look at the machine again before the wait is over. For the same reason it returns
            // when the input has closed.
            if (uart_->line_backlog() != before || !serial_.input_open()) return;
        }
        if (serve_display()) return;  // an edge from the window is due
    }
}

std::optional<Outcome> Machine::check_flags(const std::function<bool()>* interrupted) {
    // The first condition that holds decides the outcome, so the order is a ranking: a signal or a
    // quit wins over a panic, and a panic's end over a fault or a limit.
    if (signal_seen) return Outcome::Signal;
    if (serial_.quit_requested() || quit_) return Outcome::Quit;
    if (pending_end_) return *pending_end_;
    if (reboot_requested_) return Outcome::Reboot;
    if (!serial_.output_ok() || !klog_.output_ok()) return Outcome::OutputClosed;
    if (clock_->now >= panic_end_) return Outcome::Panic;
    if (!strict_fault_.empty()) return Outcome::Fault;
    if (reset_requested_) return Outcome::Reset;
    if (opt_.max_insns && cpu_->instructions() >= opt_.max_insns) {
        limit_reason_ = std::to_string(opt_.max_insns) + " instructions";
        return Outcome::Limit;
    }
    // Cycles skipped in STANDBY count against the instruction limit too, so
    // a kernel that keeps sleeping ends where a polling one would.
    if (opt_.max_insns && clock_->now - start_cycle_ >= opt_.max_insns) {
        limit_reason_ = std::to_string(opt_.max_insns) + " cycles (" +
                        std::to_string(cpu_->instructions()) + " instructions, the rest in STANDBY)";
        return Outcome::Limit;
    }
    if (clock_->now >= limit_cycle_) {
        char b[64];
        std::snprintf(b, sizeof b, "%g emulated seconds", opt_.max_seconds);
        limit_reason_ = b;
        return Outcome::Limit;
    }
    if (interrupted) {
        int64_t t = host_ns();
        // The callback may be costly, so it is asked at most about every 2 ms of host time,
        // however often the loop comes round.
        if (t - last_interrupt_check_ns_ > 2000000) {
            last_interrupt_check_ns_ = t;
            if ((*interrupted)()) return Outcome::Interrupted;
        }
    }
    return std::nullopt;
}

void Machine::housekeeping(const std::function<bool()>* interrupted) {
    // From now on realtime_anchor() takes the present moment as it is, without crediting the
    // clock's starting offset again.
    started_ = true;
    poll_log();
    klog_.flush();
    serial_.flush();
    poll_input();
    if (paced()) {
        int64_t emu = int64_t(clock_->cycles_to_ns(clock_->now - rt_cycle_));
        int64_t host = host_elapsed_ns();
        // More than 2 ms ahead of the host, the machine sleeps until the host catches up. Up to a
        // second behind, it simply runs without sleeping and makes up the time; beyond that the
        // anchor moves, so there is no long rush afterwards.
        if (emu - host > 2000000) wait_host(clock_->now, interrupted);
        else if (host - emu > 1000000000) realtime_anchor();  // far behind: let time slip
    }
    next_poll_ = clock_->now + poll_every_;
}

bool Machine::wake_possible() const {
    // Bits 8 to 15 of Status are the interrupt mask. A Status of 0x00000401 gives 0x04: only
    // sources behind the interrupt unit can then wake the core, and each must also pass that
    // unit's own mask. The answer may be true for something that does not come, but then standby()
    // just waits longer.
    uint32_t im = (cpu_->cp0(12) >> 8) & 0xFF;
    if ((im & 0x80) && cpu_->next_internal_event() != kNever) return true;  // Count/Compare
    if ((im & 0x08) && rtc_->tick_running()) return true;
    if ((im & 0x10) && rtc_->periodic_running()) return true;
    if (im & 0x04) {
        uint16_t m = icu_->mask1();
        if ((m & (1u << Icu::kAlarm)) && rtc_->alarm_armed()) return true;
        if ((m & (1u << Icu::kPower)) && clock_->pending(power_event_)) return true;
        if ((m & (1u << Icu::kSerial)) && uart_->may_interrupt_later()) return true;
        if ((m & (1u << Icu::kAudio)) && aiu_->running()) return true;
    }
    for (int ev : card_events_)
        if (clock_->pending(ev)) return true;  // a card change may interrupt
    if (display_ && (im & 0x04)) return true;  // a key or a touch in the window may come
    return dsu_->armed();  // not a wake-up, but the machine will reset
}

std::optional<Outcome> Machine::standby(const std::function<bool()>* interrupted) {
    poll_log();
    klog_.flush();
    serial_.flush();
    for (;;) {
        // An empty result means that the core has something to wake for, while an Outcome ends the
        // run. The test is repeated after poll_input(), which may itself have raised an interrupt.
        if (cpu_->interrupt_pending()) return std::nullopt;
        if (auto o = check_flags(interrupted)) return o;
        poll_input();
        if (cpu_->interrupt_pending()) return std::nullopt;
        if (!wake_possible()) {
            char b[160];
            std::snprintf(b, sizeof b,
                          "STANDBY with no interrupt that could end it (Status 0x%08x, "
                          "level-1 mask 0x%04x)",
                          cpu_->cp0(12), icu_->mask1());
            hang_reason_ = b;
            return Outcome::Hang;
        }
        // A sleeping core executes nothing, so time can jump straight to the next thing that
        // happens: a scheduled clock event or the core's own Count/Compare match.
        uint64_t target = std::min(clock_->next_deadline(), cpu_->next_internal_event());
        uint64_t bound = limit_cycle_;
        if (opt_.max_insns) bound = std::min(bound, start_cycle_ + opt_.max_insns);
        const bool rt = paced();
        // The jump stops where pacing is due to begin, so that the next pass finds paced() true
        // and waits with the host from there.
        if (opt_.realtime && !rt) bound = std::min(bound, rt_from_cycle_);
        // Deterministic time: input typed on the host has no cycle of its
        // own, so with a limit nothing comes before the limit.
        if (target == kNever && !rt) target = bound;
        if (target == kNever) {
            // Only typed input can end this: wait for the host.
            if (rt) wait_host(host_cycle() + clock_->hz(), interrupted);
            else {
                struct pollfd p[6];
                ::poll(p, nfds_t(host_fds(p)), interrupted ? 5 : display_ ? 10 : 50);
            }
            if (rt) clock_->now = std::max(clock_->now, host_cycle());
            continue;
        }
        if (target > bound) target = bound;
        if (rt) {
            wait_host(target, interrupted);
            // The wait may end early, for typed input for instance, so the clock follows only as
            // far as the host got. With now 2000, a target of 5000 and the host at 3000, it moves
            // to 3000; the max keeps it from going backwards.
            target = std::min(target, std::max(clock_->now, host_cycle()));
        }
        if (target > clock_->now) clock_->now = target;
        // Events run only after the clock has moved, since those that are due are judged by
        // clock_->now. What they raise is seen at the top of the next pass.
        clock_->fire_due();
    }
}

// Stopped by the monitor: only the host ends are served until cont.
void Machine::paused_wait(const std::function<bool()>* interrupted) {
    poll_log();
    klog_.flush();
    serial_.flush();
    struct pollfd p[6];
    ::poll(p, nfds_t(host_fds(p)), interrupted ? 5 : display_ ? 10 : 100);
    poll_input();
    // The monitor's cont clears paused_ during poll_input() above. Without a new anchor the host
    // time spent paused would look like lag to catch up.
    if (!paused_) realtime_anchor();  // time stood still meanwhile
}

Outcome Machine::loop(const std::function<bool()>* interrupted) {
    for (;;) {
        if (auto o = check_flags(interrupted)) return *o;
        if (paused_) {
            paused_wait(interrupted);
            continue;
        }
        if (clock_->now >= next_poll_) {
            housekeeping(interrupted);
            continue;
        }
        uint64_t until = std::min(next_poll_, limit_cycle_);
        // check_flags() has just returned for a count at or above the limit, so this subtraction
        // cannot go below zero. loop() must keep that check ahead of the budget.
        if (opt_.max_insns) until = std::min(until, clock_->now + (opt_.max_insns - cpu_->instructions()));
        switch (cpu_->run(until)) {
        case Stop::Budget:
        case Stop::Yield: break;
        case Stop::Standby:
            if (auto o = standby(interrupted)) return *o;
            break;
        case Stop::Hibernate: return Outcome::PowerOff;
        case Stop::Break:
            // A stop at the panic breakpoint alone is handled inside and the run goes on; any
            // other goes back to the debugger, or to finish() if there is none.
            if (own_stop()) break;
            return Outcome::Break;
        case Stop::Reset: return Outcome::Reset;
        case Stop::Fault: return Outcome::Fault;
        }
    }
}

Outcome Machine::run() {
    realtime_anchor();
    ended_ = loop(nullptr);
    return *ended_;
}

Outcome Machine::run(const std::function<bool()>& interrupted) {
    realtime_anchor();
    ended_ = loop(&interrupted);
    return *ended_;
}

void Machine::set_breakpoint(uint32_t va) {
    // The user's breakpoints are recorded apart from the core's, because the machine's panic
    // breakpoint can sit at the same address. Clearing one there removes only the user's entry and
    // leaves the core's in place.
    user_bps_.insert(va);
    cpu_->add_breakpoint(va);
}

void Machine::clear_breakpoint(uint32_t va) {
    user_bps_.erase(va);
    if (va != panic_pc_) cpu_->remove_breakpoint(va);
}

// The core stopped at a breakpoint or a watchpoint. True when the stop was
// the machine's own alone, dealt with, and the run goes on.
bool Machine::own_stop() {
    if (cpu_->watch_hit() || !panic_pc_ || cpu_->pc != *panic_pc_) return false;
    // At the entry of the panic function register 4 holds its first argument, the format string.
    // The message is made only once, even if the kernel comes through here again.
    if (!panicked_) enter_panic(kernel_printf(uint32_t(cpu_->gpr[4]), 1));
    // With a user's breakpoint at the same address the stop is also theirs, so it is reported
    // after the panic has been recorded.
    return !is_breakpoint(cpu_->pc);
}

void Machine::enter_panic(const std::string& msg) {
    // The view is brought up to date first, so that the test for a line start below refers to the
    // log as it stands now.
    klog_.poll(*bus_);
    panicked_ = true;
    panic_noted_ = false;
    panic_msg_ = msg;
    // The kernel gets a moment to finish its report in the log.
    if (opt_.exit_on_panic) panic_end_ = clock_->now + clock_->hz() / 10;
    if (klog_.at_line_start()) note_panic();
}

// The log view reads the kernel's log as it fills: a panic shows there as
// the kernel's own "Kernel panic: " line.
void Machine::poll_log() {
    klog_.poll(*bus_);
    // Without a `panic` symbol to stop at, the kernel's panic line tells.
    std::string msg;
    // take_panic() stands first so that it is called either way: when the breakpoint has already
    // reported the panic, the log's message is taken and dropped and does not count as a second
    // one.
    if (klog_.take_panic(msg) && !panicked_) enter_panic(msg);
    // Noted between log lines, so that the notice never splits one.
    if (panicked_ && !panic_noted_ && klog_.at_line_start()) note_panic();
}

void Machine::note_panic() {
    panic_noted_ = true;
    // The log and serial output are pushed out before the notice, as stderr may be the same
    // terminal and the texts would otherwise appear out of order.
    klog_.end_line();
    klog_.flush();
    serial_.flush();
    std::fprintf(stderr, "tamro-emu: kernel panicked: %s\n", panic_msg_.c_str());
    std::fflush(stderr);
}

Stop Machine::resume(bool single_step, const std::function<bool()>& interrupted) {
    ended_.reset();
    realtime_anchor();  // time stood still while the debugger had the machine
    Outcome o;
    if (single_step) {
        const uint64_t before = cpu_->instructions();
        Stop s = cpu_->step();
        // A stop at one of the machine's own breakpoints is no step yet.
        if (s == Stop::Break && cpu_->instructions() == before && own_stop()) s = cpu_->step();
        clock_->fire_due();
        poll_log();
        klog_.flush();
        serial_.flush();
        std::optional<Outcome> w;
        if (s == Stop::Standby) w = standby(&interrupted);  // the step ends when it wakes
        switch (s) {
        case Stop::Standby:
            // No outcome means that the core woke up, and an interruption means that the debugger
            // wants control; both are an ordinary stop, and the machine can be resumed.
            if (!w || *w == Outcome::Interrupted) return Stop::Break;
            o = *w;
            break;
        case Stop::Hibernate: o = Outcome::PowerOff; break;
        case Stop::Reset: o = Outcome::Reset; break;
        case Stop::Fault: o = Outcome::Fault; break;
        default: return Stop::Break;
        }
    } else {
        o = loop(&interrupted);
    }
    poll_log();
    klog_.flush();
    serial_.flush();
    // Stop has fewer values than Outcome, so a limit, a quit or a signal reaches the debugger as a
    // fault. The exact reason is kept in ended_, which exit_status() reads; for a plain stop
    // ended_ stays empty.
    switch (o) {
    case Outcome::Break:
    case Outcome::Interrupted: return Stop::Break;
    case Outcome::PowerOff: ended_ = o; return Stop::Hibernate;
    case Outcome::Reset: ended_ = o; return Stop::Reset;
    default: ended_ = o; return Stop::Fault;
    }
}

std::string Machine::where(uint32_t pc) const {
    char b[24];
    std::snprintf(b, sizeof b, "0x%08x", pc);
    std::string s = b;
    std::string sym = image_.describe(pc);
    if (!sym.empty()) s += " <" + sym + ">";
    return s;
}

void Machine::report_state(const char* what, const std::string& detail) {
    // Coprocessor 0 registers 13, 12, 14 and 8 are Cause, Status, EPC and BadVAddr. The exception
    // code is in bits 2 to 6 of Cause, so 0x00000030 prints as ExcCode 12.
    uint32_t cause = cpu_->cp0(13);
    std::fprintf(stderr, "tamro-emu: %s: %s\n", what, detail.c_str());
    std::fprintf(stderr, "tamro-emu:   pc %s\n", where(cpu_->pc).c_str());
    std::fprintf(stderr,
                 "tamro-emu:   Cause 0x%08x (ExcCode %u)  Status 0x%08x  EPC %s  BadVAddr 0x%08x\n",
                 cause, (cause >> 2) & 31, cpu_->cp0(12), where(cpu_->cp0(14)).c_str(), cpu_->cp0(8));
    std::string last = klog_.last_line();
    std::fprintf(stderr, "tamro-emu:   last kernel-log line: %s\n",
                 last.empty() ? "(none)" : last.c_str());
}

// finish() makes the same choice for each outcome in a switch of its own, so a change here needs
// its counterpart there.
Exit Machine::status_of(Outcome o) {
    switch (o) {
    case Outcome::PowerOff: return Exit::PowerOff;
    case Outcome::Reset: return Exit::Reset;
    case Outcome::Limit: return Exit::Limit;
    case Outcome::Hang: return Exit::Hang;
    case Outcome::Fault:
    case Outcome::Break: return Exit::Fault;
    case Outcome::Quit: return Exit::Quit;
    case Outcome::Panic: return Exit::Panic;
    case Outcome::Signal:
    case Outcome::Interrupted:
    case Outcome::OutputClosed:
    case Outcome::Reboot: return Exit::Error;
    }
    return Exit::Error;
}

int Machine::exit_status() const {
    // -1 says that there is no final status: the machine has not ended, or it stopped with a
    // fault, a breakpoint or an interruption.
    if (!ended_ || *ended_ == Outcome::Fault || *ended_ == Outcome::Break ||
        *ended_ == Outcome::Interrupted)
        return -1;
    return int(status_of(*ended_));
}

Exit Machine::finish(Outcome o) {
    // Everything the machine produced goes out before the verdict.
    poll_log();
    // Here the notice is no longer held back for a line start, as no more log output will come;
    // note_panic() ends the open line itself.
    if (panicked_ && !panic_noted_) note_panic();
    klog_.end_line();
    uart_->drain();
    serial_.flush();
    klog_.flush();
    std::fflush(stdout);
    if (trace_) trace_->flush();
    aiu_->flush();
    // The terminal returns to its normal mode only after the guest's last output has gone out, and
    // before the messages below are printed.
    serial_.restore_terminal();
    if (!opt_.screenshot.empty()) {
        std::string err;
        if (!lcd_->write_png(opt_.screenshot, err)) std::fprintf(stderr, "tamro-emu: %s\n", err.c_str());
    }

    Exit status = Exit::Error;
    switch (o) {
    case Outcome::PowerOff:
        if (!opt_.quiet) std::fprintf(stderr, "tamro-emu: powered off\n");
        status = Exit::PowerOff;
        break;
    case Outcome::Reset:
        std::fprintf(stderr, "tamro-emu: reset (%s)\n",
                     reset_requested_ ? "deadman switch" : "jump to the reset vector");
        status = Exit::Reset;
        break;
    case Outcome::Limit:
        report_state("limit reached", limit_reason_);
        status = Exit::Limit;
        break;
    case Outcome::Hang:
        report_state("hang", hang_reason_);
        status = Exit::Hang;
        break;
    case Outcome::Fault:
        // A strict-mode rejection is not the core's own fault, so its recorded text comes first
        // and the core is asked only when there is none.
        report_state("fault", strict_fault_.empty() ? cpu_->fault_message() : strict_fault_);
        status = Exit::Fault;
        break;
    case Outcome::Break:
        report_state("fault", "stopped at a breakpoint with no debugger");
        status = Exit::Fault;
        break;
    case Outcome::Quit:
        std::fprintf(stderr, "tamro-emu: quit\n");
        status = Exit::Quit;
        break;
    case Outcome::Panic:
        std::fprintf(stderr, "tamro-emu: stopped after the kernel panic (--exit-on-panic)\n");
        status = Exit::Panic;
        break;
    case Outcome::OutputClosed:
        std::fprintf(stderr, "tamro-emu: %s; run ended\n",
                     (!klog_.output_ok() ? klog_.error() : serial_.output_error()).c_str());
        status = Exit::Error;
        break;
    case Outcome::Reboot:
    case Outcome::Signal:
    case Outcome::Interrupted:
        std::fprintf(stderr, "tamro-emu: stopped by signal\n");
        status = Exit::Error;
        break;
    }
    if (opt_.stats) {
        // The clock's absolute reading, so a run started with clock_start at 60 s counts those 60
        // s in too.
        double secs = double(clock_->now) / double(clock_->hz());
        std::fprintf(stderr,
                     "tamro-emu: instructions      %" PRIu64 "\n"
                     "tamro-emu: emulated seconds  %.6f\n"
                     "tamro-emu: standby entries   %" PRIu64 "\n"
                     "tamro-emu: exceptions        %" PRIu64 "\n"
                     "tamro-emu: TLB refills       %" PRIu64 "\n",
                     cpu_->instructions(), secs, cpu_->standby_count, cpu_->exception_count,
                     cpu_->tlb_refill_count);
    }
    if (opt_.jit_stats)
        std::fprintf(stderr,
                     "tamro-emu: translated runs   %" PRIu64 "\n"
                     "tamro-emu: code buffer resets %" PRIu64 "\n",
                     cpu_->translated_runs(), cpu_->jit_resets());
    std::fflush(stderr);
    return status;
}

}  // namespace emu

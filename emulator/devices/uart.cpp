/*
 * Models a 16550-style serial port whose characters take their frame's time on the emulated clock.
 * Guest writes queue in tx_fifo_, pass through shift_ and leave by the tx callback, or return to
 * the receiver in loopback. Bytes given to feed() wait in line_, which a clock event empties one
 * character at a time into rx_ for the guest to read. No interrupt cause is latched as such: iir()
 * works it out from the current state and update() passes level changes on, so code that changes
 * this state has to end in update().
 */
#include "devices/uart.h"

#include <cstdio>

namespace emu {

namespace {
// Offsets are named for their read side: a write to RBR goes to the transmitter and one to IIR
// sets the FIFO control. While LCR bit 7 is set, offsets 0 and 1 are the divisor's two bytes.
enum : unsigned { RBR = 0, IER = 1, IIR = 2, LCR = 3, MCR = 4, LSR = 5, MSR = 6, SCR = 7 };
enum : uint8_t {
    LSR_DR = 0x01, LSR_OE = 0x02, LSR_PE = 0x04, LSR_BI = 0x10, LSR_THRE = 0x20, LSR_TEMT = 0x40,
    LSR_FIFO_ERR = 0x80, LCR_PEN = 0x08, LCR_SBC = 0x40,
    IER_RDA = 0x01, IER_THRE = 0x02, IER_RLS = 0x04, IER_MS = 0x08,
    MCR_DTR = 0x01, MCR_RTS = 0x02, MCR_OUT1 = 0x04, MCR_OUT2 = 0x08, MCR_LOOP = 0x10,
};
}  // namespace

Uart::Uart(UnitContext& ctx, Line irq, std::function<void(uint8_t)> tx)
    : ctx_(ctx), irq_line_(std::move(irq)), tx_(std::move(tx)) {
    tx_event_ = ctx_.clock.add_event([this] { tx_done(); });
    line_event_ = ctx_.clock.add_event([this] { line_deliver(); });
    // Characters short of the trigger level would otherwise wait unannounced; timeout_ lets iir()
    // report them as 0x0C.
    timeout_event_ = ctx_.clock.add_event([this] {
        if (fifo_on_ && !rx_.empty()) {
            timeout_ = true;
            update();
        }
    });
    break_event_ = ctx_.clock.add_event([this] {
        // A break the guest sends while looped back reaches its own
        // receiver once the line has been low for a character time.
        if ((lcr_ & LCR_SBC) && (mcr_ & MCR_LOOP)) receive(0, kBreak);
    });
    // Taken directly, not through update_msr(), so the initial line state does not show up as a
    // change.
    msr_ = msr_lines();
}

void Uart::set_connected(bool on) {
    connected_ = on;
    update_msr();
    update();
}

void Uart::set_sender_waits_for_dtr_rts(bool on) {
    sender_gated_ = on;
    // Bytes held back by the old setting have no event pending, so lifting the gate must start the
    // line again.
    schedule_line(last_line_ + char_cycles());
}

bool Uart::line_may_send() const {
    return !sender_gated_ || (mcr_ & (MCR_DTR | MCR_RTS)) == (MCR_DTR | MCR_RTS);
}

void Uart::break_edge(bool was, bool now) {
    if (now && !was) {
        ++breaks_sent_;
        // Ending the break cancels this event, so a loopback break shorter than one character is
        // not received.
        if (mcr_ & MCR_LOOP) ctx_.clock.schedule(break_event_, ctx_.clock.now + char_cycles());
    } else if (was && !now) {
        ctx_.clock.cancel(break_event_);
    }
}

// Start bit, data bits, optional parity and stop bits, in core cycles. LCR 0x03 gives 1 + 5 + 3 +
// 0 + 1 = 10 bits. Divisor 0 counts as 65536, and the result is at least 1 so that an event always
// lies ahead of now.
uint64_t Uart::char_cycles() const {
    unsigned bits = 1 + 5 + (lcr_ & 3) + ((lcr_ & 0x08) ? 1 : 0) + ((lcr_ & 0x04) ? 2 : 1);
    uint64_t div = divisor_ ? divisor_ : 0x10000;
    uint64_t c = ctx_.clock.hz() * bits * div / kBaudBase;
    return c ? c : 1;
}

size_t Uart::rx_trigger() const {
    if (!fifo_on_) return 1;
    static const size_t levels[4] = {1, 4, 8, 14};
    // fcr_ keeps only its top two bits, so the index stays within 0 to 3; an FCR write of 0x81
    // selects level 8.
    return levels[fcr_ >> 6];
}

// PE, FE and BI belong to the character at the top of the FIFO; bit 7
// says some character in the FIFO carries one.
uint8_t Uart::lsr() const {
    uint8_t v = lsr_err_;
    if (!rx_.empty()) v |= LSR_DR | rx_.front().err;
    // THRE needs only an empty queue, while TEMT also needs the shift register idle, so the last
    // character shows THRE without TEMT.
    if (tx_fifo_.empty()) {
        v |= LSR_THRE;
        if (!shifting_) v |= LSR_TEMT;
    }
    if (fifo_on_)
        for (const RxChar& r : rx_)
            if (r.err) {
                v |= LSR_FIFO_ERR;
                break;
            }
    return v;
}

uint8_t Uart::msr_lines() const {
    if (mcr_ & MCR_LOOP) {
        uint8_t v = 0;
        // Loopback feeds the outputs back as inputs: RTS to CTS, DTR to DSR, OUT1 to ring and OUT2
        // to carrier. MCR 0x1B therefore reads as 0xB0, the same as a connected line.
        if (mcr_ & MCR_RTS) v |= 0x10;
        if (mcr_ & MCR_DTR) v |= 0x20;
        if (mcr_ & MCR_OUT1) v |= 0x40;
        if (mcr_ & MCR_OUT2) v |= 0x80;
        return v;
    }
    return connected_ ? 0xB0 : 0x00;  // CTS, DSR and carrier while connected; no ring
}

void Uart::update_msr() {
    uint8_t now = msr_lines(), old = msr_ & 0xF0;
    // Change bits add up until the guest reads MSR. Connecting an idle port takes the lines from
    // 0x00 to 0xB0 and leaves MSR at 0xBB.
    uint8_t d = msr_ & 0x0F;
    if ((now ^ old) & 0x10) d |= 0x01;
    if ((now ^ old) & 0x20) d |= 0x02;
    if ((old & 0x40) && !(now & 0x40)) d |= 0x04;  // trailing edge of ring
    if ((now ^ old) & 0x80) d |= 0x08;
    msr_ = now | d;
}

uint8_t Uart::iir() const {
    uint8_t id;
    // The order of the tests is the interrupt priority. A character error counts only once that
    // character reaches the front of rx_.
    if ((ier_ & IER_RLS) && ((lsr_err_ & LSR_OE) || (!rx_.empty() && rx_.front().err))) id = 0x06;
    else if ((ier_ & IER_RDA) && rx_.size() >= rx_trigger()) id = 0x04;
    else if ((ier_ & IER_RDA) && timeout_ && !rx_.empty()) id = 0x0C;
    else if ((ier_ & IER_THRE) && thre_pending_) id = 0x02;
    else if ((ier_ & IER_MS) && (msr_ & 0x0F)) id = 0x00;
    else id = 0x01;
    return id | (fifo_on_ ? 0xC0 : 0);
}

void Uart::update() {
    bool level = !(iir() & 1);
    // The line callback hears only changes of level, so update() may be called freely.
    if (level != irq_out_) {
        irq_out_ = level;
        if (irq_line_) irq_line_(level);
    }
}

// Errs towards true: a pending event counts even when its interrupt is disabled.
bool Uart::may_interrupt_later() const {
    return ctx_.clock.pending(tx_event_) || ctx_.clock.pending(line_event_) ||
           ctx_.clock.pending(timeout_event_) || ctx_.clock.pending(break_event_) ||
           ((ier_ & IER_RDA) && input_open_);
}

// The transmitter takes the next character from the holding register/FIFO.
void Uart::load_shift() {
    if (shifting_ || tx_fifo_.empty()) return;
    shift_ = tx_fifo_.front();
    tx_fifo_.pop_front();
    shifting_ = true;
    // The holding register is free again as soon as its last character moves to shift_, a whole
    // character time before that one is sent.
    if (tx_fifo_.empty()) thre_pending_ = true;
    ctx_.clock.schedule(tx_event_, ctx_.clock.now + char_cycles());
}

void Uart::tx_done() {
    // Has to be cleared before load_shift(), which does nothing while a character is shifting.
    shifting_ = false;
    if (mcr_ & MCR_LOOP) receive(shift_);
    else if (tx_) tx_(shift_);
    load_shift();
    update();
}

// Sends all that is queued at once, without waiting for character times; the character being
// shifted goes first to keep the order.
void Uart::drain() {
    if (mcr_ & MCR_LOOP) return;
    if (shifting_ && tx_) tx_(shift_);
    shifting_ = false;
    ctx_.clock.cancel(tx_event_);
    for (uint8_t c : tx_fifo_)
        if (tx_) tx_(c);
    tx_fifo_.clear();
}

bool Uart::receive(uint8_t c, uint8_t errors) {
    // When the receiver is full the new character is lost and the queued ones stay; the overrun
    // flag remains until LSR is read.
    bool ok = rx_.size() < rx_capacity();
    if (ok) rx_.push_back({c, uint8_t(errors & (kParityError | kFramingError | kBreak))});
    else lsr_err_ |= LSR_OE;
    touch_rx();
    update();
    return ok;
}

void Uart::receive_break() {
    if (mcr_ & MCR_LOOP) return;  // the receiver does not listen to the line
    receive(0, kBreak);
}

// Uses iir() and lsr() directly, because reg_read() would clear the flags being shown.
std::string Uart::describe() const {
    char b[200];
    std::snprintf(b, sizeof b,
                  "IER 0x%02x  IIR 0x%02x  LCR 0x%02x  MCR 0x%02x  LSR 0x%02x  MSR 0x%02x  SCR 0x%02x\n"
                  "divisor %u (%llu baud)  FIFO %s  received %zu waiting  line backlog %zu\n"
                  "far end %s  breaks sent %llu\n",
                  ier_, iir(), lcr_, mcr_, lsr(), msr_, scr_, unsigned(divisor_),
                  (unsigned long long)(kBaudBase / (divisor_ ? divisor_ : 0x10000)),
                  fifo_on_ ? "on" : "off", rx_.size(), line_.size(),
                  connected_ ? "connected" : "not connected", (unsigned long long)breaks_sent_);
    return b;
}

// Receive activity restarts the character-timeout count (four characters).
void Uart::touch_rx() {
    // Reading one character withdraws the timeout report; the count begins again if others remain.
    timeout_ = false;
    if (fifo_on_ && !rx_.empty()) {
        ctx_.clock.schedule(timeout_event_, ctx_.clock.now + 4 * char_cycles());
    } else {
        ctx_.clock.cancel(timeout_event_);
    }
}

void Uart::feed(const uint8_t* data, size_t n) {
    bool idle = line_.empty();
    for (size_t i = 0; i < n; ++i, ++fed_) {
        uint8_t err = 0;
        // Injected errors are keyed by the running number of the fed byte. A break goes in as a
        // character of its own ahead of that byte, while parity and framing errors mark the byte
        // itself.
        for (auto it = injected_.find(fed_); it != injected_.end() && it->first == fed_; ++it) {
            if (it->second == LineError::Break) line_.push_back({0, kBreak});
            else err |= it->second == LineError::Parity ? kParityError : kFramingError;
        }
        line_.push_back({data[i], err});
    }
    if (idle && n) schedule_line(last_line_ + char_cycles());
}

// (Re)starting the far end: its next byte takes a whole character time
// from now.
void Uart::schedule_line(uint64_t at) {
    // A delivery already pending keeps its time; otherwise a guest polling RBR would push it back
    // with each read.
    if (line_.empty() || ctx_.clock.pending(line_event_)) return;
    if (at < ctx_.clock.now + char_cycles()) at = ctx_.clock.now + char_cycles();
    ctx_.clock.schedule(line_event_, at);
}

void Uart::line_deliver() {
    if (line_.empty()) return;
    // The far end waits while the line is looped back or, when it honours
    // them, while DTR or RTS is down; an MCR write starts it again.
    if ((mcr_ & MCR_LOOP) || !line_may_send()) return;
    // A full receiver does not hold up the far end: the byte leaves line_ anyway and receive()
    // records the overrun.
    LineChar lc = line_.front();
    line_.pop_front();
    if (lc.err & kBreak) {
        receive(0, kBreak);
    } else {
        // Without parity in the frame there is no parity bit to be wrong.
        uint8_t err = lc.err & (kFramingError | ((lcr_ & LCR_PEN) ? kParityError : 0));
        receive(lc.c, err);
    }
    last_line_ = ctx_.clock.now;
    if (!line_.empty()) schedule_line(ctx_.clock.now + char_cycles());
}

uint8_t Uart::reg_read(unsigned off) {
    bool dlab = lcr_ & 0x80;
    switch (off & 7) {
    case RBR: {
        if (dlab) return uint8_t(divisor_);
        uint8_t c = 0;
        if (!rx_.empty()) {
            c = rx_.front().c;
            rx_.pop_front();
        }
        touch_rx();
        schedule_line(last_line_ + char_cycles());
        update();
        return c;
    }
    case IER: return dlab ? uint8_t(divisor_ >> 8) : ier_;
    case IIR: {
        uint8_t v = iir();
        // Reading IIR clears the THRE cause only when it is the one reported; behind a higher
        // cause it stays pending.
        if ((v & 0x0F) == 0x02) {
            thre_pending_ = false;
            update();
        }
        return v;
    }
    case LCR: return lcr_;
    case MCR: return mcr_;
    case LSR: {
        uint8_t v = lsr();
        // Only the overrun and the front character's errors are cleared, after v has been taken.
        // The character itself stays queued, and errors further back wait for their turn.
        lsr_err_ = 0;
        if (!rx_.empty()) rx_.front().err = 0;
        update();
        return v;
    }
    case MSR: {
        uint8_t v = msr_;
        msr_ &= 0xF0;
        update();
        return v;
    }
    default: return scr_;
    }
}

void Uart::reg_write(unsigned off, uint8_t v) {
    bool dlab = lcr_ & 0x80;
    switch (off & 7) {
    case RBR:
        if (dlab) {
            divisor_ = uint16_t((divisor_ & 0xFF00) | v);
            break;
        }
        if (tx_fifo_.size() < (fifo_on_ ? kFifo : 1)) tx_fifo_.push_back(v);
        // Cleared before load_shift(), which sets it again if the byte goes straight into an idle
        // shift register.
        thre_pending_ = false;
        load_shift();
        break;
    case IER:
        if (dlab) {
            divisor_ = uint16_t((divisor_ & 0x00FF) | v << 8);
            break;
        }
        // Enabling the THRE interrupt with an empty holding register
        // raises it at once, as on the 16550.
        if ((v & IER_THRE) && !(ier_ & IER_THRE) && tx_fifo_.empty()) thre_pending_ = true;
        ier_ = v & 0x0F;
        break;
    case IIR: {  // FCR
        bool on = v & 0x01;
        if (on != fifo_on_) {
            rx_.clear();
            tx_fifo_.clear();
        }
        fifo_on_ = on;
        fcr_ = on ? (v & 0xC0) : 0;
        if (v & 0x02) rx_.clear();
        if (v & 0x04) {
            // Discarding queued characters empties the holding register, which counts as a THRE
            // event; the one in shift_ still goes out.
            if (!tx_fifo_.empty()) thre_pending_ = true;
            tx_fifo_.clear();
        }
        touch_rx();
        schedule_line(last_line_ + char_cycles());
        break;
    }
    case LCR: {
        bool was = lcr_ & LCR_SBC;
        // Stored first, so that break_edge() times the break with the new frame length.
        lcr_ = v;
        break_edge(was, v & LCR_SBC);
        break;
    }
    case MCR:
        mcr_ = v & 0x1F;
        update_msr();
        // Leaving loopback or raising DTR and RTS may free bytes that line_deliver() left waiting.
        schedule_line(last_line_ + char_cycles());
        break;
    case LSR: case MSR: break;  // read-only
    default: scr_ = v; break;
    }
    update();
}

uint32_t Uart::read(uint32_t pa, unsigned size) {
    unsigned off = pa - kSerialBase;
    if (size != 1 && ctx_.reject) {
        char msg[96];
        std::snprintf(msg, sizeof msg, "%u-bit read of serial register at 0x%08x (bytes only)",
                      size * 8, pa);
        ctx_.reject(msg);
    }
    // The offset is unsigned, so an address below the base wraps to a large value and reads 0 too.
    if (off >= 8) return 0;
    return reg_read(off);
}

void Uart::write(uint32_t pa, unsigned size, uint32_t value) {
    unsigned off = pa - kSerialBase;
    if (size != 1 && ctx_.reject) {
        char msg[96];
        std::snprintf(msg, sizeof msg, "%u-bit write of serial register at 0x%08x (bytes only)",
                      size * 8, pa);
        ctx_.reject(msg);
    }
    if (off >= 8) return;  // 0x0C000008: the line-start marker the driver writes
    reg_write(off, uint8_t(value));
}

}  // namespace emu

// N_TTY, the ordinary line discipline: input translation, signals,
// canonical editing and echo on the receive side; whole lines or
// VMIN/VTIME reads, output processing and poll on the process side; and
// the settings requests. The ring is one page of 4096 characters;
// read_flags marks the characters that end a canonical line. Every ring
// change a reader also makes is done with interrupts off.
#include <abi/errno.h>
#include <abi/fcntl.h>
#include <abi/ioctls.h>
#include <abi/poll.h>
#include <abi/signal.h>
#include <asm/current.h>
#include <asm/irqflags.h>
#include <asm/uaccess.h>
#include <tamro/blkdev.h>
#include <tamro/fasync.h>
#include <tamro/fs.h>
#include <tamro/kernel.h>
#include <tamro/mm.h>
#include <tamro/poll.h>
#include <tamro/sched.h>
#include <tamro/signal.h>
#include <tamro/softirq.h>
#include <tamro/string.h>
#include <tamro/timer.h>
#include <tamro/tty.h>

namespace {

// Turns driver input into a ring buffer and serves reads, writes, polls and ioctls on it.
// n_tty_receive_buf hands characters to receive_char, which edits, echoes, signals or queues them;
// read_chan sleeps on read_wait until input_available holds, then copies out. read_cnt tells a
// full ring from an empty one, while canon_head and canon_data show how far finished lines reach.
// tty_change_termios installs new settings and calls the discipline's set_termios, which rebuilds
// the character map and raw flags that receive_char relies on. n_tty_open must come first, since
// it allocates the ring.
constexpr int BUF = N_TTY_BUF_SIZE;
// The driver is told to stop when fewer than this many characters still fit.
constexpr int THRESHOLD_THROTTLE = 128;
// The driver may go on once no more than this many readable characters are waiting.
constexpr int THRESHOLD_UNTHROTTLE = 128;
// n_tty_poll reports the tty writable while the driver holds fewer characters than this.
constexpr int WAKEUP_CHARS = 256;
constexpr long MAX_TIMEOUT = 0x7FFFFFFF;

inline bool is_cntrl(unsigned char c)
{
    return c < 32 || c == 127;
}
inline bool is_upper(unsigned char c)
{
    // The upper ranges are the Latin-1 capitals. 215, the multiplication sign, is left out, so
    // adding 32 to a capital gives its small letter: 192 becomes 224.
    return (c >= 'A' && c <= 'Z') || (c >= 192 && c <= 214) || (c >= 216 && c <= 222);
}
inline bool is_lower(unsigned char c)
{
    // 247, the division sign, lies between the two Latin-1 ranges and is no letter.
    return (c >= 'a' && c <= 'z') || (c >= 223 && c <= 246) || c >= 248;
}
inline bool is_alnum(unsigned char c)
{
    return is_upper(c) || is_lower(c) || (c >= '0' && c <= '9');
}

inline bool test_bit(const u32* map, unsigned int i)
{
    // The word is i / 32 and the bit i % 32: character 127 is bit 31 of word 3.
    return (map[i >> 5] >> (i & 31)) & 1;
}
inline void set_bit(u32* map, unsigned int i)
{
    map[i >> 5] |= 1u << (i & 31);
}
inline void clear_bit(u32* map, unsigned int i)
{
    map[i >> 5] &= ~(1u << (i & 31));
}

inline void set_flag(tty_struct* tty, int bit)
{
    // The change is a read, a modification and a write; with interrupts on, an interrupt handler's
    // change to another bit could be lost in between.
    irq_guard g;
    tty->flags |= 1UL << bit;
}
inline void clear_flag(tty_struct* tty, int bit)
{
    irq_guard g;
    tty->flags &= ~(1UL << bit);
}
// Test and set happen in one step with interrupts off, so a caller can act on the change from
// clear to set and ignore repeats.
inline bool test_and_set_flag(tty_struct* tty, int bit)
{
    irq_guard g;
    bool was = tty_flag(tty, bit);
    tty->flags |= 1UL << bit;
    return was;
}
inline bool test_and_clear_flag(tty_struct* tty, int bit)
{
    irq_guard g;
    bool was = tty_flag(tty, bit);
    tty->flags &= ~(1UL << bit);
    return was;
}

inline void put_tty_char(unsigned char c, tty_struct* tty)
{
    tty->driver.put_char(tty, c);
}

inline int write_room(tty_struct* tty)
{
    // A driver without write_room counts as full, which makes n_tty_output_char return -1.
    return tty->driver.write_room ? tty->driver.write_room(tty) : 0;
}

void n_tty_check_unthrottle(tty_struct* tty)
{
    // The flag is cleared and tested in one step, so one throttling leads to one unthrottle call.
    // With a zero count the flag is left as it is.
    if (tty->count && test_and_clear_flag(tty, TTY_THROTTLED) && tty->driver.unthrottle)
        tty->driver.unthrottle(tty);
}

void n_tty_reset_buffer(tty_struct* tty)
{
    {
        irq_guard g;
        tty->read_head = tty->read_tail = tty->read_cnt = 0;
    }
    tty->canon_head = tty->canon_data = tty->erasing = 0;
    memset(tty->read_flags, 0, sizeof tty->read_flags);
    // This comes last, with the ring already empty, so input that the driver delivers in answer is
    // not wiped by the resets above.
    n_tty_check_unthrottle(tty);
}

void n_tty_flush_buffer(tty_struct* tty)
{
    if (!tty)
        return;
    n_tty_reset_buffer(tty);
    // In packet mode the other side of the pty learns of the flush through ctrl_status, which its
    // read_chan hands out ahead of data; hence the wake-up of its readers.
    if (tty->link && tty->link->packet) {
        tty->ctrl_status |= TIOCPKT_FLUSHREAD;
        wake_up_interruptible(&tty->link->read_wait);
    }
}

int n_tty_chars_in_buffer(tty_struct* tty)
{
    irq_guard g;
    if (!tty->icanon)
        return tty->read_cnt;
    if (!tty->canon_data)
        return 0;
    // Only finished lines count here. As canon_data is not zero, equal indexes mean a full ring:
    // tail 100 and canon_head 100 give 0 + 4096. With a wrap, tail 4090 and canon_head 10 give
    // -4080 + 4096 = 16.
    int n = (int)tty->canon_head - tty->read_tail;
    return n > 0 ? n : n + BUF;
}

inline void n_tty_queue_char(unsigned char c, tty_struct* tty)
{
    irq_guard g;
    // A character that finds the ring full is dropped without notice. The mask wraps the index,
    // 4095 + 1 becoming 0, and this needs BUF to be a power of two.
    if (tty->read_cnt < BUF) {
        tty->read_buf[tty->read_head] = c;
        tty->read_head = (tty->read_head + 1) & (BUF - 1);
        tty->read_cnt++;
    }
}

// The output rule of one character; -1 when the driver has no room.
int n_tty_output_char(unsigned char c, tty_struct* tty)
{
    int room = write_room(tty);
    if (!room)
        return -1;
    // Without OPOST the character goes out unchanged and the column is not tracked.
    if (TTY_O(tty, OPOST)) {
        switch (c) {
        case '\n':
            if (TTY_O(tty, ONLRET))
                tty->column = 0;
            if (TTY_O(tty, ONLCR)) {
                // Giving up before the \r is sent keeps half of the pair from going out;
                // n_tty_write can then try the newline again later.
                if (room < 2)
                    return -1;
                put_tty_char('\r', tty);
                tty->column = 0;
            }
            // Notes the column at which the next line starts, from which n_tty_erase works out the
            // width of tabs.
            tty->canon_column = tty->column;
            break;
        case '\r':
            // A carriage return at column 0 is swallowed. The result is still success, so
            // n_tty_write moves past it.
            if (TTY_O(tty, ONOCR) && tty->column == 0)
                return 0;
            if (TTY_O(tty, OCRNL)) {
                c = '\n';
                if (TTY_O(tty, ONLRET))
                    tty->canon_column = tty->column = 0;
                break;
            }
            tty->canon_column = tty->column = 0;
            break;
        case '\t': {
            // At column 13 this is 8 - 5 = 3, which brings the cursor to the stop at 16.
            int spaces = 8 - (tty->column & 7);
            if ((tty->termios->c_oflag & TABDLY) == XTABS) {
                if (room < spaces)
                    return -1;
                tty->column += spaces;
                tty->driver.write(tty, 0, (const unsigned char*)"        ", spaces);
                return 0;
            }
            tty->column += spaces;
            break;
        }
        case '\b':
            if (tty->column > 0)
                tty->column--;
            break;
        default:
            if (TTY_O(tty, OLCUC) && is_lower(c))
                c -= 32;
            if (!is_cntrl(c))
                tty->column++;
            break;
        }
    }
    put_tty_char(c, tty);
    return 0;
}

void n_tty_echo_char(unsigned char c, tty_struct* tty)
{
    // Flipping one bit gives the letter to show: 3 becomes ^C and 127 becomes ^?. Tabs go through
    // n_tty_output_char so that the column moves to the next stop. An echo that finds no room
    // there is lost, as the result is not used.
    if (TTY_L(tty, ECHOCTL) && is_cntrl(c) && c != '\t') {
        put_tty_char('^', tty);
        put_tty_char(c ^ 0x40, tty);
        tty->column += 2;
    } else {
        n_tty_output_char(c, tty);
    }
}

inline void finish_erasing(tty_struct* tty)
{
    // Ends the ECHOPRT display, in which n_tty_erase prints a backslash and then the erased
    // characters, last one first. receive_char calls this before it echoes other input.
    if (tty->erasing) {
        put_tty_char('/', tty);
        tty->column += 2;
        tty->erasing = 0;
    }
}

enum { ERASE, WERASE, KILL };

void n_tty_erase(unsigned char c, tty_struct* tty)
{
    // Erasing works back from read_head and stops at canon_head, so finished lines can no longer
    // be edited.
    if (tty->read_head == (int)tty->canon_head)
        return;
    // Whatever is neither VERASE nor VWERASE counts as a kill of the whole unfinished line.
    int kind = c == TTY_CC(tty, VERASE) ? ERASE : c == TTY_CC(tty, VWERASE) ? WERASE : KILL;
    if (kind == KILL) {
        // With no echo there is nothing to repaint, so the line goes by moving the head back. The
        // mask handles a wrap: read_head 5 and canon_head 4090 give -4085 & 4095 = 11 characters.
        if (!TTY_L(tty, ECHO)) {
            irq_guard g;
            tty->read_cnt -= (tty->read_head - (int)tty->canon_head) & (BUF - 1);
            tty->read_head = (int)tty->canon_head;
            return;
        }
        // Rubbing the line out on the screen needs all three flags. Otherwise the old text stays
        // visible and the kill character is echoed after it, with a newline under ECHOK.
        if (!TTY_L(tty, ECHOK) || !TTY_L(tty, ECHOKE) || !TTY_L(tty, ECHOE)) {
            {
                irq_guard g;
                tty->read_cnt -= (tty->read_head - (int)tty->canon_head) & (BUF - 1);
                tty->read_head = (int)tty->canon_head;
            }
            finish_erasing(tty);
            n_tty_echo_char(TTY_CC(tty, VKILL), tty);
            if (TTY_L(tty, ECHOK))
                n_tty_output_char('\n', tty);
            return;
        }
    }
    bool seen_alnums = false;
    while (tty->read_head != (int)tty->canon_head) {
        int head = (tty->read_head - 1) & (BUF - 1);
        unsigned char ch = tty->read_buf[head];
        // Separators at the end go first, then the word before them. For "ls foo" and two spaces,
        // the spaces and foo are removed; the loop breaks at the space after ls before the head
        // moves, so that space stays.
        if (kind == WERASE) {
            if (is_alnum(ch) || ch == '_')
                seen_alnums = true;
            else if (seen_alnums)
                break;
        }
        {
            irq_guard g;
            tty->read_head = head;
            tty->read_cnt--;
        }
        if (TTY_L(tty, ECHO)) {
            if (TTY_L(tty, ECHOPRT)) {
                if (!tty->erasing) {
                    put_tty_char('\\', tty);
                    tty->column++;
                    tty->erasing = 1;
                }
                n_tty_echo_char(ch, tty);
            } else if (kind == ERASE && !TTY_L(tty, ECHOE)) {
                n_tty_echo_char(TTY_CC(tty, VERASE), tty);
            } else if (ch == '\t') {
                // A tab's width depends on where it began, so the column before it is worked out
                // again from canon_column and the characters left in the line. If the line began
                // at column 0 and holds ab and a tab, the cursor stands at 8; the replay gives 2,
                // so six backspaces go out.
                unsigned int col = tty->canon_column;
                for (unsigned int i = tty->canon_head; i != (unsigned)tty->read_head; i = (i + 1) & (BUF - 1)) {
                    unsigned char cc = tty->read_buf[i];
                    if (cc == '\t')
                        col = (col | 7) + 1;
                    else if (is_cntrl(cc)) {
                        if (TTY_L(tty, ECHOCTL))
                            col += 2;
                    } else
                        col++;
                }
                if (col > 0x80000000u)
                    col = 0;
                while (tty->column > col) {
                    put_tty_char('\b', tty);
                    tty->column--;
                }
            } else {
                // This is the number of cells the echo took: two for a control character shown
                // with ^, none for one sent as it is, and one for the rest.
                int times = is_cntrl(ch) ? (TTY_L(tty, ECHOCTL) ? 2 : 0) : 1;
                while (times--) {
                    // Back, blank, back: this wipes one cell and leaves the cursor on it.
                    put_tty_char('\b', tty);
                    put_tty_char(' ', tty);
                    put_tty_char('\b', tty);
                    if (tty->column > 0)
                        tty->column--;
                }
            }
        }
        if (kind == ERASE)
            break;
    }
    // Once the line is empty there is nothing more to show, so the ECHOPRT display is closed
    // without waiting for other input.
    if (tty->read_head == (int)tty->canon_head)
        finish_erasing(tty);
}

void isig(int sig, tty_struct* tty, bool flush)
{
    // The signal goes to the foreground process group, if one is set. With flush, unread input and
    // the driver's unsent output are thrown away too; receive_char asks for this unless NOFLSH is
    // set.
    if (tty->pgrp > 0)
        kill_pg(tty->pgrp, sig, 1);
    if (flush) {
        n_tty_flush_buffer(tty);
        if (tty->driver.flush_buffer)
            tty->driver.flush_buffer(tty);
    }
}

void wake_readers(tty_struct* tty)
{
    if (wait_queue_active(&tty->read_wait))
        wake_up_interruptible(&tty->read_wait);
}

void receive_break(tty_struct* tty)
{
    // The first setting that applies wins: IGNBRK discards the break, BRKINT flushes and signals,
    // PARMRK queues 0xFF 0 0, and with none of them a single 0 is queued.
    if (TTY_I(tty, IGNBRK))
        return;
    if (TTY_I(tty, BRKINT)) {
        isig(SIGINT, tty, true);
        return;
    }
    if (TTY_I(tty, PARMRK)) {
        n_tty_queue_char(0xFF, tty);
        n_tty_queue_char(0, tty);
    }
    n_tty_queue_char(0, tty);
    wake_readers(tty);
}

void receive_parity_error(tty_struct* tty, unsigned char c)
{
    // IGNPAR drops the character, PARMRK queues it as 0xFF 0 c, INPCK puts a 0 in its place, and
    // with none of them it passes unchanged. Under PARMRK echo_and_queue doubles a genuine 0xFF,
    // so a reader can tell it from a mark.
    if (TTY_I(tty, IGNPAR))
        return;
    if (TTY_I(tty, PARMRK)) {
        n_tty_queue_char(0xFF, tty);
        n_tty_queue_char(0, tty);
        n_tty_queue_char(c, tty);
    } else if (TTY_I(tty, INPCK)) {
        n_tty_queue_char(0, tty);
    } else {
        n_tty_queue_char(c, tty);
    }
    wake_readers(tty);
}

void receive_overrun(tty_struct* tty)
{
    tty->num_overrun++;
    // The signed difference keeps the test right when jiffies wraps. After a message at tick 1000
    // the next can come from tick 1101 on, with the overruns counted since.
    if ((long)(tty->overrun_time + 100 - jiffies) < 0) {
        char name[64];
        printk("%s: %d input overrun(s)\n", tty_line_name(tty, name), tty->num_overrun);
        tty->overrun_time = jiffies;
        tty->num_overrun = 0;
    }
}

// Echo needs room for the character and the line's end.
inline bool echo_room(tty_struct* tty)
{
    if (tty->read_cnt >= BUF - 1) {
        put_tty_char('\a', tty);
        return false;
    }
    return true;
}

// Echo of an ordinary character; false when the buffer has no room for
// it (the bell went out instead). A line's first character notes where the
// line began; a plain newline is output, not shown as ^J.
bool echo_one(tty_struct* tty, unsigned char c, bool plain_newline)
{
    if (!echo_room(tty))
        return false;
    if (plain_newline && c == '\n') {
        n_tty_output_char(c, tty);
        return true;
    }
    if (tty->canon_head == (unsigned)tty->read_head)
        tty->canon_column = tty->column;
    n_tty_echo_char(c, tty);
    return true;
}

void echo_and_queue(tty_struct* tty, unsigned char c, bool plain_newline)
{
    // A character whose echo was refused for lack of room is not queued either, so the screen and
    // the ring stay in step.
    if (TTY_L(tty, ECHO) && !echo_one(tty, c, plain_newline))
        return;
    if (TTY_I(tty, PARMRK) && c == 0xFF)
        n_tty_queue_char(c, tty);
    n_tty_queue_char(c, tty);
}

void end_line(tty_struct* tty, unsigned char c)
{
    {
        irq_guard g;
        // Without echo an unfinished line can fill the ring; its end then
        // takes the line's last character's place, so the count never
        // passes the ring. A full ring of complete lines has no line to end.
        if (tty->read_cnt >= BUF) {
            if (tty->canon_data && tty->canon_head == (unsigned)tty->read_head)
                return;
            // With read_head 100 in a full ring, the ending goes into slot 99 and the head returns
            // to 100, while read_cnt goes from 4096 to 4095 and back.
            tty->read_head = (tty->read_head - 1) & (BUF - 1);
            tty->read_cnt--;
        }
        // The mark sits on the slot of the ending character itself; read_chan stops after taking a
        // marked slot.
        set_bit(tty->read_flags, (unsigned)tty->read_head);
        tty->read_buf[tty->read_head] = c;
        tty->read_head = (tty->read_head + 1) & (BUF - 1);
        tty->read_cnt++;
        tty->canon_head = (unsigned)tty->read_head;
        tty->canon_data++;
    }
    kill_fasync(&tty->fasync, SIGIO, POLL_IN);
    wake_readers(tty);
}

void receive_char(tty_struct* tty, unsigned char c)
{
    // The order of the tests below decides what a character means: restart of output, mapping,
    // closing, literal input, CR and NL translation, flow control, signals, then line editing. A
    // return on the way means the character has been dealt with or dropped, and what gets to the
    // end is ordinary data.
    if (tty->raw) {
        n_tty_queue_char(c, tty);
        return;
    }
    // Under IXANY any character restarts the output and is used up by doing so. A stop made
    // through TCXONC sets flow_stopped and is not undone here.
    if (tty->stopped && !tty->flow_stopped && TTY_I(tty, IXON) && TTY_I(tty, IXANY)) {
        tty_start_output(tty);
        return;
    }
    if (TTY_I(tty, ISTRIP))
        c &= 0x7f;
    // This works on the stripped code: with ISTRIP and IUCLC, 0xC1 first becomes A and then a.
    if (TTY_I(tty, IUCLC) && TTY_L(tty, IEXTEN) && is_upper(c))
        c += 32;
    // Input to a closing tty is discarded, but the start and stop characters still act on its
    // output.
    if (tty->closing) {
        if (TTY_I(tty, IXON)) {
            if (c == TTY_CC(tty, VSTART))
                tty_start_output(tty);
            else if (c == TTY_CC(tty, VSTOP))
                tty_stop_output(tty);
        }
        return;
    }
    // The map from n_tty_set_termios holds the characters that may have a meaning below, so the
    // others skip those tests. After VLNEXT, lnext sends the next character this way whatever it
    // is, which is how an erase or interrupt character gets into a line as data.
    if (!test_bit(tty->process_char_map, c) || tty->lnext) {
        finish_erasing(tty);
        tty->lnext = 0;
        echo_and_queue(tty, c, false);
        return;
    }
    // Translation precedes the tests below, so a carriage return turned into a newline ends a
    // canonical line.
    if (c == '\r') {
        if (TTY_I(tty, IGNCR))
            return;
        if (TTY_I(tty, ICRNL))
            c = '\n';
    } else if (c == '\n' && TTY_I(tty, INLCR)) {
        c = '\r';
    }
    if (TTY_I(tty, IXON)) {
        if (c == TTY_CC(tty, VSTART)) {
            tty_start_output(tty);
            return;
        }
        if (c == TTY_CC(tty, VSTOP)) {
            tty_stop_output(tty);
            return;
        }
    }
    if (TTY_L(tty, ISIG)) {
        // If two of these settings share a character, the first in this order wins.
        int sig = c == TTY_CC(tty, VINTR)   ? SIGINT
                  : c == TTY_CC(tty, VQUIT) ? SIGQUIT
                  : c == TTY_CC(tty, VSUSP) ? SIGTSTP
                                            : 0;
        if (sig) {
            isig(sig, tty, !TTY_L(tty, NOFLSH));
            return;
        }
    }
    if (tty->icanon) {
        if (c == TTY_CC(tty, VERASE) || c == TTY_CC(tty, VKILL) ||
            (c == TTY_CC(tty, VWERASE) && TTY_L(tty, IEXTEN))) {
            n_tty_erase(c, tty);
            return;
        }
        if (c == TTY_CC(tty, VLNEXT) && TTY_L(tty, IEXTEN)) {
            tty->lnext = 1;
            if (TTY_L(tty, ECHO)) {
                finish_erasing(tty);
                // Shows ^ and steps back onto it, so the echo of the next character writes over
                // it.
                if (TTY_L(tty, ECHOCTL)) {
                    put_tty_char('^', tty);
                    put_tty_char('\b', tty);
                }
            }
            return;
        }
        if (c == TTY_CC(tty, VREPRINT) && TTY_L(tty, ECHO) && TTY_L(tty, IEXTEN)) {
            // Shows the unfinished line again on a fresh line, for when other output has broken it
            // up; the ring does not change.
            finish_erasing(tty);
            n_tty_echo_char(c, tty);
            n_tty_output_char('\n', tty);
            for (unsigned i = tty->canon_head; i != (unsigned)tty->read_head; i = (i + 1) & (BUF - 1))
                n_tty_echo_char(tty->read_buf[i], tty);
            return;
        }
        if (c == '\n') {
            // ECHONL shows the newline even with ECHO off. If the ring has no room, the newline is
            // refused with a bell and the line stays unfinished.
            if (TTY_L(tty, ECHO) || TTY_L(tty, ECHONL)) {
                if (!echo_room(tty))
                    return;
                n_tty_output_char('\n', tty);
            }
            end_line(tty, c);
            return;
        }
        if (c == TTY_CC(tty, VEOF)) {
            // After some text, VEOF merely pushes that text to the reader. TTY_PUSH lets read_chan
            // tell a mark left over from such a push from a real end of file, which is a mark on
            // an empty line.
            if (tty->canon_head != (unsigned)tty->read_head)
                set_flag(tty, TTY_PUSH);
            // The stored 0 with its read flag is the end-of-file mark; read_chan takes it out of
            // the ring without copying it.
            end_line(tty, 0);
            return;
        }
        if (c == TTY_CC(tty, VEOL) || (c == TTY_CC(tty, VEOL2) && TTY_L(tty, IEXTEN))) {
            if (TTY_L(tty, ECHO) && !echo_one(tty, c, false))
                return;
            // This queues the first half of a doubled 0xFF; end_line stores the second half, which
            // carries the mark.
            if (TTY_I(tty, PARMRK) && c == 0xFF)
                n_tty_queue_char(c, tty);
            end_line(tty, c);
            return;
        }
    }
    finish_erasing(tty);
    echo_and_queue(tty, c, true);
}

int n_tty_receive_room(tty_struct* tty)
{
    // With no finished line, a canonical reader cannot free any space. Throttling would then shut
    // out the very newline or erase character that is needed to go on, so the full size is
    // reported even when the ring is full.
    if (tty->icanon && !tty->canon_data)
        return BUF;
    int left = BUF - 1 - tty->read_cnt;
    return left > 0 ? left : 0;
}

void n_tty_receive_buf(tty_struct* tty, const unsigned char* cp, const char* fp, int count)
{
    if (!tty->read_buf)
        return;
    // Bulk path: fp is not looked at and nothing is echoed. Two rounds cover the wrap: with the
    // ring empty, read_head 4090 and 10 characters, 6 go to the end and 4 to the start. What does
    // not fit is dropped.
    if (tty->real_raw) {
        irq_guard g;
        for (int piece = 0; piece < 2; piece++) {
            int n = BUF - tty->read_cnt;
            if (n > BUF - tty->read_head)
                n = BUF - tty->read_head;
            if (n > count)
                n = count;
            memcpy(tty->read_buf + tty->read_head, cp, n);
            tty->read_head = (tty->read_head + n) & (BUF - 1);
            tty->read_cnt += n;
            cp += n;
            count -= n;
        }
    } else {
        for (int i = 0; i < count; i++) {
            // A null fp means that all characters arrived without error.
            int flag = fp ? fp[i] : TTY_NORMAL;
            switch (flag) {
            case TTY_NORMAL:
                receive_char(tty, cp[i]);
                break;
            case TTY_BREAK:
                receive_break(tty);
                break;
            case TTY_PARITY:
            case TTY_FRAME:
                receive_parity_error(tty, cp[i]);
                break;
            case TTY_OVERRUN:
                receive_overrun(tty);
                break;
            default: {
                char name[64];
                printk("%s: unknown flag %d\n", tty_line_name(tty, name), flag);
            }
            }
        }
        // Echo went out through put_char, so the driver is now told to send what has gathered.
        if (tty->driver.flush_chars)
            tty->driver.flush_chars(tty);
    }
    // Canonical readers are woken by end_line instead. Here the count must reach what a sleeping
    // reader or poll last asked for.
    if (!tty->icanon && tty->read_cnt >= tty->minimum_to_wake) {
        kill_fasync(&tty->fasync, SIGIO, POLL_IN);
        wake_readers(tty);
    }
    // Room is tested first, so the flag is set just when space is short. The driver is called on
    // the change from clear to set and not again for each further batch.
    if (n_tty_receive_room(tty) < THRESHOLD_THROTTLE && !test_and_set_flag(tty, TTY_THROTTLED) &&
        tty->driver.throttle)
        tty->driver.throttle(tty);
}

void n_tty_set_termios(tty_struct* tty, termios*)
{
    if (!tty)
        return;
    // icanon, raw, real_raw and the map are copies derived from termios. The receive side reads
    // these copies, so a change of settings takes full effect there once this function has run.
    tty->icanon = TTY_L(tty, ICANON) != 0;
    if (tty_flag(tty, TTY_HW_COOK_IN)) {
        tty->raw = tty->real_raw = 1;
        return;
    }
    // Each of these settings needs a look at single characters. Interrupts are off while the map
    // is refilled, so that an interrupt cannot meet it half built.
    if (TTY_I(tty, ISTRIP | IUCLC | IGNCR | ICRNL | INLCR) || TTY_L(tty, ICANON | ISIG | ECHO) ||
        TTY_I(tty, IXON | PARMRK)) {
        irq_guard g;
        u32* map = tty->process_char_map;
        memset(map, 0, sizeof tty->process_char_map);
        const unsigned char* cc = tty->termios->c_cc;
        if (TTY_I(tty, IGNCR | ICRNL))
            set_bit(map, '\r');
        if (TTY_I(tty, INLCR))
            set_bit(map, '\n');
        if (TTY_L(tty, ICANON)) {
            set_bit(map, cc[VERASE]);
            set_bit(map, cc[VKILL]);
            set_bit(map, cc[VEOF]);
            set_bit(map, '\n');
            set_bit(map, cc[VEOL]);
            if (TTY_L(tty, IEXTEN)) {
                set_bit(map, cc[VWERASE]);
                set_bit(map, cc[VLNEXT]);
                set_bit(map, cc[VEOL2]);
                if (TTY_L(tty, ECHO))
                    set_bit(map, cc[VREPRINT]);
            }
        }
        if (TTY_I(tty, IXON)) {
            set_bit(map, cc[VSTART]);
            set_bit(map, cc[VSTOP]);
        }
        if (TTY_L(tty, ISIG)) {
            set_bit(map, cc[VINTR]);
            set_bit(map, cc[VQUIT]);
            set_bit(map, cc[VSUSP]);
        }
        // A control character set to 0 is switched off by this: a 0 in the input is then not in
        // the map and passes as ordinary data.
        clear_bit(map, 0);
        tty->raw = tty->real_raw = 0;
    } else {
        tty->raw = 1;
        // Bulk copying ignores the error flags, so it is allowed only if breaks and parity errors
        // call for no signal, mark or replacement, and if the driver has declared itself fit for
        // it.
        tty->real_raw = (TTY_I(tty, IGNBRK) || !TTY_I(tty, BRKINT | PARMRK)) &&
                        (TTY_I(tty, IGNPAR) || !TTY_I(tty, INPCK)) && (tty->driver.flags & TTY_DRIVER_REAL_RAW);
    }
}

int n_tty_open(tty_struct* tty)
{
    if (!tty)
        return -EINVAL;
    if (!tty->read_buf) {
        // Code running in an interrupt must not sleep, hence the other kind of allocation there. A
        // page that is already present is used again.
        tty->read_buf = (unsigned char*)__get_free_page(in_interrupt() ? ALLOC_ATOMIC : ALLOC_KERNEL);
        if (!tty->read_buf)
            return -ENOMEM;
    }
    memset(tty->read_buf, 0, BUF);
    n_tty_reset_buffer(tty);
    tty->column = 0;
    n_tty_set_termios(tty, nullptr);
    tty->minimum_to_wake = 1;
    tty->closing = 0;
    return 0;
}

void n_tty_close(tty_struct* tty)
{
    n_tty_flush_buffer(tty);
    if (tty->read_buf) {
        free_page((unsigned long)tty->read_buf);
        // With the pointer null, n_tty_receive_buf ignores late input and a new open allocates a
        // fresh page.
        tty->read_buf = nullptr;
    }
}

bool job_control_file(filp* file)
{
    kdev_t d = file->f_dentry->d_inode->i_rdev;
    // Files opened through these two device numbers are exempt from the background checks on
    // reading and writing.
    return d != MKDEV(5, 1) && d != MKDEV(4, 0);
}

int job_control(tty_struct* tty, filp* file)
{
    if (!job_control_file(file) || current->tty != tty)
        return 0;
    if (tty->pgrp <= 0) {
        printk("read_chan: tty->pgrp <= 0!\n");
        return 0;
    }
    if (current->pgrp == tty->pgrp)
        return 0;
    // SIGTTIN cannot stop a caller that ignores or blocks it, nor an orphaned group, so the read
    // fails instead of restarting over and over. Otherwise the group is signalled and the read
    // restarts once it runs again.
    if (n_tty_signal_ignored(SIGTTIN) || pgrp_is_orphaned(current->pgrp))
        return -EIO;
    kill_pg(current->pgrp, SIGTTIN, 1);
    return -ERESTARTSYS;
}

inline bool input_available(tty_struct* tty, int amount)
{
    if (tty->icanon)
        return tty->canon_data > 0;
    return tty->read_cnt >= (amount > 0 ? amount : 1);
}

ssize_t read_chan(tty_struct* tty, filp* file, unsigned char* buf, size_t nr)
{
    if (!tty->read_buf) {
        printk("n_tty_read_chan: called with read_buf == NULL?!?\n");
        return -EIO;
    }
again:
    int r = job_control(tty, file);
    if (r)
        return r;
    long minimum = 0, time = 0, timeout = MAX_TIMEOUT;
    if (!tty->icanon) {
        // VTIME counts tenths of a second: with HZ at 100, a value of 5 gives 50 ticks.
        time = (HZ / 10) * TTY_CC(tty, VTIME);
        minimum = TTY_CC(tty, VMIN);
        // With VMIN set, the first wait has practically no limit, and time comes into play after
        // the first characters, at the end of the loop. With VMIN 0, VTIME limits the wait for the
        // first input; if both are 0, the read takes what is there and returns.
        if (minimum) {
            // With a timer between characters, each one must wake the reader so that the timer can
            // restart. Without it the reader sleeps for the whole minimum, but a lower threshold
            // set for another sleeper is kept.
            if (time)
                tty->minimum_to_wake = 1;
            else if (!wait_queue_active(&tty->read_wait) || tty->minimum_to_wake > minimum)
                tty->minimum_to_wake = (unsigned short)minimum;
        } else {
            timeout = 0;
            if (time) {
                timeout = time;
                time = 0;
            }
            tty->minimum_to_wake = minimum = 1;
        }
    }
    // atomic_read lets one reader at a time take from the tail. A non-blocking read must not sleep
    // for this lock either.
    if (file->f_flags & O_NONBLOCK) {
        if (down_trylock(&tty->atomic_read))
            return -EAGAIN;
    } else if (down_interruptible(&tty->atomic_read)) {
        return -ERESTARTSYS;
    }
    unsigned char* b = buf;
    wait_queue_entry wait = WAIT_QUEUE_ENTRY_INIT(wait, current);
    add_wait_queue(&tty->read_wait, &wait);
    set_flag(tty, TTY_DONT_FLIP);
    r = 0;
    while (nr) {
        // A pending status byte is returned on its own. If data has already been copied, the read
        // ends here and leaves the status for the next one.
        if (tty->packet && tty->link->ctrl_status) {
            if (b != buf)
                break;
            if (put_user(tty->link->ctrl_status, b)) {
                r = -EFAULT;
                break;
            }
            b++;
            nr--;
            tty->link->ctrl_status = 0;
            break;
        }
        // The state is set before the test for input, so a wake-up that arrives between the test
        // and the sleep makes schedule_timeout return instead of being lost.
        current->state = TASK_INTERRUPTIBLE;
        // The threshold shrinks as characters arrive: with a minimum of 10 and 7 already read, 3
        // more are enough to wake the reader.
        if (((minimum - (b - buf)) < tty->minimum_to_wake) && ((minimum - (b - buf)) >= 1))
            tty->minimum_to_wake = (unsigned short)(minimum - (b - buf));
        // Input is looked for before a closed other side, a hang-up or a signal is considered, so
        // characters already in the ring are still delivered.
        if (!input_available(tty, 0)) {
            if (tty_flag(tty, TTY_OTHER_CLOSED)) {
                r = -EIO;
                break;
            }
            if (tty_hung_up_p(file))
                break;
            if (!timeout)
                break;
            if (file->f_flags & O_NONBLOCK) {
                r = -EAGAIN;
                break;
            }
            if (signal_pending(current)) {
                r = -ERESTARTSYS;
                break;
            }
            // TTY_DONT_FLIP is held while the loop works on the ring and given up just for the
            // sleep.
            clear_flag(tty, TTY_DONT_FLIP);
            timeout = schedule_timeout(timeout);
            set_flag(tty, TTY_DONT_FLIP);
            continue;
        }
        current->state = TASK_RUNNING;
        // Data in packet mode is preceded by one TIOCPKT_DATA byte, which counts in the returned
        // size.
        if (tty->packet && b == buf) {
            if (put_user((unsigned char)TIOCPKT_DATA, b)) {
                r = -EFAULT;
                break;
            }
            b++;
            nr--;
        }
        if (tty->icanon) {
            // Takes one line at most. If the caller's space runs out first, the rest of the line
            // and its mark stay for the next read.
            while (nr && tty->read_cnt) {
                int tail = tty->read_tail;
                bool eol = test_bit(tty->read_flags, (unsigned)tail);
                unsigned char c = tty->read_buf[tail];
                {
                    irq_guard g;
                    clear_bit(tty->read_flags, (unsigned)tail);
                    tty->read_tail = (tail + 1) & (BUF - 1);
                    tty->read_cnt--;
                    if (eol && tty->canon_data > 0)
                        tty->canon_data--;
                }
                // A marked 0 is an end of file and is not copied; a 0 without a mark is data.
                if (!eol || c) {
                    if (put_user(c, b)) {
                        r = -EFAULT;
                        break;
                    }
                    b++;
                    nr--;
                }
                if (eol)
                    break;
            }
            if (r)
                break;
        } else {
            // The first round copies up to the end of the ring, the second from its start. On a
            // fault, the bytes that could not be copied are subtracted, so they stay in the ring.
            for (int piece = 0; piece < 2; piece++) {
                size_t n = nr;
                if (n > (size_t)tty->read_cnt)
                    n = tty->read_cnt;
                if (n > (size_t)(BUF - tty->read_tail))
                    n = BUF - tty->read_tail;
                if (!n)
                    continue;
                unsigned long left = copy_to_user(b, tty->read_buf + tty->read_tail, n);
                n -= left;
                {
                    irq_guard g;
                    tty->read_tail = (tty->read_tail + (int)n) & (BUF - 1);
                    tty->read_cnt -= (int)n;
                }
                b += n;
                nr -= n;
                if (left) {
                    r = -EFAULT;
                    break;
                }
            }
            if (r)
                break;
        }
        if (n_tty_chars_in_buffer(tty) <= THRESHOLD_UNTHROTTLE)
            n_tty_check_unthrottle(tty);
        // minimum is 0 in canonical mode, so one line ends the read, even an empty one.
        if (b - buf >= minimum)
            break;
        // Restarting the limit after each batch makes VTIME a bound on the gap between characters,
        // not on the whole read.
        if (time)
            timeout = time;
    }
    clear_flag(tty, TTY_DONT_FLIP);
    up(&tty->atomic_read);
    remove_wait_queue(&tty->read_wait, &wait);
    // Another sleeper may depend on the current threshold, so it is reset when no reader is left
    // waiting.
    if (!wait_queue_active(&tty->read_wait))
        tty->minimum_to_wake = (unsigned short)minimum;
    current->state = TASK_RUNNING;
    size_t size = b - buf;
    if (size) {
        // With space left over, the copy reached the line's mark, so there is no leftover for
        // TTY_PUSH to explain.
        if (nr)
            clear_flag(tty, TTY_PUSH);
        return (ssize_t)size;
    }
    // Type abc and VEOF, then read 3 bytes at a time: the first read returns abc with no space
    // left, and the second finds just the mark. The flag makes it start over instead of reporting
    // a false end of file.
    if (test_and_clear_flag(tty, TTY_PUSH))
        goto again;
    return r;
}

// Up to 80 bytes that need no per-character rule, in one driver write.
int n_tty_output_block(tty_struct* tty, const unsigned char* buf, int nr)
{
    int room = write_room(tty);
    if (!room)
        return 0;
    unsigned char local[80];
    int n = nr < room ? nr : room;
    if (n > (int)sizeof local)
        n = sizeof local;
    // A partly unreadable buffer shortens the block. If nothing could be read, the 0 returned
    // leads n_tty_write to its get_user, which reports the fault.
    n -= (int)copy_from_user(local, buf, n);
    if (n <= 0)
        return 0;
    int i;
    // Stops at the first character that may not come out as exactly one byte, which n_tty_write
    // then gives to n_tty_output_char. Of ab, a tab and c, this call sends ab. The column is
    // tracked here by the same rules as there.
    for (i = 0; i < n; i++) {
        unsigned char c = local[i];
        if (c == '\n') {
            if (TTY_O(tty, ONLRET))
                tty->column = 0;
            if (TTY_O(tty, ONLCR))
                break;
            tty->canon_column = tty->column;
        } else if (c == '\r') {
            if (TTY_O(tty, ONOCR) && tty->column == 0)
                break;
            if (TTY_O(tty, OCRNL)) {
                local[i] = '\n';
                if (TTY_O(tty, ONLRET))
                    tty->canon_column = tty->column = 0;
            } else {
                tty->canon_column = tty->column = 0;
            }
        } else if (c == '\t') {
            break;
        } else if (c == '\b') {
            if (tty->column > 0)
                tty->column--;
        } else {
            if (TTY_O(tty, OLCUC) && is_lower(c))
                local[i] = c - 32;
            if (!is_cntrl(c))
                tty->column++;
        }
    }
    if (tty->driver.flush_chars)
        tty->driver.flush_chars(tty);
    return tty->driver.write(tty, 0, local, i);
}

ssize_t n_tty_write(tty_struct* tty, filp* file, const unsigned char* buf, size_t nr)
{
    if (TTY_L(tty, TOSTOP) && job_control_file(file)) {
        int r = tty_check_change(tty);
        if (r)
            return r;
    }
    const unsigned char* b = buf;
    ssize_t r = 0;
    wait_queue_entry wait = WAIT_QUEUE_ENTRY_INIT(wait, current);
    add_wait_queue(&tty->write_wait, &wait);
    for (;;) {
        // Set before the driver is tried, so a wake-up that comes after the driver filled up but
        // before schedule is not lost.
        current->state = TASK_INTERRUPTIBLE;
        if (signal_pending(current)) {
            r = -ERESTARTSYS;
            break;
        }
        if (tty_hung_up_p(file) || (tty->link && !tty->link->count)) {
            r = -EIO;
            break;
        }
        if (TTY_O(tty, OPOST) && !tty_flag(tty, TTY_HW_COOK_OUT)) {
            while (nr > 0) {
                // Blocks and single characters take turns: the block ends before a special
                // character, which is then written by itself. A result of -1 there means the
                // driver is full and leads to the wait below.
                int n = n_tty_output_block(tty, b, (int)nr);
                if (n < 0) {
                    r = n;
                    goto out;
                }
                b += n;
                nr -= n;
                if (!nr)
                    break;
                unsigned char c;
                if (get_user(c, b)) {
                    r = -EFAULT;
                    goto out;
                }
                if (n_tty_output_char(c, tty) < 0)
                    break;
                b++;
                nr--;
            }
            if (tty->driver.flush_chars)
                tty->driver.flush_chars(tty);
        } else {
            int n = tty->driver.write(tty, 1, b, (int)nr);
            if (n < 0) {
                r = n;
                break;
            }
            b += n;
            nr -= n;
        }
        if (!nr)
            break;
        if (file->f_flags & O_NONBLOCK) {
            r = -EAGAIN;
            break;
        }
        schedule();
    }
out:
    current->state = TASK_RUNNING;
    remove_wait_queue(&tty->write_wait, &wait);
    // Bytes already taken outweigh an error: a signal after 100 of 300 bytes returns 100.
    return b != buf ? (ssize_t)(b - buf) : r;
}

unsigned int n_tty_poll(tty_struct* tty, filp* file, poll_table* wait)
{
    poll_wait(file, &tty->read_wait, wait);
    poll_wait(file, &tty->write_wait, wait);
    unsigned int mask = 0;
    // VMIN counts only when VTIME is 0; with a timer set, a single character makes the tty
    // readable.
    if (input_available(tty, TTY_CC(tty, VTIME) ? 0 : TTY_CC(tty, VMIN)))
        mask |= POLLIN | POLLRDNORM;
    if (tty->packet && tty->link->ctrl_status)
        mask |= POLLPRI | POLLIN | POLLRDNORM;
    if (tty_flag(tty, TTY_OTHER_CLOSED) || tty_hung_up_p(file))
        mask |= POLLHUP;
    // A poller sleeps on read_wait like a reader, so with nothing ready the threshold is set to
    // the count that the next poll would accept.
    if (!(mask & (POLLHUP | POLLIN | POLLRDNORM)))
        tty->minimum_to_wake = TTY_CC(tty, VMIN) && !TTY_CC(tty, VTIME) ? TTY_CC(tty, VMIN) : 1;
    if (!tty->driver.chars_in_buffer || tty->driver.chars_in_buffer(tty) < WAKEUP_CHARS)
        mask |= POLLOUT;
    return mask;
}

// ---- settings requests ----

enum { TERMIOS_FLUSH = 1, TERMIOS_WAIT = 2, TERMIOS_TERMIO = 4 };

int set_termios(tty_struct* tty, unsigned long arg, int opt)
{
    int r = tty_check_change(tty);
    if (r)
        return r;
    termios t = *tty->termios;
    if (opt & TERMIOS_TERMIO) {
        termio o;
        if (copy_from_user(&o, (void*)arg, sizeof o))
            return -EFAULT;
        // The older structure carries 16-bit flags and NCC control characters, so the upper halves
        // and the other characters keep their values: 0x12345678 with 0x00ff gives 0x123400ff.
        t.c_iflag = (t.c_iflag & 0xFFFF0000u) | o.c_iflag;
        t.c_oflag = (t.c_oflag & 0xFFFF0000u) | o.c_oflag;
        t.c_cflag = (t.c_cflag & 0xFFFF0000u) | o.c_cflag;
        t.c_lflag = (t.c_lflag & 0xFFFF0000u) | o.c_lflag;
        t.c_line = o.c_line;
        memcpy(t.c_cc, o.c_cc, NCC);
    } else if (copy_from_user(&t, (void*)arg, sizeof t)) {
        return -EFAULT;
    }
    if ((opt & TERMIOS_FLUSH) && tty->ldisc.flush_buffer)
        tty->ldisc.flush_buffer(tty);
    // Waiting before the change lets queued output leave under the old settings. A signal ends the
    // request with the settings unchanged.
    if (opt & TERMIOS_WAIT) {
        tty_wait_until_sent(tty, 0);
        if (signal_pending(current))
            return -EINTR;
    }
    tty_change_termios(tty, &t);
    return 0;
}

void get_sgttyb(tty_struct* tty, sgttyb* s)
{
    termios* t = tty->termios;
    s->sg_ispeed = s->sg_ospeed = 0;
    s->sg_erase = t->c_cc[VERASE];
    s->sg_kill = t->c_cc[VKILL];
    int f = 0;
    // With ICANON off, 0x02 says that ISIG is still on and 0x20 that it is off too.
    if (!(t->c_lflag & ICANON))
        f |= (t->c_lflag & ISIG) ? 0x02 : 0x20;
    if (t->c_lflag & ECHO)
        f |= 0x08;
    if ((t->c_oflag & OPOST) && (t->c_oflag & ONLCR))
        f |= 0x10;
    s->sg_flags = f;
}

int set_sgttyb(tty_struct* tty, unsigned long arg)
{
    int r = tty_check_change(tty);
    if (r)
        return r;
    termios t = *tty->termios;
    sgttyb s;
    if (copy_from_user(&s, (void*)arg, sizeof s))
        return -EFAULT;
    t.c_cc[VERASE] = s.sg_erase;
    t.c_cc[VKILL] = s.sg_kill;
    // Input, output and local flags are built from nothing, while c_cflag and the control
    // characters not set here are kept. 0x20 is handled after 0x02, so with both set ISIG goes off
    // as well.
    t.c_iflag = ICRNL | IXON;
    t.c_oflag = 0;
    t.c_lflag = ISIG | ICANON;
    if (s.sg_flags & 0x02) {
        t.c_iflag = 0;
        t.c_lflag &= ~ICANON;
    }
    if (s.sg_flags & 0x08)
        t.c_lflag |= ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | IEXTEN;
    if (s.sg_flags & 0x10)
        t.c_oflag |= OPOST | ONLCR;
    if (s.sg_flags & 0x20) {
        t.c_iflag = 0;
        t.c_lflag &= ~(ISIG | ICANON);
    }
    // Without ICANON these two govern reads; 1 and 0 make a read wait for at least one character.
    if (!(t.c_lflag & ICANON)) {
        t.c_cc[VMIN] = 1;
        t.c_cc[VTIME] = 0;
    }
    tty_change_termios(tty, &t);
    return 0;
}

void tty_send_priority_char(tty_struct* tty, unsigned char ch)
{
    if (tty->driver.send_xchar) {
        tty->driver.send_xchar(tty, (char)ch);
        return;
    }
    // Without send_xchar the character must go through normal output, so stopped output is started
    // just long enough to write it and then stopped again.
    bool was_stopped = tty->stopped;
    if (was_stopped)
        tty_start_output(tty);
    tty->driver.write(tty, 0, &ch, 1);
    if (was_stopped)
        tty_stop_output(tty);
}

int n_tty_canon_count(tty_struct* tty)
{
    if (!tty->canon_data || !tty->read_buf)
        return 0;
    int n = ((int)tty->canon_head - tty->read_tail) & (BUF - 1);
    // End-of-file marks take up places in the ring but are not copied to a reader: abc and a mark
    // give 4 - 1 = 3.
    for (unsigned i = tty->read_tail; i != tty->canon_head; i = (i + 1) & (BUF - 1))
        if (test_bit(tty->read_flags, i) && tty->read_buf[i] == 0)
            n--;
    return n;
}

} // namespace

// The values are matched by position, so their order must follow the fields of tty_ldisc.
tty_ldisc tty_ldisc_N_TTY = {
    TTY_LDISC_MAGIC,       "n_tty",   0,           0,           n_tty_open,        n_tty_close, n_tty_flush_buffer,
    n_tty_chars_in_buffer, read_chan, n_tty_write, n_tty_ioctl, n_tty_set_termios, n_tty_poll,  n_tty_receive_buf,
    n_tty_receive_room,    nullptr,
};

extern "C" {

bool n_tty_signal_ignored(int sig)
{
    // A blocked signal counts as well, since it would not stop the caller.
    return signal_is_ignored(current, sig) || sig_is_member(&current->blocked, sig);
}

void tty_change_termios(tty_struct* tty, const termios* nt)
{
    termios old = *tty->termios;
    {
        irq_guard g;
        termios* t = tty->termios;
        *t = *nt;
        // A bit set in termios_locked keeps its old value: with a lock of 0x0f, old 0x35 and new
        // 0xa2 give 0xa5. For c_line and the control characters, any value but 0 locks the whole
        // entry.
        if (termios* l = tty->termios_locked) {
            t->c_iflag = (t->c_iflag & ~l->c_iflag) | (old.c_iflag & l->c_iflag);
            t->c_oflag = (t->c_oflag & ~l->c_oflag) | (old.c_oflag & l->c_oflag);
            t->c_cflag = (t->c_cflag & ~l->c_cflag) | (old.c_cflag & l->c_cflag);
            t->c_lflag = (t->c_lflag & ~l->c_lflag) | (old.c_lflag & l->c_lflag);
            if (l->c_line)
                t->c_line = old.c_line;
            for (int i = 0; i < NCCS; i++)
                if (l->c_cc[i])
                    t->c_cc[i] = old.c_cc[i];
        } else {
            printk("Warning?!? termios_locked is NULL.\n");
        }
        // The old line marks mean nothing after a switch of mode. With canon_head back at the
        // tail, unread characters count as one unfinished line.
        if ((old.c_lflag ^ t->c_lflag) & ICANON) {
            memset(tty->read_flags, 0, sizeof tty->read_flags);
            tty->canon_head = (unsigned)tty->read_tail;
            tty->canon_data = 0;
            tty->erasing = 0;
        }
    }
    // An unfinished line becomes readable when canonical mode ends; without this a sleeping reader
    // would wait for further input.
    if ((old.c_lflag & ICANON) && !TTY_L(tty, ICANON) && tty->read_cnt)
        wake_up_interruptible(&tty->read_wait);
    if (tty->link && tty->link->packet) {
        auto flow = [](const termios* t) {
            return (t->c_iflag & IXON) && t->c_cc[VSTOP] == 0x13 && t->c_cc[VSTART] == 0x11;
        };
        // The packet-mode side is told whether IXON is on with exactly these two characters, and
        // it is told only when that answer changes.
        bool was = flow(&old), now = flow(tty->termios);
        if (was != now) {
            tty->ctrl_status &= ~(TIOCPKT_NOSTOP | TIOCPKT_DOSTOP);
            tty->ctrl_status |= now ? TIOCPKT_DOSTOP : TIOCPKT_NOSTOP;
            wake_up_interruptible(&tty->link->read_wait);
        }
    }
    // Both callbacks find the new settings in place and get the old ones for comparison; the
    // discipline's callback rebuilds the character map.
    if (tty->driver.set_termios)
        tty->driver.set_termios(tty, &old);
    if (tty->ldisc.set_termios)
        tty->ldisc.set_termios(tty, &old);
}

void tty_wait_until_sent(tty_struct* tty, long timeout)
{
    // The wait has two stages: until the driver's buffer is empty, then the driver's own wait with
    // the time that is left. A signal skips the second. As nothing is returned, a caller must test
    // signal_pending itself, as set_termios does.
    if (!tty->driver.chars_in_buffer)
        return;
    wait_queue_entry wait = WAIT_QUEUE_ENTRY_INIT(wait, current);
    add_wait_queue(&tty->write_wait, &wait);
    if (!timeout)
        timeout = MAX_TIMEOUT;
    bool interrupted = false;
    for (;;) {
        current->state = TASK_INTERRUPTIBLE;
        if (signal_pending(current)) {
            interrupted = true;
            break;
        }
        if (!tty->driver.chars_in_buffer(tty))
            break;
        timeout = schedule_timeout(timeout);
        if (!timeout)
            break;
    }
    if (!interrupted && tty->driver.wait_until_sent)
        tty->driver.wait_until_sent(tty, (int)timeout);
    current->state = TASK_RUNNING;
    remove_wait_queue(&tty->write_wait, &wait);
}

int n_tty_ioctl(tty_struct* tty, filp* file, unsigned int cmd, unsigned long arg)
{
    bool master = tty->driver.type == TTY_DRIVER_TYPE_PTY && tty->driver.subtype == PTY_TYPE_MASTER;
    // For a pty master, the requests that use real act on the settings of the linked side; those
    // that use tty act on the master itself.
    tty_struct* real = master && tty->link ? tty->link : tty;
    int* p = (int*)arg;
    int v, r;
    switch (cmd) {
    case TCGETS:
        return copy_to_user(p, real->termios, sizeof(termios)) ? -EFAULT : 0;
    case TCSETS:
        return set_termios(real, arg, 0);
    case TCSETSW:
        return set_termios(real, arg, TERMIOS_WAIT);
    case TCSETSF:
        return set_termios(real, arg, TERMIOS_FLUSH);
    case TCGETA: {
        termio o;
        termios* t = real->termios;
        o.c_iflag = (unsigned short)t->c_iflag;
        o.c_oflag = (unsigned short)t->c_oflag;
        o.c_cflag = (unsigned short)t->c_cflag;
        o.c_lflag = (unsigned short)t->c_lflag;
        o.c_line = t->c_line;
        memcpy(o.c_cc, t->c_cc, NCC);
        return copy_to_user(p, &o, sizeof o) ? -EFAULT : 0;
    }
    case TCSETA:
        return set_termios(real, arg, TERMIOS_TERMIO);
    case TCSETAW:
        return set_termios(real, arg, TERMIOS_TERMIO | TERMIOS_WAIT);
    case TCSETAF:
        return set_termios(real, arg, TERMIOS_TERMIO | TERMIOS_FLUSH);
    case TCXONC:
        if ((r = tty_check_change(tty)))
            return r;
        switch (arg) {
        case TCOOFF:
            // flow_stopped records that the stop came from this request, so a repeated TCOOFF does
            // nothing and TCOON undoes no other kind of stop.
            if (!tty->flow_stopped) {
                tty->flow_stopped = 1;
                tty_stop_output(tty);
            }
            return 0;
        case TCOON:
            if (tty->flow_stopped) {
                tty->flow_stopped = 0;
                tty_start_output(tty);
            }
            return 0;
        case TCIOFF:
            // A 0 here means that the character is switched off, so there is nothing to send.
            if (TTY_CC(tty, VSTOP))
                tty_send_priority_char(tty, TTY_CC(tty, VSTOP));
            return 0;
        case TCION:
            if (TTY_CC(tty, VSTART))
                tty_send_priority_char(tty, TTY_CC(tty, VSTART));
            return 0;
        }
        return -EINVAL;
    case TCFLSH:
        if ((r = tty_check_change(tty)))
            return r;
        if (arg > TCIOFLUSH)
            return -EINVAL;
        // Each test leaves out the one request meant for the other side, so TCIOFLUSH flushes
        // both.
        if (arg != TCOFLUSH && tty->ldisc.flush_buffer)
            tty->ldisc.flush_buffer(tty);
        if (arg != TCIFLUSH && tty->driver.flush_buffer)
            tty->driver.flush_buffer(tty);
        return 0;
    case TIOCOUTQ:
        return put_user(tty->driver.chars_in_buffer ? tty->driver.chars_in_buffer(tty) : 0, p) ? -EFAULT : 0;
    case FIONREAD:
        // In canonical mode an unfinished line is not counted, as a read could not return it yet.
        return put_user(TTY_L(tty, ICANON) ? n_tty_canon_count(tty) : tty->read_cnt, p) ? -EFAULT : 0;
    case TIOCGETP: {
        sgttyb s;
        get_sgttyb(real, &s);
        return copy_to_user(p, &s, sizeof s) ? -EFAULT : 0;
    }
    case TIOCSETP:
    case TIOCSETN:
        return set_sgttyb(real, arg);
    case TIOCGLTC: {
        const unsigned char* cc = real->termios->c_cc;
        ltchars l = {cc[VSUSP], cc[VSUSP], cc[VREPRINT], cc[VEOL2], cc[VWERASE], cc[VLNEXT]};
        return copy_to_user(p, &l, sizeof l) ? -EFAULT : 0;
    }
    case TIOCSLTC: {
        ltchars l;
        if (copy_from_user(&l, p, sizeof l))
            return -EFAULT;
        unsigned char* cc = real->termios->c_cc;
        cc[VSUSP] = l.t_suspc;
        cc[VEOL2] = l.t_dsuspc;
        cc[VREPRINT] = l.t_rprntc;
        cc[VEOL2] = l.t_flushc;
        cc[VWERASE] = l.t_werasc;
        cc[VLNEXT] = l.t_lnextc;
        return 0;
    }
    case TIOCGLCKTRMIOS:
        return copy_to_user(p, real->termios_locked, sizeof(termios)) ? -EFAULT : 0;
    case TIOCSLCKTRMIOS:
        if (current->euid != 0)
            return -EPERM;
        current->flags |= PF_SUPERPRIV;
        return copy_from_user(real->termios_locked, p, sizeof(termios)) ? -EFAULT : 0;
    case TIOCPKT:
        if (!master)
            return -ENOTTY;
        if (get_user(v, p))
            return -EFAULT;
        if (v) {
            // Status gathered before packet mode was on is cleared, but asking again while it is
            // on must not lose a pending status.
            if (!tty->packet) {
                tty->packet = 1;
                tty->link->ctrl_status = 0;
            }
        } else {
            tty->packet = 0;
        }
        return 0;
    case TIOCGSOFTCAR:
        return put_user(TTY_C(tty, CLOCAL) ? 1 : 0, p) ? -EFAULT : 0;
    case TIOCSSOFTCAR:
        if (get_user(v, p))
            return -EFAULT;
        if (v)
            tty->termios->c_cflag |= CLOCAL;
        else
            tty->termios->c_cflag &= ~CLOCAL;
        return 0;
    }
    return -ENOIOCTLCMD;
}

} // extern "C"

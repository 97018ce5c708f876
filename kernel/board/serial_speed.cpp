// Speed and format arithmetic of the serial line: word format from the
// control flags, the divisor for a speed, the drain time of the FIFO and
// the receive trigger. Pure functions, shared with the host tests.
#include <abi/serial.h>
#include <abi/termios.h>
#include <tamro/serial.h>
#include <vr41xx/siu.h>

extern "C" {

rs_format rs_line_format(u32 cflag)
{
    rs_format f;
    switch (cflag & CSIZE) {
    case CS5:
        f = {LCR_WLEN5, 7};
        break;
    case CS6:
        f = {LCR_WLEN6, 8};
        break;
    case CS7:
        f = {LCR_WLEN7, 9};
        break;
    default:
        f = {LCR_WLEN8, 10};
        break;
    }
    if (cflag & CSTOPB) {
        f.lcr |= LCR_STOP2;
        f.bits++;
    }
    if (cflag & PARENB) {
        f.lcr |= LCR_PARITY;
        f.bits++;
    }
    if (!(cflag & PARODD))
        f.lcr |= LCR_EPAR;
    if (cflag & CMSPAR)
        f.lcr |= LCR_SPAR;
    return f;
}

u32 rs_divisor_for(int baud, u32 baud_base, u32 spd_flags, u32 custom_divisor)
{
    if (baud == 38400 && (spd_flags & ASYNC_SPD_MASK) == ASYNC_SPD_CUST)
        return custom_divisor;
    if (baud == 134)
        return 2 * baud_base / 269; // 134.5 bits/s
    if (baud <= 0)
        return 0;
    return baud_base / (u32)baud;
}

int rs_alt_speed(u32 flags)
{
    switch (flags & ASYNC_SPD_MASK) {
    case ASYNC_SPD_HI:
        return 57600;
    case ASYNC_SPD_VHI:
        return 115200;
    case ASYNC_SPD_SHI:
        return 230400;
    case ASYNC_SPD_WARP:
        return 460800;
    }
    return 0;
}

u32 rs_line_timeout(u32 fifo_size, u32 bits, u32 divisor, u32 baud_base)
{
    // HZ (100) ticks a second; the product stays within 32 bits for any
    // 16-bit divisor and a 16-character FIFO.
    return (u32)((unsigned long long)fifo_size * 100 * bits * divisor / baud_base) + 2;
}

u32 rs_fifo_control(u32 baud_base, u32 divisor)
{
    return baud_base / divisor < 2400 ? FCR_ENABLE | FCR_TRIGGER_1 : FCR_ENABLE | FCR_TRIGGER_8;
}

} // extern "C"

// The serial line's speed arithmetic: divisors for the speeds the settings
// name, the custom and alternate speeds, the line format and bit count, the
// drain time of a full FIFO and the receive trigger.
#include <gtest/gtest.h>

#include <abi/serial.h>
#include <abi/termios.h>
#include <tamro/serial.h>

namespace {

constexpr u32 kBase = 1152000;

TEST(SerialSpeed, DivisorForEachSpeed) {
    struct Row {
        int baud;
        u32 spd_flags, custom, divisor;
    } rows[] = {
        {50, 0, 0, 23040},     {75, 0, 0, 15360},   {110, 0, 0, 10472},  {134, 0, 0, 8565},  // 134.5
        {150, 0, 0, 7680},     {200, 0, 0, 5760},   {300, 0, 0, 3840},   {600, 0, 0, 1920},
        {1200, 0, 0, 960},     {1800, 0, 0, 640},   {2400, 0, 0, 480},   {4800, 0, 0, 240},
        {9600, 0, 0, 120},     {19200, 0, 0, 60},   {38400, 0, 0, 30},   {57600, 0, 0, 20},
        {115200, 0, 0, 10},    {230400, 0, 0, 5},   {460800, 0, 0, 2},   {500000, 0, 0, 2},
        {576000, 0, 0, 2},     {921600, 0, 0, 1},   {1000000, 0, 0, 1},  {1152000, 0, 0, 1},
        {1500000, 0, 0, 0},    {4000000, 0, 0, 0},  {0, 0, 0, 0},        // beyond the base, or none
        {38400, ASYNC_SPD_CUST, 77, 77},  {38400, ASYNC_SPD_CUST, 0, 0},  // the custom divisor
        {9600, ASYNC_SPD_CUST, 77, 120},  // only 38400 takes it
        {38400, ASYNC_SPD_HI, 77, 30},    // an alternate speed is the caller's to apply
    };
    for (const Row& r : rows)
        EXPECT_EQ(rs_divisor_for(r.baud, kBase, r.spd_flags, r.custom), r.divisor) << r.baud;
}

TEST(SerialSpeed, AlternateSpeedsOfTheSpeedFlags) {
    struct Row {
        u32 flags;
        int speed;
    } rows[] = {
        {0, 0},
        {ASYNC_SPD_HI, 57600},
        {ASYNC_SPD_VHI, 115200},
        {ASYNC_SPD_SHI, 230400},
        {ASYNC_SPD_WARP, 460800},
        {ASYNC_SPD_CUST, 0},
        {ASYNC_SPD_HI | ASYNC_SAK | ASYNC_INITIALIZED, 57600},
    };
    for (const Row& r : rows) EXPECT_EQ(rs_alt_speed(r.flags), r.speed) << std::hex << r.flags;
}

TEST(SerialSpeed, FormatFromTheControlFlags) {
    struct Row {
        u32 cflag, lcr, bits;
    } rows[] = {
        {CS5, 0x10, 7},
        {CS6, 0x11, 8},
        {CS7, 0x12, 9},
        {CS8, 0x13, 10},
        {CS8 | CSTOPB, 0x17, 11},
        {CS8 | PARENB, 0x1b, 11},
        {CS8 | PARENB | PARODD, 0x0b, 11},
        {CS7 | PARENB | PARODD | CSTOPB, 0x0e, 11},
        {CS8 | PARENB | CMSPAR, 0x3b, 11},
        {CS8 | B115200 | CREAD | CLOCAL | HUPCL, 0x13, 10},  // other bits do not matter
    };
    for (const Row& r : rows) {
        rs_format f = rs_line_format(r.cflag);
        EXPECT_EQ(f.lcr, r.lcr) << std::hex << r.cflag;
        EXPECT_EQ(f.bits, r.bits) << std::hex << r.cflag;
    }
}

TEST(SerialSpeed, DrainTimeAndReceiveTrigger) {
    struct Row {
        u32 divisor, bits, timeout, fcr;
    } rows[] = {
        {23040, 10, 322, 0x01},  // 50 bits/s
        {480, 10, 8, 0x81},      // 2400: the 8-character trigger from here up
        {481, 10, 8, 0x01},      // just below 2400
        {120, 10, 3, 0x81},      // 9600
        {120, 12, 4, 0x81},
        {10, 10, 2, 0x81},       // 115200
        {1, 10, 2, 0x81},
        {65535, 12, 1094, 0x01},  // the largest divisor: no overflow
    };
    for (const Row& r : rows) {
        EXPECT_EQ(rs_line_timeout(16, r.bits, r.divisor, kBase), r.timeout) << r.divisor;
        EXPECT_EQ(rs_fifo_control(kBase, r.divisor), r.fcr) << r.divisor;
    }
}

}  // namespace

// The wall-clock calls (time, stime, gettimeofday, settimeofday), the
// clock-discipline call adjtimex and sysinfo. The tick keeps the clock and
// applies the discipline; these calls only read and set its variables,
// always with interrupts off because the timer bottom half reads them.
#include <abi/errno.h>
#include <asm/current.h>
#include <asm/irqflags.h>
#include <asm/time.h>
#include <asm/uaccess.h>
#include <tamro/capability.h>
#include <tamro/sched.h>
#include <tamro/string.h>
#include <tamro/syscalls.h>
#include <tamro/sysinfo.h>
#include <tamro/timer.h>
#include <tamro/timex.h>

namespace {
constexpr long MAX_ERROR = 0xfa0000;   // 16 s: the clock knows nothing
constexpr long MAX_PHASE = 512000;     // largest loop offset, microseconds
constexpr long MAX_FREQ = 0x2000000;   // 512 ppm scaled by 2^16
constexpr long MIN_FLL_SECONDS = 16;   // shortest interval the FLL uses
constexpr long MAX_PLL_SECONDS = 1200; // longest interval the PLL uses
constexpr int SHIFT_UPDATE = 12;       // time_offset fraction bits
constexpr int FLL_GAIN_SHIFT = 2;
// Load averages are kept with LOAD_FSHIFT fraction bits and sysinfo hands them out with 16. With
// 11 bits, a load of 1.0 goes from 2048 to 65536, a left shift of 5.
constexpr int LOAD_TO_USER_SHIFT = 16 - LOAD_FSHIFT;

// Division of a product by 2^n, toward zero for either sign.
long shift_toward_zero(long v, int n)
{
    if (n >= 31)
        return 0;
    // A plain right shift rounds negative values down: -5 >> 1 is -3. Shifting the magnitude gives
    // -2, so positive and negative offsets move the frequency by equal amounts.
    return v < 0 ? -((-v) >> n) : v >> n;
}
} // namespace

extern "C" {

time_zone sys_tz;
// Stays 1 until a zone is first stored, and is then cleared for good.
int tz_first_set = 1;
void (*get_fast_time_hook)(time_val* tv) = read_wall_clock;

long pps_jitcnt;
long pps_calcnt;
long pps_errcnt;
long pps_stbcnt;

// Tick resolution only, for callers that want it cheap.
void read_wall_clock(time_val* tv)
{
    // The tick changes microseconds and then carries into seconds. Masked, the copy cannot pair
    // values from either side of a carry.
    unsigned long flags = local_irq_save();
    *tv = xtime;
    local_irq_restore(flags);
}

void get_fast_time(time_val* tv)
{
    get_fast_time_hook(tv);
}

long sys_time(long tloc)
{
    // Read once into a local, so that the stored and the returned seconds agree even if the clock
    // advances during the copy.
    long seconds = xtime.tv_sec;
    if (tloc && copy_to_user((void*)tloc, &seconds, sizeof(seconds)))
        return -EFAULT;
    return seconds;
}

long sys_stime(long tptr)
{
    if (!capable(CAP_SYS_TIME))
        return -EPERM;
    long seconds;
    // The user copy may fault and sleep, so it is finished before interrupts go off.
    if (copy_from_user(&seconds, (const void*)tptr, sizeof(seconds)))
        return -EFAULT;
    unsigned long flags = local_irq_save();
    xtime.tv_sec = seconds;
    xtime.tv_usec = 0;
    // What is left of a gradual adjustment was meant for the old time and must not slew the new
    // one.
    time_adjust = 0;
    time_maxerror = MAX_ERROR;
    time_esterror = MAX_ERROR;
    // From here adjust_clock reports TIME_ERROR until a caller clears the flag through ADJ_STATUS.
    time_status |= STA_UNSYNC;
    local_irq_restore(flags);
    return 0;
}

long sys_gettimeofday(long tv, long tz)
{
    if (tv) {
        time_val now;
        do_gettimeofday(&now);
        if (copy_to_user((void*)tv, &now, sizeof(now)))
            return -EFAULT;
    }
    if (tz && copy_to_user((void*)tz, &sys_tz, sizeof(sys_tz)))
        return -EFAULT;
    return 0;
}

// The first zone ever given, alone, says the clock was kept in local
// time: the clock moves to universal time once.
long set_time_and_zone(time_val* tv, const time_zone* tz)
{
    if (!capable(CAP_SYS_TIME))
        return -EPERM;
    // A microseconds field outside one second would be stored as it is and
    // read back by gettimeofday; refused before anything changes.
    if (tv && (tv->tv_usec < 0 || tv->tv_usec >= 1000000))
        return -EINVAL;
    if (tz) {
        sys_tz = *tz;
        // The flag is cleared even when a time comes along with the zone, so a later call with a
        // zone alone no longer moves the clock.
        if (tz_first_set) {
            tz_first_set = 0;
            if (!tv) {
                unsigned long flags = local_irq_save();
                // Universal time is local time plus the minutes west: a zone of 300 moves the
                // clock forward by 18000 seconds.
                xtime.tv_sec += (long)sys_tz.tz_minuteswest * 60;
                local_irq_restore(flags);
            }
        }
    }
    if (tv)
        do_settimeofday(tv);
    return 0;
}

long sys_settimeofday(long tv, long tz)
{
    time_val new_tv;
    time_zone new_tz;
    // Both arguments are fetched before either is applied, so a bad zone pointer leaves the clock
    // as it was.
    if (tv && copy_from_user(&new_tv, (const void*)tv, sizeof(new_tv)))
        return -EFAULT;
    if (tz && copy_from_user(&new_tz, (const void*)tz, sizeof(new_tz)))
        return -EFAULT;
    return set_time_and_zone(tv ? &new_tv : nullptr, tz ? &new_tz : nullptr);
}

// Uses txc for both request and reply. With modes 0 it only reports and needs no capability.
// Returns the clock state, TIME_ERROR or a negative errno.
long adjust_clock(timex* txc)
{
    unsigned int modes = txc->modes;
    if (modes && !capable(CAP_SYS_TIME))
        return -EPERM;
    // A single-shot offset escapes this range because it goes to time_adjust, which the tick works
    // off in steps of at most tickadj: at 5 microseconds a tick, 1000 take 200 ticks.
    if ((modes & ADJ_OFFSET) && modes != ADJ_OFFSET_SINGLESHOT &&
        (txc->offset <= -MAX_PHASE || txc->offset >= MAX_PHASE))
        return -EINVAL;
    if ((modes & ADJ_TICK) && (txc->tick < 9000 || txc->tick > 11000))
        return -EINVAL;

    unsigned long flags = local_irq_save();
    long result = time_state;
    long saved_adjust = time_adjust;

    if (modes) {
        // Status goes first, because the offset code below chooses its loop by the new flags. The
        // STA_RONLY bits keep their kernel values.
        if (modes & ADJ_STATUS)
            time_status = (txc->status & ~STA_RONLY) | (time_status & STA_RONLY);
        if (modes & ADJ_FREQUENCY) {
            if (txc->freq > MAX_FREQ || txc->freq < -MAX_FREQ) {
                result = -EINVAL;
                goto leave;
            }
            // The tick applies time_freq plus pps_freq, so the PPS share is taken out here and
            // added back in the reply.
            time_freq = txc->freq - pps_freq;
        }
        if (modes & ADJ_MAXERROR) {
            // As unsigned, a negative value becomes huge, so one comparison refuses both ends.
            if ((unsigned long)txc->maxerror >= (unsigned long)MAX_ERROR) {
                result = -EINVAL;
                goto leave;
            }
            time_maxerror = txc->maxerror;
        }
        if (modes & ADJ_ESTERROR) {
            if ((unsigned long)txc->esterror >= (unsigned long)MAX_ERROR) {
                result = -EINVAL;
                goto leave;
            }
            time_esterror = txc->esterror;
        }
        if (modes & ADJ_TIMECONST) {
            if (txc->constant < 0) {
                result = -EINVAL;
                goto leave;
            }
            time_constant = txc->constant;
        }
        if (modes & ADJ_OFFSET) {
            if (modes == ADJ_OFFSET_SINGLESHOT) {
                time_adjust = txc->offset;
            } else if (time_status & (STA_PLL | STA_PPSTIME)) {
                long offset = (time_status & (STA_PPSTIME | STA_PPSSIGNAL)) == (STA_PPSTIME | STA_PPSSIGNAL)
                                  ? pps_offset
                                  : txc->offset;
                // The caller's offset has already passed the range test; pps_offset has not.
                if (offset > MAX_PHASE)
                    offset = MAX_PHASE;
                else if (offset < -MAX_PHASE)
                    offset = -MAX_PHASE;
                // The once-a-second step draws this down bit by bit. An offset of 1000 becomes
                // 4096000; in PLL mode with time constant 2, the first second takes 1/256 of it,
                // about 3.9 microseconds.
                time_offset = offset * (1L << SHIFT_UPDATE);

                // With no earlier update, or with the frequency held, elapsed becomes 0: the PLL
                // then adds nothing and the FLL finds the interval too short.
                if ((time_status & STA_FREQHOLD) || time_reftime == 0)
                    time_reftime = xtime.tv_sec;
                long elapsed = xtime.tv_sec - time_reftime;
                time_reftime = xtime.tv_sec;
                if (time_status & STA_FLL) {
                    // The factor 16 lifts 12 fraction bits to the 16 of time_freq. An offset of
                    // 1000 over 64 seconds is 15.6 ppm, and a quarter of it, 256000 or 3.9 ppm, is
                    // added. The minimum interval also rules out division by zero.
                    if (elapsed >= MIN_FLL_SECONDS)
                        time_freq += ((time_offset / elapsed) * 16) / (1 << FLL_GAIN_SHIFT);
                    else
                        result = TIME_ERROR;
                } else {
                    // The same 1000 over 64 seconds with time constant 2 gives 64000 >> 4 = 4000,
                    // about 0.06 ppm. After too long a gap the frequency stays, but the offset and
                    // the new reference time still count.
                    if (elapsed < MAX_PLL_SECONDS)
                        time_freq += shift_toward_zero(offset * elapsed, (int)(2 * time_constant));
                    else
                        result = TIME_ERROR;
                }
                if (time_freq > time_tolerance)
                    time_freq = time_tolerance;
                else if (time_freq < -time_tolerance)
                    time_freq = -time_tolerance;
            }
        }
        if (modes & ADJ_TICK)
            tick = txc->tick;
    }

leave:
    // A refused argument keeps its -EINVAL. PPS flags matter only while PPS is in use: jitter
    // spoils its time, wander and errors its frequency.
    if (result != -EINVAL &&
        ((time_status & (STA_UNSYNC | STA_CLOCKERR)) ||
         ((time_status & (STA_PPSFREQ | STA_PPSTIME)) && !(time_status & STA_PPSSIGNAL)) ||
         (time_status & (STA_PPSTIME | STA_PPSJITTER)) == (STA_PPSTIME | STA_PPSJITTER) ||
         ((time_status & STA_PPSFREQ) && (time_status & (STA_PPSWANDER | STA_PPSERROR)))))
        result = TIME_ERROR;

    // A single shot gets back the adjustment that was still pending before this call, not the one
    // it just set.
    if ((modes & ADJ_OFFSET_SINGLESHOT) == ADJ_OFFSET_SINGLESHOT)
        txc->offset = saved_adjust;
    else
        txc->offset = time_offset / (1L << SHIFT_UPDATE);
    txc->freq = time_freq + pps_freq;
    txc->maxerror = time_maxerror;
    txc->esterror = time_esterror;
    txc->status = time_status;
    txc->constant = time_constant;
    txc->precision = time_precision;
    txc->tolerance = time_tolerance;
    txc->tick = tick;
    txc->ppsfreq = pps_freq;
    txc->jitter = pps_jitter / 4;
    txc->shift = pps_shift;
    txc->stabil = pps_stabil;
    txc->jitcnt = pps_jitcnt;
    txc->calcnt = pps_calcnt;
    txc->errcnt = pps_errcnt;
    txc->stbcnt = pps_stbcnt;
    local_irq_restore(flags);

    do_gettimeofday(&txc->time);
    return result;
}

long sys_adjtimex(long txc_p)
{
    timex txc;
    if (copy_from_user(&txc, (const void*)txc_p, sizeof(txc)))
        return -EFAULT;
    long r = adjust_clock(&txc);
    // The reply is copied even when the request was refused, and a fault here does not undo
    // changes already made.
    if (copy_to_user((void*)txc_p, &txc, sizeof(txc)))
        return -EFAULT;
    return r;
}

long sys_sysinfo(long info_p)
{
    sysinfo val;
    // Clears padding and unset fields too, since the whole structure is copied to the user.
    memset(&val, 0, sizeof(val));
    unsigned long flags = local_irq_save();
    val.uptime = (long)(jiffies / HZ);
    for (int i = 0; i < 3; i++)
        val.loads[i] = load_averages[i] << LOAD_TO_USER_SHIFT;
    val.procs = (u16)(nr_threads - 1);
    local_irq_restore(flags);
    si_meminfo(&val);
    si_swapinfo(&val);
    if (copy_to_user((void*)info_p, &val, sizeof(val)))
        return -EFAULT;
    return 0;
}

} // extern "C"

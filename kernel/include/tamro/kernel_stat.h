// System-wide statistics: processor ticks by mode, disk and paging counts,
// interrupt deliveries and context switches. One record, kstat, defined with
// the timer code; the tick, the scheduler, the interrupt unit and the block
// and paging layers each count their own fields.
#ifndef _TAMRO_KERNEL_STAT_H
#define _TAMRO_KERNEL_STAT_H

#define KSTAT_DISKS 4
#define KSTAT_IRQS 72

struct kernel_stat {
    unsigned int cpu_user;   // ticks in user mode
    unsigned int cpu_nice;   // ticks in user mode at a lowered priority
    unsigned int cpu_system; // ticks in kernel mode
    unsigned int dk_drive[KSTAT_DISKS];
    unsigned int dk_drive_rio[KSTAT_DISKS];
    unsigned int dk_drive_wio[KSTAT_DISKS];
    unsigned int dk_drive_rblk[KSTAT_DISKS];
    unsigned int dk_drive_wblk[KSTAT_DISKS];
    unsigned int pgpgin;
    unsigned int pgpgout;
    unsigned int pswpin;
    unsigned int pswpout;
    unsigned int irqs[KSTAT_IRQS];
    unsigned int context_switches;
};

extern "C" kernel_stat kstat;

#endif

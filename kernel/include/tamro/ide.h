// The IDE driver's records: interfaces, drives, interface groups,
// subdrivers, the port conventions, and the entry points its parts share.
// Everything here is changed with interrupts off.
#ifndef _TAMRO_IDE_H
#define _TAMRO_IDE_H
#include <asm/semaphore.h>
#include <tamro/blkdev.h>
#include <tamro/board.h>
#include <tamro/genhd.h>
#include <tamro/timer.h>
#include <tamro/types.h>
#include <tamro/wait.h>

struct inode;
struct filp;
struct block_device_operations;

#define MAX_HWIFS 6
#define MAX_DRIVES 2
#define PARTN_BITS 6

// Task-file register indexes into ide_hwif::ports.
#define IDE_DATA_OFFSET 0
#define IDE_ERROR_OFFSET 1
#define IDE_NSECTOR_OFFSET 2
#define IDE_SECTOR_OFFSET 3
#define IDE_LCYL_OFFSET 4
#define IDE_HCYL_OFFSET 5
#define IDE_SELECT_OFFSET 6
#define IDE_STATUS_OFFSET 7
#define IDE_CONTROL_OFFSET 8
#define IDE_IRQ_OFFSET 9
#define IDE_NR_PORTS 10

// Status bits.
#define ERR_STAT 0x01
#define INDEX_STAT 0x02
#define ECC_STAT 0x04
#define DRQ_STAT 0x08
#define SEEK_STAT 0x10
#define WRERR_STAT 0x20
#define READY_STAT 0x40
#define BUSY_STAT 0x80
#define BAD_R_STAT (BUSY_STAT | ERR_STAT)
#define BAD_W_STAT (BAD_R_STAT | WRERR_STAT)
#define BAD_STAT (BAD_R_STAT | DRQ_STAT)
#define DRIVE_READY (READY_STAT | SEEK_STAT)
#define OK_STAT(stat, good, bad) (((stat) & ((good) | (bad))) == (good))

// Error-register bits.
#define MARK_ERR 0x01
#define TRK0_ERR 0x02
#define ABRT_ERR 0x04
#define ID_ERR 0x10
#define ECC_ERR 0x40
#define BBD_ERR 0x80
#define ICRC_ERR 0x04

#define ERROR_MAX 8
#define ERROR_RESET 3
#define ERROR_RECAL 1

// Commands.
#define WIN_SRST 0x08
#define WIN_RESTORE 0x10
#define WIN_READ 0x20
#define WIN_WRITE 0x30
#define WIN_SPECIFY 0x91
#define WIN_PIDENTIFY 0xA1
#define WIN_SMART 0xB0
#define WIN_MULTREAD 0xC4
#define WIN_MULTWRITE 0xC5
#define WIN_SETMULT 0xC6
#define WIN_DOORLOCK 0xDE
#define WIN_DOORUNLOCK 0xDF
#define WIN_IDLEIMMEDIATE 0xE1
#define WIN_IDENTIFY 0xEC
#define WIN_SETFEATURES 0xEF

// Media codes.
#define ide_disk 0x20
#define ide_cdrom 0x05
#define ide_tape 0x01
#define ide_floppy 0x00
#define ide_optical 0x07
#define ide_scsi 0x21

#define IDE_DRIVE_CMD 99 // request cmd of a drive command

// Time constants, in ticks.
#define WAIT_READY 3
#define WAIT_CMD (10 * HZ)
#define WAIT_MIN_SLEEP 2
#define WAIT_WORSTCASE (30 * HZ)
#define WAIT_PIDENTIFY (5 * HZ)
#define WAIT_IDENTIFY (15 * HZ)

// Result of starters and handlers.
typedef int ide_startstop_t;
#define ide_stopped 0
#define ide_started 1

struct ide_drive;
struct ide_hwif;
struct ide_hwgroup;
typedef ide_startstop_t (*ide_handler_t)(ide_drive* drive);
typedef int (*ide_expiry_t)(ide_drive* drive);

struct ide_hw_regs {
    u16 ports[IDE_NR_PORTS];
    int irq;
    int dma;
    int (*ack_intr)(ide_hwif* hwif);
    unsigned long spare;
};

struct ide_driver;

// A named tunable of a drive, read and written through its ioctls (and
// /proc). Shown = value * mul / div.
#define SETTING_READ 1
#define SETTING_WRITE 2
#define SETTING_RW (SETTING_READ | SETTING_WRITE)
#define TYPE_INT 0
#define TYPE_INTA 1 // 64 ints, one per minor of the drive, written together
#define TYPE_BYTE 2
#define TYPE_SHORT 3
struct ide_setting {
    char* name;
    int rw;
    int read_ioctl, write_ioctl;
    int data_type;
    int min, max;
    int mul_factor, div_factor;
    void* data;
    int (*set)(ide_drive* drive, int value);
    int auto_remove;
    ide_setting* next;
};

struct ide_drive {
    request_queue queue; // first: ide_get_queue hands it out
    ide_drive* next;     // of the same group (circular)
    unsigned long sleep_until;
    unsigned long start_time;
    unsigned long last_service;
    unsigned char special; // bit 0 geometry, 1 recalibrate, 2 multiple mode, 3 tuning
    unsigned char keepsettings, using_dma, dma_active, unmaskirq, slow, bswap, overlap, nice1;
    unsigned present : 1, noprobe : 1, busy : 1, removable : 1, geometry_forced : 1, no_unmaskirq : 1, no_io_32bit : 1,
        no_bios : 1, revalidate : 1, packet_overlap : 1, nice0 : 1, nice2 : 1, door_lock : 1, autotune : 2, remap : 2,
        flash : 1;
    unsigned char scsi;
    unsigned char media;
    unsigned char select; // 0xA0 | unit << 4, | 0x40 for LBA
    unsigned char control, ready_status, multcount, multcount_req, pio_req, io_32bit, bad_write_status, nowerr;
    unsigned char sector_offset, open_count, heads, sectors, bios_head, bios_sect;
    unsigned int bios_cyl, cyls;
    unsigned long capacity;
    ide_hwif* interface;
    wait_queue_head open_wait;
    u16* identify; // 256 words, or null
    hd_struct* partitions;
    char name[4];
    ide_driver* driver;
    void* dir_handle;
    void* proc_dir;
    ide_setting* settings;
    char driver_request[10];
    int last_lun, lun_forced;
};

struct ide_hwif {
    ide_hwif* next; // of the same group (circular)
    ide_hwgroup* hwgroup;
    u16 ports[IDE_NR_PORTS];
    ide_hw_regs hw_desc;
    ide_drive drives[MAX_DRIVES];
    gendisk* gd;
    void (*tune_hook)(ide_drive* drive, unsigned char mode);
    void (*select_hook)(ide_drive* drive);
    void (*reset_hook)(ide_drive* drive);
    int (*dma_hook)(int action, ide_drive* drive);
    ide_hwif* mate;
    unsigned long dma_port;
    void* proc_dir;
    int irq;
    unsigned char major;
    char name[6];
    unsigned char index;
    int chipset;
    unsigned noprobe : 1, present : 1, serialized : 1, shares_irq : 1, reset : 1, auto_dma : 1, ata66 : 1;
    unsigned char channel;
    unsigned char ports_as_block;
    // The hardware went away while the interface was in use (a card
    // pulled out): requests fail at once until it is unregistered.
    unsigned char gone;
};

struct ide_hwgroup {
    ide_handler_t handler;
    volatile int busy;
    int sleeping;
    ide_drive* drive;
    ide_hwif* hwif;
    request* rq;
    kernel_timer timer;
    request wrq; // copy of the current write request (multiple mode)
    unsigned long poll_timeout;
    ide_expiry_t expiry;
};

// A subdriver's operations; null slots get defaults when it is bound.
struct ide_driver {
    const char* name;
    const char* version;
    unsigned char media;
    unsigned busy : 1, supports_dma : 1, supports_dsc_overlap : 1;
    int (*cleanup)(ide_drive* drive);
    ide_startstop_t (*do_request)(ide_drive* drive, request* rq, unsigned long block);
    int (*end_request)(int uptodate, ide_hwgroup* group);
    int (*ioctl)(ide_drive* drive, inode* ino, filp* file, unsigned int cmd, unsigned long arg);
    int (*open)(inode* ino, filp* file, ide_drive* drive);
    void (*release)(inode* ino, filp* file, ide_drive* drive);
    int (*media_change)(ide_drive* drive);
    void (*pre_reset)(ide_drive* drive);
    unsigned long (*capacity)(ide_drive* drive);
    ide_startstop_t (*special)(ide_drive* drive);
    void* proc;
};

struct ide_module {
    int type; // 1 probe, 2 subdriver
    int (*init)(void);
    ide_driver* driver;
    ide_module* next;
};

extern "C" {
extern ide_hwif ide_hwifs[MAX_HWIFS];
extern block_device_operations ide_fops;
extern ide_module* ide_probe;
extern ide_module* ide_modules;
extern int initializing;
extern int idebus_parameter;
extern int system_bus_speed;
extern const unsigned char ide_major_table[10];

// Port access through the board's I/O window.
static inline unsigned char IN_BYTE(unsigned long port)
{
    return *(volatile unsigned char*)(mips_io_port_base + port);
}
static inline void OUT_BYTE(unsigned char v, unsigned long port)
{
    *(volatile unsigned char*)(mips_io_port_base + port) = v;
}
static inline unsigned short IN_WORD(unsigned long port)
{
    return *(volatile unsigned short*)(mips_io_port_base + port);
}
static inline void OUT_WORD(unsigned short v, unsigned long port)
{
    *(volatile unsigned short*)(mips_io_port_base + port) = v;
}
#define IDE_PORT(drive, reg) ((drive)->interface->ports[reg])
#define GET_STAT(drive) IN_BYTE(IDE_PORT(drive, IDE_STATUS_OFFSET))
#define GET_ALTSTAT(drive) IN_BYTE(IDE_PORT(drive, IDE_CONTROL_OFFSET))
#define GET_ERR(drive) IN_BYTE(IDE_PORT(drive, IDE_ERROR_OFFSET))
#define HWGROUP(drive) ((drive)->interface->hwgroup)
#define HWIF(drive) ((drive)->interface)
#define DRIVE_UNIT(drive) (((drive)->select >> 4) & 1)

static inline void SELECT_DRIVE(ide_hwif* hwif, ide_drive* drive)
{
    if (hwif->select_hook)
        hwif->select_hook(drive);
    OUT_BYTE(drive->select, hwif->ports[IDE_SELECT_OFFSET]);
}

static inline request* ide_first_request(ide_drive* drive)
{
    return (request*)((char*)drive->queue.queue_head.next - offsetof(request, queue));
}

// ide.cpp
void ide_init_hwif_defaults(int index);
ide_drive* get_info_ptr(kdev_t dev);
request_queue* ide_get_queue(kdev_t dev);
unsigned long current_capacity(ide_drive* drive);
void ide_input_data(ide_drive* drive, void* buffer, unsigned int wcount);
void ide_output_data(ide_drive* drive, const void* buffer, unsigned int wcount);
void ide_delay_50ms(void);
int ide_bus_speed(void);
int ide_init(void);
void ide_register_disks(ide_hwif* hwif);
void do_ide0_request(request_queue* q);
void do_ide1_request(request_queue* q);
void do_ide2_request(request_queue* q);
void do_ide3_request(request_queue* q);
void do_ide4_request(request_queue* q);
void do_ide5_request(request_queue* q);
void ide_do_request(ide_hwgroup* group, int masked_irq);
ide_startstop_t start_request(ide_drive* drive);
ide_startstop_t ide_do_special(ide_drive* drive);
void ide_set_handler(ide_drive* drive, ide_handler_t handler, unsigned int timeout, ide_expiry_t expiry);
void ide_intr(int irq, void* dev_id, trap_frame* frame);
void ide_timer_expiry(unsigned long data);
void ide_end_request(int uptodate, ide_hwgroup* group);
void ide_stall_queue(ide_drive* drive, unsigned long ticks);
[[nodiscard]] int ide_wait_stat(ide_startstop_t* startstop, ide_drive* drive, unsigned char good, unsigned char bad,
                                unsigned long timeout);
void ide_cmd(ide_drive* drive, unsigned char cmd, unsigned char nsect, ide_handler_t handler);
unsigned char ide_dump_status(ide_drive* drive, const char* msg, unsigned char stat);
ide_startstop_t ide_error(ide_drive* drive, const char* msg, unsigned char stat);
ide_startstop_t ide_do_reset(ide_drive* drive);
void ide_init_drive_cmd(request* rq);
int ide_do_drive_cmd(ide_drive* drive, request* rq, int action);
int ide_wait_cmd(ide_drive* drive, int cmd, int nsect, int feature, int sectors, unsigned char* buf);
void ide_end_drive_cmd(ide_drive* drive, unsigned char stat, unsigned char err);
ide_startstop_t ide_issue_drive_cmd(ide_drive* drive, request* rq);
int ide_spin_wait_hwgroup(ide_drive* drive);
// ide-rules.cpp: one ide_error step for a disk as a decision: the
// request's errors after the error, and what follows.
enum ide_recovery { IDE_RETRY, IDE_RECALIBRATE, IDE_RESET, IDE_FAIL, IDE_IGNORE };
ide_recovery ide_error_decision(int* errors, unsigned char stat, unsigned char err, int nowerr);

// ide-setup.cpp: the boot options.
void ide_init_data(void);
int ide_match_option(const char* s, const char* const* keywords, int* vals, int max_vals);
void ide_setup(char* s);
void ide_parse_options(char* line);

// ide-probe.cpp
int ideprobe_init(void);
int drive_is_flashcard(ide_drive* drive);
void ide_fixstring(unsigned char* s, int bytecount, int byteswap);

// ide-disk.cpp
int idedisk_init(void);

// ide-rules.cpp
// The task-file address of a block: sector, cylinder low/high, head or LBA
// bits 24-27 (tested on the host).
struct ide_taskfile_addr {
    unsigned char sect, lcyl, hcyl, select;
};
ide_taskfile_addr ide_block_address(unsigned long block, unsigned char select, unsigned int heads,
                                    unsigned int sectors);
// 1 when the identify block's LBA capacity fits its geometry (words 60-61
// repaired in place when their halves were swapped).
int idedisk_lba_ok(u16* id);
void ide_bios_geometry(unsigned long total, unsigned int heads, unsigned int* cyl, unsigned char* head,
                       unsigned char* sect);

// ide-geometry.cpp: transfer modes and the partition reader's hook.
const char* ide_xfer_name(unsigned char code);
const char* ide_media_name(ide_drive* drive);
const char* ide_dma_action_name(int action);
int ide_ata66_check(ide_drive* drive, unsigned char cmd, unsigned char nsect, unsigned char feature);
int set_transfer(ide_drive* drive, unsigned char cmd, unsigned char nsect, unsigned char feature);

// ide-register.cpp: interfaces at run time, the module list.
void ide_setup_ports(ide_hw_regs* hw, unsigned long base, const int* offsets, unsigned long ctrl,
                     unsigned long intr, int (*ack_intr)(ide_hwif*), int irq);
int ide_register_hw(ide_hw_regs* hw, ide_hwif** out);
int ide_register(int data_port, int ctrl_port, int irq);
void ide_unregister(unsigned int index);
void ide_hwif_gone(ide_hwif* hwif);
void ide_unregister_module(ide_module* module);
void ide_run_probe_module(void);
void ide_run_driver_modules(void);
void ide_revalidate_marked(void);
int ide_revalidate_disk(kdev_t dev);

// ide-geometry.cpp: identify words re-read, transfer speed.
void ide_driveid_update(ide_drive* drive);
int ide_config_drive_speed(ide_drive* drive, unsigned char speed);

// ide-ops.cpp: block operations, subdriver binding.
ide_drive* ide_scan_devices(unsigned char media, const char* name, ide_driver* driver, int n);
int ide_register_subdriver(ide_drive* drive, ide_driver* driver, int version);
int ide_unregister_subdriver(ide_drive* drive);
int ide_register_module(ide_module* module);
void ide_add_generic_settings(ide_drive* drive);
void ide_add_setting(ide_drive* drive, const char* name, int rw, int read_ioctl, int write_ioctl, int data_type,
                     int min, int max, int mul_factor, int div_factor, void* data,
                     int (*set)(ide_drive* drive, int value));
void ide_remove_setting(ide_drive* drive, const char* name);
void ide_remove_auto_settings(ide_drive* drive);
ide_setting* ide_setting_by_ioctl(ide_drive* drive, int cmd);
ide_setting* ide_setting_by_name(ide_drive* drive, const char* name);
// Binds the subdriver of that name in place of the drive's; 0 when it is
// bound afterwards.
int ide_replace_subdriver(ide_drive* drive, const char* name);
int ide_setting_read(ide_drive* drive, ide_setting* setting);
int ide_setting_write(ide_drive* drive, ide_setting* setting, int value);
}

#endif

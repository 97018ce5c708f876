// The sound core (character major 14), which hands each open to the driver
// that registered its minor, and the DMA sound driver of the audio unit:
// its settings, machine operations, sample converters, play queue and the
// DSP, mixer and status devices. Minors and requests: <abi/soundcard.h>.
#ifndef _TAMRO_SOUND_H
#define _TAMRO_SOUND_H
#include <tamro/types.h>
#include <tamro/wait.h>

struct file_operations;
struct filp;
struct inode;
struct trap_frame;

// ---- Sound core ----

// One registered minor; 16 bytes.
struct sound_unit {
    int unit_minor;
    file_operations* unit_fops;
    sound_unit* next; // class list, by increasing minor
    int reserved;     // always 0
};

extern "C" {
// card -1 takes the first free card; results are the minor or an error.
[[nodiscard]] int register_sound_mixer(file_operations* fops, int card);
[[nodiscard]] int register_sound_midi(file_operations* fops, int card);
[[nodiscard]] int register_sound_dsp(file_operations* fops, int card);
[[nodiscard]] int register_sound_synth(file_operations* fops, int card);
[[nodiscard]] int register_sound_special(file_operations* fops, int minor);
void unregister_sound_mixer(int minor);
void unregister_sound_midi(int minor);
void unregister_sound_dsp(int minor);
void unregister_sound_synth(int minor);
void unregister_sound_special(int minor);
int soundcore_open(inode* ino, filp* file);
int soundcore_init(void);
}

// ---- DMA sound: settings and machine ----

struct dmasound_settings {
    int format; // AFMT_*
    int stereo; // 0 mono, 1 stereo
    int size;   // bits per user sample: 8 or 16
    int speed;  // frames per second
};

// Converts user frames into 10-bit words at block + *used; returns the
// user bytes consumed or -EFAULT.
typedef ssize_t (*dmasound_converter)(const char* user, size_t count, u8* block, ssize_t* used, ssize_t left);

struct dmasound_machine_ops {
    int machine_type;                                 // 5: VR41xx
    void* (*dma_alloc)(unsigned int size, int flags); // unused
    void (*dma_free)(void* p, unsigned int size);     // unused
    int (*irqinit)(void);
    void (*init)(void);
    void (*silence)(void);
    int (*set_format)(int format);
    int (*set_volume)(int volume); // the mixer hooks: unused
    int (*set_bass)(int bass);
    int (*set_treble)(int treble);
    int (*set_gain)(int gain);
    void (*play)(void);
};

#define DMASOUND_VR41XX 5
#define DMASOUND_CONVERTERS 8

struct dmasound_state {
    dmasound_machine_ops mach;
    dmasound_settings applied;   // what the unit was last set up with
    dmasound_settings requested; // the current user's
    dmasound_settings defaults;  // restored at each open and close of the DSP
    const dmasound_converter* trans;
    int minor_class; // low four bits of the last DSP-side open's minor
};

// ---- DMA sound: play queue ----

struct dmasound_queue {
    int max_count;
    int block_size;
    u8** buffers;
    int max_active;
    int front; // next block to hand to the DMA
    int rear;  // last block filled, -1 when none
    int count; // queued and not finished, those with the DMA included
    int rear_size;
    int active; // bit 0: a block waits with the DMA as its next; bit 1: one plays
    wait_queue_head room_wait, open_wait, drain_wait;
    int writer_flags;
    int busy; // a file open for writing holds the queue
    int syncing;
    u16 wake_level;
};

extern "C" {
extern dmasound_state sound;
extern dmasound_queue sq;
extern const dmasound_machine_ops dmasound_machine;
extern const dmasound_converter dmasound_converters[DMASOUND_CONVERTERS];
extern u8 dmasound_first_start;
extern int dmasound_num_buffers, dmasound_buffer_kb, dmasound_catch_radius;
extern u8** dmasound_blocks;
extern void** dmasound_allocs;
extern const u16 dmasound_ulaw_table[256];
extern const u16 dmasound_alaw_table[256];

// Audio unit (machine operations and register sequences).
int vr41xx_sound_irqinit(void);
void vr41xx_sound_init(void);
void vr41xx_sound_silence(void);
int vr41xx_sound_set_format(int format);
void vr41xx_sound_play(void);
void vr41xx_sound_play_next(void);
void vr41xx_sound_interrupt(int irq, void* dev_id, trap_frame* frame);
void vr41xx_aiu_start(void);
void vr41xx_aiu_stop(void);
void vr41xx_aiu_pause(void);
// The audio interrupt, at its sub-mask and its number.
void vr41xx_aiu_irq_on(void);
void vr41xx_aiu_irq_off(void);
// The rate code of a speed, or -1 when the unit has none for it.
int vr41xx_aiu_rate_code(int speed);
// The rate the unit has that lies nearest to speed.
int vr41xx_aiu_nearest_rate(int speed);

// Settings, in process context.
int dmasound_set_speed(int speed);
int dmasound_set_stereo(int stereo);
int dmasound_set_format(int format);
void dmasound_apply(void);
void dmasound_apply_silent(void);
ssize_t dmasound_convert(const char* user, size_t count, u8* block, ssize_t* used, ssize_t left);
// The formats the converter table in use has an entry for.
int dmasound_supported_formats(void);

// Queue and devices.
void dmasound_kick(void);
void dmasound_queue_setup(int blocks, int block_bytes, u8** buffers);
void dmasound_queue_reset(void);
int dmasound_drain(filp* file);
[[nodiscard]] int dmasound_alloc_buffers(void);
void dmasound_free_buffers(void);
int dmasound_init(void);
void dmasound_setup(char* text, int* ints);
}

#endif

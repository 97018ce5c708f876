// The entropy pools and the random devices' kernel side.
#ifndef _TAMRO_RANDOM_H
#define _TAMRO_RANDOM_H
#include <tamro/types.h>

// One pool: words is a power of two from 32 to 2048 with its tap row;
// entropy_count (bits) stays within 0 .. words * 32.
struct entropy_store {
    u32 add_ptr;       // next word mixed into, counting down
    s32 entropy_count; // estimated unpredictable bits
    s32 input_rotate;  // 0..31
    s32 extract_count; // bytes taken since the last reseed
    int words;
    int taps[5];
    u32* pool;
};

struct file_operations;
extern file_operations random_fops;  // 1:8
extern file_operations urandom_fops; // 1:9

extern "C" {
// Timing samples, callable from interrupt context.
void add_keyboard_randomness(unsigned char scancode);
void add_mouse_randomness(u32 value);
void add_interrupt_randomness(int irq); // irq below 64 with a state
void add_blkdev_randomness(int major);  // major below 255
void random_irq_state_alloc(int irq);   // process context
void batch_entropy_store(u32 a, u32 b, int credit);

void get_random_bytes(void* buf, int n);
void random_uuid(unsigned char uuid[16]);
u32 secure_tcp_sequence_number(u32 saddr, u32 daddr, u16 sport, u16 dport);
u32 secure_ip_ident(u32 daddr);
void random_init(void);

// The pool primitives, for the tests and the devices.
entropy_store* entropy_store_create(int bytes); // error pointer on failure
void entropy_store_free(entropy_store* s);
void entropy_store_clear(entropy_store* s);
void entropy_mix_words(entropy_store* s, const u32* in, int n);
void entropy_credit(entropy_store* s, int bits);
// options: 0x1 buf is a user buffer, 0x2 s is the secondary pool.
ssize_t entropy_extract(entropy_store* s, void* buf, int n, int options);
int entropy_credit_bits(u32 m); // floor(log2 m), 0 for 0
entropy_store* random_primary_pool(void);
}

#endif

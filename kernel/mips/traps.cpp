// Exception vectors and the dispatch table.
#include <asm/arch.h>
#include <asm/bootinfo.h>
#include <asm/irqflags.h>
#include <asm/mipsregs.h>
#include <asm/mmu.h>
#include <asm/page.h>
#include <asm/ptrace.h>
#include <asm/traps.h>
#include <tamro/kernel.h>
#include <tamro/memory.h>
#include <tamro/sched.h>

extern "C" {
unsigned long exception_handlers[32];
// The page table root that refills and the oops report walk; switch_mm_context and use_own_pgd
// change it, and while it is null the report treats mapped addresses as unreadable.
unsigned long* current_pgd;
unsigned char watch_available, vce_available, dedicated_iv_available;
unsigned long vced_count, vcei_count;
// Called for bus errors taken in kernel mode only; user mode gets SIGBUS instead. trap_setup puts
// the default back, so a board has to install its own hook after that call.
bus_error_hook insn_bus_error_hook = bus_error_default;
bus_error_hook data_bus_error_hook = bus_error_default;

// Vector templates (vectors.S).
extern const char except_vec0_vr41xx[], except_vec0_r4600[], except_vec0_nevada[], except_vec0_r4000[],
    except_vec1_generic[], except_vec3_generic[], except_vec3_vce[], except_vec4_dedicated[];
}

#define VECTOR_BASE KSEG0 // the processor's vectors with BEV clear
#define TEMPLATE_SIZE 0x80

// Copies a fixed 0x80 bytes (32 words) whatever the template's real length. The words are written
// as data, so the caller must flush the caches before the vector can be relied on.
static void install_vector(unsigned long offset, const void* code)
{
    auto* dst = reinterpret_cast<volatile unsigned long*>(VECTOR_BASE + offset);
    const auto* src = static_cast<const unsigned long*>(code);
    for (unsigned i = 0; i < TEMPLATE_SIZE / 4; i++)
        dst[i] = src[i];
}

// MIPS "j target" within the current 256 MB region.
static unsigned long jump_to(unsigned long target)
{
    // Opcode 2 sits in the top six bits, the word address in the low 26. For target 0x80001000:
    // shifted 0x20000400, masked 0x00000400, result 0x08000400.
    return 0x08000000UL | ((target >> 2) & 0x03ffffffUL);
}

// Returns the previous handler so that a caller can put it back. The code indexes the table
// directly and must be 0 to 31.
extern "C" void* set_trap_handler(int code, void* handler)
{
    void* old = reinterpret_cast<void*>(exception_handlers[code]);
    exception_handlers[code] = reinterpret_cast<unsigned long>(handler);
    // Code 0 is the interrupt. With the dedicated vector in use it bypasses the table, so the jump
    // at 0x200 has to be rewritten as well.
    if (code == 0 && dedicated_iv_available) {
        auto* v = reinterpret_cast<volatile unsigned long*>(VECTOR_BASE + 0x200);
        v[0] = jump_to(reinterpret_cast<unsigned long>(handler));
        v[1] = 0; // delay slot
        flush_cache_all();
    }
    return old;
}

static bool cpu_has_watch(unsigned long type)
{
    return (type >= CPU_R4000PC && type <= CPU_R4400MC) || type == CPU_R10000 || type == CPU_R4300 ||
           type == CPU_VR41XX;
}

extern "C" __init void trap_setup(void)
{
    const unsigned long type = mips_cputype;

    // Vectors in RAM from now on.
    write_c0_status(read_c0_status() & ~ST0_BEV);

    install_vector(0x080, except_vec1_generic);

    // Fill every slot first, so that a code without a handler of its own ends in the reserved-code
    // panic and not in a jump to address 0. The dedicated flag is still clear here, so code 0 only
    // changes the table.
    for (int i = 0; i < 32; i++)
        set_trap_handler(i, handle_reserved);

    if (cpu_has_watch(type)) {
        set_trap_handler(EXC_WATCH, handle_watch);
        watch_available = 1;
    }

    if (type == CPU_NEVADA) {
        install_vector(0x200, except_vec4_dedicated);
        // Cause bit 23 (IV) sends interrupts to offset 0x200 instead of the general vector at
        // 0x180.
        write_c0_cause(read_c0_cause() | (1UL << 23));
        dedicated_iv_available = 1;
    }

    set_trap_handler(EXC_MOD, handle_mod);
    set_trap_handler(EXC_TLBL, handle_tlbl);
    set_trap_handler(EXC_TLBS, handle_tlbs);
    set_trap_handler(EXC_ADEL, handle_adel);
    set_trap_handler(EXC_ADES, handle_ades);
    set_trap_handler(EXC_IBE, handle_ibe);
    set_trap_handler(EXC_DBE, handle_dbe);
    set_trap_handler(EXC_SYS, handle_sys);
    set_trap_handler(EXC_BP, handle_bp);
    set_trap_handler(EXC_RI, handle_ri);
    set_trap_handler(EXC_CPU, handle_cpu);
    set_trap_handler(EXC_OV, handle_ov);
    set_trap_handler(EXC_TR, handle_tr);
    set_trap_handler(EXC_FPE, handle_fpe);
    insn_bus_error_hook = bus_error_default;
    data_bus_error_hook = bus_error_default;

    const char* refill = nullptr;
    switch (type) {
    case CPU_R4000SC:
    case CPU_R4000MC:
    case CPU_R4400SC:
    case CPU_R4400MC:
        vce_available = 1;
        refill = except_vec0_r4000;
        break;
    case CPU_R4000PC:
    case CPU_R4200:
    case CPU_R4400PC:
    case CPU_R4300:
    case CPU_R5000:
        refill = except_vec0_r4000;
        break;
    case CPU_R4600:
        refill = except_vec0_r4600;
        break;
    case CPU_NEVADA:
        refill = except_vec0_nevada;
        break;
    case CPU_VR41XX:
        refill = except_vec0_vr41xx;
        break;
    default:
        // Types 0, 22, 23, 25 and 26 reach here; the cache code refused
        // the others before.
        panic("Unknown CPU type");
    }
    install_vector(0x000, refill);
    // Copies what was just installed at offset 0, so it must come after the refill vector.
    install_vector(0x100, reinterpret_cast<const void*>(VECTOR_BASE));
    install_vector(0x180, vce_available ? except_vec3_vce : except_vec3_generic);

    // The vectors went in through the data side; without the flush, instruction fetch could still
    // see the old contents.
    flush_cache_all();

    // The boot task runs on the kernel's own address space.
    unsigned long flags = local_irq_save();
    // The boot task's use of init_mm counts as a reference. Interrupts stay off so that active_mm
    // and current_pgd change together.
    init_mm.count++;
    current->active_mm = &init_mm;
    current_pgd = swapper_pg_dir;
    local_irq_restore(flags);
}

#ifdef TAMRO_TEST_IMAGE
void (*reserved_code_tail)(trap_frame* frame) = trap_reserved_code;
#define RESERVED_CODE_TAIL reserved_code_tail
#else
#define RESERVED_CODE_TAIL trap_reserved_code
#endif

extern "C" {
void do_insn_bus_error(trap_frame* frame)
{
    printk("Got %s at %08lx.\n", "ibe", frame->epc);
    trap_insn_bus_error(frame);
}

void do_watch(trap_frame* frame)
{
    printk("Got %s at %08lx.\n", "watch", frame->epc);
    trap_watch(frame);
}

// The address is printed first because the panic in trap_reserved_code does not give it.
void do_reserved_code(trap_frame* frame)
{
    printk("Got %s at %08lx.\n", "reserved", frame->epc);
    RESERVED_CODE_TAIL(frame);
}
}

// Handler names of the threaded interpreter. Every name gets a plain version
// and a delay-slot version; the branch list only a plain one (a branch in a
// delay slot runs as a Reserved Instruction).
#pragma once

// Two lists of handler names in X-macro form: code that includes them defines X(name) and expands
// a list to get one piece of text per name, in list order, so whatever is numbered from a list
// takes that order. The names and_, or_ and xor_ carry an underscore because the bare words are
// C++ operators, and brk avoids the keyword break. Every line but the last needs its trailing
// backslash, and a // comment inside would swallow the rest of the list.
#define EMU_OP_LIST(X)                                                        \
    X(decode_me) X(nop) X(ri) X(cpu_unusable)                                 \
    X(sll) X(srl) X(sra) X(sllv) X(srlv) X(srav)                              \
    X(syscall) X(brk)                                                         \
    X(mfhi) X(mthi) X(mflo) X(mtlo)                                           \
    X(dsllv) X(dsrlv) X(dsrav)                                                \
    X(mult) X(multu) X(div) X(divu) X(dmult) X(dmultu) X(ddiv) X(ddivu)       \
    X(add) X(addu) X(sub) X(subu) X(and_) X(or_) X(xor_) X(nor) X(move)       \
    X(slt) X(sltu) X(dadd) X(daddu) X(dsub) X(dsubu)                          \
    X(tge) X(tgeu) X(tlt) X(tltu) X(teq) X(tne)                               \
    X(dsll) X(dsrl) X(dsra) X(dsll32) X(dsrl32) X(dsra32)                     \
    X(tgei) X(tgeiu) X(tlti) X(tltiu) X(teqi) X(tnei)                         \
    X(addi) X(addiu) X(slti) X(sltiu) X(andi) X(ori) X(xori) X(lui)           \
    X(daddi) X(daddiu) X(li)                                                  \
    X(lb) X(lbu) X(lh) X(lhu) X(lw) X(lwu) X(ld) X(lwl) X(lwr) X(ldl) X(ldr)  \
    X(sb) X(sh) X(sw) X(sd) X(swl) X(swr) X(sdl) X(sdr)                       \
    X(mfc0) X(mtc0) X(tlbr) X(tlbwi) X(tlbwr) X(tlbp) X(standby)              \
    X(hibernate) X(cache) X(cop0_ri) X(ldz)

// Names here must not repeat any of the list above, or code that expands both into one set of
// definitions would define a handler twice. There is no delay-slot version to ask for, so these
// belong in plain expansions alone.
#define EMU_BR_LIST(X)                                                        \
    X(jr) X(jalr) X(j) X(jal) X(eret)                                         \
    X(j_self) X(beq_self) X(bne_self) X(bkpt)         \
    X(beq_loop) X(bne_loop) X(blez_loop) X(bgtz_loop) X(bltz_loop) X(bgez_loop) \
    X(beq_l) X(beq_f) X(bne_l) X(bne_f) X(blez_l) X(blez_f)                   \
    X(bgtz_l) X(bgtz_f) X(bltz_l) X(bltz_f) X(bgez_l) X(bgez_f)               \
    X(bltzal_l) X(bltzal_f) X(bgezal_l) X(bgezal_f)                           \
    X(beql_l) X(beql_f) X(bnel_l) X(bnel_f) X(blezl_l) X(blezl_f)             \
    X(bgtzl_l) X(bgtzl_f) X(bltzl_l) X(bltzl_f) X(bgezl_l) X(bgezl_f)         \
    X(bltzall_l) X(bltzall_f) X(bgezall_l) X(bgezall_f)

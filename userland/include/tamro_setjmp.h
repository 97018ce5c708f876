/* Non-local jumps for the test programs (no signal mask is kept). */
#ifndef TAMRO_SETJMP_H
#define TAMRO_SETJMP_H

typedef unsigned long jmp_buf[12];

int setjmp(jmp_buf env) __attribute__((returns_twice));
void longjmp(jmp_buf env, int value) __attribute__((noreturn));

#endif

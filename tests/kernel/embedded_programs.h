// The user programs of userland/, linked into the test image.
#ifndef TESTS_KERNEL_EMBEDDED_PROGRAMS_H
#define TESTS_KERNEL_EMBEDDED_PROGRAMS_H

struct embedded_program {
    const char* name;
    const unsigned char* start;
    const unsigned char* end;
};

extern "C" const embedded_program embedded_programs[];
extern "C" const unsigned long embedded_program_count;

#endif

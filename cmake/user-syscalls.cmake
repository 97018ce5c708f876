# Generates the user library's system-call interface from the kernel's table
# (kernel/include/abi/syscalls.h): HEADER with a SYS_ number and a prototype
# per call, STUBS with an assembly stub per call. The C preprocessor reads
# the table; nosys rows get neither, and the names in OWN_PROTOTYPES and
# OWN_STUBS are written by hand in the library (other signatures, other
# code).
#   cmake -DCC=... -DINCLUDE=kernel/include -DHEADER=... -DSTUBS=...
#         -DOWN_PROTOTYPES=a,b -DOWN_STUBS=c,d -P user-syscalls.cmake
cmake_minimum_required(VERSION 3.20)
string(REPLACE "," ";" OWN_PROTOTYPES "${OWN_PROTOTYPES}")
string(REPLACE "," ";" OWN_STUBS "${OWN_STUBS}")
get_filename_component(dir ${HEADER} DIRECTORY)
set(rows_c ${dir}/syscall_rows.c)
file(WRITE ${rows_c} "#include <abi/syscalls.h>\n#define ROW(nr, name, n, state) row nr name n state ;\nSYSCALL_TABLE(ROW)\n")
execute_process(COMMAND ${CC} -E -P -nostdinc -I${INCLUDE} -x c ${rows_c}
                OUTPUT_VARIABLE rows RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cannot read the system-call table")
endif()
string(REGEX MATCHALL "row [0-9]+ [a-z0-9_]+ [0-6] [a-z]+" rows "${rows}")
list(LENGTH rows nrows)
if(NOT nrows EQUAL 219)
  message(FATAL_ERROR "the system-call table has ${nrows} rows, not 219")
endif()

set(params_0 "void")
set(params_1 "long")
set(params_2 "long, long")
set(params_3 "long, long, long")
set(params_4 "long, long, long, long")
set(params_5 "long, long, long, long, long")
set(params_6 "long, long, long, long, long, long")
set(numbers "")
set(prototypes "")
set(stubs "")
foreach(row ${rows})
  string(REPLACE " " ";" f "${row}")
  list(GET f 1 nr)
  list(GET f 2 name)
  list(GET f 3 n)
  list(GET f 4 state)
  if(state STREQUAL "nosys")
    continue()
  endif()
  string(APPEND numbers "#define SYS_${name} ${nr}\n")
  if(NOT name IN_LIST OWN_PROTOTYPES)
    string(APPEND prototypes "long ${name}(${params_${n}});\n")
  endif()
  if(NOT name IN_LIST OWN_STUBS)
    string(APPEND stubs "\tSTUB\t${name}, ${nr}\n")
  endif()
endforeach()

file(WRITE ${HEADER} "/* Generated from kernel/include/abi/syscalls.h: do not edit.
   One number and one prototype per system call; each stub loads the number
   into v0 right before syscall (a restarted call re-runs that load) and
   turns the error flag in a3 into errno and -1. The calls with other
   signatures are declared in tamro_user.h. */
#ifndef TAMRO_SYSCALLS_H
#define TAMRO_SYSCALLS_H

${numbers}
#ifndef __ASSEMBLER__
#include <tamro_user.h>

${prototypes}#endif

#endif
")
file(WRITE ${STUBS} "/* Generated from kernel/include/abi/syscalls.h: do not edit. */
\t.set\tnoreorder
\t.text
\t.macro\tSTUB name, nr
\t.globl\t\\name
\t.type\t\\name, @function
\\name:
\tli\t$2, \\nr
\tsyscall
\tbnez\t$7, __syscall_failed
\tnop
\tjr\t$31
\tnop
\t.size\t\\name, . - \\name
\t.endm

${stubs}")

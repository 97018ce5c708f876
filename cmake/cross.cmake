# Cross builds for the handheld, driven from the one host configure: the kernel
# (clang, GNU as, GNU ld), bare-metal test images and MIPS I user programs
# (mipsel GCC without a target libc).

find_program(TAMRO_CLANG NAMES clang++-14 clang++ REQUIRED)
find_program(TAMRO_CLANG_C NAMES clang-14 clang REQUIRED)
find_program(TAMRO_AS mipsel-linux-gnu-as REQUIRED)
find_program(TAMRO_LD mipsel-linux-gnu-ld REQUIRED)
find_program(TAMRO_OBJCOPY mipsel-linux-gnu-objcopy REQUIRED)
find_program(TAMRO_STRIP mipsel-linux-gnu-strip REQUIRED)
find_program(TAMRO_NM mipsel-linux-gnu-nm REQUIRED)
find_program(TAMRO_OBJDUMP mipsel-linux-gnu-objdump REQUIRED)
find_program(TAMRO_USER_CC mipsel-linux-gnu-gcc REQUIRED)
execute_process(COMMAND ${TAMRO_CLANG} -print-resource-dir
                OUTPUT_VARIABLE TAMRO_CLANG_RESOURCE OUTPUT_STRIP_TRAILING_WHITESPACE)

set(TAMRO_KERNEL_CXXFLAGS
    --target=mipsel-unknown-none-elf -march=mips2 -mabi=32 -msoft-float
    -fno-pic -mno-abicalls -G0 -ffreestanding -fno-exceptions -fno-rtti
    -fno-threadsafe-statics -fno-builtin -fno-stack-protector -fno-common
    -fno-asynchronous-unwind-tables -fno-unwind-tables
    -nostdinc -isystem ${TAMRO_CLANG_RESOURCE}/include
    -std=c++20 -O2 -gdwarf-4 -fomit-frame-pointer -Wall -Wextra -Wno-unused-parameter
    -Werror=return-type -Werror=implicit-fallthrough
    -Wframe-larger-than=4096 -Werror=frame-larger-than)
set(TAMRO_KERNEL_ASFLAGS -march=vr4120 -mabi=32 -EL -G0 -msoft-float --gdwarf-4)
execute_process(COMMAND ${TAMRO_USER_CC} -print-file-name=include
                OUTPUT_VARIABLE TAMRO_USER_CC_INCLUDE OUTPUT_STRIP_TRAILING_WHITESPACE)
set(TAMRO_USER_CFLAGS
    -march=mips1 -mabi=32 -msoft-float -mno-abicalls -fno-pic -static -nostdlib
    -nostdinc -isystem ${TAMRO_USER_CC_INCLUDE} -ffreestanding -fno-builtin -G0 -O2 -g -Wall
    # __FILE__ (the test programs' FAIL lines) relative to the tree, so that
    # the disks do not depend on where the tree lies.
    -fmacro-prefix-map=${CMAKE_SOURCE_DIR}/=
    -Werror=implicit-function-declaration)

# tamro_cross_objects(OUT_VAR TAG SOURCES... INCLUDES ... DEFINES ...)
# Compiles each source for the handheld into ${CMAKE_CURRENT_BINARY_DIR}/TAG/.
function(tamro_cross_objects out tag)
  cmake_parse_arguments(A "" "" "SOURCES;INCLUDES;DEFINES;FLAGS;DEPENDS" ${ARGN})
  set(incs)
  foreach(i ${A_INCLUDES})
    list(APPEND incs -I${i})
  endforeach()
  set(defs)
  foreach(d ${A_DEFINES})
    list(APPEND defs -D${d})
  endforeach()
  set(objs)
  foreach(src ${A_SOURCES})
    string(FIND "${src}" "${CMAKE_BINARY_DIR}/" in_build)
    if(in_build EQUAL 0)
      file(RELATIVE_PATH rel ${CMAKE_BINARY_DIR} ${src})
      set(rel generated/${rel})
    else()
      file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${src})
    endif()
    set(obj ${CMAKE_CURRENT_BINARY_DIR}/${tag}/${rel}.o)
    get_filename_component(objdir ${obj} DIRECTORY)
    get_filename_component(ext ${src} EXT)
    if(ext STREQUAL ".S")
      # Preprocess with clang (our headers), assemble with GNU as.
      add_custom_command(OUTPUT ${obj}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${objdir}
        COMMAND ${TAMRO_CLANG_C} --target=mipsel-unknown-none-elf -E -P -x assembler-with-cpp
                -nostdinc -D__ASSEMBLY__ ${incs} ${defs} -MD -MF ${obj}.d -MT ${obj}
                ${src} -o ${obj}.s
        COMMAND ${TAMRO_AS} ${TAMRO_KERNEL_ASFLAGS} ${obj}.s -o ${obj}
        DEPENDS ${src} ${TAMRO_ASM_DEPENDS} ${A_DEPENDS} DEPFILE ${obj}.d
        COMMENT "AS ${rel}" VERBATIM)
    else()
      # A source may carry flags of its own (property TAMRO_EXTRA_FLAGS).
      get_source_file_property(extra ${src} TAMRO_EXTRA_FLAGS)
      if(NOT extra)
        set(extra)
      endif()
      add_custom_command(OUTPUT ${obj}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${objdir}
        COMMAND ${TAMRO_CLANG} ${TAMRO_KERNEL_CXXFLAGS} ${A_FLAGS} ${extra} ${incs} ${defs}
                -MD -MF ${obj}.d -MT ${obj} -c ${src} -o ${obj}
        DEPENDS ${src} ${TAMRO_ASM_DEPENDS} DEPFILE ${obj}.d
        COMMENT "CXX ${rel}" VERBATIM)
    endif()
    list(APPEND objs ${obj})
  endforeach()
  set(${out} ${objs} PARENT_SCOPE)
endfunction()

# tamro_asm_offsets(SOURCE HEADER INCLUDES ...): compile SOURCE to assembly
# and turn its "->NAME value" markers into the #defines of HEADER. Set
# TAMRO_ASM_DEPENDS to HEADER before tamro_cross_objects so that every
# object waits for it.
function(tamro_asm_offsets src header)
  cmake_parse_arguments(A "" "" "INCLUDES" ${ARGN})
  set(incs)
  foreach(i ${A_INCLUDES})
    list(APPEND incs -I${i})
  endforeach()
  set(s ${header}.s)
  add_custom_command(OUTPUT ${s}
    COMMAND ${TAMRO_CLANG} ${TAMRO_KERNEL_CXXFLAGS} -Wno-invalid-offsetof ${incs}
            -MD -MF ${s}.d -MT ${s} -S ${src} -o ${s}
    DEPENDS ${src} DEPFILE ${s}.d
    COMMENT "OFFSETS ${src}" VERBATIM)
  add_custom_command(OUTPUT ${header}
    COMMAND ${CMAKE_COMMAND} -DIN=${s} -DOUT=${header} -P ${CMAKE_SOURCE_DIR}/cmake/asm-offsets.cmake
    DEPENDS ${s} ${CMAKE_SOURCE_DIR}/cmake/asm-offsets.cmake
    COMMENT "GEN asm-offsets.h" VERBATIM)
endfunction()

# tamro_cross_link(TARGET OUTPUT SCRIPT OBJECTS... [LDFLAGS flags...])
function(tamro_cross_link target output script)
  cmake_parse_arguments(A "" "" "LDFLAGS" ${ARGN})
  add_custom_command(OUTPUT ${output}
    COMMAND ${TAMRO_LD} -EL -nostdlib -T ${script} -Map ${output}.map ${A_LDFLAGS} -o ${output}
            ${A_UNPARSED_ARGUMENTS}
    DEPENDS ${A_UNPARSED_ARGUMENTS} ${script}
    COMMENT "LD ${target}" VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${output})
endfunction()

# tamro_user_program(NAME SOURCES...): a static MIPS I ELF program linked with
# the userland C library.
# Each program twice: debug/NAME with its debugging sections, for gdb's
# add-symbol-file, and NAME without them (symbols kept), which the disks
# and the test image take.
function(tamro_user_program name)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${name})
  set(debug ${CMAKE_CURRENT_BINARY_DIR}/debug/${name})
  # The linker script drops the notes, so no build-id is asked for.
  add_custom_command(OUTPUT ${out} BYPRODUCTS ${debug}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/debug
    COMMAND ${TAMRO_USER_CC} ${TAMRO_USER_CFLAGS}
            ${TAMRO_USER_INCLUDES} -MD -MF ${out}.d -MT ${out}
            -T ${CMAKE_SOURCE_DIR}/userland/user.ld -Wl,--build-id=none
            -o ${debug} ${ARGN} $<TARGET_PROPERTY:tamro_libc,TAMRO_ARCHIVE>
    COMMAND ${TAMRO_OBJCOPY} --strip-debug ${debug} ${out}
    DEPENDS ${ARGN} tamro_libc $<TARGET_PROPERTY:tamro_libc,TAMRO_ARCHIVE> ${CMAKE_SOURCE_DIR}/userland/user.ld
    DEPFILE ${out}.d
    COMMENT "USER ${name}" VERBATIM)
  add_custom_target(user_${name} ALL DEPENDS ${out})
endfunction()

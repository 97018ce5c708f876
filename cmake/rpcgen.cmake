# tamro_rpcgen(VAR NAME...): the XDR routines and header that rpcgen makes
# from the protocol files Debian's rpcsvc-proto ships (NAME.x in
# /usr/include/rpcsvc), generated into build/rpcgen; VAR gets the sources.
# The test peers and the host tables are built on them.
set(TAMRO_RPCGEN_DIR ${CMAKE_BINARY_DIR}/rpcgen)
find_program(TAMRO_RPCGEN rpcgen)
function(tamro_rpcgen var)
  set(out)
  foreach(name ${ARGN})
    set(x ${TAMRO_RPCGEN_DIR}/${name}.x)
    if(NOT TARGET tamro_rpcgen_${name})
      configure_file(/usr/include/rpcsvc/${name}.x ${x} COPYONLY)
      add_custom_command(OUTPUT ${TAMRO_RPCGEN_DIR}/${name}.h ${TAMRO_RPCGEN_DIR}/${name}_xdr.c
                         COMMAND ${TAMRO_RPCGEN} -h -o ${name}.h ${name}.x
                         COMMAND ${TAMRO_RPCGEN} -c -o ${name}_xdr.c ${name}.x
                         DEPENDS ${x} WORKING_DIRECTORY ${TAMRO_RPCGEN_DIR} VERBATIM)
      add_custom_target(tamro_rpcgen_${name} DEPENDS ${TAMRO_RPCGEN_DIR}/${name}.h)
    endif()
    list(APPEND out ${TAMRO_RPCGEN_DIR}/${name}_xdr.c ${TAMRO_RPCGEN_DIR}/${name}.h)
  endforeach()
  set(${var} ${out} PARENT_SCOPE)
endfunction()

# tamro_rpc_program(TARGET SOURCES... [PROTOCOLS NAME...]): a 64-bit host
# program on libtirpc and the generated routines of the protocol files
# (nfs_prot.x and mount.x when none are named).
function(tamro_rpc_program target)
  cmake_parse_arguments(P "" "" "PROTOCOLS" ${ARGN})
  if(NOT P_PROTOCOLS)
    set(P_PROTOCOLS nfs_prot mount)
  endif()
  tamro_rpcgen(gen ${P_PROTOCOLS})
  add_executable(${target} ${P_UNPARSED_ARGUMENTS} ${gen})
  target_include_directories(${target} PRIVATE ${TAMRO_RPCGEN_DIR} /usr/include/tirpc)
  # the generated routines declare a buffer they do not always use
  target_compile_options(${target} PRIVATE -Wno-unused-variable)
  target_link_libraries(${target} PRIVATE tirpc)
endfunction()

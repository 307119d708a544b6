# Installs the SDK from BUILD_DIR into a fresh prefix under WORK_DIR, then configures, builds and runs
# the consumer project against it. Run with: cmake -DBUILD_DIR=... -DWORK_DIR=... -DCXX=... -P <this>
# EXE_LINKER_FLAGS, when given, are the consumer's link flags (a sanitizer build's runtime).
# TOOLCHAIN and EMULATOR, when given, cross-build the consumer with that toolchain file and run it with
# that program (Wine): the Windows layout puts the DLLs under bin/ and their import libraries under lib/;
# the consumer finds the package through CMAKE_PREFIX_PATH alone and copies the DLLs beside its programs.
# BUILD_TYPE and OBJDUMP, when given: a build type other than Debug installs libraries without debug
# information, which the section list of each installed library shows.
foreach(var BUILD_DIR WORK_DIR CXX)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "${var} is not set")
  endif()
endforeach()
set(prefix ${WORK_DIR}/prefix)
set(build ${WORK_DIR}/consumer-build)
file(REMOVE_RECURSE ${WORK_DIR})

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}\n${out}")
  endif()
  message(STATUS "${out}")
endfunction()

run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
if(TOOLCHAIN)
  set(libs bin/sdk-kestrune-468.dll bin/sdk-kestrune-468d.dll lib/libsdk-kestrune-468.dll.a
    lib/libsdk-kestrune-468d.dll.a)
  set(shared_libs bin/sdk-kestrune-468.dll bin/sdk-kestrune-468d.dll)
  set(toolchain_arg -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN})
  set(exe .exe)
  set(emulator ${EMULATOR})
else()
  set(libs lib/libsdk-kestrune-468.so lib/libsdk-kestrune-468d.so)
  set(shared_libs lib/libsdk-kestrune-468.so.1 lib/libsdk-kestrune-468d.so.1)
  set(toolchain_arg -DCMAKE_CXX_COMPILER=${CXX})
  set(exe)
  set(emulator)
endif()
foreach(f include/kestrune/Ql468Sdk.h ${libs} lib/cmake/sdk-kestrune-468/sdk-kestrune-468-config.cmake)
  if(NOT EXISTS ${prefix}/${f})
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()
if(OBJDUMP AND NOT BUILD_TYPE STREQUAL "Debug")
  foreach(f ${shared_libs})
    execute_process(COMMAND ${OBJDUMP} -h ${prefix}/${f} RESULT_VARIABLE rc OUTPUT_VARIABLE sections)
    if(NOT rc EQUAL 0 OR NOT sections MATCHES "\\.text")
      message(FATAL_ERROR "cannot list the sections of ${f}:\n${sections}")
    endif()
    if(sections MATCHES "\\.debug_")
      message(FATAL_ERROR "installed with debug information: ${f}\n${sections}")
    endif()
  endforeach()
endif()
run(${CMAKE_COMMAND} -S ${CMAKE_CURRENT_LIST_DIR}/consumer -B ${build} -G Ninja ${toolchain_arg}
  -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_BUILD_TYPE=Release "-DCMAKE_EXE_LINKER_FLAGS=${EXE_LINKER_FLAGS}")
run(${CMAKE_COMMAND} --build ${build})
run(${emulator} ${build}/consumer${exe})
run(${emulator} ${build}/consumer_d${exe})

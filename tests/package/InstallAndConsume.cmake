# Installs the SDK from BUILD_DIR into a fresh prefix under WORK_DIR, then configures, builds and runs
# the consumer project against it. Run with: cmake -DBUILD_DIR=... -DWORK_DIR=... -DCXX=... -P <this>
# EXE_LINKER_FLAGS, when given, are the consumer's link flags (a sanitizer build's runtime).
# TOOLCHAIN and EMULATOR, when given, cross-build the consumer with that toolchain file and run it with
# that program (Wine): the Windows layout puts the DLLs under bin/ and their import libraries under lib/,
# and the consumers find the DLLs through WINEPATH.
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
  # The toolchain confines package searches to the target's root, so the package folder is named.
  set(toolchain_arg -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN} -Dsdk-kestrune-468_DIR=${prefix}/lib/cmake/sdk-kestrune-468)
  set(exe .exe)
  set(emulator ${CMAKE_COMMAND} -E env WINEPATH=Z:${prefix}/bin ${EMULATOR})
else()
  set(libs lib/libsdk-kestrune-468.so lib/libsdk-kestrune-468d.so)
  set(toolchain_arg -DCMAKE_CXX_COMPILER=${CXX})
  set(exe)
  set(emulator)
endif()
foreach(f include/kestrune/Ql468Sdk.h ${libs} lib/cmake/sdk-kestrune-468/sdk-kestrune-468-config.cmake)
  if(NOT EXISTS ${prefix}/${f})
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()
run(${CMAKE_COMMAND} -S ${CMAKE_CURRENT_LIST_DIR}/consumer -B ${build} -G Ninja ${toolchain_arg}
  -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_BUILD_TYPE=Release "-DCMAKE_EXE_LINKER_FLAGS=${EXE_LINKER_FLAGS}")
run(${CMAKE_COMMAND} --build ${build})
run(${emulator} ${build}/consumer${exe})
run(${emulator} ${build}/consumer_d${exe})

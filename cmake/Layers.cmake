# Each folder of subm_common/src is one layer, built as an object library from every source it holds.
# SUBM_LAYERS is the layer table, from the bottom up: a layer includes only its own headers and those of
# the layers before it, which cmake/CheckLayers.cmake checks (the CTest test "layer_includes"). Tests link
# only the layers they need (subm_link_layers). `subm_common` collects every layer into one static
# library; the shared libraries are made from it.
set(SUBM_SRC ${PROJECT_SOURCE_DIR}/subm_common/src)
set(SUBM_LAYERS platform core json log net msg rtp audiodevs)

# The platform layer has one backend per system: platform/posix/ (Linux) or platform/win32/ (Windows,
# built with mingw-w64). Its interface headers sit directly in platform/; every source of the chosen
# backend's folder is built, and the other backend's folder is left out.
if(WIN32)
  set(SUBM_PLATFORM_BACKEND win32)
else()
  set(SUBM_PLATFORM_BACKEND posix)
endif()

foreach(layer IN LISTS SUBM_LAYERS)
  if(layer STREQUAL "platform")
    file(GLOB _srcs CONFIGURE_DEPENDS ${SUBM_SRC}/platform/*.cpp ${SUBM_SRC}/platform/*.h)
    file(GLOB_RECURSE _backend CONFIGURE_DEPENDS ${SUBM_SRC}/platform/${SUBM_PLATFORM_BACKEND}/*.cpp
      ${SUBM_SRC}/platform/${SUBM_PLATFORM_BACKEND}/*.h)
    # The DLL entry point is linked into DLLs alone (subm_dll_entry below).
    list(FILTER _backend EXCLUDE REGEX "/DllEntry\\.cpp$")
    list(APPEND _srcs ${_backend})
  else()
    file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS ${SUBM_SRC}/${layer}/*.cpp ${SUBM_SRC}/${layer}/*.h)
  endif()
  add_library(subm_${layer} OBJECT ${_srcs})
  target_include_directories(subm_${layer} PUBLIC ${SUBM_SRC})
  target_link_libraries(subm_${layer} PUBLIC Threads::Threads)
endforeach()
# The system libraries the backend calls: the dynamic linker on Linux; WinSock 2 and the debug help
# library (symbol names in stack traces) and the waits on an address (synchronization) on Windows.
if(WIN32)
  set(SUBM_SYSTEM_LIBS ws2_32 dbghelp synchronization ntdll)
else()
  set(SUBM_SYSTEM_LIBS ${CMAKE_DL_LIBS})
endif()
target_link_libraries(subm_platform PUBLIC ${SUBM_SYSTEM_LIBS})

set(_all_objs)
foreach(layer IN LISTS SUBM_LAYERS)
  list(APPEND _all_objs $<TARGET_OBJECTS:subm_${layer}>)
endforeach()
add_library(subm_common STATIC ${_all_objs})
target_include_directories(subm_common PUBLIC ${SUBM_SRC})
target_link_libraries(subm_common PUBLIC Threads::Threads ${SUBM_SYSTEM_LIBS})

# The flavour (debug or release library) is a compile definition of one small source compiled once
# per shared library, so one static library serves both.
set(SUBM_FLAVOUR_SRC ${PROJECT_SOURCE_DIR}/sdk/src/Flavour.cpp)
foreach(flavour debug release)
  add_library(subm_flavour_${flavour} OBJECT ${SUBM_FLAVOUR_SRC})
  target_include_directories(subm_flavour_${flavour} PUBLIC ${SUBM_SRC})
endforeach()
target_compile_definitions(subm_flavour_debug PRIVATE SUBM_DEBUG_LIBRARY=1)
target_compile_definitions(subm_flavour_release PRIVATE SUBM_DEBUG_LIBRARY=0)

# subm_link_layers(target layer...): link the objects of the named layers (and the debug flavour)
# straight into an executable. Object libraries pass their objects only to direct consumers, so every
# needed layer is named.
function(subm_link_layers target)
  foreach(layer IN LISTS ARGN)
    target_link_libraries(${target} PRIVATE subm_${layer})
  endforeach()
  target_link_libraries(${target} PRIVATE subm_flavour_debug Threads::Threads ${SUBM_SYSTEM_LIBS})
endfunction()

# The debug log a program's environment makes: test programs write every record on the calling thread,
# fuzz targets and benchmarks keep none (see tests/support_init/; SimpleDebugLog is that log).
function(subm_program_log target kind)
  if(kind STREQUAL "test")
    target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support_init/TestProgramLog.cpp)
  else()
    target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support_init/QuietProgramLog.cpp
                                     ${PROJECT_SOURCE_DIR}/tests/support_init/SimpleDebugLog.cpp)
  endif()
endfunction()

# subm_dll_entry(target): a DLL made of these layers enters through SubmDllEntry
# (platform/win32/DllEntry.cpp): at the process's end it runs the library's end handler and none of the
# DLL's static destructors. Nothing on other systems.
if(WIN32)
  add_library(subm_dll_entry_obj OBJECT ${SUBM_SRC}/platform/win32/DllEntry.cpp)
  target_include_directories(subm_dll_entry_obj PUBLIC ${SUBM_SRC})
endif()
function(subm_dll_entry target)
  if(WIN32)
    target_sources(${target} PRIVATE $<TARGET_OBJECTS:subm_dll_entry_obj>)
    target_link_options(${target} PRIVATE -Wl,--entry=SubmDllEntry)
  endif()
endfunction()

# Every operating-system header belongs to the platform layer: no source of the library outside
# subm_common/src/platform/ (and nothing under sdk/) includes one, on either system.
# Usage: cmake -DSOURCE_DIR=<project root> -P CheckOsHeaders.cmake
if(NOT DEFINED SOURCE_DIR)
  message(FATAL_ERROR "SOURCE_DIR is not set")
endif()
file(GLOB_RECURSE sources ${SOURCE_DIR}/subm_common/src/*.cpp ${SOURCE_DIR}/subm_common/src/*.h
  ${SOURCE_DIR}/sdk/*.cpp ${SOURCE_DIR}/sdk/*.h)
list(FILTER sources EXCLUDE REGEX "/subm_common/src/platform/")
set(os_headers "sys/[^>]+" "unistd\\.h" "pthread\\.h" "netinet/[^>]+" "arpa/[^>]+" "netdb\\.h" "dlfcn\\.h"
  "signal\\.h" "csignal" "fcntl\\.h" "dirent\\.h" "poll\\.h" "sched\\.h" "execinfo\\.h" "link\\.h" "ucontext\\.h"
  "windows\\.h" "winsock2\\.h" "ws2tcpip\\.h" "dbghelp\\.h" "io\\.h" "process\\.h" "direct\\.h")
string(JOIN "|" alternatives ${os_headers})
set(bad)
foreach(src IN LISTS sources)
  file(STRINGS ${src} lines REGEX "^[ \t]*#[ \t]*include[ \t]*<(${alternatives})>")
  foreach(line IN LISTS lines)
    file(RELATIVE_PATH rel ${SOURCE_DIR} ${src})
    list(APPEND bad "${rel}: ${line}")
  endforeach()
endforeach()
if(bad)
  string(REPLACE ";" "\n  " text "${bad}")
  message(FATAL_ERROR "operating-system headers outside the platform layer:\n  ${text}")
endif()

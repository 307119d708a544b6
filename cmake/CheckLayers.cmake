# Checks the layer table: a source of a layer includes only headers of its own layer and of the layers
# below it, and only the platform layer includes operating-system headers. Run as a script:
#   cmake -DLAYER_ROOT=<folder of the layer folders> -DLAYERS="platform;core;..." [-DTOP_DIRS=<dir;dir>]
#         [-DTOP_INCLUDES=<folder;folder>] -P CheckLayers.cmake
# LAYERS lists the layer folders from the bottom up. TOP_DIRS are folders of the top layer (the exported
# API), which may include every layer; TOP_INCLUDES are the include folders that belong to it. Every
# breach is printed; the script fails when there is one.
cmake_minimum_required(VERSION 3.25)

if(NOT LAYER_ROOT OR NOT LAYERS)
  message(FATAL_ERROR "CheckLayers.cmake needs LAYER_ROOT and LAYERS")
endif()

# Operating-system headers (POSIX and Windows) that only the platform layer may include.
set(_os_header_regex
    "^(sys/|netinet/|arpa/|net/|linux/|unistd\\.h|pthread\\.h|dlfcn\\.h|signal\\.h|fcntl\\.h|poll\\.h|sched\\.h|netdb\\.h|execinfo\\.h|ifaddrs\\.h|syslog\\.h|windows\\.h|winsock2?\\.h|ws2tcpip\\.h|mswsock\\.h|iphlpapi\\.h|dbghelp\\.h|io\\.h|process\\.h|shlobj\\.h|[a-z]+api\\.h)")

list(LENGTH LAYERS _top_rank)
set(_breaches 0)

# _check_file(file own_rank own_name): reports every include of the file that breaks the table.
function(_check_file file own_rank own_name)
  file(STRINGS "${file}" _lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
  set(_n 0)
  foreach(_line IN LISTS _lines)
    if(_line MATCHES "#[ \t]*include[ \t]*\"([^\"]+)\"")
      set(_path "${CMAKE_MATCH_1}")
      if(NOT _path MATCHES "/")
        continue()  # beside the including file: its own layer
      endif()
      string(REGEX REPLACE "/.*" "" _folder "${_path}")
      list(FIND LAYERS "${_folder}" _rank)
      if(_rank EQUAL -1)
        list(FIND TOP_INCLUDES "${_folder}" _top)
        if(_top EQUAL -1)
          message("${file}: includes \"${_path}\", which belongs to no layer")
          math(EXPR _n "${_n} + 1")
          continue()
        endif()
        set(_rank ${_top_rank})
      endif()
      if(_rank GREATER own_rank)
        message("${file}: layer ${own_name} includes \"${_path}\" from a layer above it")
        math(EXPR _n "${_n} + 1")
      endif()
    elseif(_line MATCHES "#[ \t]*include[ \t]*<([^>]+)>")
      set(_path "${CMAKE_MATCH_1}")
      string(TOLOWER "${_path}" _lower)
      if(NOT own_name STREQUAL "platform" AND _lower MATCHES "${_os_header_regex}")
        message("${file}: layer ${own_name} includes the system header <${_path}>; only the platform layer may")
        math(EXPR _n "${_n} + 1")
      endif()
    endif()
  endforeach()
  if(_n GREATER 0)
    math(EXPR _total "${_breaches} + ${_n}")
    set(_breaches ${_total} PARENT_SCOPE)
  endif()
endfunction()

set(_files_seen 0)
set(_rank 0)
foreach(_layer IN LISTS LAYERS)
  file(GLOB_RECURSE _files "${LAYER_ROOT}/${_layer}/*.h" "${LAYER_ROOT}/${_layer}/*.hpp" "${LAYER_ROOT}/${_layer}/*.cpp")
  foreach(_file IN LISTS _files)
    _check_file("${_file}" ${_rank} ${_layer})
    math(EXPR _files_seen "${_files_seen} + 1")
  endforeach()
  math(EXPR _rank "${_rank} + 1")
endforeach()
foreach(_dir IN LISTS TOP_DIRS)
  file(GLOB_RECURSE _files "${_dir}/*.h" "${_dir}/*.hpp" "${_dir}/*.cpp")
  foreach(_file IN LISTS _files)
    _check_file("${_file}" ${_top_rank} api)
    math(EXPR _files_seen "${_files_seen} + 1")
  endforeach()
endforeach()

if(_files_seen EQUAL 0)
  message(FATAL_ERROR "CheckLayers.cmake: no sources under ${LAYER_ROOT}")
endif()
if(_breaches GREATER 0)
  message(FATAL_ERROR "${_breaches} include(s) break the layer order ${LAYERS}")
endif()
message(STATUS "${_files_seen} sources keep the layer order")

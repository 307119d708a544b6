# Reads the export table of a DLL (objdump -p) and checks it: every entry point of the public header is
# exported, and nothing else is (no internal namespace, no standard-library instantiation, no C helper).
# Also checks that the DLL imports only system DLLs: the C++ runtime is linked in.
# Usage: cmake -DDLL=<file.dll> -DOBJDUMP=<objdump> -DCXXFILT=<c++filt> -P CheckDllExports.cmake
foreach(var DLL OBJDUMP CXXFILT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "${var} is not set")
  endif()
endforeach()

execute_process(COMMAND ${OBJDUMP} -p ${DLL} OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -p ${DLL} failed")
endif()

# Imports: "DLL Name: <name>" lines. The mingw runtime DLLs must not be among them.
string(REGEX MATCHALL "DLL Name: [^\n]+" imports "${dump}")
foreach(line IN LISTS imports)
  string(REPLACE "DLL Name: " "" dll "${line}")
  string(STRIP "${dll}" dll)
  string(TOLOWER "${dll}" dll)
  if(dll MATCHES "^(libstdc\\+\\+|libgcc|libwinpthread)")
    message(FATAL_ERROR "${DLL} needs the runtime DLL ${dll}; the C++ runtime must be linked statically")
  endif()
endforeach()

# The names follow "[Ordinal/Name Pointer] Table", one per line as "[   n] name".
string(FIND "${dump}" "[Ordinal/Name Pointer] Table" start)
if(start EQUAL -1)
  message(FATAL_ERROR "${DLL} has no export name table")
endif()
string(SUBSTRING "${dump}" ${start} -1 table)
string(REPLACE "\n" ";" lines "${table}")
set(mangled)
foreach(line IN LISTS lines)
  if(line MATCHES "^[ \t]*\\[[ \t]*[0-9]+\\] ([^ \t]+)")
    list(APPEND mangled "${CMAKE_MATCH_1}")
  elseif(mangled AND line STREQUAL "")
    break()
  endif()
endforeach()
list(LENGTH mangled count)
if(count EQUAL 0)
  message(FATAL_ERROR "${DLL} exports nothing")
endif()

string(REPLACE ";" "\n" input "${mangled}")
get_filename_component(name ${DLL} NAME)
set(tmp ${DLL}.exports.txt)
file(WRITE ${tmp} "${input}\n")
execute_process(COMMAND ${CXXFILT} INPUT_FILE ${tmp} OUTPUT_VARIABLE demangled RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${CXXFILT} failed")
endif()
string(STRIP "${demangled}" demangled)
string(REPLACE "\n" ";" exports "${demangled}")

# Every export belongs to the public namespace: its functions, or the exported class's tables.
# Internal names may not appear anywhere in an export, not even in a parameter list.
set(internal "Network::" "JSON::" "fs::" "os::" "plat::" "cmn::" "sim::" "ErrInfo" "ErrData" "ErrException"
  "IDebugLog" "Environment" "TwoWayMap" "UsageCounter" "StaticMutexHolder" "TracedLock" "JsonMsg"
  "DeviceStateMap" "Kestrune::SDK::Ql468::" "Kestrune::SDK::To")
set(bad)
foreach(sym IN LISTS exports)
  if(NOT sym MATCHES "^Kestrune::SDK::" AND NOT sym MATCHES "^(vtable|typeinfo|typeinfo name) for Kestrune::SDK::")
    list(APPEND bad "${sym} (not part of the API)")
    continue()
  endif()
  foreach(word IN LISTS internal)
    string(FIND "${sym}" "${word}" at)
    if(NOT at EQUAL -1)
      list(APPEND bad "${sym} (internal name ${word})")
      break()
    endif()
  endforeach()
endforeach()

# The entry points of the public header; a trailing "(" matches any overload.
set(ns "Kestrune::SDK::")
set(expected)
foreach(t DeviceInfo DeviceInfoEx DeviceInitSettings DeviceStartSettings Ql468TunerRdsDataValues)
  set(q "${ns}${t}")
  list(APPEND expected "${q}::${t}()" "${q}::${t}(${q} const&)" "${q}::${t}(${q}&&)" "${q}::~${t}()"
    "${q}::operator=(${q} const&)" "${q}::operator=(${q}&&)")
endforeach()
set(qv "${ns}Ql468TunerQualityValues")
list(APPEND expected "${qv}::Ql468TunerQualityValues()" "${qv}::operator=(${qv} const&)"
  "${qv}::operator=(${qv}&&)" "${qv}::Clear()" "${ns}Ql468TunerRdsDataValues::Clear()")
set(qi "${ns}IQl468")
list(APPEND expected "${qi}::IQl468()" "${qi}::IQl468(${qi} const&)" "${qi}::~IQl468()"
  "${qi}::operator=(${qi} const&)" "vtable for ${qi}"
  "${ns}CreateQl468()" "${ns}FindActiveDevices(")

set(missing)
foreach(want IN LISTS expected)
  set(found FALSE)
  foreach(sym IN LISTS exports)
    if(want MATCHES "\\($")
      string(FIND "${sym}" "${want}" at)
      if(at EQUAL 0)
        set(found TRUE)
      endif()
    elseif(sym STREQUAL want)
      set(found TRUE)
    endif()
    if(found)
      break()
    endif()
  endforeach()
  if(NOT found)
    list(APPEND missing "${want}")
  endif()
endforeach()

if(missing OR bad)
  string(REPLACE ";" "\n  " missing_text "${missing}")
  string(REPLACE ";" "\n  " bad_text "${bad}")
  string(REPLACE ";" "\n  " all_text "${exports}")
  message(FATAL_ERROR "${name}: missing exports:\n  ${missing_text}\nunexpected exports:\n  ${bad_text}\n"
    "all exports:\n  ${all_text}")
endif()
message(STATUS "${name}: ${count} exports, all from the public header")

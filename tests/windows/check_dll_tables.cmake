# cmake -DOBJDUMP=... -DDLL=QvtEngine.dll -P check_dll_tables.cmake
# Fails unless the DLL imports only Windows' own DLLs (no MinGW runtime) and exports exactly the
# JNI functions.
cmake_minimum_required(VERSION 3.25)
set(allowed_imports KERNEL32.DLL MSVCRT.DLL WS2_32.DLL)
set(expected_exports
  Java_com_quorvane_qvt_jni_QvtEngine_awaitRunEnd
  Java_com_quorvane_qvt_jni_QvtEngine_beginRun
  Java_com_quorvane_qvt_jni_QvtEngine_readStats
  Java_com_quorvane_qvt_jni_QvtEngine_runEndReason
  Java_com_quorvane_qvt_jni_QvtEngine_runPhase
  Java_com_quorvane_qvt_jni_QvtEngine_stopRun
  Java_com_quorvane_qvt_jni_QvtJNI_start
  Java_com_quorvane_qvt_jni_QvtJNI_stop)

execute_process(COMMAND ${OBJDUMP} -p ${DLL} OUTPUT_VARIABLE dump RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "objdump -p ${DLL} failed")
endif()
string(REPLACE "\n" ";" lines "${dump}")

set(imports)
set(exports)
foreach(line IN LISTS lines)
  if(line MATCHES "DLL Name: (.+)$")
    string(TOUPPER "${CMAKE_MATCH_1}" name)
    list(APPEND imports ${name})
  elseif(line MATCHES "^\t\\[ *[0-9]+\\] ([A-Za-z_][A-Za-z0-9_@]*)$")
    list(APPEND exports ${CMAKE_MATCH_1})
  endif()
endforeach()

message(STATUS "imports: ${imports}")
message(STATUS "exports: ${exports}")
foreach(name IN LISTS imports)
  if(NOT name IN_LIST allowed_imports)
    message(FATAL_ERROR "${DLL} imports ${name}; allowed: ${allowed_imports}")
  endif()
endforeach()
list(SORT exports)
if(NOT exports STREQUAL expected_exports)
  message(FATAL_ERROR "${DLL} exports '${exports}', expected exactly '${expected_exports}'")
endif()

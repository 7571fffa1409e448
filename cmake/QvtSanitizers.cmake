# QVT_SANITIZE selects the sanitizers of the whole build: "", "address" (ASan and UBSan) or "thread".
set(QVT_SANITIZE "" CACHE STRING "Sanitizers for every target: empty, address or thread")
set_property(CACHE QVT_SANITIZE PROPERTY STRINGS "" address thread)

if(QVT_SANITIZE STREQUAL "address")
  set(_qvt_san_flags -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
elseif(QVT_SANITIZE STREQUAL "thread")
  set(_qvt_san_flags -fsanitize=thread -fno-omit-frame-pointer)
elseif(NOT QVT_SANITIZE STREQUAL "")
  message(FATAL_ERROR "QVT_SANITIZE must be empty, address or thread, not '${QVT_SANITIZE}'")
endif()

if(_qvt_san_flags)
  add_compile_options(${_qvt_san_flags})
  add_link_options(${_qvt_san_flags})
endif()

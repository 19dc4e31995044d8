# Sanitizer builds. KORVANE_SANITIZE (AddressSanitizer + UBSan), KORVANE_TSAN
# (ThreadSanitizer) and KORVANE_FUZZ (libFuzzer coverage, with AddressSanitizer + UBSan)
# apply to every target of the project, so the libraries under test carry the same
# instrumentation as the programs that link them.
if(KORVANE_TSAN AND (KORVANE_SANITIZE OR KORVANE_FUZZ))
  message(FATAL_ERROR "KORVANE_TSAN cannot be combined with KORVANE_SANITIZE or KORVANE_FUZZ")
endif()

if(KORVANE_FUZZ AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  # Coverage for the fuzzer in every object; the fuzz targets themselves link the
  # libFuzzer driver (-fsanitize=fuzzer, in fuzz/CMakeLists.txt).
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(KORVANE_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# Clang 14's UBSan check of calls through function pointers (-fsanitize=function) cannot
# place its prologue data in coroutine frames' split functions ("Cannot represent a
# difference across sections"); the other UBSan checks stay on.
# (After the options above: the last -fsanitize/-fno-sanitize for a check wins.)
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang" AND (KORVANE_FUZZ OR KORVANE_SANITIZE))
  add_compile_options(-fno-sanitize=function)
endif()

if(KORVANE_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # GCC warns that ThreadSanitizer does not model std::atomic_thread_fence; the
    # libraries we use (Asio) issue fences, which is not a fault of our code.
    add_compile_options(-Wno-tsan)
  endif()
endif()

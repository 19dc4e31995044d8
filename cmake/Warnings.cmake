# Warning flags for the project's own targets.
function(korvane_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  # GCC 12 wrongly reports the coroutine frames of Asio's awaitables as mismatched
  # allocations.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-mismatched-new-delete)
    # GCC 12's optimiser reports impossible overlapping copies inside libstdc++'s own
    # string concatenation (GCC bug 105651); the warning is fixed in GCC 13.
    if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
      target_compile_options(${target} PRIVATE -Wno-restrict)
    endif()
  endif()
  if(KORVANE_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

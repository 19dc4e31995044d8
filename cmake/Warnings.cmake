# Warning flags for the project's own targets.
function(korvane_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  # GCC 12 wrongly reports the coroutine frames of Asio's awaitables as mismatched
  # allocations.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-mismatched-new-delete)
  endif()
  if(KORVANE_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

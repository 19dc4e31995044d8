# Warning flags for the project's own targets.
function(korvane_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(KORVANE_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# Warnings for our own targets; -Werror when DEZU_WERROR is on (CI turns it on).
function(dezu_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
                                           -Wold-style-cast -Wcast-align -Wunused -Woverloaded-virtual
                                           -Wformat=2)
  if(DEZU_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# Warnings for our own targets only; -Werror only when asked (CI asks).
add_library(tessaryn_warnings INTERFACE)
add_library(tessaryn::warnings ALIAS tessaryn_warnings)
target_compile_options(tessaryn_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow=local -Wnon-virtual-dtor -Wcast-align
  -Wunused -Woverloaded-virtual -Wnull-dereference -Wimplicit-fallthrough)
if(TESSARYN_WERROR)
  target_compile_options(tessaryn_warnings INTERFACE -Werror)
endif()

# Adds every immediate subfolder of DIR that holds a CMakeLists.txt, in name order.
function(tessaryn_add_subdirs dir)
  file(GLOB children RELATIVE ${dir} ${dir}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY ${dir}/${child} AND EXISTS ${dir}/${child}/CMakeLists.txt)
      add_subdirectory(${dir}/${child})
    endif()
  endforeach()
endfunction()

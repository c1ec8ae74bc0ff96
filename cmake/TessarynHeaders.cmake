# What a library of src/ may include. Sources include headers as
# "area/header.h" from the root src/; a library does not get that root.
# Instead it gets a root of its own in the build tree that holds links to
# just the folders and headers it offers, and passes it on (PUBLIC) to what
# links it, or keeps it (PRIVATE). A header of a library not linked is then
# not found, and internal headers left out of the list are found only by
# the library itself.
#
#   tessaryn_headers(<target> <PUBLIC|PRIVATE|INTERFACE> <path below src/>...)
function(tessaryn_headers target scope)
  set(root ${PROJECT_BINARY_DIR}/include/${target})
  # Made afresh at each configure, so a path taken off a list is gone too
  # (removing the root removes the links, not what they point to).
  get_property(made GLOBAL PROPERTY tessaryn_headers_${target})
  if(NOT made)
    file(REMOVE_RECURSE ${root})
    set_property(GLOBAL PROPERTY tessaryn_headers_${target} TRUE)
  endif()
  foreach(path IN LISTS ARGN)
    if(NOT EXISTS ${PROJECT_SOURCE_DIR}/src/${path})
      message(FATAL_ERROR "tessaryn_headers(${target}): src/${path} does not exist")
    endif()
    get_filename_component(parent ${root}/${path} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/src/${path} ${root}/${path} SYMBOLIC)
  endforeach()
  target_include_directories(${target} ${scope} ${root})
endfunction()

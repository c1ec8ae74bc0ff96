# tessaryn_embed(TARGET target INPUT file NAMESPACE ns SYMBOL name)
# Turns INPUT into a C++ source at build time that defines
#   const std::uint8_t ns::name[] and const std::size_t ns::name_size
# (declare them extern where they are used) and adds it to TARGET.
# Rebuilt whenever INPUT changes.
set(TESSARYN_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/TessarynEmbedRun.cmake)

function(tessaryn_embed)
  cmake_parse_arguments(E "" "TARGET;INPUT;NAMESPACE;SYMBOL" "" ${ARGN})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/embedded/${E_SYMBOL}.cpp)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${E_INPUT} -DOUTPUT=${out} -DNAMESPACE=${E_NAMESPACE} -DSYMBOL=${E_SYMBOL}
            -P ${TESSARYN_EMBED_SCRIPT}
    DEPENDS ${E_INPUT} ${TESSARYN_EMBED_SCRIPT}
    COMMENT "Embedding ${E_INPUT}"
    VERBATIM)
  # An object library in this directory owns the generated source, so the rule
  # runs whatever directory TARGET was made in; its object joins TARGET.
  add_library(${E_SYMBOL}_embedded OBJECT ${out})
  target_link_libraries(${E_TARGET} PRIVATE ${E_SYMBOL}_embedded)
endfunction()

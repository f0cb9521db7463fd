# tw_embed_files(<target> <symbol> FILES <file>...)
# Compiles the files, byte for byte, into <target> as a table of {name, bytes}. The name is the file name
# without folders. The generated source declares
#   namespace tw::embedded { std::span<const EmbeddedFile> <symbol>(); }
# where EmbeddedFile comes from core/embedded.hpp.
function(tw_embed_files target symbol)
  cmake_parse_arguments(ARG "" "" "FILES" ${ARGN})
  set(out "${CMAKE_CURRENT_BINARY_DIR}/embedded_${symbol}.cpp")
  add_custom_command(
    OUTPUT "${out}"
    COMMAND "${CMAKE_COMMAND}" -DOUT=${out} -DSYMBOL=${symbol} "-DFILES=${ARG_FILES}"
            -P "${PROJECT_SOURCE_DIR}/cmake/EmbedScript.cmake"
    DEPENDS ${ARG_FILES} "${PROJECT_SOURCE_DIR}/cmake/EmbedScript.cmake"
    VERBATIM)
  target_sources(${target} PRIVATE "${out}")
endfunction()

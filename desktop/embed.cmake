# Turns files into a generated C++ source with a table of shell::EmbeddedFile
# entries ("/<relative path>", bytes), returned by one function:
#
#   vorn_embed_files(OUT_VAR placeholder_src
#                    FUNCTION placeholder_frontend NAMESPACE vorn::desktop
#                    BASE ${PROJECT_SOURCE_DIR}/frontend/placeholder
#                    FILES index.html app.js app.css)
#   add_library(x ... ${placeholder_src})
#
# The function must be declared by a header of the library:
#   std::span<const vorn::shell::EmbeddedFile> placeholder_frontend();
# The source is regenerated whenever one of the files changes.
set(VORN_EMBED_GENERATOR ${CMAKE_CURRENT_LIST_DIR}/embed_generate.cmake)

function(vorn_embed_files)
  cmake_parse_arguments(E "" "OUT_VAR;FUNCTION;NAMESPACE;BASE" "FILES" ${ARGN})
  set(output ${CMAKE_CURRENT_BINARY_DIR}/embedded_${E_FUNCTION}.cpp)
  set(inputs "")
  foreach(f ${E_FILES})
    list(APPEND inputs ${E_BASE}/${f})
  endforeach()
  string(REPLACE ";" "|" files_arg "${E_FILES}")
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND}
            -DOUTPUT=${output} -DFUNCTION=${E_FUNCTION} -DNAMESPACE=${E_NAMESPACE}
            -DBASE=${E_BASE} "-DFILES=${files_arg}"
            -P ${VORN_EMBED_GENERATOR}
    DEPENDS ${inputs} ${VORN_EMBED_GENERATOR}
    COMMENT "Embedding ${E_FUNCTION}"
    VERBATIM)
  set(${E_OUT_VAR} ${output} PARENT_SCOPE)
endfunction()

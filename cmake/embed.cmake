# velmaro_embed(<target> <file> <namespace> <name>): compiles <file> into <target>
# as `std::string_view <namespace>::<name>`, so pages stay real files in the tree.
function(velmaro_embed target file ns name)
  set(src "${CMAKE_CURRENT_SOURCE_DIR}/${file}")
  set(out "${CMAKE_CURRENT_BINARY_DIR}/embed_${name}.cpp")
  add_custom_command(
    OUTPUT "${out}"
    COMMAND ${CMAKE_COMMAND} -DIN=${src} -DOUT=${out} -DNS=${ns} -DNAME=${name}
            -P "${PROJECT_SOURCE_DIR}/cmake/embed_file.cmake"
    DEPENDS "${src}" "${PROJECT_SOURCE_DIR}/cmake/embed_file.cmake"
    COMMENT "Embedding ${file}")
  target_sources(${target} PRIVATE "${out}")
endfunction()

# velquin_embed_assets(TARGET <lib> DIR <folder> FUNCTION <qualified c++ name> [DEPENDS <file or target>...])
#
# Makes the static library <lib> from every file below <folder>, stored Brotli-compressed. Its
# header "<lib>.hpp" declares `fw::AssetTable <FUNCTION>();`. The table is rebuilt when a file in the
# folder changes, appears or goes away (the tool writes a depfile naming every file and folder it
# read), and after anything named in DEPENDS (for example the stamp of the step that makes the
# folder).
function(velquin_embed_assets)
  cmake_parse_arguments(ARG "" "TARGET;DIR;FUNCTION" "DEPENDS" ${ARGN})
  if(NOT ARG_TARGET OR NOT ARG_DIR OR NOT ARG_FUNCTION)
    message(FATAL_ERROR "velquin_embed_assets needs TARGET, DIR and FUNCTION")
  endif()
  get_filename_component(dir "${ARG_DIR}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  set(out_dir "${CMAKE_CURRENT_BINARY_DIR}/${ARG_TARGET}")
  set(out_cpp "${out_dir}/${ARG_TARGET}.cpp")
  set(out_hpp "${out_dir}/${ARG_TARGET}.hpp")
  set(depfile "${out_dir}/${ARG_TARGET}.d")
  file(MAKE_DIRECTORY "${out_dir}")
  add_custom_command(
    OUTPUT "${out_cpp}" "${out_hpp}"
    COMMAND velquin_embed_tool "${dir}" "${out_cpp}" "${out_hpp}" "${ARG_FUNCTION}" "${depfile}"
    DEPENDS velquin_embed_tool ${ARG_DEPENDS}
    DEPFILE "${depfile}"
    COMMENT "Embedding ${ARG_DIR} as ${ARG_FUNCTION}"
    VERBATIM)
  add_library(${ARG_TARGET} STATIC "${out_cpp}" "${out_hpp}")
  target_include_directories(${ARG_TARGET} PUBLIC "${out_dir}")
  target_link_libraries(${ARG_TARGET} PUBLIC velquin_framework_assets)
endfunction()

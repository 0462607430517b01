# Compiled-in data of the application context, turned into code by the build: the permission
# documents (permissions/, capabilities/) and the program's mark, drawn by a small generator.
set(context_dir ${APP_SRC}/context)
set(context_gen ${CMAKE_CURRENT_BINARY_DIR}/context)
file(MAKE_DIRECTORY ${context_gen})

foreach(pair IN ITEMS "permissions:plugin_manifest_documents" "capabilities:capability_documents")
  string(REPLACE ":" ";" pair ${pair})
  list(GET pair 0 folder)
  list(GET pair 1 function)
  file(GLOB documents CONFIGURE_DEPENDS ${context_dir}/${folder}/*.json)
  add_custom_command(
    OUTPUT ${context_gen}/${folder}.cpp
    COMMAND ${CMAKE_COMMAND} -DDIR=${context_dir}/${folder} -DFUNCTION=${function}
            -DOUTPUT=${context_gen}/${folder}.cpp -P ${context_dir}/embed_documents.cmake
    DEPENDS ${documents} ${context_dir}/embed_documents.cmake
    COMMENT "Embedding the ${folder} documents of the application context")
  target_sources(velquin_context PRIVATE ${context_gen}/${folder}.cpp)
endforeach()

pkg_check_modules(VELQUIN_PIXBUF REQUIRED IMPORTED_TARGET gdk-pixbuf-2.0)
add_executable(velquin_make_mark ${context_dir}/mark/make_mark.cpp)
target_link_libraries(velquin_make_mark PRIVATE PkgConfig::VELQUIN_PIXBUF)
add_custom_command(
  OUTPUT ${context_gen}/mark.cpp
  # The generator is a build tool: leaks of the image library at its exit are not ours to report.
  COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0 $<TARGET_FILE:velquin_make_mark> ${context_gen}/mark.cpp
  DEPENDS velquin_make_mark
  COMMENT "Drawing the program's mark")
target_sources(velquin_context PRIVATE ${context_gen}/mark.cpp)

target_link_libraries(velquin_context PUBLIC nlohmann_json::nlohmann_json CURL::libcurl PkgConfig::RE2)

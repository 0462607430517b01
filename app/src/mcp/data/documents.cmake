# The agent access server's compiled-in documents, turned into code by the build.
set(mcp_data_dir ${APP_SRC}/mcp/data)
set(mcp_documents_source ${CMAKE_CURRENT_BINARY_DIR}/mcp/documents_text.cpp)
add_custom_command(
  OUTPUT ${mcp_documents_source}
  COMMAND ${CMAKE_COMMAND} -DDIR=${mcp_data_dir} -DOUTPUT=${mcp_documents_source} -P ${mcp_data_dir}/embed.cmake
  DEPENDS ${mcp_data_dir}/routes.json ${mcp_data_dir}/fingerprints.json ${mcp_data_dir}/embed.cmake
  COMMENT "Embedding routes.json and fingerprints.json")
target_sources(velquin_app PRIVATE ${mcp_documents_source})

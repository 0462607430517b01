# The agent access server's compiled-in documents (the JSON files beside this one), turned into code
# by the build with the context's document embedder.
set(mcp_data_dir ${APP_SRC}/mcp/routes/data)
set(mcp_documents_source ${CMAKE_CURRENT_BINARY_DIR}/mcp/agent_documents.cpp)
file(GLOB mcp_documents CONFIGURE_DEPENDS ${mcp_data_dir}/*.json)
add_custom_command(
  OUTPUT ${mcp_documents_source}
  COMMAND ${CMAKE_COMMAND} -DDIR=${mcp_data_dir} -DFUNCTION=agent_documents
          -DOUTPUT=${mcp_documents_source} -P ${APP_SRC}/context/embed_documents.cmake
  DEPENDS ${mcp_documents} ${APP_SRC}/context/embed_documents.cmake
  COMMENT "Embedding routes.json and fingerprints.json")
target_sources(velquin_app_mcp_routes PRIVATE ${mcp_documents_source})

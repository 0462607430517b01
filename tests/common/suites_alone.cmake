# Configures a fresh tree with the test suites on and no word on the test build, and fails unless
# the tree is a test build. Run by CTest with SOURCE, TREE, GENERATOR, CXX and CC set.
file(REMOVE_RECURSE "${TREE}")
execute_process(
  COMMAND "${CMAKE_COMMAND}" -S "${SOURCE}" -B "${TREE}" -G "${GENERATOR}" -DCMAKE_CXX_COMPILER=${CXX}
          -DCMAKE_C_COMPILER=${CC} -DVELQUIN_BUILD_TESTS=ON -DVELQUIN_BUILD_FRONTEND=OFF
  RESULT_VARIABLE status OUTPUT_QUIET ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "configuring ${TREE} failed:\n${errors}")
endif()
file(STRINGS "${TREE}/generated/common/build_settings.hpp" setting REGEX "^#define VELQUIN_TESTING ")
file(REMOVE_RECURSE "${TREE}")
if(NOT setting STREQUAL "#define VELQUIN_TESTING 1")
  message(FATAL_ERROR "building the suites made no test build: \"${setting}\"")
endif()

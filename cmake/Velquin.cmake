# Helpers shared by the folders' CMakeLists.

# velquin_glob_library(NAME KIND DIR...): a library of every .cpp in the given folders.
# A folder without sources gives an interface library, so a layer can exist before its code.
function(velquin_glob_library name)
  set(sources)
  foreach(dir IN LISTS ARGN)
    file(GLOB found CONFIGURE_DEPENDS ${dir}/*.cpp)
    list(APPEND sources ${found})
  endforeach()
  list(FILTER sources EXCLUDE REGEX "/main\\.cpp$")
  if(sources)
    add_library(${name} STATIC ${sources})
    set(${name}_SCOPE PUBLIC PARENT_SCOPE)
  else()
    add_library(${name} INTERFACE)
    set(${name}_SCOPE INTERFACE PARENT_SCOPE)
  endif()
endfunction()

# velquin_layer_library(NAME DIR [INCLUDE_AS prefix]): a library of every .cpp in DIR whose headers
# its dependents include as "<prefix>/name.hpp" (the folder's own name by default). Each library sees
# only the include roots of the libraries it links, so including a folder that is not among its
# declared dependencies fails to compile. The root is a folder of the build tree holding one link to
# DIR, so that no other source folder is reachable through it.
function(velquin_layer_library name dir)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "INCLUDE_AS" "")
  if(NOT arg_INCLUDE_AS)
    get_filename_component(arg_INCLUDE_AS ${dir} NAME)
  endif()
  velquin_glob_library(${name} ${dir})
  set(root ${CMAKE_BINARY_DIR}/layers/${name})
  # A prefix of several levels ("mcp/tools") puts the link below folders of the root's own.
  cmake_path(GET arg_INCLUDE_AS PARENT_PATH parent)
  file(MAKE_DIRECTORY ${root}/${parent})
  file(CREATE_LINK ${dir} ${root}/${arg_INCLUDE_AS} SYMBOLIC)
  target_include_directories(${name} ${${name}_SCOPE} ${root})
  set(${name}_SCOPE ${${name}_SCOPE} PARENT_SCOPE)
endfunction()

# Add every sub-folder of the current folder that has a CMakeLists.txt.
function(velquin_add_subfolders)
  file(GLOB children LIST_DIRECTORIES true ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY ${child} AND EXISTS ${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# Tests under a display run each on an X server of its own (tests/own_display.sh): a plain test
# through VELQUIN_OWN_DISPLAY in its command, the tests GoogleTest finds in a program through
# velquin_own_display(program...), before gtest_discover_tests. That function uses the property
# through which gtest_discover_tests runs a program under an emulator, here a launcher.
set(VELQUIN_OWN_DISPLAY ${PROJECT_SOURCE_DIR}/tests/own_display.sh)
function(velquin_own_display)
  set_target_properties(${ARGN} PROPERTIES CROSSCOMPILING_EMULATOR ${VELQUIN_OWN_DISPLAY})
endfunction()

# Batches (the test command's builds, VELQUIN_UNITY): each target's C++ sources compile sixteen at
# a time, since most of a unit's time goes to the Asio, JSON and GTK headers and what they
# instantiate, and a batch pays for them once. CMake's own unity files include every source by its
# absolute path, so a clone in another folder preprocesses to other text (each __FILE__ among it)
# and the compiler cache misses. These batches include each source by its path relative to the
# batch, the same in every clone whose build folder lies at the same place inside it.
# A source marked SKIP_UNITY_BUILD_INCLUSION (it reuses a name for something else) and a generated
# one stay on their own.
set(VELQUIN_BATCH_SIZE 16)

function(velquin_batch_target target)
  get_target_property(type ${target} TYPE)
  get_target_property(imported ${target} IMPORTED)
  if(imported OR NOT type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  if(NOT sources OR sources MATCHES "\\$<")
    return()
  endif()
  get_target_property(source_dir ${target} SOURCE_DIR)
  get_target_property(binary_dir ${target} BINARY_DIR)
  set(batch_dir ${binary_dir}/batches/${target})
  set(kept)
  set(batch)
  set(count 0)
  set(index 0)
  foreach(source IN LISTS sources)
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${source_dir} NORMALIZE OUTPUT_VARIABLE path)
    get_source_file_property(skip ${path} DIRECTORY ${source_dir} SKIP_UNITY_BUILD_INCLUSION)
    cmake_path(IS_PREFIX CMAKE_BINARY_DIR ${path} NORMALIZE generated)
    if(NOT path MATCHES "\\.cpp$" OR skip OR generated)
      list(APPEND kept ${source})
      continue()
    endif()
    file(RELATIVE_PATH relative ${batch_dir} ${path})
    string(APPEND batch "#include \"${relative}\"\n")
    math(EXPR count "${count} + 1")
    if(count EQUAL VELQUIN_BATCH_SIZE)
      file(CONFIGURE OUTPUT ${batch_dir}/batch_${index}.cpp CONTENT "${batch}")
      list(APPEND kept ${batch_dir}/batch_${index}.cpp)
      math(EXPR index "${index} + 1")
      set(batch)
      set(count 0)
    endif()
  endforeach()
  if(count GREATER 0)
    file(CONFIGURE OUTPUT ${batch_dir}/batch_${index}.cpp CONTENT "${batch}")
    list(APPEND kept ${batch_dir}/batch_${index}.cpp)
  endif()
  set_property(TARGET ${target} PROPERTY SOURCES ${kept})
endfunction()

# Every target of a folder and of the folders below it, once all are defined.
function(velquin_batch_folder dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    velquin_batch_target(${target})
  endforeach()
  get_property(folders DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(folder IN LISTS folders)
    velquin_batch_folder(${folder})
  endforeach()
endfunction()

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
  file(MAKE_DIRECTORY ${root})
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

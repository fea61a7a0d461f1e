# One directory, one unit: every *.cpp in a module directory goes into its
# library, except *_test.cpp (the module's GoogleTest binary).
#
# Layering is enforced by include roots. A module's headers are reachable only
# through its own include root, a directory in the build tree that holds one
# link, <root>/<module path> -> the module's source directory. A target sees
# the roots of the modules it links (directly or through their DEPS) and no
# others, so an #include of a module that is not below the includer fails to
# compile with "No such file or directory".
include(GoogleTest)

# module_include_root(NAME VAR): makes the include root of the module in the
# current source directory and stores its path in VAR.
function(module_include_root name var)
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  set(root ${PROJECT_BINARY_DIR}/include-roots/${name})
  get_filename_component(parent ${root}/${rel} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  if(NOT EXISTS ${root}/${rel})
    file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR} ${root}/${rel} SYMBOLIC)
  endif()
  set(${var} ${root} PARENT_SCOPE)
endfunction()

function(add_module_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  module_include_root(${name} root)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "_test\\.cpp$")
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${root})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
    target_compile_options(${name} PRIVATE ${PROJECT_WARNINGS})
  else()
    # Header-only, or a folder of tests only.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${root})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()

  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(tests AND BUILD_TESTING)
    add_executable(${name}_tests ${tests})
    target_link_libraries(${name}_tests PRIVATE ${name} test_support GTest::gmock GTest::gtest_main)
    target_compile_options(${name}_tests PRIVATE ${PROJECT_WARNINGS})
    gtest_discover_tests(${name}_tests
      WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
      DISCOVERY_TIMEOUT 60
      PROPERTIES ENVIRONMENT "PROJECT_BINARY_DIR=${PROJECT_BINARY_DIR}")
  endif()
endfunction()

# mox_library(NAME DEPS <targets...> TEST_DEPS <targets...> TESTKIT_DEPS <targets...>
#             TEST_PROPERTIES <ctest properties...>)
# One static library per folder, the folder of the CMakeLists.txt that calls
# it: src/<name>, or a room of a library, such as src/net/quic for net_quic.
# Sources in <folder>/*.cpp, public headers in <folder>/include/mox/<name>/ (a
# room's in its library's, mox/net/), private headers beside the sources, tests
# in <folder>/tests/*.cpp built into <name>_tests and registered with CTest one
# case at a time. mox::<name>_internals is the library with its private
# headers: for its own tests and white-box measures, never for other libraries.
# mox::<name>_testkit, when <folder>/testkit/ exists, holds the helpers that
# tests and the bench share (headers in testkit/include/mox/testkit/, sources in
# testkit/*.cpp); it uses the library and TESTKIT_DEPS. TEST_PROPERTIES are
# set on every case of <name>_tests, beside the time-out.
function(mox_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS;TESTKIT_DEPS;TEST_PROPERTIES" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(sources)
    add_library(mox_${name} STATIC ${sources})
    set(scope PUBLIC)
  else()
    # Headers only, so far.
    add_library(mox_${name} INTERFACE)
    set(scope INTERFACE)
  endif()
  add_library(mox::${name} ALIAS mox_${name})
  target_include_directories(mox_${name} ${scope} ${CMAKE_CURRENT_SOURCE_DIR}/include)
  target_link_libraries(mox_${name} ${scope} ${ARG_DEPS} Threads::Threads)

  add_library(mox_${name}_internals INTERFACE)
  add_library(mox::${name}_internals ALIAS mox_${name}_internals)
  target_include_directories(mox_${name}_internals INTERFACE ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(mox_${name}_internals INTERFACE mox_${name})

  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/testkit)
    file(GLOB testkit_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/testkit/*.cpp)
    if(testkit_sources)
      add_library(mox_${name}_testkit STATIC ${testkit_sources})
      set(testkit_scope PUBLIC)
    else()
      add_library(mox_${name}_testkit INTERFACE)
      set(testkit_scope INTERFACE)
    endif()
    add_library(mox::${name}_testkit ALIAS mox_${name}_testkit)
    target_include_directories(mox_${name}_testkit ${testkit_scope}
                               ${CMAKE_CURRENT_SOURCE_DIR}/testkit/include)
    target_link_libraries(mox_${name}_testkit ${testkit_scope} mox_${name} ${ARG_TESTKIT_DEPS})
  endif()

  file(GLOB test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  if(test_sources)
    add_executable(${name}_tests ${test_sources})
    target_link_libraries(${name}_tests PRIVATE mox_${name}_internals mox_test_main ${ARG_TEST_DEPS})
    mox_test_program(${name}_tests)
    gtest_discover_tests(${name}_tests
      WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
      DISCOVERY_TIMEOUT 30
      PROPERTIES TIMEOUT ${MOX_TEST_TIMEOUT} ${ARG_TEST_PROPERTIES})
  endif()
endfunction()

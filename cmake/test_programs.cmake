# The test programs compile without optimisation: they spend their time in the
# libraries, which keep the build type's level, while optimising the many small
# functions that the test macros expand to costs more than any other part of a
# whole build.
function(mox_test_program target)
  target_compile_options(${target} PRIVATE -O0)
endfunction()

# mox_program_paths(target program...): target sees the path of each program
# it starts as mox::programs::<program> (mox_e2e for mox-e2e), and the
# programs are built first. The paths name the build folder, so they are
# written into a source file of their own: as definitions on the command line
# they would make every batch of the target differ from clone to clone, and
# ccache could serve none of them from another clone's compile.
function(mox_program_paths target)
  set(text "// Written by CMake: the programs that ${target} starts.\nnamespace mox::programs {\n")
  foreach(program ${ARGN})
    string(MAKE_C_IDENTIFIER ${program} name)
    string(APPEND text "extern const char* const ${name};\n"
                       "const char* const ${name} = \"$<TARGET_FILE:${program}>\";\n")
    add_dependencies(${target} ${program})
  endforeach()
  string(APPEND text "}  // namespace mox::programs\n")
  set(source ${CMAKE_CURRENT_BINARY_DIR}/${target}_programs.cpp)
  file(GENERATE OUTPUT ${source} CONTENT "${text}")
  target_sources(${target} PRIVATE ${source})
  set_source_files_properties(${source} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()

# The test programs compile without optimisation: they spend their time in the
# libraries, which keep the build type's level, while optimising the many small
# functions that the test macros expand to costs more than any other part of a
# whole build.
function(mox_test_program target)
  target_compile_options(${target} PRIVATE -O0)
endfunction()

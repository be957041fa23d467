# Builds under a sanitizer, each in a build folder of its own (`make test-asan`
# with `make fuzz-smoke`, `make test-tsan`):
#   address  AddressSanitizer with UndefinedBehaviorSanitizer, which stops at
#            the first report; under clang the code also carries libFuzzer's
#            coverage, so the fuzz targets link against the objects the suite
#            runs instead of a build of every library of their own
#   thread   ThreadSanitizer
# They compile at -O1 with line tables only: quicker to build, fast
# enough to run the whole suite, and every report still names its lines.
# NDEBUG stays defined as in a plain build: the TOML parser's own assertions
# would abort on malformed input that must come back as an error.
set(MOX_SANITIZE "" CACHE STRING "Sanitizer build: address, thread or empty")
set_property(CACHE MOX_SANITIZE PROPERTY STRINGS "" address thread)

# Seconds a test case may take; the sanitizers run code several times slower.
set(MOX_TEST_TIMEOUT 120)
if(MOX_SANITIZE STREQUAL "")
  return()
elseif(MOX_SANITIZE STREQUAL "address")
  set(mox_sanitize_flags -fsanitize=address,undefined -fno-sanitize-recover=undefined)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    list(APPEND mox_sanitize_flags -fsanitize=fuzzer-no-link)
    set(MOX_FUZZ_TARGETS ON)
  endif()
elseif(MOX_SANITIZE STREQUAL "thread")
  set(mox_sanitize_flags -fsanitize=thread)
else()
  message(FATAL_ERROR "MOX_SANITIZE: unknown sanitizer ${MOX_SANITIZE}")
endif()

set(MOX_TEST_TIMEOUT 600)
add_compile_options(${mox_sanitize_flags} -fno-omit-frame-pointer)
add_link_options(${mox_sanitize_flags})
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-O1 -g1 -DNDEBUG")
  # At -O1 under the sanitizers GCC 12 takes moves of std::variant members
  # for reads of uninitialized memory; plain builds keep the warning.
  add_compile_options(-Wno-maybe-uninitialized)
  if(MOX_SANITIZE STREQUAL "thread")
    # GCC warns that ThreadSanitizer does not follow atomic_thread_fence.
    add_compile_options(-Wno-tsan)
  endif()
else()
  set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-O1 -gline-tables-only -DNDEBUG")
endif()

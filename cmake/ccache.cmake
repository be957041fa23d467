# Compiles go through ccache when it is installed, into a cache of the
# project's own that every build tree and every clone on this machine share.
#   CCACHE_BASEDIR  ccache rewrites the absolute paths on the command line
#                   (sources, -I) relative to the build folder, before it
#                   hashes them and hands them to the compiler.
#   CCACHE_MAXSIZE  the plain, address and thread trees take about 150 MB
#                   together; this keeps several versions of each.
# The batch files of a unity build include each source by its absolute path,
# which reaches __FILE__ and the line tables. The prefix maps name the sources
# relative to the build folder instead, as base_dir does for the rest, so that
# the preprocessed text and the objects are the same in every clone: reports
# and test failures name ../src/<lib>/<file>.cpp. The build folder's map comes
# last, so that it wins for the compilation folder, which ccache then hashes
# as ".". A clone in another folder misses in direct mode, whose key holds the
# batch file's text, and hits once ccache has run the preprocessor.
find_program(MOX_CCACHE ccache)
if(NOT MOX_CCACHE)
  return()
endif()

set(MOX_CCACHE_DIR "$ENV{HOME}/.cache/mox/ccache")
set(CMAKE_CXX_COMPILER_LAUNCHER
    ${CMAKE_COMMAND} -E env CCACHE_DIR=${MOX_CCACHE_DIR} CCACHE_MAXSIZE=1G
    CCACHE_BASEDIR=${CMAKE_SOURCE_DIR} ${MOX_CCACHE})

# cmake_path rather than file(RELATIVE_PATH), which gives "../" and so "..//src/...".
set(mox_source_from_build ${CMAKE_SOURCE_DIR})
cmake_path(RELATIVE_PATH mox_source_from_build BASE_DIRECTORY ${CMAKE_BINARY_DIR})
add_compile_options(-ffile-prefix-map=${CMAKE_SOURCE_DIR}=${mox_source_from_build}
                    -ffile-prefix-map=${CMAKE_BINARY_DIR}=.)

# Conventions shared by every folder:
#  - a subsystem folder under src/ is one static library `korvalen_<name>` built from the
#    sources under it (korvalen_add_library);
#  - every folder under src/, tests/ and bench/ that has a CMakeLists.txt is added
#    automatically (korvalen_add_subdirectories), so adding a subsystem touches no shared file.

# KORVALEN_SANITIZER_WARNINGS: what a sanitizer preset silences because its instrumentation makes
# GCC warn inside system headers (it must come after -Wall, which would turn it back on).
set(KORVALEN_SANITIZER_WARNINGS "" CACHE STRING "Warning flags of a sanitizer build, after the common ones")
set(KORVALEN_WARNINGS -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers ${KORVALEN_SANITIZER_WARNINGS})

function(korvalen_add_subdirectories)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# korvalen_add_library(<name> [LIBS ...]) — static library from every .cpp/.c under the folder.
# Headers are included as "<folder>/<file>.hpp" relative to src/ (e.g. "commands/settings/x.hpp").
# Each library gets an include root of its own under build/include/<name>/ that holds only a
# link to its own folder, and hands it on to whoever links it: a target sees its own headers and
# those of the libraries it links, nothing else (tests/layering checks the edges against the
# dependency table in ARCHITECTURE.md).
function(korvalen_add_library name)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  if(sources)
    add_library(korvalen_${name} STATIC ${sources})
    set(scope PUBLIC)
    target_compile_options(korvalen_${name} PRIVATE ${KORVALEN_WARNINGS})
  else()
    add_library(korvalen_${name} INTERFACE)
    set(scope INTERFACE)
  endif()
  korvalen_include_root(korvalen_${name} ${scope})
  target_compile_definitions(korvalen_${name} ${scope} KORVALEN_VERSION="${PROJECT_VERSION}")
  target_link_libraries(korvalen_${name} ${scope} ${ARG_LIBS})
endfunction()

# korvalen_include_root(<target> <PUBLIC|INTERFACE>) — the include root of the library in the
# current source folder (see korvalen_add_library).
function(korvalen_include_root target scope)
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
  set(root ${PROJECT_BINARY_DIR}/include/${target})
  get_filename_component(parent ${root}/${rel} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  if(NOT IS_SYMLINK ${root}/${rel})
    file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR} ${root}/${rel} SYMBOLIC)
  endif()
  target_include_directories(${target} ${scope} ${root})
endfunction()

# korvalen_add_test(<name> SOURCES ... [LIBS ...] [LABELS quick|slow|e2e] [TIMEOUT s] [SERIAL])
# Labels: quick (default; no display, sound or long runs), slow (X server, sound, recordings,
# the whole program), e2e (the browser suites).
# One GoogleTest executable; its cases run as "<name>.<Suite>.<Case>" (ctest -R "^<name>\.")
# and are listed at test time (so a binary that needs an X
# server or PulseAudio is only started under them).
function(korvalen_add_test name)
  cmake_parse_arguments(ARG "SERIAL" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_compile_options(${name} PRIVATE ${KORVALEN_WARNINGS})
  target_compile_definitions(${name} PRIVATE
    KORVALEN_TESTDATA_DIR="${KORVALEN_TESTDATA_DIR}"
    KORVALEN_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    KORVALEN_BINARY_DIR="${PROJECT_BINARY_DIR}"
    KORVALEN_VERSION="${PROJECT_VERSION}")
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} korvalen_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  if(NOT ARG_LABELS)
    set(ARG_LABELS quick)
  endif()
  # `korvalen_quick_tests` builds every quick test and what it needs, nothing else (the
  # sanitizer run of scripts/test builds only that).
  if(ARG_LABELS STREQUAL "quick")
    if(NOT TARGET korvalen_quick_tests)
      add_custom_target(korvalen_quick_tests)
    endif()
    add_dependencies(korvalen_quick_tests ${name})
  endif()
  # Plain parameter indices or the suites' own name generators: names stay the same from run
  # to run, so --rerun-failed and ctest's cost data find them.
  # SERIAL: nothing else runs beside these tests (recordings whose frame timing is checked
  # against the game's own clock).
  set(serial FALSE)
  if(ARG_SERIAL)
    set(serial TRUE)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST TEST_PREFIX "${name}."
    NO_PRETTY_TYPES NO_PRETTY_VALUES
    PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "${ARG_LABELS}" RUN_SERIAL ${serial})
endfunction()

# korvalen_add_bench(<name> SOURCES ... [LIBS ...])
function(korvalen_add_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_compile_options(${name} PRIVATE ${KORVALEN_WARNINGS})
  target_compile_definitions(${name} PRIVATE KORVALEN_TESTDATA_DIR="${KORVALEN_TESTDATA_DIR}")
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark)
endfunction()

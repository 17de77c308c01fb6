# Conventions shared by every folder:
#  - a subsystem folder under src/ is one static library `korvalen_<name>` built from the
#    sources under it (korvalen_add_library);
#  - every folder under src/, tests/ and bench/ that has a CMakeLists.txt is added
#    automatically (korvalen_add_subdirectories), so adding a subsystem touches no shared file.

set(KORVALEN_WARNINGS -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)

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
# Headers are included as "<folder>/<file>.hpp" relative to src/.
function(korvalen_add_library name)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  add_library(korvalen_${name} STATIC ${sources})
  target_include_directories(korvalen_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/generated)
  target_compile_options(korvalen_${name} PRIVATE ${KORVALEN_WARNINGS})
  target_compile_definitions(korvalen_${name} PUBLIC KORVALEN_VERSION="${PROJECT_VERSION}")
  target_link_libraries(korvalen_${name} PUBLIC ${ARG_LIBS})
endfunction()

# korvalen_add_test(<name> SOURCES ... [LIBS ...] [LABELS ...] [TIMEOUT s])
# One GoogleTest executable; its cases run as "<name>.<Suite>.<Case>" (ctest -R "^<name>\.")
# and are listed at test time (so a binary that needs an X
# server or PulseAudio is only started under them).
function(korvalen_add_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_compile_options(${name} PRIVATE ${KORVALEN_WARNINGS})
  target_compile_definitions(${name} PRIVATE
    KORVALEN_TESTDATA_DIR="${KORVALEN_TESTDATA_DIR}"
    KORVALEN_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    KORVALEN_BINARY_DIR="${PROJECT_BINARY_DIR}")
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST TEST_PREFIX "${name}."
    PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "${ARG_LABELS}")
endfunction()

# korvalen_add_bench(<name> SOURCES ... [LIBS ...])
function(korvalen_add_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(${name} PRIVATE KORVALEN_TESTDATA_DIR="${KORVALEN_TESTDATA_DIR}")
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark)
endfunction()

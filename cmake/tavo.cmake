# Helpers shared by every component's CMakeLists.txt.

# tv_add_subdirs(): adds every child folder that has a CMakeLists.txt, in
# name order, so that new components need no edit of their parent.
function(tv_add_subdirs)
  file(GLOB lists CONFIGURE_DEPENDS RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
       ${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt)
  list(SORT lists)
  foreach(list ${lists})
    get_filename_component(child ${list} DIRECTORY)
    add_subdirectory(${child})
  endforeach()
endfunction()

# tv_test(NAME LABEL <label> SOURCES <files...> [DEPS <targets...>])
# One GoogleTest executable; each test case becomes a ctest test carrying
# the component label. Tests run with the program folder on PATH. TIMEOUT
# (seconds, 120 unless given) is multiplied by TAVO_TEST_TIME_SCALE.
function(tv_test name)
  cmake_parse_arguments(T "" "LABEL;TIMEOUT" "SOURCES;DEPS" ${ARGN})
  if(NOT T_LABEL)
    message(FATAL_ERROR "tv_test(${name}) needs a LABEL")
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  math(EXPR T_TIMEOUT "${T_TIMEOUT} * ${TAVO_TEST_TIME_SCALE}")
  math(EXPR discovery "60 * ${TAVO_TEST_TIME_SCALE}")
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_DEPS} tv_testsupport
                        GTest::gmock GTest::gtest_main Threads::Threads)
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT ${discovery}
    PROPERTIES LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT}
               ENVIRONMENT "TAVO_BIN_DIR=${CMAKE_BINARY_DIR}/bin;TAVO_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
endfunction()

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
  set_property(TARGET ${name} PROPERTY TAVO_NOT_DELIVERED ON)
  file(APPEND "${CMAKE_BINARY_DIR}/test_programs.txt" "${T_LABEL} ${name}\n")
  target_link_libraries(${name} PRIVATE ${T_DEPS} tv_testsupport
                        GTest::gmock GTest::gtest_main Threads::Threads)
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT ${discovery}
    PROPERTIES LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT}
               ENVIRONMENT "TAVO_BIN_DIR=${CMAKE_BINARY_DIR}/bin;TAVO_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
endfunction()

# tv_not_delivered(<targets...>): programs and libraries that are built for
# the tests or the benchmarks only (test helpers); an installation never
# receives them. Tests (tv_test), everything under bench/ and every
# tests/ folder are left out without this.
function(tv_not_delivered)
  foreach(t ${ARGN})
    set_property(TARGET ${t} PROPERTY TAVO_NOT_DELIVERED ON)
  endforeach()
endfunction()

function(_tv_collect_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    _tv_collect_targets(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# tv_deliver_file(<target> <file name>...): files the build writes into
# bin/ (through <target>) that an installation receives beside the
# programs, as the build's copy of each: data the programs ship with.
function(tv_deliver_file target)
  set_property(GLOBAL APPEND PROPERTY TAVO_DELIVERED_FILES ${ARGN})
  set_property(GLOBAL APPEND PROPERTY TAVO_DELIVERED_FILE_TARGETS ${target})
endfunction()

# tv_write_deliverables(): bin/.deliverables names, one a line, the suite's
# programs and libraries and the files of tv_deliver_file: what
# scripts/instance and the test instances put in an installation folder.
function(tv_write_deliverables)
  _tv_collect_targets(${CMAKE_SOURCE_DIR} all)
  set(names)
  set(delivered)
  foreach(t ${all})
    get_target_property(type ${t} TYPE)
    if(NOT type MATCHES "^(EXECUTABLE|SHARED_LIBRARY|MODULE_LIBRARY)$")
      continue()
    endif()
    get_target_property(skip ${t} TAVO_NOT_DELIVERED)
    get_target_property(src ${t} SOURCE_DIR)
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${src})
    if(skip OR rel MATCHES "^(bench|tests)(/|$)" OR rel MATCHES "(^|/)tests(/|$)")
      continue()
    endif()
    list(APPEND names "$<TARGET_FILE_NAME:${t}>")
    list(APPEND delivered ${t})
  endforeach()
  get_property(files GLOBAL PROPERTY TAVO_DELIVERED_FILES)
  get_property(file_targets GLOBAL PROPERTY TAVO_DELIVERED_FILE_TARGETS)
  list(APPEND names ${files})
  list(APPEND delivered ${file_targets})
  list(JOIN names "\n" content)
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/bin/.deliverables CONTENT "${content}\n")
  # `--target deliverables` builds what an instance runs and nothing else
  # (scripts/demo): the delivered programs and libraries and the tools that
  # lay an installation down.
  add_custom_target(deliverables)
  add_dependencies(deliverables ${delivered} tvinstall tvp-reg)
endfunction()

# tv_gui_xvfb_test(<name> TARGET <gtest program> FILTER <gtest filter>
#                  [TIMEOUT <s>]): runs the chosen tests of a GUI test program
# once more on a real X server (Xvfb, platform xcb) instead of the offscreen
# platform, with the label gui. Nothing is registered without xvfb-run.
function(tv_gui_xvfb_test name)
  cmake_parse_arguments(X "" "TARGET;FILTER;TIMEOUT" "" ${ARGN})
  find_program(XVFB_RUN xvfb-run)
  if(NOT XVFB_RUN)
    return()
  endif()
  if(NOT X_TIMEOUT)
    set(X_TIMEOUT 120)
  endif()
  math(EXPR X_TIMEOUT "${X_TIMEOUT} * ${TAVO_TEST_TIME_SCALE}")
  add_test(NAME ${name}
    COMMAND ${XVFB_RUN} -a -s "-screen 0 1600x1000x24" env QT_QPA_PLATFORM=xcb $<TARGET_FILE:${X_TARGET}>
            --gtest_filter=${X_FILTER})
  set_tests_properties(${name} PROPERTIES LABELS gui TIMEOUT ${X_TIMEOUT}
    ENVIRONMENT "TAVO_BIN_DIR=${CMAKE_BINARY_DIR}/bin;TAVO_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
endfunction()

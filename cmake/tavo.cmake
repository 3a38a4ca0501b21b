# Helpers shared by every component's CMakeLists.txt.

include(${CMAKE_CURRENT_LIST_DIR}/targets.cmake)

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

# The test programs' own sources are compiled for quick building and
# readable backtraces (-Og, line tables only) in the optimised builds; the
# libraries and programs they test keep the build type's flags. At -Og the
# compiler warns of uninitialised use where there is none (in libstdc++'s
# std::stop_source among others), so that warning is left to the optimised
# code under test. The sanitizer build (Debug) compiles the tests as
# everything else.
set(TAVO_TEST_COMPILE_OPTIONS
    $<$<CONFIG:RelWithDebInfo,Release,MinSizeRel>:-Og$<SEMICOLON>-g1$<SEMICOLON>-Wno-maybe-uninitialized>)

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
  target_compile_options(${name} PRIVATE ${TAVO_TEST_COMPILE_OPTIONS})
  set_property(GLOBAL APPEND PROPERTY TAVO_TEST_PROGRAMS ${name})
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

# tv_deliver_file(<target> <file name>...): files the build writes into
# bin/ (through <target>) that an installation receives beside the
# programs, as the build's copy of each: data the programs ship with.
function(tv_deliver_file target)
  set_property(GLOBAL APPEND PROPERTY TAVO_DELIVERED_FILES ${ARGN})
  set_property(GLOBAL APPEND PROPERTY TAVO_DELIVERED_FILE_TARGETS ${target})
  foreach(file ${ARGN})
    set_property(GLOBAL APPEND PROPERTY TAVO_DELIVERED_FILE_OWNERS ${target})
  endforeach()
endfunction()

# _tv_source_folder(<target> <out>): the folder whose CMakeLists.txt made
# <target>, relative to the source root.
function(_tv_source_folder target out)
  get_target_property(src ${target} SOURCE_DIR)
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${src})
  set(${out} ${rel} PARENT_SCOPE)
endfunction()

# tv_write_deliverables(): bin/.deliverables names, one a line, the suite's
# programs and libraries and the files of tv_deliver_file: what
# scripts/instance and the test instances put in an installation folder.
# bin/.deliverable-folders holds the same names, each with a tab and the
# folder that builds it (relative to the source root), for the check of
# docs/DESIGN.md's table (tests/layering).
function(tv_write_deliverables)
  _tv_collect_targets(${CMAKE_SOURCE_DIR} all)
  set(names)
  set(delivered)
  set(folders)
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
    list(APPEND folders "$<TARGET_FILE_NAME:${t}>\t${rel}")
  endforeach()
  get_property(files GLOBAL PROPERTY TAVO_DELIVERED_FILES)
  get_property(file_targets GLOBAL PROPERTY TAVO_DELIVERED_FILE_TARGETS)
  get_property(file_owners GLOBAL PROPERTY TAVO_DELIVERED_FILE_OWNERS)
  foreach(file owner IN ZIP_LISTS files file_owners)
    _tv_source_folder(${owner} rel)
    list(APPEND folders "${file}\t${rel}")
  endforeach()
  list(APPEND names ${files})
  list(APPEND delivered ${file_targets})
  list(JOIN names "\n" content)
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/bin/.deliverables CONTENT "${content}\n")
  list(JOIN folders "\n" content)
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/bin/.deliverable-folders CONTENT "${content}\n")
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

# Precompiled headers. Parsing the test framework's headers takes about two
# seconds of every test source and Qt Widgets' several seconds of every GUI
# source, so each set is compiled once, by a small target of the same
# compile flags (tv_pch_*), and every test program and GUI library reuses
# it. Off with -DTAVO_PCH=OFF.
option(TAVO_PCH "Precompiled headers for the test framework and Qt Widgets" ON)

set(TAVO_PCH_QT_HEADERS
  <QAction> <QApplication> <QButtonGroup> <QCheckBox> <QClipboard>
  <QCloseEvent> <QComboBox> <QDialog> <QDialogButtonBox> <QDir> <QFileDialog>
  <QFontDatabase> <QFontDialog> <QFormLayout> <QGridLayout> <QGroupBox>
  <QHBoxLayout> <QHeaderView> <QKeyEvent> <QLabel> <QLineEdit> <QListWidget>
  <QMainWindow> <QMdiArea> <QMenu> <QMenuBar> <QMouseEvent> <QPainter>
  <QPlainTextEdit> <QPointer> <QProgressBar> <QPushButton> <QRadioButton>
  <QScrollBar> <QSignalBlocker> <QSpinBox> <QStatusBar> <QString> <QTabWidget>
  <QThread> <QTimer> <QToolBar> <QTreeView> <QTreeWidget> <QVBoxLayout>
  <QWidget>)

# _tv_compile_traits(<target> <prefix>): what decides whether a header
# precompiled for another target fits this one's sources, following the
# target's usage requirements: <prefix>_qt (Qt's headers, defines and
# -fPIC come with it), <prefix>_widgets (Qt Widgets) and <prefix>_utf8
# (narrow literals in UTF-8 rather than CP932).
function(_tv_compile_traits target prefix)
  set(qt OFF)
  set(widgets OFF)
  set(utf8 OFF)
  get_target_property(own ${target} COMPILE_OPTIONS)
  if(own AND "-fexec-charset=UTF-8" IN_LIST own)
    set(utf8 ON)
  endif()
  get_target_property(todo ${target} LINK_LIBRARIES)
  if(NOT todo)
    set(todo)
  endif()
  set(seen)
  while(todo)
    list(POP_FRONT todo t)
    # What a static library links privately brings no usage requirements.
    if(t IN_LIST seen OR t MATCHES "^\\$<")
      continue()
    endif()
    list(APPEND seen ${t})
    if(t MATCHES "^Qt6?::")
      set(qt ON)
      if(t MATCHES "^Qt6?::(Widgets|PrintSupport)$")
        set(widgets ON)
      endif()
    endif()
    if(NOT TARGET ${t})
      continue()
    endif()
    get_target_property(options ${t} INTERFACE_COMPILE_OPTIONS)
    if(options AND "-fexec-charset=UTF-8" IN_LIST options)
      set(utf8 ON)
    endif()
    get_target_property(iface ${t} INTERFACE_LINK_LIBRARIES)
    if(iface)
      list(APPEND todo ${iface})
    endif()
  endwhile()
  set(${prefix}_qt ${qt} PARENT_SCOPE)
  set(${prefix}_widgets ${widgets} PARENT_SCOPE)
  set(${prefix}_utf8 ${utf8} PARENT_SCOPE)
endfunction()

# _tv_pch_target(<out> TEST|LIBRARY <qt> <widgets> <utf8>): the target that
# compiles the headers for sources of that kind, made on first use: the
# test framework for the test programs (with Qt Widgets' headers where the
# program uses them), Qt Widgets' headers for the libraries.
function(_tv_pch_target out kind qt widgets utf8)
  set(name tv_pch_${kind})
  foreach(trait qt widgets utf8)
    if(${trait})
      string(APPEND name _${trait})
    endif()
  endforeach()
  string(TOLOWER ${name} name)
  set(${out} ${name} PARENT_SCOPE)
  if(TARGET ${name})
    return()
  endif()
  set(src ${CMAKE_BINARY_DIR}/tv_pch_main.cpp)
  if(NOT EXISTS ${src})
    file(WRITE ${src} "int main() { return 0; }\n")
  endif()
  set(headers)
  if(kind STREQUAL "TEST")
    add_executable(${name} ${src})
    target_link_libraries(${name} PRIVATE GTest::gmock GTest::gtest Threads::Threads)
    target_compile_options(${name} PRIVATE ${TAVO_TEST_COMPILE_OPTIONS})
    list(APPEND headers <gtest/gtest.h> <gmock/gmock.h>)
  else()
    add_library(${name} STATIC ${src})
  endif()
  # Not QtTest: its headers read QT_TESTCASE_BUILDDIR, which Qt defines for
  # each test program differently.
  if(widgets)
    target_link_libraries(${name} PRIVATE Qt6::Widgets)
    list(APPEND headers ${TAVO_PCH_QT_HEADERS})
  elseif(qt)
    target_link_libraries(${name} PRIVATE Qt6::Core)
  endif()
  if(utf8)
    target_compile_options(${name} PRIVATE -fexec-charset=UTF-8)
  endif()
  target_precompile_headers(${name} PRIVATE ${headers})
  tv_not_delivered(${name})
endfunction()

# _tv_reuse_pch(<target> <pch target>): the target's sources include the
# headers compiled by the other target, except those given compile options
# of their own (another character set), which parse the headers themselves.
function(_tv_reuse_pch target pch)
  target_precompile_headers(${target} REUSE_FROM ${pch})
  get_target_property(dir ${target} SOURCE_DIR)
  get_target_property(sources ${target} SOURCES)
  foreach(src ${sources})
    if(src MATCHES "^\\$<" OR NOT src MATCHES "\\.(cpp|cc|cxx)$")
      continue()
    endif()
    if(NOT IS_ABSOLUTE "${src}")
      set(src "${dir}/${src}")
    endif()
    get_source_file_property(options "${src}" TARGET_DIRECTORY ${target} COMPILE_OPTIONS)
    if(options)
      set_source_files_properties("${src}" TARGET_DIRECTORY ${target} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
    endif()
  endforeach()
endfunction()

# tv_precompile_headers(): called once at the end of the top CMakeLists.txt.
# Every test program reuses the test framework's headers, and every static,
# shared and plug-in library whose sources see Qt Widgets in UTF-8 reuses
# Qt's (a Qt program of the suite has a source or two, where compiling the
# headers for it would not pay; Qt's headers do not compile in CP932).
function(tv_precompile_headers)
  if(NOT TAVO_PCH)
    return()
  endif()
  get_property(tests GLOBAL PROPERTY TAVO_TEST_PROGRAMS)
  foreach(t ${tests})
    _tv_compile_traits(${t} t)
    # Qt's headers are precompiled for the test programs only in UTF-8.
    if(NOT t_utf8)
      set(t_widgets OFF)
    endif()
    _tv_pch_target(pch TEST ${t_qt} ${t_widgets} ${t_utf8})
    _tv_reuse_pch(${t} ${pch})
  endforeach()

  _tv_collect_targets(${CMAKE_SOURCE_DIR} all)
  foreach(t ${all})
    get_target_property(type ${t} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY)$" OR t IN_LIST tests)
      continue()
    endif()
    _tv_compile_traits(${t} t)
    if(t_widgets AND t_utf8)
      _tv_pch_target(pch LIBRARY ON ON ON)
      _tv_reuse_pch(${t} ${pch})
    endif()
  endforeach()
endfunction()

# One trial of the build's layer rule (cmake/layers.cmake), run by ctest as
#   cmake -DCASE=<case> -DMODULE=<layers.cmake> -DWORK=<folder> -P trial.cmake
# Writes a throwaway project of two layers into WORK (libs/ may use libs/,
# services/ may use libs/ and services/), configures it, and checks that
# the configure stops with the rule's message (compared with its white
# space made single spaces) where the case crosses the
# layers and passes where it does not.
foreach(var CASE MODULE WORK)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "trial.cmake needs -D${var}=...")
  endif()
endforeach()

set(src "${WORK}/src")
set(bin "${WORK}/build")
file(REMOVE_RECURSE "${WORK}")

set(libs_readme "# libs/\n\nMay use: `libs/`.\n")
set(a_lists "add_library(a STATIC a.c)\n")
set(b_lists "add_library(b STATIC b.c)\n")
set(t_lists "")
set(expected "")

if(CASE STREQUAL "link")
  # A library links a service's library.
  string(APPEND a_lists "target_link_libraries(a PRIVATE b)\n")
  set(expected "target `a` in libs/a/ links `b` of services/b/: libs/README.md's \"May use:\" line allows libs/ only")
elseif(CASE STREQUAL "include")
  # A library adds a service's folder to its include path.
  string(APPEND a_lists "target_include_directories(a PRIVATE \${CMAKE_SOURCE_DIR}/services/b)\n")
  set(expected "target `a` in libs/a/ adds the include directory [^ ]*/src/services/b: libs/README.md's")
elseif(CASE STREQUAL "interface")
  # The same through the usage requirements, behind generator expressions,
  # and the top of the tree as an include directory.
  string(APPEND a_lists "target_link_libraries(a INTERFACE $<BUILD_INTERFACE:b>)\n"
         "target_include_directories(a INTERFACE $<BUILD_INTERFACE:\${CMAKE_SOURCE_DIR}> $<INSTALL_INTERFACE:include>)\n")
  string(CONCAT expected "2 crossing\\(s\\) between the layers: target `a` in libs/a/ links `b` of services/b/: "
         "libs/README.md's \"May use:\" line allows libs/ only target `a` in libs/a/ adds the include "
         "directory [^ ]*/src, the top of the tree, which reaches every layer")
elseif(CASE STREQUAL "source")
  # A library compiles a service's source into itself.
  string(APPEND a_lists "target_sources(a PRIVATE \${CMAKE_SOURCE_DIR}/services/b/b.c)\n")
  set(expected "target `a` in libs/a/ compiles the source [^ ]*/src/services/b/b.c: libs/README.md's")
elseif(CASE STREQUAL "readme")
  # A "May use:" line in prose is refused rather than read as something.
  set(libs_readme "# libs/\n\nMay use: `platform/` and `libs/`.\n")
  set(expected "libs/README.md's line \"May use: `platform/` and `libs/`.\" is not of the form")
elseif(CASE STREQUAL "clean")
  # What the layers allow: a service links and includes a library, through
  # an alias too; an outside library and include folder; a test under a
  # library's tests/ folder, and a helper declared beside the library whose
  # sources lie under tests/, may use whatever they drive.
  string(APPEND a_lists "add_library(trial::a ALIAS a)\n"
         "target_link_libraries(a PUBLIC m)\n"
         "target_include_directories(a PUBLIC /usr/include \${CMAKE_CURRENT_SOURCE_DIR})\n")
  string(APPEND a_lists "add_library(h STATIC tests/t.c)\ntarget_link_libraries(h PRIVATE b)\n")
  string(APPEND b_lists "target_link_libraries(b PRIVATE trial::a)\n"
         "target_include_directories(b PRIVATE \${CMAKE_SOURCE_DIR}/libs/a)\n")
  string(CONCAT t_lists "add_library(t STATIC t.c)\ntarget_link_libraries(t PRIVATE b)\n"
         "target_include_directories(t PRIVATE \${CMAKE_SOURCE_DIR}/services/b)\n")
else()
  message(FATAL_ERROR "unknown trial case ${CASE}")
endif()

file(WRITE "${src}/CMakeLists.txt"
     "cmake_minimum_required(VERSION 3.25)\nproject(trial LANGUAGES C)\n"
     "include(\"${MODULE}\")\ntv_read_layers(libs services)\n"
     "add_subdirectory(libs/a)\nadd_subdirectory(services/b)\n"
     "if(EXISTS \${CMAKE_SOURCE_DIR}/libs/a/tests/CMakeLists.txt)\n  add_subdirectory(libs/a/tests)\nendif()\n"
     "tv_check_layers()\n")
file(WRITE "${src}/libs/README.md" "${libs_readme}")
file(WRITE "${src}/services/README.md" "# services/\n\nMay use: `libs/`, `services/`.\n")
file(WRITE "${src}/libs/a/CMakeLists.txt" "${a_lists}")
file(WRITE "${src}/libs/a/a.c" "int a(void) { return 1; }\n")
file(WRITE "${src}/services/b/CMakeLists.txt" "${b_lists}")
file(WRITE "${src}/services/b/b.c" "int b(void) { return 2; }\n")
if(t_lists)
  file(WRITE "${src}/libs/a/tests/CMakeLists.txt" "${t_lists}")
  file(WRITE "${src}/libs/a/tests/t.c" "int t(void) { return 3; }\n")
endif()

set(compiler)
if(C_COMPILER)
  set(compiler "-DCMAKE_C_COMPILER=${C_COMPILER}")
endif()
execute_process(COMMAND "${CMAKE_COMMAND}" -S "${src}" -B "${bin}" ${compiler}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
# The rule's messages in one line: the configure wraps long lines.
set(raw "${out}${err}")
string(REGEX REPLACE "[ \t\r\n]+" " " all "${raw}")
if(expected)
  if(rc EQUAL 0)
    message(FATAL_ERROR "the trial ${CASE} crosses the layers, yet configured:\n${raw}")
  endif()
  if(NOT all MATCHES "${expected}")
    message(FATAL_ERROR "the trial ${CASE} failed without the rule's message (${expected}):\n${raw}")
  endif()
elseif(NOT rc EQUAL 0)
  message(FATAL_ERROR "the trial ${CASE} crosses no layer, yet did not configure:\n${raw}")
endif()
message(STATUS "trial ${CASE}: as expected\n${raw}")
file(REMOVE_RECURSE "${WORK}")

# The layers of the tree as a build rule (docs/DESIGN.md, "Layers").
#
# Each layer is a top folder whose README.md says, on its "May use:" line,
# which layers its programs and libraries may use:
#
#   May use: `platform/`, `libs/`.
#
# the line holding nothing but the backquoted top folders, separated by
# commas and closed by a full stop; the layer's own folder counts whether it
# is listed or not. tv_read_layers() reads these lines once; tv_check_layers()
# then walks every target and stops the configure where a target of a layer
# links a target of a layer its line does not allow, compiles a source of
# such a layer, or adds an include directory outside its own layer and the
# allowed ones. Tests, anything under
# a tests/ or testing/ folder, and the top folders that are no layer (tests/,
# bench/, examples/) may use whatever they drive. Libraries from outside the
# tree (Qt, the system's, imported targets) are free to every layer.
#
# The source tree's root is given to every compile for quoted includes only
# (-iquote, in the top CMakeLists.txt), so that an angle-bracket include of a
# tree header finds nothing but the include directories this rule allows.

include(${CMAKE_CURRENT_LIST_DIR}/targets.cmake)

# tv_read_layers(<layer>...): reads each layer's rule from
# <layer>/README.md under the top source folder. Sets TAVO_LAYERS (the
# layers) and TAVO_LAYER_MAY_USE_<layer> (what each may use, itself too)
# in the caller's scope, and TAVO_LAYER_RULES, the rules in one line
# ("libs=platform,libs services=...") for the include test.
function(tv_read_layers)
  set(rules)
  foreach(layer ${ARGN})
    set(readme "${CMAKE_SOURCE_DIR}/${layer}/README.md")
    if(NOT EXISTS "${readme}")
      message(FATAL_ERROR "Layer rule: ${layer}/README.md is missing; it says what the layer may use")
    endif()
    set_property(DIRECTORY "${CMAKE_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${readme}")
    file(STRINGS "${readme}" lines REGEX "^May use:")
    list(LENGTH lines count)
    if(NOT count EQUAL 1)
      message(FATAL_ERROR "Layer rule: ${layer}/README.md has ${count} lines that begin \"May use:\"; it needs one")
    endif()
    if(NOT lines MATCHES "^May use: `[a-z]+/`(, `[a-z]+/`)*\\.$")
      message(FATAL_ERROR "Layer rule: ${layer}/README.md's line \"${lines}\" is not of the form "
                          "\"May use: `platform/`, `libs/`.\" (backquoted top folders, commas, a full stop)")
    endif()
    string(REGEX MATCHALL "`[a-z]+/`" names "${lines}")
    set(may_use)
    foreach(name ${names})
      string(REGEX REPLACE "^`([a-z]+)/`$" "\\1" name "${name}")
      if(NOT name IN_LIST ARGN)
        message(FATAL_ERROR "Layer rule: ${layer}/README.md may use `${name}/`, which is no layer (${ARGN})")
      endif()
      list(APPEND may_use ${name})
    endforeach()
    list(APPEND may_use ${layer})
    list(REMOVE_DUPLICATES may_use)
    set(TAVO_LAYER_MAY_USE_${layer} ${may_use} PARENT_SCOPE)
    list(JOIN may_use "," joined)
    list(APPEND rules "${layer}=${joined}")
  endforeach()
  set(TAVO_LAYERS ${ARGN} PARENT_SCOPE)
  list(JOIN rules " " rules)
  set(TAVO_LAYER_RULES "${rules}" PARENT_SCOPE)
endfunction()

# _tv_layer_flatten(<value> <out>): the names and paths a property value
# holds, generator expressions resolved where simple: the content of
# $<BUILD_INTERFACE:...>, $<LINK_ONLY:...>, $<TARGET_FILE:...> and the like,
# of a condition as if it held ($<$<CONFIG:Debug>:x> gives x), both sides of
# $<IF:...>; $<INSTALL_INTERFACE:...> gives nothing.
function(_tv_layer_flatten value out)
  set(v "${value}")
  while(v MATCHES "\\$<([^$<>]*)>")
    set(whole "${CMAKE_MATCH_0}")
    set(inner "${CMAKE_MATCH_1}")
    if(inner MATCHES "^(BUILD_INTERFACE|BUILD_LOCAL_INTERFACE|LINK_ONLY|COMPILE_ONLY|TARGET_NAME|TARGET_FILE|TARGET_LINKER_FILE|TARGET_SONAME_FILE|GENEX_EVAL|TARGET_GENEX_EVAL):(.*)$")
      set(with "${CMAKE_MATCH_2}")
    elseif(inner MATCHES "^(LINK_LIBRARY|LINK_GROUP|IF):[^,]*,(.*)$")
      string(REPLACE "," ";" with "${CMAKE_MATCH_2}")
    elseif(inner MATCHES "^INSTALL_INTERFACE:" OR inner MATCHES "^0:")
      set(with "")
    elseif(inner MATCHES "^1:(.*)$")
      set(with "${CMAKE_MATCH_1}")
    elseif(inner STREQUAL "SEMICOLON")
      set(with ";")
    elseif(inner MATCHES "^(COMMA|ANGLE-R)$")
      set(with "")
    else()
      # A value ($<CONFIG:Debug>, $<BOOL:...>, $<TARGET_PROPERTY:...>):
      # taken as true, so that what it guards is checked.
      set(with "1")
    endif()
    string(REPLACE "${whole}" "${with}" v "${v}")
  endwhile()
  set(${out} ${v} PARENT_SCOPE)
endfunction()

# _tv_layer_of_path(<path> <out>): the top folder of a path in the tree
# (a path in the build tree counts as its source folder), "." for the top
# folder itself, "" outside the tree.
function(_tv_layer_of_path path out)
  cmake_path(SET p NORMALIZE "${path}")
  string(REGEX REPLACE "/$" "" p "${p}")
  set(top "")
  foreach(root "${CMAKE_BINARY_DIR}" "${CMAKE_SOURCE_DIR}")
    if(p STREQUAL root)
      set(top ".")
      break()
    endif()
    string(LENGTH "${root}/" n)
    string(SUBSTRING "${p}" 0 ${n} head)
    if(head STREQUAL "${root}/")
      string(SUBSTRING "${p}" ${n} -1 rel)
      string(REGEX REPLACE "/.*" "" top "${rel}")
      break()
    endif()
  endforeach()
  set(${out} "${top}" PARENT_SCOPE)
endfunction()

# _tv_layer_sources(<target> <out>): the target's own source files, as
# normalised absolute paths (generator expressions left out).
function(_tv_layer_sources target out)
  get_target_property(dir ${target} SOURCE_DIR)
  get_target_property(sources ${target} SOURCES)
  set(paths)
  if(sources)
    foreach(src ${sources})
      if(src MATCHES "\\$<")
        continue()
      endif()
      cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY "${dir}" NORMALIZE)
      list(APPEND paths "${src}")
    endforeach()
  endif()
  set(${out} ${paths} PARENT_SCOPE)
endfunction()

# _tv_layer_bound(<target> <layer out>): the layer whose rule binds the
# target, or "" for a target the rule leaves free: one outside the layers,
# under a tests/ or testing/ folder or built only of sources under one (a
# test helper declared beside what it tests), or a test program (tv_test).
function(_tv_layer_bound target out)
  set(${out} "" PARENT_SCOPE)
  get_property(tests GLOBAL PROPERTY TAVO_TEST_PROGRAMS)
  if(target IN_LIST tests)
    return()
  endif()
  get_target_property(dir ${target} SOURCE_DIR)
  file(RELATIVE_PATH rel "${CMAKE_SOURCE_DIR}" "${dir}")
  if(rel MATCHES "(^|/)(tests|testing)(/|$)")
    return()
  endif()
  string(REGEX REPLACE "/.*" "" top "${rel}")
  if(NOT top IN_LIST TAVO_LAYERS)
    return()
  endif()
  _tv_layer_sources(${target} sources)
  set(helper OFF)
  foreach(src ${sources})
    file(RELATIVE_PATH src_rel "${CMAKE_SOURCE_DIR}" "${src}")
    if(NOT src_rel MATCHES "(^|/)(tests|testing)/")
      set(helper OFF)
      break()
    endif()
    set(helper ON)
  endforeach()
  if(NOT helper)
    set(${out} ${top} PARENT_SCOPE)
  endif()
endfunction()

# The values of a target's properties, flattened and each once.
function(_tv_layer_values target out)
  set(values)
  foreach(prop ${ARGN})
    get_target_property(value ${target} ${prop})
    if(value)
      _tv_layer_flatten("${value}" items)
      list(APPEND values ${items})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES values)
  set(${out} ${values} PARENT_SCOPE)
endfunction()

# tv_check_layers(): called once at the end of the top CMakeLists.txt, after
# tv_read_layers(). Every crossing is named, then the configure stops.
function(tv_check_layers)
  if(NOT TAVO_LAYERS)
    message(FATAL_ERROR "Layer rule: tv_check_layers() needs tv_read_layers() first")
  endif()
  _tv_collect_targets(${CMAKE_SOURCE_DIR} all)
  set(crossings)
  foreach(t ${all})
    _tv_layer_bound(${t} layer)
    if(NOT layer)
      continue()
    endif()
    set(allowed ${TAVO_LAYER_MAY_USE_${layer}})
    get_target_property(dir ${t} SOURCE_DIR)
    file(RELATIVE_PATH folder "${CMAKE_SOURCE_DIR}" "${dir}")
    list(JOIN allowed "/, " allowed_text)
    set(why "${layer}/README.md's \"May use:\" line allows ${allowed_text}/ only")

    _tv_layer_values(${t} links LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
    foreach(item ${links})
      if(item MATCHES "^::@")
        continue()
      endif()
      if(TARGET "${item}")
        get_target_property(aliased "${item}" ALIASED_TARGET)
        set(linked "${item}")
        if(aliased)
          set(linked "${aliased}")
        endif()
        get_target_property(imported "${linked}" IMPORTED)
        if(imported)
          continue()
        endif()
        get_target_property(linked_dir "${linked}" SOURCE_DIR)
        _tv_layer_of_path("${linked_dir}" top)
        file(RELATIVE_PATH linked_folder "${CMAKE_SOURCE_DIR}" "${linked_dir}")
        set(what "links `${item}` of ${linked_folder}/")
      elseif(IS_ABSOLUTE "${item}")
        _tv_layer_of_path("${item}" top)
        set(what "links the file ${item}")
      else()
        continue()
      endif()
      if(NOT top STREQUAL "" AND NOT top IN_LIST allowed)
        list(APPEND crossings "target `${t}` in ${folder}/ ${what}: ${why}")
      endif()
    endforeach()

    _tv_layer_sources(${t} sources)
    foreach(src ${sources})
      _tv_layer_of_path("${src}" top)
      if(NOT top STREQUAL "" AND NOT top IN_LIST allowed)
        list(APPEND crossings "target `${t}` in ${folder}/ compiles the source ${src}: ${why}")
      endif()
    endforeach()

    _tv_layer_values(${t} includes INCLUDE_DIRECTORIES INTERFACE_INCLUDE_DIRECTORIES)
    foreach(item ${includes})
      if(NOT IS_ABSOLUTE "${item}")
        continue()
      endif()
      _tv_layer_of_path("${item}" top)
      if(top STREQUAL ".")
        list(APPEND crossings
             "target `${t}` in ${folder}/ adds the include directory ${item}, the top of the tree, which reaches every layer: ${why}")
      elseif(NOT top STREQUAL "" AND NOT top IN_LIST allowed)
        list(APPEND crossings "target `${t}` in ${folder}/ adds the include directory ${item}: ${why}")
      endif()
    endforeach()
  endforeach()
  if(crossings)
    list(LENGTH crossings count)
    list(JOIN crossings "\n  " text)
    message(FATAL_ERROR "Layer rule (docs/DESIGN.md, \"Layers\"): ${count} crossing(s) between the layers:\n  ${text}")
  endif()
endfunction()

# _tv_collect_targets(<dir> <out>): every target made in <dir> and the
# folders below it, for the build's walks over all targets (the deliverables
# list, the precompiled headers, the layer check).
include_guard(GLOBAL)

function(_tv_collect_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    _tv_collect_targets(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

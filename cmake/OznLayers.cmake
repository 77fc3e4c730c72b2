# The build's targets for scripts/check_layers.py: one line per target with
# its type, the folder that declares it, what it links and what it hands on
# to its users (links and include folders), tab-separated, in
# <build>/ozn-targets.tsv. Written at the end of configuring, so the check
# needs a configured build, not a built one.

function(ozn_collect_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    ozn_collect_targets(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

function(ozn_property_or_empty out target property)
  get_target_property(value ${target} ${property})
  if(NOT value)
    set(value "")
  endif()
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

function(ozn_write_target_table file)
  ozn_collect_targets(${CMAKE_SOURCE_DIR} targets)
  set(table "")
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "UTILITY")
      continue()
    endif()
    get_target_property(dir ${t} SOURCE_DIR)
    set(links "")
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      ozn_property_or_empty(links ${t} LINK_LIBRARIES)
    endif()
    ozn_property_or_empty(interface_links ${t} INTERFACE_LINK_LIBRARIES)
    ozn_property_or_empty(interface_dirs ${t} INTERFACE_INCLUDE_DIRECTORIES)
    string(APPEND table "${t}\t${type}\t${dir}\t${links}\t${interface_links}\t${interface_dirs}\n")
  endforeach()
  file(WRITE ${file} "${table}")
endfunction()

# hxk_add_module(<name> SOURCES ... [REQUIRES <module>...] [LIBS ...])
# A kernel module: the shared object <name>.so in the build's module folder,
# built with hidden visibility (exports carry HXK_EXPORT) and linked against
# the platform and against every module it requires, so their exports resolve
# at load.  The loader still checks the required name spaces.
set(HXK_MODULE_DIR ${CMAKE_BINARY_DIR}/modules CACHE INTERNAL "Folder of the built kernel modules")

function(hxk_add_module name)
  cmake_parse_arguments(M "" "" "SOURCES;REQUIRES;LIBS" ${ARGN})
  add_library(${name} SHARED ${M_SOURCES})
  set_target_properties(${name} PROPERTIES
    PREFIX ""
    LIBRARY_OUTPUT_DIRECTORY ${HXK_MODULE_DIR}
    C_VISIBILITY_PRESET hidden
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  target_link_libraries(${name} PRIVATE libhxkplat ${M_REQUIRES} ${M_LIBS})
endfunction()

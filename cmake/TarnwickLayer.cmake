# tarnwick_layer(<target> <folder>): gives <target> an include root that
# holds its own folder and nothing else.
#
# Include lines stay written from the repository root
# ("platform/loop/event_loop.h"), but the root a target exports is
# ${PROJECT_BINARY_DIR}/include/<target>, in which <folder> is a symbolic
# link to the source folder. A target therefore sees its own folder and the
# folders of the targets it links, and an include that crosses into a layer
# it does not link fails to compile instead of linking by luck.
function(tarnwick_layer target folder)
  set(root ${PROJECT_BINARY_DIR}/include/${target})
  get_filename_component(parent ${root}/${folder} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${folder} ${root}/${folder} SYMBOLIC)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE $<BUILD_INTERFACE:${root}>)
  elseif(type STREQUAL "EXECUTABLE")
    target_include_directories(${target} PRIVATE ${root})
  else()
    target_include_directories(${target} PUBLIC $<BUILD_INTERFACE:${root}>)
  endif()
endfunction()

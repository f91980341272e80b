# Resources inside a program or shared object.
#
# vorn_add_resources(TARGET DESCRIPTION)
#   Makes TARGET's resources from the resource description DESCRIPTION (a
#   path relative to the calling folder; its syntax is at the top of
#   vorn_res_gen.py) and links them into TARGET, where platform/res/plat_resource.h
#   reads them: plat_res_self() in the running program, plat_res_open_file()
#   from another process. TARGET must be an executable or a shared or module
#   library (a static library would drop them), and gets one description. The
#   files the description names (pictures, rcdata files, dialog templates)
#   are dependencies: changing one remakes the resources.

set(VORN_RES_GEN "${CMAKE_CURRENT_LIST_DIR}/vorn_res_gen.py" CACHE INTERNAL "the resource generator")

function(vorn_add_resources target description)
  get_target_property(_type ${target} TYPE)
  if(NOT _type MATCHES "^(EXECUTABLE|SHARED_LIBRARY|MODULE_LIBRARY)$")
    message(FATAL_ERROR "vorn_add_resources: ${target} is a ${_type}; resources go into a program or shared object")
  endif()
  get_target_property(_done ${target} VORN_RESOURCES)
  if(_done)
    message(FATAL_ERROR "vorn_add_resources: ${target} has its resources already (${_done})")
  endif()
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  get_filename_component(_desc "${description}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  set(_out "${CMAKE_CURRENT_BINARY_DIR}/${target}_resources.cpp")
  set(_dep "${CMAKE_CURRENT_BINARY_DIR}/${target}_resources.d")
  add_custom_command(
    OUTPUT "${_out}"
    COMMAND "${Python3_EXECUTABLE}" -B "${VORN_RES_GEN}" "${_desc}" -o "${_out}" --depfile "${_dep}"
    DEPENDS "${_desc}" "${VORN_RES_GEN}"
    DEPFILE "${_dep}"
    COMMENT "Making the resources of ${target}"
    VERBATIM)
  target_sources(${target} PRIVATE "${_out}")
  set_target_properties(${target} PROPERTIES VORN_RESOURCES "${_desc}")
endfunction()

# GStreamer's SCTP plugin rebuilt from the installed package's Debian source
# with the sender settings of scripts/patches (scripts/build-sctp-plugin.sh),
# into gstreamer-1.0/ of the build tree, where the peer link loads it from.
# It is built again when the patches, the script or the system's plugin change.
# Its path, its SHA-256 and the record of the system plugin it stands in for
# are compiled into the programs, which load only that file's bytes.
option(ORVALIS_TUNED_SCTP "Rebuild GStreamer's SCTP plugin with the frame stream's sender settings" ON)
if(NOT ORVALIS_TUNED_SCTP)
  return()
endif()

set(ORVALIS_SCTP_PLUGIN_DIR ${CMAKE_BINARY_DIR}/gstreamer-1.0)
pkg_get_variable(gst_plugins_dir gstreamer-1.0 pluginsdir)
file(GLOB sctp_patches CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/scripts/patches/gst-sctp-*.patch)
add_custom_command(
  OUTPUT ${ORVALIS_SCTP_PLUGIN_DIR}/libgstsctp.so ${ORVALIS_SCTP_PLUGIN_DIR}/libgstsctp.so.system
  COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/build-sctp-plugin.sh ${ORVALIS_SCTP_PLUGIN_DIR}
  DEPENDS ${PROJECT_SOURCE_DIR}/scripts/build-sctp-plugin.sh ${PROJECT_SOURCE_DIR}/scripts/debian-source.sh
          ${sctp_patches} ${gst_plugins_dir}/libgstsctp.so
  COMMENT "Rebuilding GStreamer's SCTP plugin with the frame stream's sender settings")
add_custom_target(orvalis-sctp-plugin ALL
  DEPENDS ${ORVALIS_SCTP_PLUGIN_DIR}/libgstsctp.so ${ORVALIS_SCTP_PLUGIN_DIR}/libgstsctp.so.system)
add_dependencies(orvalis_link orvalis-sctp-plugin)

set(sctp_plugin_build ${CMAKE_CURRENT_BINARY_DIR}/sctp-plugin/sctp_plugin_build.h)
add_custom_command(
  OUTPUT ${sctp_plugin_build}
  COMMAND ${CMAKE_COMMAND} -DPLUGIN=${ORVALIS_SCTP_PLUGIN_DIR}/libgstsctp.so
          -DRECORD=${ORVALIS_SCTP_PLUGIN_DIR}/libgstsctp.so.system -DOUTPUT=${sctp_plugin_build}
          -P ${PROJECT_SOURCE_DIR}/cmake/sctp-plugin-build.cmake
  DEPENDS ${ORVALIS_SCTP_PLUGIN_DIR}/libgstsctp.so ${ORVALIS_SCTP_PLUGIN_DIR}/libgstsctp.so.system
          ${PROJECT_SOURCE_DIR}/cmake/sctp-plugin-build.cmake
  COMMENT "Recording the rebuilt SCTP plugin's SHA-256")
target_sources(orvalis_link PRIVATE ${sctp_plugin_build})
target_include_directories(orvalis_link PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/sctp-plugin)
target_compile_definitions(orvalis_link PRIVATE ORVALIS_SCTP_PLUGIN_BUILT)

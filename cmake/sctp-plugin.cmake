# GStreamer's SCTP plugin rebuilt from the installed package's Debian source
# with the sender settings of scripts/patches (scripts/build-sctp-plugin.sh),
# into gstreamer-1.0/ of the build tree, where the peer link loads it from.
# It is built again when the patches, the script or the system's plugin change.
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
target_compile_definitions(orvalis_link PRIVATE ORVALIS_SCTP_PLUGIN_DIR="${ORVALIS_SCTP_PLUGIN_DIR}")

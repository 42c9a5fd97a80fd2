# The Go peer connection (src/link/pion) as a static C library, built with
# `go build -buildmode=c-archive` from Debian's Go packages alone: GOPATH mode
# (no module downloads) over /usr/share/gocode. The shim's folder is linked
# into a GOPATH of the build tree; its go.mod lets the stack's "/v3" import
# paths resolve to Debian's unversioned folders.
find_program(ORVALIS_GO go REQUIRED)

set(pion_dir ${CMAKE_BINARY_DIR}/pion)
set(pion_gopath ${pion_dir}/gopath)
set(pion_source ${PROJECT_SOURCE_DIR}/src/link/pion)
file(MAKE_DIRECTORY ${pion_gopath}/src/orvalis ${pion_gopath}/src/golang.org/x/sys)
file(CREATE_LINK ${pion_source} ${pion_gopath}/src/orvalis/peershim SYMBOLIC)

set(pion_env GO111MODULE=off GOFLAGS= GOPATH=${pion_gopath}:/usr/share/gocode GOCACHE=${pion_dir}/cache
    CGO_ENABLED=1)
if(WIN32)
  # Debian's golang.org/x/sys leaves out the Windows package; the Go tool
  # chain carries its own copy, of the same origin, with the internal package
  # it uses (which must sit in the same tree).
  file(GLOB go_sys_copies /usr/lib/go-*/src/cmd/vendor/golang.org/x/sys)
  list(SORT go_sys_copies)
  list(POP_BACK go_sys_copies go_sys)
  if(NOT go_sys OR NOT EXISTS ${go_sys}/windows)
    message(FATAL_ERROR "the Go tool chain's golang.org/x/sys/windows is missing (golang-go)")
  endif()
  foreach(package windows internal)
    file(CREATE_LINK ${go_sys}/${package} ${pion_gopath}/src/golang.org/x/sys/${package} SYMBOLIC)
  endforeach()
  string(REGEX REPLACE "g\\+\\+([^/]*)$" "gcc\\1" pion_cc ${CMAKE_CXX_COMPILER})
  list(APPEND pion_env GOOS=windows GOARCH=amd64 CC=${pion_cc})
endif()

# Debian's pion/sctp with the frame stream's recovery settings
# (scripts/patches/pion-sctp-*.patch: RTO bounds, SACK timing, SACK-immediately
# on a message's last chunk, a congestion window floor), copied from the
# installed package into the build tree's GOPATH, which comes first.
set(pion_sctp_installed /usr/share/gocode/src/github.com/pion/sctp)
set(pion_sctp ${pion_gopath}/src/github.com/pion/sctp)
file(GLOB pion_sctp_patches CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/scripts/patches/pion-sctp-*.patch)
file(GLOB pion_sctp_sources CONFIGURE_DEPENDS ${pion_sctp_installed}/*.go)
set(pion_sctp_stamp ${pion_dir}/sctp-patched.stamp)
set(pion_sctp_patching)
foreach(patch IN LISTS pion_sctp_patches)
  list(APPEND pion_sctp_patching COMMAND patch -d ${pion_sctp} -p1 --quiet -i ${patch})
endforeach()
add_custom_command(
  OUTPUT ${pion_sctp_stamp}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${pion_sctp}
  COMMAND ${CMAKE_COMMAND} -E copy_directory ${pion_sctp_installed} ${pion_sctp}
  ${pion_sctp_patching}
  COMMAND ${CMAKE_COMMAND} -E touch ${pion_sctp_stamp}
  DEPENDS ${pion_sctp_patches} ${pion_sctp_sources}
  COMMENT "Patching pion/sctp")

set(pion_archive ${pion_dir}/libpeershim.a)
add_custom_command(
  OUTPUT ${pion_archive}
  COMMAND ${CMAKE_COMMAND} -E env ${pion_env}
          ${ORVALIS_GO} build -buildmode=c-archive -trimpath -o ${pion_archive} orvalis/peershim
  DEPENDS ${pion_source}/shim.go ${pion_source}/outbox.go ${pion_source}/peer_shim.h ${pion_source}/go.mod
          ${pion_sctp_stamp}
  WORKING_DIRECTORY ${pion_dir}
  COMMENT "Building the Go peer connection")
add_custom_target(orvalis_pion_archive DEPENDS ${pion_archive})

add_library(orvalis_pion_shim STATIC IMPORTED GLOBAL)
set_target_properties(orvalis_pion_shim PROPERTIES IMPORTED_LOCATION ${pion_archive})
add_dependencies(orvalis_pion_shim orvalis_pion_archive)
if(WIN32)
  target_link_libraries(orvalis_pion_shim INTERFACE ws2_32 winmm ntdll iphlpapi)
else()
  target_link_libraries(orvalis_pion_shim INTERFACE Threads::Threads ${CMAKE_DL_LIBS})
endif()

# The Go tests of the shim (the send pacing), on the build machine only.
if(NOT CMAKE_CROSSCOMPILING)
  add_test(NAME pion.Shim COMMAND ${CMAKE_COMMAND} -E env ${pion_env} ${ORVALIS_GO} test -count=1 orvalis/peershim
           WORKING_DIRECTORY ${pion_dir})
  set_tests_properties(pion.Shim PROPERTIES TIMEOUT 600)
endif()

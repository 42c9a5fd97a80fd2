# The libraries of the Windows build: OpenSSL, libjpeg-turbo and Argon2
# cross-built by scripts/build-windows.sh (their prefixes in
# ORVALIS_WINDOWS_DEPS, searched through the tool chain's root path), the build
# machine's header-only Boost and nlohmann/json, and GoogleTest built from the
# machine's sources into the same cache.
set(ORVALIS_WINDOWS_DEPS "" CACHE STRING "Install prefixes of the cross-built libraries")
# The prefixes' names carry the libraries' versions and build options: when
# they change, what an earlier configuration found is looked for again.
if(NOT "${ORVALIS_WINDOWS_DEPS}" STREQUAL "${orvalis_windows_deps_found}")
  get_cmake_property(cached CACHE_VARIABLES)
  list(FILTER cached INCLUDE REGEX "^(_?OPENSSL_|LIB_EAY|SSL_EAY|JPEG_|ARGON2_|GTest_)")
  foreach(variable IN LISTS cached)
    unset(${variable} CACHE)
  endforeach()
  set(orvalis_windows_deps_found "${ORVALIS_WINDOWS_DEPS}" CACHE INTERNAL "")
endif()

find_package(Threads REQUIRED)
set(OPENSSL_USE_STATIC_LIBS TRUE)
find_package(OpenSSL REQUIRED)
# A static OpenSSL needs the sockets of Windows (and, built without engines,
# nothing of CRYPT32).
set_property(TARGET OpenSSL::Crypto APPEND PROPERTY INTERFACE_LINK_LIBRARIES ws2_32)
find_package(JPEG REQUIRED)

find_path(ARGON2_INCLUDE_DIR argon2.h REQUIRED)
find_library(ARGON2_LIBRARY argon2 REQUIRED)
add_library(orvalis_argon2 INTERFACE)
target_include_directories(orvalis_argon2 INTERFACE ${ARGON2_INCLUDE_DIR})
target_link_libraries(orvalis_argon2 INTERFACE ${ARGON2_LIBRARY} Threads::Threads)

# Only the two header-only libraries of the build machine are visible: its
# include folder as a whole holds Linux headers (OpenSSL's among them).
set(host_headers ${CMAKE_BINARY_DIR}/host_headers)
file(MAKE_DIRECTORY ${host_headers})
foreach(dir boost nlohmann)
  if(NOT EXISTS /usr/include/${dir})
    message(FATAL_ERROR "/usr/include/${dir} is missing (libboost-dev, nlohmann-json3-dev)")
  endif()
  file(CREATE_LINK /usr/include/${dir} ${host_headers}/${dir} SYMBOLIC)
endforeach()

add_library(Boost::headers INTERFACE IMPORTED)
target_include_directories(Boost::headers SYSTEM INTERFACE ${host_headers})
# Windows 10 and later; Asio's sockets.
target_compile_definitions(Boost::headers INTERFACE _WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX)
target_link_libraries(Boost::headers INTERFACE ws2_32 mswsock)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE ${host_headers})

find_package(GTest REQUIRED)

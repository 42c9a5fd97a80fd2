# Writes OUTPUT, a header that compiles into the programs what the build made
# of the rebuilt SCTP plugin: its path, the SHA-256 of its bytes and the record
# of the system plugin it stands in for. Run in script mode each time the
# plugin is built:
#   cmake -DPLUGIN=FILE -DRECORD=FILE -DOUTPUT=FILE -P sctp-plugin-build.cmake
file(SHA256 ${PLUGIN} digest)
file(READ ${RECORD} record)
string(STRIP "${record}" record)
file(WRITE ${OUTPUT} "#pragma once
// Written by cmake/sctp-plugin-build.cmake when the SCTP plugin was built.
namespace orvalis::sctp_plugin_build {
inline constexpr const char* kPlugin = R\"path(${PLUGIN})path\";
inline constexpr const char* kSha256 = \"${digest}\";
inline constexpr const char* kSystemRecord = R\"path(${record})path\";
}  // namespace orvalis::sctp_plugin_build
")

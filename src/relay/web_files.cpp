#include "relay/web_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string_view>

#include "core/guard.h"

namespace orvalis::relay {
namespace {

namespace http = boost::beast::http;

std::string_view contentType(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},   {".wasm", "application/wasm"},
      {".svg", "image/svg+xml"},             {".png", "image/png"},
      {".ico", "image/x-icon"},              {".txt", "text/plain; charset=utf-8"},
  };
  for (const auto& [suffix, type] : kTypes)
    if (name.ends_with(suffix)) return type;
  return "application/octet-stream";
}

bool isServableName(std::string_view name) {
  return !name.empty() && name.front() != '.' && std::ranges::all_of(name, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
  });
}

// What the page's script may reach: the relay itself, over wss too (older
// browsers do not count a WebSocket to the same host as 'self').
std::string securityPolicy(const std::vector<std::string>& sockets) {
  std::string connect = "'self'";
  for (const auto& socket : sockets) connect += " " + socket;
  return "default-src 'none'; script-src 'self' 'wasm-unsafe-eval'; worker-src 'self'; style-src 'self'; "
         "img-src 'self' blob:; connect-src " + connect + "; base-uri 'none'; form-action 'none'; "
         "frame-ancestors 'none'";
}

enum class Read { ok, skipped, failed };

// One entry of the open folder, through a descriptor of the file itself, so
// that what is checked is what is read: a symbolic link is not followed, and a
// file with more than one name (a hard link, which may be one to a file
// outside) or that is not a plain file is left out, with the reason in `why`.
Read readPlainFile(int folder, const std::string& name, std::string& content, std::string& why) {
  const int fd = openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    why = error == ELOOP ? "a symbolic link" : error == ENXIO ? "not a plain file" : "cannot be opened";
    return error == ELOOP || error == ENXIO ? Read::skipped : Read::failed;
  }
  const ScopeExit closeFile([fd] { close(fd); });
  struct stat info {};
  if (fstat(fd, &info) != 0) {
    why = "cannot be read";
    return Read::failed;
  }
  if (S_ISDIR(info.st_mode)) return Read::skipped;  // silently: only the folder's own files are served
  if (!S_ISREG(info.st_mode)) {
    why = "not a plain file";
    return Read::skipped;
  }
  if (info.st_nlink != 1) {
    why = "a hard link (the file has other names)";
    return Read::skipped;
  }
  content.clear();
  char piece[16'384];
  for (;;) {
    const ssize_t n = read(fd, piece, sizeof piece);
    if (n > 0) content.append(piece, static_cast<std::size_t>(n));
    else if (n == 0) return Read::ok;
    else if (errno != EINTR) break;
  }
  why = "cannot be read";
  return Read::failed;
}

}  // namespace

bool WebFiles::isContentHashed(const std::string& name) {
  // name-HASH.ext, with the bundler's eight upper-case letters and digits.
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot < 9 || name[dot - 9] != '-') return false;
  return std::all_of(name.begin() + static_cast<long>(dot) - 8, name.begin() + static_cast<long>(dot),
                     [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); });
}

std::optional<WebFiles> WebFiles::load(const std::string& folder, std::string& why) {
  namespace fs = std::filesystem;
  WebFiles web;
  web.policy_ = securityPolicy({});
  std::error_code ec;
  // Every file is then read through the folder's own descriptor.
  const fs::path real = fs::canonical(folder, ec);
  const int dir = ec ? -1 : open(real.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) {
    why = folder + ": " + (ec ? ec.message() : std::generic_category().message(errno));
    return std::nullopt;
  }
  const ScopeExit closeFolder([dir] { close(dir); });
  for (const auto& entry : fs::directory_iterator(real, ec)) {
    const std::string name = entry.path().filename().string();
    if (!isServableName(name)) continue;
    std::string content;
    std::string reason;
    switch (readPlainFile(dir, name, content, reason)) {
      case Read::ok:
        web.files_.emplace(name, std::move(content));
        break;
      case Read::skipped:
        if (!reason.empty()) web.skipped_.push_back(name + ": " + reason);
        break;
      case Read::failed:
        why = (real / name).string() + ": " + reason;
        return std::nullopt;
    }
  }
  if (ec) {
    why = folder + ": " + ec.message();
    return std::nullopt;
  }
  if (!web.files_.contains("index.html")) {
    why = folder + " holds no index.html";
    return std::nullopt;
  }
  return web;
}

void WebFiles::allowConnections(const std::vector<std::string>& sockets) { policy_ = securityPolicy(sockets); }

void WebFiles::addTransportHeaders(Response& response) {
  response.set(http::field::server, "orvalis-relay");
  response.set("Strict-Transport-Security", "max-age=31536000");
  response.set("X-Content-Type-Options", "nosniff");
}

std::optional<WebFiles::Response> WebFiles::answer(const Request& request) const {
  if (request.method() != http::verb::get && request.method() != http::verb::head) return std::nullopt;
  std::string_view target(request.target().data(), request.target().size());
  target = target.substr(0, target.find('?'));
  if (!target.starts_with('/')) return std::nullopt;
  std::string name(target.substr(1));
  if (name.empty()) name = "index.html";
  const auto file = files_.find(name);
  if (file == files_.end()) return std::nullopt;

  Response response(http::status::ok, request.version());
  addTransportHeaders(response);
  response.set(http::field::content_type, std::string(contentType(name)));
  response.set("Content-Security-Policy", policy_);
  response.set("Referrer-Policy", "no-referrer");
  response.set("X-Frame-Options", "DENY");
  response.set("Cross-Origin-Opener-Policy", "same-origin");
  response.set(http::field::cache_control, isContentHashed(name) ? "public, max-age=31536000, immutable" : "no-cache");
  response.body() = file->second;
  response.prepare_payload();
  if (request.method() == http::verb::head) response.body().clear();
  return response;
}

}  // namespace orvalis::relay

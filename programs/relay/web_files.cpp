#include "web_files.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string_view>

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
std::string securityPolicy(std::string_view host) {
  const bool plainHost = !host.empty() && std::ranges::all_of(host, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == ':' || c == '[' || c == ']';
  });
  std::string connect = "'self'";
  if (plainHost) connect += " wss://" + std::string(host);
  return "default-src 'none'; script-src 'self' 'wasm-unsafe-eval'; worker-src 'self'; style-src 'self'; "
         "img-src 'self' blob:; connect-src " + connect + "; base-uri 'none'; form-action 'none'; "
         "frame-ancestors 'none'";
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
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    if (!entry.is_regular_file() || !isServableName(name)) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::string content{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (!in.good() && !in.eof()) {
      why = "cannot read " + entry.path().string();
      return std::nullopt;
    }
    web.files_.emplace(name, std::move(content));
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
  response.set(http::field::server, "orvalis-relay");
  response.set(http::field::content_type, std::string(contentType(name)));
  const auto host = request[http::field::host];
  response.set("Content-Security-Policy", securityPolicy({host.data(), host.size()}));
  response.set("X-Content-Type-Options", "nosniff");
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

#pragma once
// The browser viewer's files, served at / from one folder read at start-up:
// under a strict content security policy, never sniffed, never sending a
// referrer, and cached for long only when the name carries the content's hash.
#include <map>
#include <optional>
#include <string>

#include <boost/beast/http.hpp>

namespace orvalis::relay {

class WebFiles {
 public:
  using Request = boost::beast::http::request<boost::beast::http::empty_body>;
  using Response = boost::beast::http::response<boost::beast::http::string_body>;

  // The files directly in `folder` (not below it); nothing when the folder
  // holds no index.html or a file cannot be read, with the reason in `why`.
  static std::optional<WebFiles> load(const std::string& folder, std::string& why);

  // The answer to a GET or HEAD request for one of the files ("/" is
  // index.html; a query is ignored), or nothing when there is no such file.
  std::optional<Response> answer(const Request& request) const;

  static bool isContentHashed(const std::string& name);

 private:
  std::map<std::string, std::string, std::less<>> files_;
};

}  // namespace orvalis::relay

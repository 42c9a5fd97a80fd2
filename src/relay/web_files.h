#pragma once
// The browser viewer's files, served at / from one folder read at start-up:
// under a strict content security policy, never sniffed, never sending a
// referrer, and cached for long only when the name carries the content's hash.
// Only plain files of the folder itself are served: a symbolic link or a file
// with another name elsewhere (a hard link) could lead out of it.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/beast/http.hpp>

namespace orvalis::relay {

class WebFiles {
 public:
  using Request = boost::beast::http::request<boost::beast::http::empty_body>;
  using Response = boost::beast::http::response<boost::beast::http::string_body>;

  // The files directly in `folder` (not below it); nothing when the folder
  // holds no index.html or a file cannot be read, with the reason in `why`.
  // Links and anything else that is not a plain file are left out (skipped()).
  static std::optional<WebFiles> load(const std::string& folder, std::string& why);

  // Why each file of the folder that is not served was left out, for the log.
  const std::vector<std::string>& skipped() const { return skipped_; }

  // Where the page may open connections besides its own origin: the relay's
  // WebSocket origins ("wss://relay.example"), as configured, never taken from
  // a request.
  void allowConnections(const std::vector<std::string>& sockets);

  // The answer to a GET or HEAD request for one of the files ("/" is
  // index.html; a query is ignored), or nothing when there is no such file.
  std::optional<Response> answer(const Request& request) const;

  static bool isContentHashed(const std::string& name);

  // What every answer of the relay carries, a file or a refusal: HTTPS only
  // from now on, and its content type as given, never guessed.
  static void addTransportHeaders(Response& response);

 private:
  std::map<std::string, std::string, std::less<>> files_;
  std::vector<std::string> skipped_;
  std::string policy_;
};

}  // namespace orvalis::relay

// Who may use the viewer: only a page from this server, opened through the
// URL with the run's token, on an address the server was told to answer.
#pragma once

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "view/http_server.h"

namespace quodex::cli::view {

// A random token of 32 hexadecimal digits from the system's generator.
std::string RandomToken();

class AccessGuard {
 public:
  // extra_host: an address given with --bind, answered beside the loopback names.
  AccessGuard(std::string token, int port, const std::string& extra_host);

  // False when the request was refused (the answer is set) or answered.
  bool Admit(const HttpRequest& request, HttpResponse& response) const;
  const std::string& token() const { return token_; }
  std::string CookieName() const;

 private:
  bool HostAllowed(const HttpRequest& request) const;
  bool HasCookie(const HttpRequest& request) const;
  bool PostAllowed(const HttpRequest& request) const;

  std::string token_;
  int port_;
  std::set<std::string> hosts_;
};

// The security headers every answer carries; tile_origin is added to the
// images the page may load (empty: none).
std::vector<std::pair<std::string, std::string>> SecurityHeaders(const std::string& tile_origin);

}  // namespace quodex::cli::view

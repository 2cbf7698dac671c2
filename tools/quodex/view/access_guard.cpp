/*
 * Decides which HTTP requests the view server answers. Admit checks the Host header, trades the
 * token in the first URL for a cookie, then demands that cookie, looks at where the browser says
 * the request came from, and holds changing requests to PostAllowed. When it returns false the
 * response is already filled in; when it returns true the response is untouched. The port given at
 * construction is part of both the accepted hosts and the cookie's name. SecurityHeaders stands
 * apart and builds a fixed set of response headers.
 */
#include "view/access_guard.h"

#include <sys/random.h>

#include <cstdio>
#include <stdexcept>

namespace quodex::cli::view {

namespace {

// Compares without leaking where the first difference is.
bool SameSecret(const std::string& a, const std::string& b) {
  // Ends early on unequal lengths, which also keeps the loop inside both strings.
  if (a.size() != b.size()) {
    return false;
  }
  // Differing bits pile up in one byte, so the loop runs to the end wherever the strings differ.
  unsigned char difference = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    difference |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return difference == 0;
}

// Cuts the header at each semicolon, drops leading spaces and returns the first match, or an empty
// string.
std::string CookieValue(const std::string& cookies, const std::string& name) {
  size_t at = 0;
  while (at < cookies.size()) {
    size_t end = cookies.find(';', at);
    if (end == std::string::npos) {
      end = cookies.size();
    }
    std::string pair = cookies.substr(at, end - at);
    const size_t first = pair.find_first_not_of(' ');
    pair = first == std::string::npos ? "" : pair.substr(first);
    // The "=" is part of the comparison, so quodex_view_80 does not match a cookie named
    // quodex_view_8080.
    if (pair.compare(0, name.size() + 1, name + "=") == 0) {
      return pair.substr(name.size() + 1);
    }
    at = end + 1;
  }
  return {};
}

// As a prefix test it lets a content type carry parameters, such as "application/json;
// charset=utf-8".
bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

std::string RandomToken() {
  unsigned char bytes[16];
  // Fewer bytes than asked for count as failure too. The 16 bytes become 32 hexadecimal digits,
  // which need no escaping in a URL or cookie.
  if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    throw std::runtime_error("view: the system gave no random bytes for the access token");
  }
  std::string token;
  for (unsigned char byte : bytes) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", byte);
    token += hex;
  }
  return token;
}

AccessGuard::AccessGuard(std::string token, int port, const std::string& extra_host)
    : token_(std::move(token)), port_(port) {
  std::string suffix = std::to_string(port);
  suffix.insert(suffix.begin(), ':');
  hosts_ = {"127.0.0.1" + suffix, "localhost" + suffix, "[::1]" + suffix};
  if (!extra_host.empty()) {
    // An IPv6 address stands in brackets in a Host header.
    std::string host = extra_host;
    // A colon marks an IPv6 address: "fe80::1" on port 8080 is stored as "[fe80::1]:8080".
    if (host.find(':') != std::string::npos) {
      host.insert(host.begin(), '[');
      host.push_back(']');
    }
    hosts_.insert(host + suffix);
  }
}

std::string AccessGuard::CookieName() const {
  // Cookies are not kept apart by port: each server has its own name.
  std::string name = "quodex_view_";
  name += std::to_string(port_);
  return name;
}

bool AccessGuard::HostAllowed(const HttpRequest& request) const {
  // An exact match, so a foreign host name that resolves to this machine is turned away.
  return hosts_.count(request.Header("host")) == 1;
}

bool AccessGuard::HasCookie(const HttpRequest& request) const {
  return SameSecret(CookieValue(request.Header("cookie"), CookieName()), token_);
}

bool AccessGuard::PostAllowed(const HttpRequest& request) const {
  const std::string fetch_site = request.Header("sec-fetch-site");
  // All conditions must hold. The origin is compared with the request's own Host, which means
  // something only because Admit has checked that host first. An empty sec-fetch-site passes, as
  // not every client sends it.
  return SameSecret(request.Header("x-quodex-token"), token_) &&
         StartsWith(request.Header("content-type"), "application/json") &&
         request.Header("origin") == "http://" + request.Header("host") &&
         (fetch_site.empty() || fetch_site == "same-origin");
}

bool AccessGuard::Admit(const HttpRequest& request, HttpResponse& response) const {
  if (!HostAllowed(request)) {
    response.Text(421, "this server answers only for its own address");
    return false;
  }
  // Stands before the cookie check, since a first visit has no cookie yet.
  if (request.method == "GET" && request.path == "/" && !request.Param("token").empty()) {
    if (!SameSecret(request.Param("token"), token_)) {
      response.Text(403, "wrong token: open the URL quodex view printed");
      return false;
    }
    // The token leaves the address bar and lives on as a cookie only.
    response.status = 303;
    response.headers.push_back({"Location", "/"});
    response.headers.push_back(
        {"Set-Cookie", CookieName() + "=" + token_ + "; Path=/; HttpOnly; SameSite=Strict"});
    response.body = "";
    // False here means the redirect is the whole answer, not a refusal; the browser returns to "/"
    // with the cookie.
    return false;
  }
  if (!HasCookie(request)) {
    response.Text(403, "no access token: open the URL quodex view printed");
    return false;
  }
  // Another page's requests carry the cookie too, since SameSite ignores the
  // port: what a browser says came from elsewhere is not served.
  // Opening the page itself from a link elsewhere is no harm.
  const std::string fetch_site = request.Header("sec-fetch-site");
  const bool opens_page = request.method == "GET" && request.path == "/" &&
                          request.Header("sec-fetch-mode") == "navigate";
  // Browsers send "none" when the user opens an address directly, so it passes like the page's own
  // requests.
  if (!fetch_site.empty() && fetch_site != "same-origin" && fetch_site != "none" && !opens_page) {
    response.Text(403, "refused: this server answers its own page only");
    return false;
  }
  // Methods other than GET and POST are refused outright, HEAD included.
  if (request.method != "GET" && !(request.method == "POST" && PostAllowed(request))) {
    response.Text(403, "refused: requests that change something come only from the page");
    return false;
  }
  return true;
}

std::vector<std::pair<std::string, std::string>> SecurityHeaders(const std::string& tile_origin) {
  // Without a tile origin, images may come only from the server itself and from data URLs.
  const std::string images =
      "img-src 'self' data:" + (tile_origin.empty() ? "" : " " + tile_origin);
  return {{"Content-Security-Policy", "default-src 'self'; media-src 'self' blob:; " + images +
                                          "; frame-ancestors 'none'; base-uri 'none'; "
                                          "form-action 'none'"},
          {"X-Content-Type-Options", "nosniff"},
          {"X-Frame-Options", "DENY"},
          {"Referrer-Policy", "no-referrer"},
          {"Cache-Control", "no-store"},
          {"Cross-Origin-Opener-Policy", "same-origin"},
          {"Cross-Origin-Resource-Policy", "same-origin"}};
}

}  // namespace quodex::cli::view

// The viewer's HTTP server behind an interface of the tool's own, so that
// the library underneath (libmicrohttpd today) can be replaced.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace quodex::cli::view {

struct HttpRequest {
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;  // names in lower case
  std::map<std::string, std::string> params;   // the query, decoded
  std::string body;
  // A header or query parameter given more than once: such a request is
  // refused, as which one a part of the server reads cannot be told.
  std::string repeated;

  std::string Header(const std::string& lower_name) const;
  std::string Param(const std::string& name) const;
  // A parameter in decimal digits only, from low to high; throws
  // std::invalid_argument naming it otherwise.
  long Number(const std::string& name, long low, long high) const;
};

// Writes one piece of a streamed body; false once the client has gone away.
using BodyWriter = std::function<bool(const char* data, size_t size)>;

struct HttpResponse {
  int status = 500;
  std::string content_type = "text/plain; charset=utf-8";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When set, the body is made piece by piece while it is sent; returns false
  // when it stopped early.
  std::function<bool(const BodyWriter&)> stream;

  void Text(int code, const std::string& text);
  void Json(int code, const std::string& json);
};

using HttpHandler = std::function<void(const HttpRequest&, HttpResponse&)>;
// Runs before routing, before a body is read; answers the request itself and
// returns false to stop it.
using HttpGuard = std::function<bool(const HttpRequest&, HttpResponse&)>;

struct HttpLimits {
  // Connections served at once, each on a thread of its own; more wait to
  // be accepted.
  int connections = 512;
  // From one address: below the bound in all, so that when the server
  // listens beyond this computer a flood from one address leaves room for
  // others, yet far above what a browser opens, as every client on this
  // computer shares 127.0.0.1.
  int connections_per_address = 384;
  // A connection's request line and headers arrive whole within this long
  // of its opening, or it is closed: sending them a byte at a time holds
  // nothing.
  int head_seconds = 10;
  // After an answer, the next request's head is due within this long.
  int keep_alive_seconds = 2;
  int keep_alive_requests = 100;
  // Silence while a body is read or an answer sent.
  int timeout_seconds = 10;
  size_t max_body_bytes = 64 * 1024;
};

class HttpServer {
 public:
  explicit HttpServer(const HttpLimits& limits);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Headers sent with every answer, errors included.
  void SetCommonHeaders(std::vector<std::pair<std::string, std::string>> headers);
  void SetGuard(HttpGuard guard);
  // Routes for exactly this path; a request no route takes gets 404.
  void Get(const std::string& path, HttpHandler handler);
  void Post(const std::string& path, HttpHandler handler);

  // Port 0 picks a free port; returns the port, throws when it cannot bind.
  int Bind(const std::string& address, int port);
  // Serves until Stop, which may come from another thread, even before Run.
  void Run();
  void Stop();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace quodex::cli::view

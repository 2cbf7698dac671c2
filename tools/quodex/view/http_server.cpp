#include "view/http_server.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <thread>

#include <httplib.h>

namespace quodex::cli::view {

namespace {

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// The body is read only after the guard has let the request in.
HttpRequest Convert(const httplib::Request& in) {
  HttpRequest out;
  out.method = in.method;
  out.path = in.path;
  for (const auto& [name, value] : in.headers) {
    if (!out.headers.emplace(Lower(name), value).second && Lower(name) == "host") {
      out.repeated = "the Host header";
    }
  }
  for (const auto& [name, value] : in.params) {
    if (!out.params.emplace(name, value).second) {
      out.repeated = "the parameter '" + name + "'";
    }
  }
  return out;
}

// The request being served on this thread, converted before routing for the
// guard and taken over by the route httplib chooses: httplib runs both on
// the thread that reads the request.
HttpRequest& Current() {
  thread_local HttpRequest request;
  return request;
}

// httplib matches a route's pattern against the whole path.
std::string LiteralPattern(const std::string& path) {
  constexpr std::string_view kSpecial = "\\^$.|?*+()[]{}";
  std::string pattern;
  for (const char c : path) {
    if (kSpecial.find(c) != std::string_view::npos) {
      pattern += '\\';
    }
    pattern += c;
  }
  return pattern;
}

void Apply(HttpResponse& from, httplib::Response& to) {
  to.status = from.status;
  for (const auto& [name, value] : from.headers) {
    to.set_header(name, value);
  }
  if (!from.stream) {
    to.set_content(from.body, from.content_type);
    return;
  }
  auto stream = std::move(from.stream);
  to.set_chunked_content_provider(from.content_type, [stream](size_t, httplib::DataSink& sink) {
    bool whole = false;
    try {
      whole = stream([&sink](const char* data, size_t size) {
        return sink.is_writable() && sink.write(data, size);
      });
    } catch (const std::exception&) {
      // The status is sent already; a body cut short is all the client sees.
    }
    if (whole) {
      sink.done();
    }
    return whole;
  });
}

// A thread for each connection, so that a client that is slow to send its
// request, or keeps its connection open and silent, holds only its own
// thread and never one the user's requests wait for. At most max at once:
// beyond that, connections wait in the listening queue.
class ConnectionThreads : public httplib::TaskQueue {
 public:
  explicit ConnectionThreads(size_t max) : max_(max) {}

  void enqueue(std::function<void()> fn) override {
    std::unique_lock<std::mutex> hold(lock_);
    changed_.wait(hold, [this] { return running_ < max_; });
    ++running_;
    hold.unlock();
    auto run = std::make_shared<std::function<void()>>(std::move(fn));
    try {
      std::thread([this, run] {
        (*run)();
        Done();
      }).detach();
    } catch (const std::system_error&) {
      // No thread to be had: served here, the others wait meanwhile.
      (*run)();
      Done();
    }
  }

  void Done() {
    const std::lock_guard<std::mutex> done(lock_);
    --running_;
    changed_.notify_all();
  }

  // Every connection's thread has ended once this returns.
  void shutdown() override {
    std::unique_lock<std::mutex> hold(lock_);
    changed_.wait(hold, [this] { return running_ == 0; });
  }

 private:
  const size_t max_;
  std::mutex lock_;
  std::condition_variable changed_;
  size_t running_ = 0;
};

}  // namespace

std::string HttpRequest::Header(const std::string& lower_name) const {
  const auto found = headers.find(lower_name);
  return found == headers.end() ? std::string() : found->second;
}

std::string HttpRequest::Param(const std::string& name) const {
  const auto found = params.find(name);
  return found == params.end() ? std::string() : found->second;
}

long HttpRequest::Number(const std::string& name, long low, long high) const {
  const std::string text = Param(name);
  // Digits only: no sign, space or other base that strtol would take.
  const bool digits =
      !text.empty() && text.size() <= 18 &&
      std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
  const long value = digits ? std::stol(text) : -1;
  if (!digits || value < low || value > high) {
    throw std::invalid_argument("the parameter '" + name + "' must be a number from " +
                                std::to_string(low) + " to " + std::to_string(high));
  }
  return value;
}

void HttpResponse::Text(int code, const std::string& text) {
  status = code;
  content_type = "text/plain; charset=utf-8";
  body = text + "\n";
}

void HttpResponse::Json(int code, const std::string& json) {
  status = code;
  content_type = "application/json";
  body = json;
}

struct HttpServer::State {
  httplib::Server server;
  HttpGuard guard;

  static httplib::Server::Handler Route(HttpHandler handler) {
    return [handler = std::move(handler)](const httplib::Request& in, httplib::Response& out) {
      HttpRequest request = std::move(Current());
      request.body = in.body;
      HttpResponse response;
      handler(request, response);
      Apply(response, out);
    };
  }
};

HttpServer::HttpServer(const HttpLimits& limits) : state_(std::make_unique<State>()) {
  httplib::Server& server = state_->server;
  const auto connections = static_cast<size_t>(limits.connections);
  server.new_task_queue = [connections] { return new ConnectionThreads(connections); };
  server.set_keep_alive_timeout(limits.keep_alive_seconds);
  server.set_keep_alive_max_count(static_cast<size_t>(limits.keep_alive_requests));
  server.set_read_timeout(limits.timeout_seconds);
  server.set_write_timeout(limits.timeout_seconds);
  server.set_payload_max_length(limits.max_body_bytes);
  // A streamed body goes out in pieces; Nagle's delay would hold each back.
  server.set_tcp_nodelay(true);
  server.set_pre_routing_handler([this](const httplib::Request& in, httplib::Response& out) {
    // Ranges are not served: httplib's own handling of them is unsafe, and
    // every body here is small or finite.
    const_cast<httplib::Request&>(in).ranges.clear();
    HttpRequest& request = Current();
    request = Convert(in);
    HttpResponse refusal;
    if (!request.repeated.empty()) {
      refusal.Text(400, request.repeated + " is given more than once");
      Apply(refusal, out);
      return httplib::Server::HandlerResponse::Handled;
    }
    if (!state_->guard || state_->guard(request, refusal)) {
      return httplib::Server::HandlerResponse::Unhandled;
    }
    Apply(refusal, out);
    return httplib::Server::HandlerResponse::Handled;
  });
  // What no route takes; httplib itself would send 404 without a body.
  server.set_error_handler(
      httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& out) {
        if (out.status != 404 || !out.body.empty()) {
          return httplib::Server::HandlerResponse::Unhandled;
        }
        HttpResponse missing;
        missing.Text(404, "not found");
        Apply(missing, out);
        return httplib::Server::HandlerResponse::Handled;
      }));
  server.set_exception_handler(
      [](const httplib::Request&, httplib::Response& out, std::exception_ptr error) {
        std::string text = "internal error";
        try {
          std::rethrow_exception(error);
        } catch (const std::exception& e) {
          text = e.what();
        } catch (...) {
        }
        out.status = 500;
        out.set_content(text + "\n", "text/plain; charset=utf-8");
      });
}

HttpServer::~HttpServer() = default;

void HttpServer::SetCommonHeaders(std::vector<std::pair<std::string, std::string>> headers) {
  httplib::Headers all;
  for (auto& [name, value] : headers) {
    all.emplace(name, value);
  }
  state_->server.set_default_headers(all);
}

void HttpServer::SetGuard(HttpGuard guard) {
  state_->guard = std::move(guard);
}

void HttpServer::Get(const std::string& path, HttpHandler handler) {
  state_->server.Get(LiteralPattern(path), State::Route(std::move(handler)));
}

void HttpServer::Post(const std::string& path, HttpHandler handler) {
  state_->server.Post(LiteralPattern(path), State::Route(std::move(handler)));
}

int HttpServer::Bind(const std::string& address, int port) {
  httplib::Server& server = state_->server;
  if (port == 0) {
    const int chosen = server.bind_to_any_port(address);
    if (chosen <= 0) {
      throw std::runtime_error("cannot listen on " + address);
    }
    return chosen;
  }
  if (!server.bind_to_port(address, port)) {
    throw std::runtime_error("cannot listen on " + address + " port " + std::to_string(port));
  }
  return port;
}

void HttpServer::Run() {
  state_->server.listen_after_bind();
}

void HttpServer::Stop() {
  state_->server.stop();
}

}  // namespace quodex::cli::view

/*
 * Serves HTTP through libmicrohttpd (MHD), with a thread for each connection, and passes the
 * requests it accepts to the handler registered for their path. MHD drives it by callbacks: Notify
 * tracks a connection's Link, Access takes a request's head and then its body, Completed ends it.
 * Begin checks and routes the head, Answer runs the handler, and Queue hands the result to MHD,
 * through a BodyPipe when it is streamed. Connection threads read the routes, guard and common
 * headers without a lock, so set them, and call Bind, before Run.
 */
#include "view/http_server.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <microhttpd.h>

namespace quodex::cli::view {

namespace {

using Clock = std::chrono::steady_clock;

std::string Lower(std::string text) {
  // The unsigned char matters: tolower is undefined for the negative values a plain char can hold.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// MHD calls this once for each header, and MHD_YES asks for the next one. Lowering the name makes
// "Host" and "HOST" collide. A repeated header keeps its first value, since emplace does not
// overwrite, and a repeated Host also marks the request for refusal in Begin.
MHD_Result AddHeader(void* cls, MHD_ValueKind, const char* key, const char* value) {
  auto& request = *static_cast<HttpRequest*>(cls);
  const std::string name = Lower(key);
  if (!request.headers.emplace(name, value != nullptr ? value : "").second && name == "host") {
    request.repeated = "the Host header";
  }
  return MHD_YES;
}

// Unlike headers, any parameter given twice marks the request for refusal. Names keep their case,
// so "n" and "N" are two parameters, and one without a value is stored as an empty string.
MHD_Result AddParam(void* cls, MHD_ValueKind, const char* key, const char* value) {
  auto& request = *static_cast<HttpRequest*>(cls);
  if (!request.params.emplace(key, value != nullptr ? value : "").second) {
    request.repeated = std::string("the parameter '") + key + "'";
  }
  return MHD_YES;
}

// A streamed body is pushed piece by piece, while MHD pulls what it sends:
// the stream runs on a thread of its own, at most kAhead bytes ahead of the
// client.
class BodyPipe {
 public:
  explicit BodyPipe(std::function<bool(const BodyWriter&)> stream) : stream_(std::move(stream)) {}
  BodyPipe(const BodyPipe&) = delete;
  BodyPipe& operator=(const BodyPipe&) = delete;

  // The client is gone or the body sent: the stream's next write fails.
  ~BodyPipe() {
    {
      // The lock must be free again before the join below: the stream's thread needs it to leave
      // Write and to finish Make. The join then waits until the stream function returns, so a
      // stream has to stop once a write gives false.
      const std::lock_guard<std::mutex> hold(lock_);
      cancelled_ = true;
    }
    changed_.notify_all();
    if (maker_.joinable()) {
      maker_.join();
    }
  }

  // The stream's thread starts with the first read, so a body MHD never asks for is never made.
  // The new thread blocks on the lock held here until the wait below releases it.
  ssize_t Read(char* to, size_t max) {
    std::unique_lock<std::mutex> hold(lock_);
    if (!maker_.joinable() && !finished_) {
      try {
        maker_ = std::thread([this] { Make(); });
      } catch (const std::system_error&) {
        return MHD_CONTENT_READER_END_WITH_ERROR;
      }
    }
    changed_.wait(hold, [this] { return sent_ < pending_.size() || finished_; });
    // The wait ended with nothing left to send, so the stream has finished. Bytes still pending
    // are sent before this point, even when the stream failed; the error ending then lets the
    // client tell a cut body from a whole one.
    if (sent_ == pending_.size()) {
      return whole_ ? MHD_CONTENT_READER_END_OF_STREAM : MHD_CONTENT_READER_END_WITH_ERROR;
    }
    const size_t size = std::min(max, pending_.size() - sent_);
    std::memcpy(to, pending_.data() + sent_, size);
    sent_ += size;
    // The buffer is emptied only once the reader has caught up; until then sent_ marks where the
    // unsent bytes begin, and nothing is moved on a partial read.
    if (sent_ == pending_.size()) {
      pending_.clear();
      sent_ = 0;
    }
    changed_.notify_all();
    return static_cast<ssize_t>(size);
  }

 private:
  static constexpr size_t kAhead = 1 << 20;

  void Make() {
    bool whole = false;
    try {
      whole = stream_([this](const char* data, size_t size) { return Write(data, size); });
    } catch (const std::exception&) {
      // The status is sent already; a body cut short is all the client sees.
    }
    const std::lock_guard<std::mutex> hold(lock_);
    // A stream may return true although the client left, so cancellation overrides its result.
    whole_ = whole && !cancelled_;
    finished_ = true;
    changed_.notify_all();
  }

  // Blocks the stream while kAhead bytes or more are unsent. The check comes before the append and
  // a piece goes in whole: with 1,048,575 bytes unsent, a piece of 65,536 is still taken and makes
  // 1,111,111 plus 3,000 unsent, that is 1,114,111.
  bool Write(const char* data, size_t size) {
    std::unique_lock<std::mutex> hold(lock_);
    changed_.wait(hold, [this] { return pending_.size() - sent_ < kAhead || cancelled_; });
    if (cancelled_) {
      return false;
    }
    pending_.append(data, size);
    changed_.notify_all();
    return true;
  }

  std::function<bool(const BodyWriter&)> stream_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::string pending_;
  size_t sent_ = 0;
  bool finished_ = false;
  bool whole_ = false;
  bool cancelled_ = false;
  std::thread maker_;
};

ssize_t ReadPipe(void* cls, uint64_t, char* to, size_t max) {
  return static_cast<BodyPipe*>(cls)->Read(to, max);
}

// MHD calls this when it destroys the response, which cancels the stream if it is still running
// and waits for its thread.
void FreePipe(void* cls) {
  delete static_cast<BodyPipe*>(cls);
}

// One TCP connection, for the watchdog of request heads.
struct Link {
  MHD_socket fd = MHD_INVALID_SOCKET;
  bool waiting = true;  // for a request's head, due by then
  Clock::time_point due;
  // Heads received so far, the current one included; Queue compares it with the keep-alive limit.
  int requests = 0;
};

// One request between its head and its end.
struct Exchange {
  HttpRequest request;
  // Points into the route maps, whose elements stay where they are while other routes are added.
  const HttpHandler* handler = nullptr;
};

}  // namespace

// A missing header and an empty one both give an empty string; a caller that must tell them apart
// has to look in the map. The name must be in lower case already, as AddHeader stores it.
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
  // At most 18 digits keeps the value within a 64-bit long, so stol cannot overflow. With the
  // range 0 to 255, "007" gives 7, while "256", "+7" and a missing parameter throw.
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
  HttpLimits limits;
  std::vector<std::pair<std::string, std::string>> common;
  HttpGuard guard;
  std::map<std::string, HttpHandler> gets;
  std::map<std::string, HttpHandler> posts;
  // Owned here from Bind until MHD takes it over in Run; -1 when there is none to close.
  int listener = -1;
  bool ipv6 = false;

  std::mutex run_lock;
  std::condition_variable run_changed;
  bool stopping = false;

  // The open connections, for the watchdog; a connection leaves this set in
  // MHD's closed notification, which comes before its socket is closed, so
  // that the watchdog never shuts down a number reused by another socket.
  std::mutex links_lock;
  std::condition_variable links_changed;
  std::set<Link*> links;
  bool watching = false;

  // HEAD uses the GET routes, and MHD leaves out the body when it answers. Any other method, or a
  // POST to a path registered for GET alone, finds nothing and ends as a 404.
  const HttpHandler* Find(const HttpRequest& request) const {
    if (request.method != "GET" && request.method != "HEAD" && request.method != "POST") {
      return nullptr;
    }
    const auto& routes = request.method == "POST" ? posts : gets;
    const auto found = routes.find(request.path);
    return found == routes.end() ? nullptr : &found->second;
  }

  MHD_Result Queue(MHD_Connection* connection, HttpResponse& from, const Link* link) {
    MHD_Response* response = nullptr;
    if (from.stream) {
      // The pipe belongs to the response once that exists, and FreePipe deletes it; only when the
      // creation fails must it be deleted here. The stream is moved out of the caller's response,
      // which is gone before the body is sent.
      auto* pipe = new BodyPipe(std::move(from.stream));
      response = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 64 * 1024, &ReadPipe, pipe,
                                                   &FreePipe);
      if (response == nullptr) {
        delete pipe;
      }
    } else {
      // MHD must copy the body, because it is sent after the caller's response has been destroyed.
      response = MHD_create_response_from_buffer(from.body.size(), from.body.data(),
                                                 MHD_RESPMEM_MUST_COPY);
    }
    if (response == nullptr) {
      return MHD_NO;
    }
    for (const auto& [name, value] : common) {
      MHD_add_response_header(response, name.c_str(), value.c_str());
    }
    for (const auto& [name, value] : from.headers) {
      MHD_add_response_header(response, name.c_str(), value.c_str());
    }
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, from.content_type.c_str());
    // The count includes the current request, so with a limit of 100 the hundredth answer tells
    // the client that the connection closes.
    if (link != nullptr && link->requests >= limits.keep_alive_requests) {
      MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
    }
    const MHD_Result queued =
        MHD_queue_response(connection, static_cast<unsigned>(from.status), response);
    // Drops this function's own reference; MHD holds another while a queued response is being
    // sent. If queueing failed, this frees the response and any pipe with it.
    MHD_destroy_response(response);
    return queued;
  }

  static Link* LinkOf(MHD_Connection* connection) {
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    return info == nullptr ? nullptr : static_cast<Link*>(info->socket_context);
  }

  // The head is in: the watchdog leaves the connection alone until the
  // answer has been sent.
  Link* HeadReceived(MHD_Connection* connection) {
    Link* link = LinkOf(connection);
    if (link != nullptr) {
      const std::lock_guard<std::mutex> hold(links_lock);
      link->waiting = false;
      ++link->requests;
    }
    return link;
  }

  // The first call for a request, with its head and before any body.
  MHD_Result Begin(MHD_Connection* connection, const char* url, const char* method,
                   void** context) {
    const Link* link = HeadReceived(connection);
    auto exchange = std::make_unique<Exchange>();
    HttpRequest& request = exchange->request;
    request.method = method;
    request.path = url;
    MHD_get_connection_values(connection, MHD_HEADER_KIND, &AddHeader, &request);
    MHD_get_connection_values(connection, MHD_GET_ARGUMENT_KIND, &AddParam, &request);
    HttpResponse refusal;
    // Repeats are refused before the guard runs, so the guard can rely on there being one Host and
    // one value for each parameter. The refusals in this method leave the context null, so there
    // is no Exchange to free.
    if (!request.repeated.empty()) {
      refusal.Text(400, request.repeated + " is given more than once");
      return Queue(connection, refusal, link);
    }
    if (guard && !guard(request, refusal)) {
      return Queue(connection, refusal, link);
    }
    exchange->handler = Find(request);
    if (exchange->handler == nullptr) {
      refusal.Text(404, "not found");
      return Queue(connection, refusal, link);
    }
    // MHD has refused a length that is no number already.
    const std::string length = request.Header("content-length");
    // True for an empty text too, hence the separate test for a missing length below. The limit of
    // 18 digits keeps stoull from overflowing. With the default limit, 65536 passes and 65537 gets
    // 413 before the body is read.
    const bool digits = std::all_of(length.begin(), length.end(),
                                    [](unsigned char c) { return std::isdigit(c) != 0; });
    if (!length.empty() &&
        (!digits || length.size() > 18 || std::stoull(length) > limits.max_body_bytes)) {
      refusal.Text(413, "the request's body is too large");
      return Queue(connection, refusal, link);
    }
    *context = exchange.release();
    // Nothing is queued yet: MHD calls Access again with the body's pieces, if there are any, and
    // then with size 0.
    return MHD_YES;
  }

  MHD_Result Answer(MHD_Connection* connection, Exchange& exchange) {
    HttpResponse response;
    try {
      (*exchange.handler)(exchange.request, response);
    } catch (const std::exception& e) {
      // Starts afresh, so that headers or a stream set before the handler threw are not sent with
      // the error. No exception may pass into MHD, which is C code.
      response = HttpResponse();
      response.Text(500, e.what());
    } catch (...) {
      response = HttpResponse();
      response.Text(500, "internal error");
    }
    return Queue(connection, response, LinkOf(connection));
  }

  static MHD_Result Access(void* cls, MHD_Connection* connection, const char* url,
                           const char* method, const char*, const char* data, size_t* size,
                           void** context) {
    auto& state = *static_cast<State*>(cls);
    // A null context marks a request's first call; Begin fills it in when it accepts the request.
    if (*context == nullptr) {
      try {
        return state.Begin(connection, url, method, context);
      } catch (const std::exception& e) {
        HttpResponse failure;
        failure.Text(500, e.what());
        return state.Queue(connection, failure, nullptr);
      }
    }
    auto& exchange = *static_cast<Exchange*>(*context);
    if (*size == 0) {
      return state.Answer(connection, exchange);
    }
    std::string& body = exchange.request.body;
    // Counts what has arrived, which also covers a chunked body, for which Begin had no length to
    // check.
    if (body.size() + *size > state.limits.max_body_bytes) {
      return MHD_NO;  // a body of no stated length grown too large: the connection is closed
    }
    // The size is set to 0 afterwards to tell MHD that the whole piece was taken; otherwise it
    // would offer the rest again.
    body.append(data, *size);
    *size = 0;
    return MHD_YES;
  }

  static void Completed(void* cls, MHD_Connection* connection, void** context,
                        MHD_RequestTerminationCode) {
    auto& state = *static_cast<State*>(cls);
    // For a request refused in Begin this is null, and deleting null does nothing.
    delete static_cast<Exchange*>(*context);
    *context = nullptr;
    Link* link = LinkOf(connection);
    if (link != nullptr) {
      const std::lock_guard<std::mutex> hold(state.links_lock);
      // Puts the connection back under the watchdog with a new deadline: with the default of 2
      // seconds, an answer finished at 5 s means the next head is due by 7 s.
      link->waiting = true;
      link->due = Clock::now() + std::chrono::seconds(state.limits.keep_alive_seconds);
    }
  }

  static void Notify(void* cls, MHD_Connection* connection, void** socket_context,
                     MHD_ConnectionNotificationCode code) {
    auto& state = *static_cast<State*>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
      auto link = std::make_unique<Link>();
      const MHD_ConnectionInfo* info =
          MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
      link->fd = info == nullptr ? MHD_INVALID_SOCKET : info->connect_fd;
      // The first head's time counts from the opening of the connection, not from its first byte.
      link->due = Clock::now() + std::chrono::seconds(state.limits.head_seconds);
      const std::lock_guard<std::mutex> hold(state.links_lock);
      *socket_context = link.get();
      state.links.insert(link.release());
      return;
    }
    auto* link = static_cast<Link*>(*socket_context);
    if (link == nullptr) {
      return;
    }
    const std::lock_guard<std::mutex> hold(state.links_lock);
    // Removed and deleted under the lock Watch holds while it goes through the set, so the
    // watchdog cannot use a freed Link.
    state.links.erase(link);
    delete link;
    *socket_context = nullptr;
  }

  // Closes the connections whose request head is overdue. MHD's own timeout
  // counts silence only, which a byte now and then resets. shutdown, not
  // close: the socket stays MHD's, whose thread then sees the end and
  // closes it.
  void Watch() {
    std::unique_lock<std::mutex> hold(links_lock);
    while (watching) {
      // The lock is free during the wait, so connections can come and go. An overdue head is found
      // about 200 ms late at most: one due at 10.0 s is cut off by about 10.2 s.
      links_changed.wait_for(hold, std::chrono::milliseconds(200));
      const Clock::time_point now = Clock::now();
      for (Link* link : links) {
        if (link->waiting && now >= link->due && link->fd != MHD_INVALID_SOCKET) {
          shutdown(link->fd, SHUT_RDWR);
          // Keeps the same socket from being shut down again on later rounds, before MHD has
          // closed it.
          link->waiting = false;
        }
      }
    }
  }
};

HttpServer::HttpServer(const HttpLimits& limits) : state_(std::make_unique<State>()) {
  state_->limits = limits;
}

HttpServer::~HttpServer() {
  // Still set only if Run did not hand the socket to MHD.
  if (state_->listener >= 0) {
    ::close(state_->listener);
  }
}

void HttpServer::SetCommonHeaders(std::vector<std::pair<std::string, std::string>> headers) {
  state_->common = std::move(headers);
}

void HttpServer::SetGuard(HttpGuard guard) {
  state_->guard = std::move(guard);
}

void HttpServer::Get(const std::string& path, HttpHandler handler) {
  state_->gets[path] = std::move(handler);
}

void HttpServer::Post(const std::string& path, HttpHandler handler) {
  state_->posts[path] = std::move(handler);
}

// Tries the resolved addresses in order and keeps the first that can be bound and listened on; it
// throws only when none can.
int HttpServer::Bind(const std::string& address, int port) {
  const std::string where = address + (port == 0 ? "" : " port " + std::to_string(port));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (getaddrinfo(address.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) {
    throw std::runtime_error("cannot listen on " + where + ": unknown address");
  }
  int listener = -1;
  for (const addrinfo* at = found; at != nullptr && listener < 0; at = at->ai_next) {
    // Close-on-exec keeps programs started by this process from inheriting the port.
    listener = socket(at->ai_family, at->ai_socktype | SOCK_CLOEXEC, at->ai_protocol);
    if (listener < 0) {
      continue;
    }
    const int yes = 1;
    // Lets a restarted server bind its port while old connections still linger in TIME_WAIT.
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (::bind(listener, at->ai_addr, at->ai_addrlen) != 0 || listen(listener, SOMAXCONN) != 0) {
      ::close(listener);
      listener = -1;
      continue;
    }
    state_->ipv6 = at->ai_family == AF_INET6;
  }
  freeaddrinfo(found);
  sockaddr_storage bound{};
  socklen_t size = sizeof bound;
  // Asks the system for the bound address, as with port 0 the number is known only now.
  if (listener < 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &size) != 0) {
    if (listener >= 0) {
      ::close(listener);
    }
    throw std::runtime_error("cannot listen on " + where);
  }
  state_->listener = listener;
  return ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                           : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
}

void HttpServer::Run() {
  State& state = *state_;
  {
    const std::lock_guard<std::mutex> hold(state.run_lock);
    // Stop may have come first. The flag is not reset, so a stopped server does not run again.
    if (state.stopping || state.listener < 0) {
      return;
    }
  }
  state.watching = true;
  std::thread watchdog([&state] { state.Watch(); });
  // Raises zero and negative limits to 1: MHD takes a timeout of 0 as none at all, and -1 as
  // unsigned would be a huge limit.
  const auto count = [](int value) { return static_cast<unsigned>(std::max(value, 1)); };
  // A thread for each connection: a handler that takes long (a media
  // segment is made on request) delays no other connection. MHD_USE_ITC
  // leaves connections beyond the limit waiting to be accepted.
  const unsigned flags = MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD |
                         MHD_USE_AUTO | MHD_USE_ITC | (state.ipv6 ? MHD_USE_IPv6 : 0);
  MHD_Daemon* daemon = MHD_start_daemon(
      flags, 0, nullptr, nullptr, &State::Access, &state, MHD_OPTION_LISTEN_SOCKET, state.listener,
      MHD_OPTION_CONNECTION_LIMIT, count(state.limits.connections),
      MHD_OPTION_PER_IP_CONNECTION_LIMIT, count(state.limits.connections_per_address),
      MHD_OPTION_CONNECTION_TIMEOUT, count(state.limits.timeout_seconds),
      MHD_OPTION_NOTIFY_COMPLETED, &State::Completed, &state, MHD_OPTION_NOTIFY_CONNECTION,
      &State::Notify, &state, MHD_OPTION_END);
  if (daemon != nullptr) {
    // Forgetting the number keeps the destructor from closing it a second time.
    state.listener = -1;  // MHD's now, closed when it stops
    std::unique_lock<std::mutex> hold(state.run_lock);
    state.run_changed.wait(hold, [&state] { return state.stopping; });
    // Released before stopping MHD, which waits for the connection threads: a handler calling Stop
    // would otherwise block on this lock forever.
    hold.unlock();
    MHD_stop_daemon(daemon);
  }
  {
    const std::lock_guard<std::mutex> hold(state.links_lock);
    state.watching = false;
  }
  state.links_changed.notify_all();
  watchdog.join();
  // Thrown only after the join, because destroying a thread that is still joinable ends the
  // program.
  if (daemon == nullptr) {
    throw std::runtime_error("cannot start the HTTP server");
  }
}

void HttpServer::Stop() {
  {
    const std::lock_guard<std::mutex> hold(state_->run_lock);
    // Set under the lock so that it cannot fall between Run's check of the flag and its wait,
    // where the wake-up would be lost. Stop does not wait for Run to return.
    state_->stopping = true;
  }
  state_->run_changed.notify_all();
}

}  // namespace quodex::cli::view

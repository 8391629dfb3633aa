#include "http/http_client.h"

#include <array>
#include <atomic>
#include <future>
#include <mutex>
#include <optional>
#include <unordered_map>

#include <pthread.h>
#include <sys/socket.h>

#include "http/curl_library.h"
#include "http/system_proxy.h"
#include "util/handle.h"

namespace kestrin::util {
namespace {

// libcurl is loaded at the first transfer (see curl_library.h), so its handles are released through it.
void release_easy(CURL* easy) { curl().easy_cleanup(easy); }
void release_multi(CURLM* multi) { curl().multi_cleanup(multi); }
void release_list(curl_slist* list) { curl().slist_free_all(list); }

using EasyHandle = Handle<CURL*, release_easy>;
using MultiHandle = Handle<CURLM*, release_multi>;
using StringList = Handle<curl_slist*, release_list>;

bool append(StringList& list, const std::string& line) {
  curl_slist* grown = curl().slist_append(list.get(), line.c_str());
  if (!grown) return false;
  list.release();
  list.reset(grown);
  return true;
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool has_header(const HeaderList& headers, std::string_view lower_name) {
  for (const auto& [name, value] : headers)
    if (lower_ascii(name) == lower_name) return true;
  return false;
}

std::string error_text(CURLcode code, const char* error_buffer) {
  if (error_buffer[0] != '\0') return error_buffer;
  return curl().easy_strerror(code);
}

}  // namespace

HttpSettings identity_settings() {
  HttpSettings settings;
  settings.connect_timeout = std::chrono::seconds(30);
  settings.total_timeout = std::chrono::seconds(60);
  settings.follow_redirects = true;
  settings.max_redirects = 10;
  return settings;
}

// ---- One transfer ----------------------------------------------------------------------------------------

namespace {

// An easy handle with everything it points into. Built on the caller's thread; once handed to the loop it is
// touched by the loop's thread only.
struct Exchange {
  // Declared before the easy handle, which points into them and so must go first.
  HttpRequest request;
  StringList headers;
  StringList connect_to;
  std::array<char, CURL_ERROR_SIZE> error_buffer{};
  EasyHandle easy;

  std::uint64_t id = 0;
  TransferEvents events;
  std::shared_ptr<CancelToken> cancel;
  bool follow_redirects = false;
  bool awaiting_route = false;  // registered, but not added to the multi handle until its proxy is known

  ResponseHead head;  // the header block being read, then the one handed over
  bool head_delivered = false;
  bool held = false;             // the owner holds the body back
  bool paused = false;           // libcurl keeps a chunk until resumed
  bool stopped = false;          // the owner ended it
  std::optional<CURLcode> done;  // finished while held

  [[nodiscard]] bool cancelled() const { return stopped || (cancel && cancel->triggered()); }

  void deliver_head() {
    head_delivered = true;
    AfterHead next = events.head ? events.head(static_cast<TransferId>(id), head) : AfterHead::Continue;
    if (next == AfterHead::Hold)
      held = true;
    else if (next == AfterHead::Stop)
      stopped = true;
  }

  static size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto& self = *static_cast<Exchange*>(user);
    const size_t length = size * count;
    if (self.head_delivered) return length;  // trailers after the body
    std::string_view line(data, length);
    if (line.starts_with("HTTP/")) {  // a new status line: a redirect or an interim answer came before
      self.head.headers.clear();
      return length;
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.empty()) {
      long status = 0;
      curl().easy_getinfo(self.easy.get(), CURLINFO_RESPONSE_CODE, &status);
      self.head.status = status;
      if (status >= 100 && status < 200) {  // interim: the real answer follows
        self.head.headers.clear();
        return length;
      }
      // A redirect that libcurl follows is not the answer; the next block or the first body byte tells.
      if (self.follow_redirects && status >= 300 && status < 400 && has_header(self.head.headers, "location"))
        return length;
      self.deliver_head();
      return self.stopped ? 0 : length;
    }
    if ((line.front() == ' ' || line.front() == '\t') && !self.head.headers.empty()) {
      // An obsolete folded line continues the previous value.
      auto& value = self.head.headers.back().second;
      value += ' ';
      value += trim_blanks(line);
      return length;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return length;
    self.head.headers.emplace_back(lower_ascii(trim_blanks(line.substr(0, colon))),
                                   std::string(trim_blanks(line.substr(colon + 1))));
    return length;
  }

  static size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto& self = *static_cast<Exchange*>(user);
    const size_t length = size * count;
    if (self.cancelled()) return 0;  // ends the transfer with a write error, read as a cancellation
    if (!self.head_delivered) {
      self.deliver_head();
      if (self.stopped) return 0;
    }
    if (self.held) {
      // libcurl keeps this chunk and reads nothing more until the owner resumes.
      self.paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    if (!self.events.body) return length;
    switch (self.events.body(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data), length)).next) {
      case AfterChunk::Continue: break;
      case AfterChunk::Hold: self.held = true; break;  // this chunk is taken; the next one pauses the transfer
      case AfterChunk::Stop: self.stopped = true; return 0;
    }
    return length;
  }
};

// Applies the settings and the request to the exchange's easy handle.
// Connections are close-on-exec: the web view and the host start child processes while transfers run, and a
// socket they inherited would stay open after the host closed its own (a stopped stream would never end).
curl_socket_t open_close_on_exec_socket(void*, curlsocktype, curl_sockaddr* address) {
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

[[nodiscard]] std::expected<void, std::string> configure(Exchange& exchange, const HttpSettings& settings) {
  CURL* easy = exchange.easy.get();
  const HttpRequest& request = exchange.request;
  curl().easy_setopt(easy, CURLOPT_PRIVATE, reinterpret_cast<char*>(&exchange));
  curl().easy_setopt(easy, CURLOPT_ERRORBUFFER, exchange.error_buffer.data());
  curl().easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl().easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &open_close_on_exec_socket);
  curl().easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  if (settings.path_as_is) curl().easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
  const char* protocols = settings.https_only ? "https" : "http,https";
  curl().easy_setopt(easy, CURLOPT_PROTOCOLS_STR, protocols);
  curl().easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl().easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_timeout.count()));
  if (settings.total_timeout.count() > 0)
    curl().easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(settings.total_timeout.count()));
  if (settings.low_speed_limit > 0 && settings.low_speed_time.count() > 0) {
    curl().easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, settings.low_speed_limit);
    curl().easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(settings.low_speed_time.count()));
  }
  curl().easy_setopt(easy, CURLOPT_FOLLOWLOCATION, settings.follow_redirects ? 1L : 0L);
  curl().easy_setopt(easy, CURLOPT_MAXREDIRS, settings.max_redirects);
  // A proxy's answer to CONNECT is not the server's answer.
  curl().easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (!settings.user_agent.empty()) curl().easy_setopt(easy, CURLOPT_USERAGENT, settings.user_agent.c_str());
  if (settings.receive_buffer > 0) curl().easy_setopt(easy, CURLOPT_BUFFERSIZE, settings.receive_buffer);
  if (!settings.ca_file.empty()) curl().easy_setopt(easy, CURLOPT_CAINFO, settings.ca_file.c_str());
  for (const auto& remap : settings.connect_to)
    if (!append(exchange.connect_to, remap)) return std::unexpected(std::string("out of memory"));
  if (exchange.connect_to) curl().easy_setopt(easy, CURLOPT_CONNECT_TO, exchange.connect_to.get());
  exchange.follow_redirects = settings.follow_redirects;

  const std::string& method = request.method;
  const bool has_body = !request.body.empty();
  bool sends_body = false;
  if (method == "HEAD") {
    curl().easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (method == "GET" && !has_body) {
    curl().easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else {
    // A plain POST lets a followed 301, 302 or 303 turn into a GET, as browsers do; a custom method would stick.
    if (method == "POST")
      curl().easy_setopt(easy, CURLOPT_POST, 1L);
    else
      curl().easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    // POST, PUT and PATCH announce an empty body with a zero length, as browsers do.
    if (has_body || method == "POST" || method == "PUT" || method == "PATCH") {
      sends_body = true;
      curl().easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      curl().easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
    }
  }

  for (const auto& [name, value] : request.headers) {
    // libcurl's form for a header with an empty value is "name;".
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    if (!append(exchange.headers, line)) return std::unexpected(std::string("out of memory"));
  }
  // Keep libcurl from adding headers the caller did not ask for: a form content type for bodies, and the
  // 100-continue handshake for large ones.
  bool listed = true;
  if (sends_body && !has_header(request.headers, "content-type")) listed = append(exchange.headers, "Content-Type:");
  if (listed && !has_header(request.headers, "expect")) listed = append(exchange.headers, "Expect:");
  if (!listed) return std::unexpected(std::string("out of memory"));
  curl().easy_setopt(easy, CURLOPT_HTTPHEADER, exchange.headers.get());

  curl().easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Exchange::on_header);
  curl().easy_setopt(easy, CURLOPT_HEADERDATA, &exchange);
  curl().easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Exchange::on_body);
  curl().easy_setopt(easy, CURLOPT_WRITEDATA, &exchange);
  return {};
}

void take_route(Exchange& exchange, const ProxyRoute& route) {
  switch (route.kind) {
    case ProxyRoute::Kind::Variables: break;  // libcurl reads them itself
    case ProxyRoute::Kind::Direct: curl().easy_setopt(exchange.easy.get(), CURLOPT_PROXY, ""); break;
    case ProxyRoute::Kind::Proxy: curl().easy_setopt(exchange.easy.get(), CURLOPT_PROXY, route.proxy.c_str()); break;
  }
}

}  // namespace

// ---- The loop --------------------------------------------------------------------------------------------

struct TransferLoop::State {
  struct Command {
    enum class Kind { Add, Route, Resume, Cancel } kind;
    std::uint64_t id = 0;
    std::unique_ptr<Exchange> exchange;  // Add only
    ProxyRoute route;                    // Route only
  };

  MultiHandle multi;
  std::atomic<std::uint64_t> next_id{1};

  std::mutex lock;  // guards commands and stopping
  std::vector<Command> commands;
  bool stopping = false;

  // The loop thread's own.
  std::unordered_map<std::uint64_t, std::unique_ptr<Exchange>> running;

  // Queues a command and wakes the loop; false once the loop has stopped taking commands.
  bool post(Command command) {
    {
      std::scoped_lock guard(lock);
      if (stopping) return false;
      commands.push_back(std::move(command));
    }
    curl().multi_wakeup(multi.get());
    return true;
  }

  // Takes the transfer out of the loop, frees its handle, then tells its owner.
  void finish(std::uint64_t id, TransferEnd end, const std::string& error = {}) {
    auto found = running.find(id);
    if (found == running.end()) return;
    std::unique_ptr<Exchange> exchange = std::move(found->second);
    running.erase(found);
    curl().multi_remove_handle(multi.get(), exchange->easy.get());
    auto tell = std::move(exchange->events.end);
    exchange.reset();
    if (tell) tell(end, error);
  }

  // The transfer's work is over: decide how it ended, unless its owner still holds it.
  void settle(Exchange& exchange, CURLcode code) {
    const std::uint64_t id = exchange.id;
    if (exchange.cancelled()) return finish(id, TransferEnd::Cancelled);
    if (code != CURLE_OK) {
      if (exchange.held) {
        exchange.done = code;
        return;
      }
      return finish(id, TransferEnd::Failed, error_text(code, exchange.error_buffer.data()));
    }
    if (!exchange.head_delivered) {  // an answer without a header block or a body
      curl().easy_getinfo(exchange.easy.get(), CURLINFO_RESPONSE_CODE, &exchange.head.status);
      exchange.deliver_head();
      if (exchange.stopped) return finish(id, TransferEnd::Cancelled);
    }
    if (exchange.held) {
      exchange.done = code;
      return;
    }
    finish(id, TransferEnd::Complete);
  }

  void add(Exchange& exchange) {
    CURLMcode added = curl().multi_add_handle(multi.get(), exchange.easy.get());
    if (added != CURLM_OK) finish(exchange.id, TransferEnd::Failed, curl().multi_strerror(added));
  }

  void apply(Command& command) {
    if (command.kind == Command::Kind::Add) {
      Exchange& exchange = *command.exchange;
      running.emplace(exchange.id, std::move(command.exchange));
      if (!exchange.awaiting_route) add(exchange);
      return;
    }
    auto found = running.find(command.id);
    if (found == running.end()) return;  // ended meanwhile
    Exchange& exchange = *found->second;
    if (command.kind == Command::Kind::Cancel) return finish(command.id, TransferEnd::Cancelled);
    if (command.kind == Command::Kind::Route) {
      if (!exchange.awaiting_route) return;
      exchange.awaiting_route = false;
      take_route(exchange, command.route);
      return add(exchange);
    }
    if (!exchange.held) return;
    exchange.held = false;
    if (exchange.done) return settle(exchange, *exchange.done);
    if (exchange.paused) {
      exchange.paused = false;
      // Hands over the chunk libcurl kept, from inside this call.
      curl().easy_pause(exchange.easy.get(), CURLPAUSE_CONT);
    }
  }

  void run() {
    std::vector<Command> batch;
    std::vector<std::uint64_t> ended;
    std::vector<curl_waitfd> wait_fds;
    while (true) {
      bool stop;
      {
        std::scoped_lock guard(lock);
        batch.swap(commands);
        stop = stopping;
      }
      for (auto& command : batch) apply(command);
      batch.clear();
      if (stop) break;

      int active = 0;
      curl().multi_perform(multi.get(), &active);
      int queued = 0;
      while (CURLMsg* message = curl().multi_info_read(multi.get(), &queued)) {
        if (message->msg != CURLMSG_DONE) continue;
        char* owner = nullptr;
        curl().easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &owner);
        auto* exchange = reinterpret_cast<Exchange*>(owner);
        if (exchange && !exchange->done) settle(*exchange, message->data.result);
      }

      // Cancelled transfers end now, whether or not libcurl had anything to do for them; the others are woken
      // by their token's descriptor.
      ended.clear();
      wait_fds.clear();
      for (const auto& [id, exchange] : running) {
        if (!exchange->cancel) continue;
        if (exchange->cancelled()) {
          ended.push_back(id);
        } else if (int fd = exchange->cancel->fd(); fd >= 0) {
          wait_fds.push_back(curl_waitfd{fd, CURL_WAIT_POLLIN, 0});
        }
      }
      for (auto id : ended) finish(id, TransferEnd::Cancelled);
      if (!ended.empty()) continue;
      curl().multi_poll(multi.get(), wait_fds.data(), static_cast<unsigned>(wait_fds.size()), 1000, nullptr);
    }
    // Shutting down: every transfer still here ends as cancelled.
    while (!running.empty()) finish(running.begin()->first, TransferEnd::Cancelled);
  }
};

TransferLoop::TransferLoop(std::shared_ptr<SystemProxy> proxies)
    : state_(std::make_shared<State>()), proxies_(std::move(proxies)) {}

void TransferLoop::launch() {
  if (!load_curl()) return;
  state_->multi.reset(curl().multi_init());
  if (!state_->multi) return;
  thread_ = std::thread([state = state_] {
    ::pthread_setname_np(::pthread_self(), "kestrin-http");
    state->run();
  });
  thread_id_.store(thread_.get_id(), std::memory_order_release);
}

TransferLoop::~TransferLoop() {
  if (!thread_.joinable()) return;
  {
    std::scoped_lock guard(state_->lock);
    state_->stopping = true;
  }
  curl().multi_wakeup(state_->multi.get());
  // The last owner may let go from a transfer callback; the thread then ends on its own with the state it holds.
  if (on_loop_thread())
    thread_.detach();
  else
    thread_.join();
}

std::expected<TransferId, std::string> TransferLoop::start(const HttpSettings& settings, HttpRequest request,
                                                           TransferEvents events, std::shared_ptr<CancelToken> cancel) {
  std::call_once(launched_, [this] { launch(); });
  if (const auto& loaded = load_curl(); !loaded) return std::unexpected(loaded.error());
  if (!thread_.joinable()) return std::unexpected(std::string("cannot start the HTTP transfer loop"));
  auto exchange = std::make_unique<Exchange>();
  exchange->request = std::move(request);
  exchange->easy.reset(curl().easy_init());
  if (!exchange->easy) return std::unexpected(std::string("out of memory"));
  if (auto configured = configure(*exchange, settings); !configured) return std::unexpected(configured.error());
  exchange->events = std::move(events);
  exchange->cancel = std::move(cancel);
  exchange->id = state_->next_id.fetch_add(1, std::memory_order_relaxed);
  const std::uint64_t number = exchange->id;
  // Remapped hosts are test servers on this machine, reached without the desktop's proxy.
  const bool ask_proxy = settings.connect_to.empty();
  exchange->awaiting_route = ask_proxy;
  std::string url = ask_proxy ? exchange->request.url : std::string();
  // Registered before its route is asked for, so that the route, however soon it comes, finds it on the loop.
  if (!state_->post({State::Command::Kind::Add, number, std::move(exchange)}))
    return std::unexpected(std::string("the HTTP transfer loop has stopped"));
  if (ask_proxy) {
    const auto& proxies = proxies_ ? proxies_ : SystemProxy::shared();
    proxies->route(url, [weak = std::weak_ptr<State>(state_), number](const ProxyRoute& route) {
      if (auto state = weak.lock()) (void)state->post({State::Command::Kind::Route, number, nullptr, route});
    });
  }
  return static_cast<TransferId>(number);
}

void TransferLoop::resume(TransferId id) {
  if (!launched()) return;  // no transfer has started, so none has this identifier
  (void)state_->post({State::Command::Kind::Resume, static_cast<std::uint64_t>(id), nullptr});
}

void TransferLoop::cancel(TransferId id) {
  if (!launched()) return;  // no transfer has started, so none has this identifier
  (void)state_->post({State::Command::Kind::Cancel, static_cast<std::uint64_t>(id), nullptr});
}

// ---- The client ------------------------------------------------------------------------------------------

HttpClient::HttpClient(HttpSettings settings, std::shared_ptr<TransferLoop> loop)
    : settings_(std::move(settings)), loop_(loop ? std::move(loop) : std::make_shared<TransferLoop>()) {}

std::expected<HttpResponse, std::string> HttpClient::send(const HttpRequest& request, std::size_t max_body) const {
  if (loop_->on_loop_thread()) return std::unexpected(std::string("a blocking request from the transfer loop"));
  // Shared with the callbacks, which may run after a failed start has returned here.
  struct Collected {
    HttpResponse response;
    bool too_large = false;
    std::promise<std::expected<HttpResponse, std::string>> done;
  };
  auto collected = std::make_shared<Collected>();
  auto finished = collected->done.get_future();
  TransferEvents events;
  events.head = [collected](TransferId, const ResponseHead& head) {
    collected->response.status = head.status;
    collected->response.headers = head.headers;
    return AfterHead::Continue;
  };
  events.body = [collected, max_body](std::span<const std::uint8_t> chunk) {
    if (collected->response.body.size() + chunk.size() > max_body) {
      collected->too_large = true;
      return false;
    }
    collected->response.body.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
    return true;
  };
  events.end = [collected](TransferEnd end, const std::string& error) {
    if (end == TransferEnd::Complete)
      collected->done.set_value(std::move(collected->response));
    else if (collected->too_large)
      collected->done.set_value(std::unexpected(std::string("response body too large")));
    else if (end == TransferEnd::Failed)
      collected->done.set_value(std::unexpected(error));
    else
      collected->done.set_value(std::unexpected(std::string("request cancelled")));
  };
  auto started = start(request, std::move(events));
  if (!started) return std::unexpected(started.error());
  return finished.get();
}

}  // namespace kestrin::util

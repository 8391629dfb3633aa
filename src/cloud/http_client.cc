/*
 * Runs HTTP exchanges over libcurl in two forms: an abortable one that delivers the head first and
 * the body later, and a blocking call that yields just the status. Both use the same setup, which
 * turns a client's settings and a request into easy-handle options. The abortable form drives its
 * own multi handle on the caller's thread: opening it works until the head is complete, and the
 * body callback then pauses the transfer until a reader supplies a sink. An abort sets a flag and
 * wakes the poll. A client must outlive its exchanges, whose handles use its share object.
 */
#include "cloud/http_client.h"

#include <curl/curl.h>

#include <array>
#include <cstdlib>
#include <mutex>

#include <sys/socket.h>

#include "util/handle.h"

namespace kestrin::cloud {
namespace {

using EasyHandle = util::Handle<CURL*, curl_easy_cleanup>;
using MultiHandle = util::Handle<CURLM*, curl_multi_cleanup>;
using ShareHandle = util::Handle<CURLSH*, curl_share_cleanup>;
using StringList = util::Handle<curl_slist*, curl_slist_free_all>;

// Has to precede the other libcurl calls, so the client constructor runs it. call_once covers
// clients constructed on several threads at once.
void ensure_curl_initialised() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) std::abort();  // nothing works without it
  });
}

bool append(StringList& list, const std::string& line) {
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (!grown) return false;
  // libcurl returns the head of the list, which for a non-empty list is the pointer already held.
  // Releasing it first keeps reset from freeing nodes that `grown` still uses.
  list.release();
  list.reset(grown);
  return true;
}

// Maps just A to Z, whatever the locale: 'Q' is 81, and 81 - 65 + 97 gives 113, 'q'. Other bytes
// pass through unchanged.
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

}  // namespace

HttpSettings proxy_client_settings() {
  HttpSettings settings;
  settings.connect_timeout = std::chrono::seconds(30);
  settings.total_timeout = std::chrono::milliseconds(0);
  settings.follow_redirects = false;
  settings.user_agent = "KestrinDesktop/0.1.0";
  // Large reads keep the number of body chunks (and channel messages) low on fast links.
  settings.receive_buffer = 256 * 1024;
  return settings;
}

HttpSettings identity_client_settings() {
  HttpSettings settings;
  settings.connect_timeout = std::chrono::seconds(30);
  settings.total_timeout = std::chrono::seconds(60);
  settings.follow_redirects = true;
  settings.max_redirects = 10;
  return settings;
}

// ---- AbortSignal ------------------------------------------------------------------------------------------

void AbortSignal::trigger() {
  triggered_.store(true, std::memory_order_release);
  std::scoped_lock guard(waker_lock_);
  if (waker_) waker_();
}

// Takes the same lock as trigger, so once set_waker(nullptr) returns, the old waker is no longer
// running and cannot be called again. An earlier trigger is not replayed: the exchange has to
// check triggered() after installing its waker.
void AbortSignal::set_waker(std::function<void()> wake) {
  std::scoped_lock guard(waker_lock_);
  waker_ = std::move(wake);
}

// ---- HttpClient -------------------------------------------------------------------------------------------

// libcurl's share interface wants one lock per kind of shared data.
struct HttpClient::Share {
  ShareHandle handle;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  Share() : handle(curl_share_init()) {
    // Without a share handle the client still works: the setup skips CURLOPT_SHARE and each
    // exchange keeps its own caches.
    if (!handle) return;
    curl_share_setopt(handle.get(), CURLSHOPT_LOCKFUNC, &Share::lock);
    curl_share_setopt(handle.get(), CURLSHOPT_UNLOCKFUNC, &Share::unlock);
    curl_share_setopt(handle.get(), CURLSHOPT_USERDATA, this);
    curl_share_setopt(handle.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(handle.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(handle.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Share*>(user)->locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Share*>(user)->locks[static_cast<std::size_t>(data)].unlock();
  }
};

HttpClient::HttpClient(HttpSettings settings) : settings_(std::move(settings)) {
  ensure_curl_initialised();
  share_ = std::make_unique<Share>();
}

HttpClient::~HttpClient() = default;

// Connections are close-on-exec: the web view starts its helper processes while transfers run, and a socket
// they inherited would stay open after the host closed its own (a stopped stream would never end).
curl_socket_t open_close_on_exec_socket(void*, curlsocktype, curl_sockaddr* address) {
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// Applies a client's settings and one request to an easy handle. The request and the header list must outlive
// the exchange, since libcurl keeps pointers into them.
struct ExchangeSetup {
  static std::expected<void, TransferError> apply(const HttpClient& client, CURL* easy, const HttpRequest& request,
                                                  StringList& headers, StringList& connect_to, char* error_buffer) {
    const HttpSettings& settings = client.settings_;
    error_buffer[0] = '\0';
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &open_close_on_exec_socket);
    if (client.share_->handle) curl_easy_setopt(easy, CURLOPT_SHARE, client.share_->handle.get());
    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    // The URL is already in its parsed, normalised form; libcurl must not rewrite its path.
    curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_timeout.count()));
    if (settings.total_timeout.count() > 0)
      curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(settings.total_timeout.count()));
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, settings.follow_redirects ? 1L : 0L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, settings.max_redirects);
    if (!settings.user_agent.empty()) curl_easy_setopt(easy, CURLOPT_USERAGENT, settings.user_agent.c_str());
    if (settings.receive_buffer > 0) curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, settings.receive_buffer);
    if (!settings.ca_file.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, settings.ca_file.c_str());
    for (const auto& remap : settings.connect_to)
      if (!append(connect_to, remap)) return std::unexpected(TransferError{FailureKind::Network, "out of memory"});
    if (connect_to) curl_easy_setopt(easy, CURLOPT_CONNECT_TO, connect_to.get());

    const std::string& method = request.method;
    const bool has_body = !request.body.empty();
    bool sends_body = false;
    // A HEAD response has no body even when it announces a length, and NOBODY tells libcurl not to
    // wait for one. A body given with HEAD is not sent.
    if (method == "HEAD") {
      curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else if (method == "GET" && !has_body) {
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else {
      // Replaces just the method word. DELETE without a body sends none, while GET with a body
      // goes through the POST fields below under the name GET.
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
      // POST, PUT and PATCH announce an empty body with a zero length, as browsers do.
      if (has_body || method == "POST" || method == "PUT" || method == "PATCH") {
        sends_body = true;
        // The size is given explicitly because a body may contain zero bytes, where libcurl would
        // otherwise stop counting. POSTFIELDS stores the pointer, not a copy.
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
      }
    }

    for (const auto& [name, value] : request.headers) {
      // libcurl's form for a header with an empty value is "name;".
      std::string line = value.empty() ? name + ";" : name + ": " + value;
      if (!append(headers, line)) return std::unexpected(TransferError{FailureKind::Network, "out of memory"});
    }
    // Keep libcurl from adding headers the caller did not ask for: a form content type for bodies, and the
    // 100-continue handshake for large ones.
    if (sends_body && !has_header(request.headers, "content-type")) append(headers, "Content-Type:");
    if (!has_header(request.headers, "expect")) append(headers, "Expect:");
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());
    return {};
  }
};

namespace {

std::string error_text(CURLcode code, const char* error_buffer) {
  if (error_buffer[0] != '\0') return error_buffer;
  return curl_easy_strerror(code);
}

}  // namespace

// ---- Transfer ---------------------------------------------------------------------------------------------

struct Transfer::Impl {
  // Declared so that the easy handle goes first and the request and lists it points into go last.
  HttpRequest request;
  StringList headers;
  StringList connect_to;
  std::shared_ptr<AbortSignal> abort;
  MultiHandle multi;
  EasyHandle easy;
  std::array<char, CURL_ERROR_SIZE> error_buffer{};

  ResponseHead head;
  bool head_complete = false;
  // True while libcurl holds a chunk that on_body put off; the transfer delivers no more body
  // until read_body unpauses it.
  bool body_paused = false;
  const ChunkSink* sink = nullptr;  // set while the body is read
  bool done = false;
  CURLcode result = CURLE_OK;

  // The waker holds the raw multi pointer, so it is cleared first, and set_waker waits for a
  // trigger in progress. The easy handle then leaves the multi handle before either is freed.
  ~Impl() {
    if (abort) abort->set_waker(nullptr);
    if (multi && easy) curl_multi_remove_handle(multi.get(), easy.get());
  }

  static size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto& self = *static_cast<Impl*>(user);
    const size_t length = size * count;
    if (self.head_complete) return length;  // trailers after the body
    std::string_view line(data, length);
    if (line.starts_with("HTTP/")) {  // a new status line: an interim response may have come before
      self.head.headers.clear();
      return length;
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    // A blank line ends one head. Statuses 100 to 199 are interim: when 103 is followed by 200,
    // the headers of the 103 are dropped and the 200 completes the head.
    if (line.empty()) {
      long status = 0;
      curl_easy_getinfo(self.easy.get(), CURLINFO_RESPONSE_CODE, &status);
      if (status >= 200 || status < 100) {
        self.head.status = status;
        self.head_complete = true;
      } else {
        self.head.headers.clear();
      }
      return length;
    }
    if ((line.front() == ' ' || line.front() == '\t') && !self.head.headers.empty()) {
      // An obsolete folded line continues the previous value.
      auto& value = self.head.headers.back().second;
      value += ' ';
      value += trim_blanks(line);
      return length;
    }
    // Splits at the first colon, so later ones stay in the value: "X-A: b:c" is stored as x-a and
    // "b:c". A line without a colon is dropped.
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return length;
    self.head.headers.emplace_back(lower_ascii(trim_blanks(line.substr(0, colon))),
                                   std::string(trim_blanks(line.substr(colon + 1))));
    return length;
  }

  // Runs inside perform or curl_easy_pause, on the thread that drives the exchange. The span
  // covers libcurl's own buffer, valid only during the call, so a sink must copy what it wants to
  // keep.
  static size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto& self = *static_cast<Impl*>(user);
    if (self.abort && self.abort->triggered()) return 0;  // ends the exchange with a write error
    if (!self.sink) {
      // The head is being answered; libcurl holds this chunk until the reader asks for the body.
      self.body_paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    (*self.sink)(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data), size * count));
    return size * count;
  }

  bool aborted() const { return abort && abort->triggered(); }

  // Lets libcurl do all the work it can without waiting, then notes whether the exchange ended.
  void perform() {
    int running = 0;
    curl_multi_perform(multi.get(), &running);
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
      if (message->msg == CURLMSG_DONE) {
        done = true;
        result = message->data.result;
      }
    }
  }

  // Blocks for at most a second, or less when a socket is ready, a libcurl timer is due or the
  // waker calls curl_multi_wakeup. A wakeup sent just before the poll makes that poll return at
  // once, so an abort between check and wait is not missed.
  void wait_for_activity() { curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr); }
};

Transfer::Transfer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Transfer::~Transfer() = default;

const ResponseHead& Transfer::head() const { return impl_->head; }

std::expected<std::unique_ptr<Transfer>, TransferError> Transfer::open(const HttpClient& client, HttpRequest request,
                                                                       std::shared_ptr<AbortSignal> abort) {
  auto impl = std::make_unique<Impl>();
  // Moved into the heap object before the setup stores pointers into it. The callbacks likewise
  // receive the address of the Impl, which stays the same when the unique_ptr moves into the
  // Transfer.
  impl->request = std::move(request);
  impl->abort = std::move(abort);
  impl->multi.reset(curl_multi_init());
  impl->easy.reset(curl_easy_init());
  if (!impl->multi || !impl->easy) return std::unexpected(TransferError{FailureKind::Network, "out of memory"});

  CURL* easy = impl->easy.get();
  if (auto applied = ExchangeSetup::apply(client, easy, impl->request, impl->headers, impl->connect_to,
                                          impl->error_buffer.data());
      !applied)
    return std::unexpected(applied.error());
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Impl::on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, impl.get());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Impl::on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, impl.get());
  curl_multi_add_handle(impl->multi.get(), easy);
  // Installed before the first abort check, so a trigger is caught either by that check or by the
  // waker.
  if (impl->abort) impl->abort->set_waker([multi = impl->multi.get()] { curl_multi_wakeup(multi); });

  while (true) {
    if (impl->aborted()) return std::unexpected(TransferError{FailureKind::Aborted, {}});
    impl->perform();
    // Checked before `done`: if the exchange fails after its head, open still succeeds and
    // read_body reports the failure.
    if (impl->head_complete) break;
    if (impl->done) {
      if (impl->aborted()) return std::unexpected(TransferError{FailureKind::Aborted, {}});
      if (impl->result != CURLE_OK)
        return std::unexpected(
            TransferError{FailureKind::Network, error_text(impl->result, impl->error_buffer.data())});
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &impl->head.status);
      impl->head_complete = true;
      break;
    }
    impl->wait_for_activity();
  }
  return std::unique_ptr<Transfer>(new Transfer(std::move(impl)));
}

BodyOutcome Transfer::read_body(const ChunkSink& sink) {
  Impl& impl = *impl_;
  // Must be set before unpausing, because on_body can run inside curl_easy_pause and would pause
  // again without a sink.
  impl.sink = &sink;
  // Unpausing hands over the chunk held back while the head was answered, from inside this call.
  if (impl.body_paused) {
    impl.body_paused = false;
    curl_easy_pause(impl.easy.get(), CURLPAUSE_CONT);
  }
  while (!impl.done) {
    if (impl.aborted()) break;
    impl.perform();
    if (impl.done) break;
    impl.wait_for_activity();
  }
  impl.sink = nullptr;
  // Checked before the result, since on_body stops an aborted transfer with a write error that
  // would otherwise count as Failed. An abort after the last chunk also yields Aborted.
  if (impl.aborted()) return {BodyEnd::Aborted, {}};
  if (impl.result != CURLE_OK) return {BodyEnd::Failed, error_text(impl.result, impl.error_buffer.data())};
  return {BodyEnd::Complete, {}};
}

// ---- perform_for_status -----------------------------------------------------------------------------------

std::expected<long, TransferError> perform_for_status(const HttpClient& client, HttpRequest request) {
  EasyHandle easy(curl_easy_init());
  if (!easy) return std::unexpected(TransferError{FailureKind::Network, "out of memory"});
  StringList headers;
  StringList connect_to;
  std::array<char, CURL_ERROR_SIZE> error_buffer{};
  if (auto applied = ExchangeSetup::apply(client, easy.get(), request, headers, connect_to, error_buffer.data());
      !applied)
    return std::unexpected(applied.error());
  // Without a write function libcurl would print the body to standard output. The full count has
  // to be returned, or the transfer ends with a write error.
  curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION,
                   +[](char*, size_t size, size_t count, void*) -> size_t { return size * count; });
  CURLcode code = curl_easy_perform(easy.get());
  if (code != CURLE_OK) return std::unexpected(TransferError{FailureKind::Network, error_text(code, error_buffer.data())});
  long status = 0;
  curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
  return status;
}

}  // namespace kestrin::cloud

/*
 * Performs one blocking libcurl transfer per call: send builds a fresh handle and header list,
 * sets the options, runs the transfer and collects the body through a callback. No connection or
 * cookie is carried from one call to the next, and the only state kept is the limits.
 */
#include "auth/http_client.h"

#include <mutex>

#include <curl/curl.h>

#include "util/handle.h"

namespace kestrin::auth {
namespace {

using Easy = util::Handle<CURL*, curl_easy_cleanup>;
using HeaderList = util::Handle<curl_slist*, curl_slist_free_all>;

// libcurl treats any return value other than the number of bytes offered as a write error and
// aborts the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

}  // namespace

HttpClient::HttpClient(Limits limits) : limits_(limits) {
  static std::once_flag initialised;
  // Global setup runs once per process, however many clients are built, and before any of them can
  // send.
  std::call_once(initialised, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::expected<HttpResponse, std::string> HttpClient::send(const HttpRequest& request) const {
  Easy easy(curl_easy_init());
  if (!easy) return std::unexpected(std::string("cannot create an HTTP request"));
  CURL* curl = easy.get();
  char error_text[CURL_ERROR_SIZE] = {};
  HttpResponse response;

  HeaderList headers;
  for (const auto& [name, value] : request.headers) {
    std::string line = name + ": " + value;
    curl_slist* extended = curl_slist_append(headers.get(), line.c_str());
    if (!extended) return std::unexpected(std::string("out of memory"));
    // Appending to a non-empty list returns the same head, so the handle lets go of it first;
    // otherwise reset would free the list it is about to hold.
    headers.release();
    headers.reset(extended);
  }

  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
  // Keeps libcurl from using signals for its time-outs, which is unsuitable in a multi-threaded
  // process.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits_.connect.count()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(limits_.total.count()));
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response.body);
  if (request.method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    // libcurl keeps this pointer without copying, so the request must outlive the transfer. The
    // explicit size lets the body be empty or contain zero bytes.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  } else if (request.method != "GET") {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  CURLcode result = curl_easy_perform(curl);
  // The buffer stays empty when libcurl has no detail to add; the generic text for the code then
  // stands in.
  if (result != CURLE_OK) return std::unexpected(std::string(error_text[0] ? error_text : curl_easy_strerror(result)));
  // A 404 or 500 arrives here as a normal response, so callers must check the status themselves.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

}  // namespace kestrin::auth

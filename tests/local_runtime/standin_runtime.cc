// A stand-in for the local agent runtime, built as "kestrin-runtime" beside the test hosts only. It speaks the
// line protocol: every line it reads comes back unchanged on standard output, except the test commands below,
// which make it do what a real runtime might.
//
//   {"t":"test.token-request","id":ANY}  prints {"t":"host.token-request","id":ANY} ("id" only when given)
//   {"t":"test.print","text":TEXT}        prints TEXT and a line feed, as it is
//   {"t":"test.stderr","text":TEXT}       writes TEXT and a line feed to standard error
//   {"t":"test.invalid-utf8"}             prints a line that is not UTF-8
//   {"t":"test.line","size":N}            prints a line of N "x" characters
//   {"t":"test.env"}                      prints {"t":"env","args":[...],"path":PATH,"gateway":KESTRIN_GATEWAY_URL,
//                                         "pid":its process id}
//   {"t":"test.count"}                    prints {"t":"count","n":lines read so far, this one included}
//   {"t":"test.spawn"}                    starts a long sleep in the background and prints {"t":"spawned","pid":N}
//   {"t":"test.spawn-tree"}               starts three long sleeps that try to outlive it: a plain child, one in a
//                                         session of its own (setsid) and one whose parent has exited (double
//                                         fork); prints {"t":"tree","plain":N,"setsid":N,"orphan":N}
//   {"t":"test.exit","status":N}          ends with that status
//   {"t":"test.close-input"}              closes its standard input and goes on printing "tick" lines
//
// A token answer ("host.token") is reported as {"t":"token-answer","line":LINE}, where the token text in LINE is
// replaced by "<expected>" when it equals KESTRIN_STANDIN_TOKEN and by "<other>" otherwise, so that no token
// reaches test output.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

std::string out;  // written out whenever the input has nothing more at hand
long lines_read = 0;

void flush() {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::write(1, out.data() + done, out.size() - done);
    if (n <= 0) std::_Exit(3);
    done += static_cast<std::size_t>(n);
  }
  out.clear();
}

void print(std::string_view line) {
  out.append(line);
  out.push_back('\n');
}

std::string redact_token(const std::string& line) {
  auto message = json::parse(line, nullptr, false);
  if (!message.is_object() || !message.contains("token") || !message["token"].is_string()) return line;
  const char* expected = std::getenv("KESTRIN_STANDIN_TOKEN");
  const std::string token = message["token"];
  std::string replacement = expected && token == expected ? "<expected>" : "<other>";
  std::string result = line;
  std::string quoted = json(token).dump();
  if (auto at = result.find(quoted); at != std::string::npos)
    result.replace(at, quoted.size(), json(replacement).dump());
  return result;
}

void handle(const std::string& line, const std::vector<std::string>& args) {
  ++lines_read;
  // Only what may be a command is parsed, as cheaply as the host does it.
  if (line.find("\"test.") == std::string::npos && line.find("\"host.") == std::string::npos) return print(line);
  auto message = json::parse(line, nullptr, false);
  std::string type = message.is_object() && message.contains("t") && message["t"].is_string() ? message["t"] : "";
  if (type == "host.token") return print(json{{"t", "token-answer"}, {"line", redact_token(line)}}.dump());
  if (type == "test.token-request") {
    json request = {{"t", "host.token-request"}};
    if (message.contains("id")) request["id"] = message["id"];
    return print(request.dump());
  }
  if (type == "test.print") return print(message.value("text", ""));
  if (type == "test.stderr") {
    std::string text = message.value("text", "") + "\n";
    [[maybe_unused]] auto written = ::write(2, text.data(), text.size());
    return;
  }
  if (type == "test.invalid-utf8") return print("{\"t\":\"bad\",\"x\":\"\xff\xfe\"}");
  if (type == "test.line") return print(std::string(message.value("size", std::size_t{0}), 'x'));
  if (type == "test.env") {
    const char* path = std::getenv("PATH");
    const char* gateway = std::getenv("KESTRIN_GATEWAY_URL");
    return print(json{
        {"t", "env"},
        {"args", args},
        {"path", path ? path : nullptr},
        {"gateway", gateway ? gateway : nullptr},
        {"pid",
         ::getpid()}}.dump());
  }
  if (type == "test.count") return print(json{{"t", "count"}, {"n", lines_read}}.dump());
  if (type == "test.spawn") {
    pid_t pid = ::fork();
    if (pid == 0) {
      ::execlp("sleep", "sleep", "1000", static_cast<char*>(nullptr));
      std::_Exit(127);
    }
    return print(json{{"t", "spawned"}, {"pid", pid}}.dump());
  }
  if (type == "test.spawn-tree") {
    int report[2];
    if (::pipe(report) != 0) std::_Exit(4);
    const auto sleeper = [] {
      ::execlp("sleep", "sleep", "1000", static_cast<char*>(nullptr));
      std::_Exit(127);
    };
    const pid_t plain = ::fork();
    if (plain == 0) sleeper();
    const pid_t detached = ::fork();
    if (detached == 0) {
      ::setsid();
      sleeper();
    }
    const pid_t middle = ::fork();
    if (middle == 0) {
      const pid_t orphan = ::fork();
      if (orphan == 0) sleeper();
      [[maybe_unused]] auto written = ::write(report[1], &orphan, sizeof orphan);
      std::_Exit(0);
    }
    pid_t orphan = 0;
    [[maybe_unused]] auto got = ::read(report[0], &orphan, sizeof orphan);
    ::waitpid(middle, nullptr, 0);
    ::close(report[0]);
    ::close(report[1]);
    return print(json{{"t", "tree"}, {"plain", plain}, {"setsid", detached}, {"orphan", orphan}}.dump());
  }
  if (type == "test.exit") {
    flush();
    std::_Exit(message.value("status", 0));
  }
  if (type == "test.close-input") {
    ::close(0);
    for (;;) {
      print(R"({"t":"tick"})");
      flush();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  print(line);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string pending;
  std::vector<char> buffer(1 << 16);
  for (;;) {
    ssize_t n = ::read(0, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view chunk(buffer.data(), static_cast<std::size_t>(n));
    for (;;) {
      auto newline = chunk.find('\n');
      if (newline == std::string_view::npos) {
        pending.append(chunk);
        break;
      }
      pending.append(chunk.substr(0, newline));
      handle(pending, args);
      pending.clear();
      chunk.remove_prefix(newline + 1);
    }
    flush();
  }
  flush();
  return 0;
}

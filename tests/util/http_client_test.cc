// The HTTP client's transfer loop against a real server on loopback: heads, held bodies, redirects, the ways a
// transfer ends, connection reuse within a loop, and the blocking form. Also the cancellation token.
#include <gtest/gtest.h>

#include <httplib.h>
#include <poll.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "http/http_client.h"
#include "support/eventually.h"
#include "util/cancel.h"

namespace kestrin::util {
namespace {

using namespace std::chrono_literals;

// The zero timeout makes poll answer at once, so this reports the present state and never waits.
// An error from poll (-1) counts as not readable.
bool readable(int fd) {
  pollfd entry{fd, POLLIN, 0};
  return ::poll(&entry, 1, 0) == 1;
}

TEST(CancelToken, TriggerShowsOnTheFlagAndTheDescriptor) {
  CancelToken early;  // descriptor made before the trigger
  int fd = early.fd();
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(early.triggered());
  EXPECT_FALSE(readable(fd));
  early.trigger();
  EXPECT_TRUE(early.triggered());
  EXPECT_TRUE(readable(fd));
  early.trigger();  // a second trigger changes nothing
  // Nothing drains the descriptor, so it stays readable after the trigger for whoever polls it
  // later.
  EXPECT_TRUE(readable(early.fd()));

  CancelToken late;  // descriptor made after the trigger
  late.trigger();
  EXPECT_TRUE(late.triggered());
  EXPECT_TRUE(readable(late.fd()));
}

// A server whose routes the tests use; it notes the client port of every request.
class Server {
 public:
  Server() {
    server_.Get("/text", [this](const httplib::Request& request, httplib::Response& response) {
      note(request);
      response.set_header("X-Seen", "yes");
      response.set_content("hello", "text/plain");
    });
    // The redirect has a body of its own, so a test can tell a 302 handed back from one that was
    // followed to "hello".
    server_.Get("/moved", [this](const httplib::Request& request, httplib::Response& response) {
      note(request);
      response.status = 302;
      response.set_header("Location", "/text");
      response.set_content("moved body", "text/plain");
    });
    server_.Post("/moved", [](const httplib::Request&, httplib::Response& response) {
      response.status = 302;
      response.set_header("Location", "/text");
    });
    server_.Get("/big", [](const httplib::Request&, httplib::Response& response) {
      response.set_content(std::string(100'000, 'b'), "application/octet-stream");
    });
    // With no body to deliver, only the end is left to hold back after a held head.
    server_.Get("/empty", [](const httplib::Request&, httplib::Response& response) { response.status = 204; });
    server_.Get("/endless", [](const httplib::Request&, httplib::Response& response) {
      // The provider never marks the content as done, so the answer goes on, 1024 bytes about
      // every 5 ms, until a write fails or the server stops.
      response.set_chunked_content_provider("application/octet-stream", [](size_t, httplib::DataSink& sink) {
        std::this_thread::sleep_for(5ms);
        std::string chunk(1024, 'e');
        return sink.write(chunk.data(), chunk.size());
      });
    });
    server_.Get("/silent", [this](const httplib::Request& request, httplib::Response& response) {
      // Noted before the wait, so a test can see that the request has arrived while no head has
      // been sent yet.
      note(request);
      std::unique_lock guard(lock_);
      // The destructor's release ends this wait early; the ten seconds only bound a handler that
      // nobody releases.
      released_.wait_for(guard, 10s, [this] { return released; });
      response.set_content("late", "text/plain");
    });
    // Binding before the thread starts means port_ is set once, before anything reads it, and the
    // system picks a free port so that test runs do not collide.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    EXPECT_TRUE(kestrin::testing::eventually([this] { return server_.is_running(); })) << "the server never started";
  }
  // The release must come before the join: a handler still waiting in /silent would otherwise hold
  // up the shutdown for the rest of its ten seconds.
  ~Server() {
    {
      std::scoped_lock guard(lock_);
      released = true;
    }
    released_.notify_all();
    server_.stop();
    thread_.join();
  }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  // Returns a copy taken under the lock, because handlers may insert while a test looks. A
  // connection keeps its client port, so the size of the set counts connections, not requests.
  std::set<int> client_ports() {
    std::scoped_lock guard(lock_);
    return client_ports_;
  }

 private:
  void note(const httplib::Request& request) {
    std::scoped_lock guard(lock_);
    client_ports_.insert(request.remote_port);
  }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex lock_;
  std::condition_variable released_;
  bool released = false;
  std::set<int> client_ports_;
};

// What one transfer reported, in order.
struct Record {
  // Guards the fields below while callbacks write them and the test thread waits on the condition
  // variable.
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::string> events;  // "head 200", "body <n>", "end complete" ...
  std::string body;
  ResponseHead head;
  // Empty until the end callback has run, which is what wait_end waits for.
  std::optional<TransferEnd> end;
  std::string error;
  std::optional<TransferId> id;

  // Takes the lock itself, so a caller must not already hold it; std::mutex is not recursive.
  void add(std::string event) {
    std::scoped_lock guard(lock);
    events.push_back(std::move(event));
    changed.notify_all();
  }
  // The predicate runs with the lock held: it may read the fields directly but must not call add
  // or lock again. Returns false if the limit passes first.
  bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    std::unique_lock guard(lock);
    return changed.wait_for(guard, limit, done);
  }
  bool wait_end() {
    return wait_for([this] { return end.has_value(); });
  }
};

// Builds the three callbacks. Each holds its own shared_ptr, so the record outlives a test that
// returns early. The after_head value is handed back as the head's verdict, and stop_after_bytes
// decides when the body callback asks to stop.
TransferEvents recording(const std::shared_ptr<Record>& record, AfterHead after_head = AfterHead::Continue,
                         std::size_t stop_after_bytes = SIZE_MAX) {
  TransferEvents events;
  events.head = [record, after_head](TransferId id, const ResponseHead& head) {
    {
      std::scoped_lock guard(record->lock);
      record->head = head;
      record->id = id;
    }
    // Called after the scope above has released the lock. The head and identifier are stored
    // first, so a waiter woken by this event finds them set.
    record->add("head " + std::to_string(head.status));
    return after_head;
  };
  events.body = [record, stop_after_bytes](std::span<const std::uint8_t> chunk) {
    std::scoped_lock guard(record->lock);
    record->body.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
    // Successive chunks share one "body" entry, since how an answer is cut into chunks depends on
    // timing. Tests can therefore compare the whole event list exactly.
    if (record->events.empty() || !record->events.back().starts_with("body")) record->events.push_back("body");
    record->changed.notify_all();
    // Returning false asks the transfer to stop. With a limit of 3000 and chunks arriving as sent,
    // 1024 and 2048 bytes go on and 3072 stops.
    return record->body.size() < stop_after_bytes;
  };
  // Sets the outcome, the error text and the last event under one lock. Tests read the record
  // without locking after wait_end, which relies on no callback following this one.
  events.end = [record](TransferEnd end, const std::string& error) {
    std::scoped_lock guard(record->lock);
    record->end = end;
    record->error = error;
    record->events.push_back(end == TransferEnd::Complete ? "end complete"
                             : end == TransferEnd::Failed ? "end failed"
                                                          : "end cancelled");
    record->changed.notify_all();
  };
  return events;
}

class TransferLoopTest : public ::testing::Test {
 protected:
  std::shared_ptr<Record> start(const std::string& path, AfterHead after_head = AfterHead::Continue,
                                std::shared_ptr<CancelToken> cancel = nullptr, HttpSettings settings = {},
                                std::size_t stop_after_bytes = SIZE_MAX) {
    auto record = std::make_shared<Record>();
    auto started = loop->start(settings, HttpRequest{"GET", server.url(path)},
                               recording(record, after_head, stop_after_bytes), std::move(cancel));
    // EXPECT and not ASSERT, because ASSERT can only return from a void function. If the start
    // fails, the caller gets a record that never ends and its wait times out.
    EXPECT_TRUE(started) << started.error();
    return record;
  }

  // Members are destroyed in reverse order, so the loop is let go before the server its transfers
  // talk to.
  Server server;
  std::shared_ptr<TransferLoop> loop = std::make_shared<TransferLoop>();
};

TEST_F(TransferLoopTest, HeadThenBodyThenEnd) {
  auto record = start("/text");
  ASSERT_TRUE(record->wait_end());
  EXPECT_EQ(record->events, (std::vector<std::string>{"head 200", "body", "end complete"}));
  EXPECT_EQ(record->body, "hello");
  bool seen = false;
  for (const auto& [name, value] : record->head.headers) seen |= name == "x-seen" && value == "yes";
  EXPECT_TRUE(seen) << "header names arrive in lower case";
}

TEST_F(TransferLoopTest, RedirectsAreReportedOnlyWhenNotFollowed) {
  // Only the final answer's head may show up when following: one "head 200" and no trace of the
  // 302. The default settings used further down hand the 302 back.
  HttpSettings following;
  following.follow_redirects = true;
  auto followed = start("/moved", AfterHead::Continue, nullptr, following);
  ASSERT_TRUE(followed->wait_end());
  EXPECT_EQ(followed->events, (std::vector<std::string>{"head 200", "body", "end complete"}));
  EXPECT_EQ(followed->body, "hello");

  auto returned = start("/moved");
  ASSERT_TRUE(returned->wait_end());
  EXPECT_EQ(returned->head.status, 302);
  EXPECT_EQ(returned->body, "moved body");

  // A POST answered with 302 is followed with a GET, as browsers do (/text takes no POST).
  auto posted = HttpClient(following, loop).send({"POST", server.url("/moved"), {}, "form=1"});
  ASSERT_TRUE(posted) << posted.error();
  EXPECT_EQ(posted->status, 200);
  EXPECT_EQ(posted->body, "hello");
}

TEST_F(TransferLoopTest, AHeldBodyWaitsForResume) {
  for (const char* path : {"/big", "/empty"}) {
    SCOPED_TRACE(path);
    auto record = start(path, AfterHead::Hold);
    // Waits for the head and not for the end, since the end must not come before resume.
    ASSERT_TRUE(record->wait_for([&] { return record->id.has_value(); }));
    // Gives a body or an end that slips past the hold time to show up; without the pause the check
    // could pass merely by being early.
    std::this_thread::sleep_for(100ms);
    {
      std::scoped_lock guard(record->lock);
      EXPECT_EQ(record->events.size(), 1u) << "nothing after a held head, not even the end";
    }
    loop->resume(*record->id);
    ASSERT_TRUE(record->wait_end());
    EXPECT_EQ(record->end, TransferEnd::Complete);
    EXPECT_EQ(record->body.size(), std::string_view(path) == "/big" ? 100'000u : 0u);
  }
}

TEST_F(TransferLoopTest, WaysToCancel) {
  struct Case {
    const char* name;
    const char* path;
    // Left null where a callback's own answer stops the transfer, so the test just waits for the
    // end.
    std::function<void(TransferLoop&, Record&, CancelToken&)> act;  // after the head
    AfterHead after_head = AfterHead::Continue;
    std::size_t stop_after_bytes = SIZE_MAX;
  } cases[] = {
      {"token while streaming", "/endless", [](TransferLoop&, Record&, CancelToken& token) { token.trigger(); }},
      {"token while held", "/endless", [](TransferLoop&, Record&, CancelToken& token) { token.trigger(); },
       AfterHead::Hold},
      {"cancel by identifier", "/endless",
       [](TransferLoop& loop, Record& record, CancelToken&) { loop.cancel(*record.id); }},
      {"the head says stop", "/endless", nullptr, AfterHead::Stop},
      {"the body says stop", "/endless", nullptr, AfterHead::Continue, 3000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto token = std::make_shared<CancelToken>();
    auto record = start(c.path, c.after_head, token, {}, c.stop_after_bytes);
    ASSERT_TRUE(record->wait_for([&] { return record->id.has_value(); }));
    // The clock starts after the head, so only the reaction is measured. The body case must first
    // gather 3000 bytes, about three 5 ms steps of /endless, well within the second.
    auto acted = std::chrono::steady_clock::now();
    if (c.act) c.act(*loop, *record, *token);
    ASSERT_TRUE(record->wait_end());
    EXPECT_LT(std::chrono::steady_clock::now() - acted, 1s);
    EXPECT_EQ(record->end, TransferEnd::Cancelled);
  }
  // A token triggered before the head ends the transfer without one.
  auto token = std::make_shared<CancelToken>();
  auto record = start("/silent", AfterHead::Continue, token);
  // Triggered once the server holds the request (the only one noted in this test) and before it answers.
  ASSERT_TRUE(kestrin::testing::eventually([&] { return !server.client_ports().empty(); }));
  token->trigger();
  ASSERT_TRUE(record->wait_end());
  // The exact list also shows that no head was reported, which a check of the end alone would
  // miss.
  EXPECT_EQ(record->events, std::vector<std::string>{"end cancelled"});
}

TEST_F(TransferLoopTest, FailuresCarryTheTransportsText) {
  HttpSettings settings;
  settings.connect_timeout = 2s;
  auto record = std::make_shared<Record>();
  // Relies on nothing listening on port 1. The start itself still succeeds: a refused connection
  // is reported through the end callback, with the error text beside it.
  ASSERT_TRUE(loop->start(settings, HttpRequest{"GET", "http://127.0.0.1:1/"}, recording(record)));
  ASSERT_TRUE(record->wait_end());
  EXPECT_EQ(record->events, std::vector<std::string>{"end failed"});
  EXPECT_FALSE(record->error.empty());

  // Only http and https are spoken.
  EXPECT_FALSE(HttpClient(settings, loop).send({"GET", "file:///etc/passwd"}));
}

TEST_F(TransferLoopTest, SuccessiveTransfersReuseTheLoopsConnection) {
  HttpClient client({}, loop);
  // Each send blocks until its answer is complete, so the transfers never overlap and the
  // connection is idle again when the next one begins.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(client.send({"GET", server.url("/text")}));
  EXPECT_EQ(server.client_ports().size(), 1u);
}

// The loop starts with its first transfer: first transfers started from several threads at once share one
// start, and every one of them runs.
TEST_F(TransferLoopTest, FirstTransfersFromSeveralThreadsAllRun) {
  // Sized up front, so each thread assigns its own element and the vector never moves them; no
  // lock is needed.
  std::vector<std::shared_ptr<Record>> records(4);
  {
    // The jthreads join when this scope closes, so every record pointer is set before the loop
    // below reads it.
    std::vector<std::jthread> starters;
    for (auto& record : records) starters.emplace_back([&] { record = start("/text"); });
  }
  for (auto& record : records) {
    ASSERT_TRUE(record->wait_end());
    EXPECT_EQ(record->body, "hello");
  }
}

TEST_F(TransferLoopTest, StoppingTheLoopEndsWhatRuns) {
  auto record = start("/endless");
  // Waits for body bytes, so the loop is stopped in the middle of a transfer and not before it has
  // got going.
  ASSERT_TRUE(record->wait_for([&] { return !record->body.empty(); }));
  // Drops the fixture's reference, which destroys the loop. The next line checks without waiting:
  // the end has to be delivered before the destructor returns.
  loop.reset();
  ASSERT_TRUE(record->end.has_value());
  EXPECT_EQ(record->end, TransferEnd::Cancelled);
}

TEST_F(TransferLoopTest, BlockingSendCollectsTheAnswerWithinItsLimit) {
  HttpClient client({}, loop);
  auto response = client.send({"GET", server.url("/text")});
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "hello");

  // The limit is 1000 bytes and the answer has 100,000. The caller gets an error and not a
  // shortened body.
  auto too_large = client.send({"GET", server.url("/big")}, 1000);
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error(), "response body too large");
}

}  // namespace
}  // namespace kestrin::util

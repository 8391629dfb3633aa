// The session store with its keys in a real Secret Service (gnome-keyring in a private D-Bus session).
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include <libsecret/secret.h>

#include "auth/token_store.h"
#include "auth_test_support.h"
#include "core/host.h"

namespace kestrin::auth {
namespace {

using testing::LogCapture;
using testing::read_file;
using testing::TempDir;
using namespace std::chrono_literals;

// The key stores and items_for must use the same service name, or the counts would be taken from
// other items than the ones the stores write.
constexpr const char* kService = core::kAppId;

// The temporary stream is closed at the end of the statement, so the content is in the file before
// the function returns.
void write_file(const std::filesystem::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// Items of the keyring that carry our service and `account`, counted through libsecret itself.
int items_for(const std::string& account) {
  // Made without destroy functions, the table just borrows its strings. They must outlive it,
  // which holds because it is released before the function returns.
  GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attributes, const_cast<char*>("service"), const_cast<char*>(kService));
  g_hash_table_insert(attributes, const_cast<char*>("account"), const_cast<char*>(account.c_str()));
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, nullptr);
  // SECRET_SEARCH_ALL matters: without it the search stops at one match, and a duplicate item
  // would go unnoticed.
  GList* items =
      service ? secret_service_search_sync(service, nullptr, attributes, SECRET_SEARCH_ALL, nullptr, nullptr) : nullptr;
  // A null list has length 0, so an unreachable service counts as no items.
  int count = static_cast<int>(g_list_length(items));
  g_list_free_full(items, g_object_unref);
  if (service) g_object_unref(service);
  g_hash_table_unref(attributes);
  return count;
}

// Runs each test against the shared keyring with a folder of its own. Tests reopen the store
// between steps so that a result has to come from the file and the keyring, not from the memory of
// an earlier object.
class KeyringStore : public ::testing::Test {
 protected:
  // A fresh key store and store each time, as after a restart of the application.
  TokenStore open(const std::string& environment = "production") {
    return TokenStore(dir.path(), environment, make_secret_service_key_store(kService));
  }
  // The keyring outlives the test while the folder does not. A leftover key would break the tests
  // that expect 0 items for an environment.
  void TearDown() override {
    for (const char* environment : {"production", "staging"}) open(environment).clear();
  }

  TempDir dir;
  const TokenSet tokens{"access-1", "refresh-1", "id-1", 1'700'000'000'000, "openid"};
};

TEST_F(KeyringStore, SessionSurvivesRestartWithItsKeyInTheKeyring) {
  open().save(tokens);
  auto key = make_secret_service_key_store(kService)->get("session-key-production");
  // There are two levels to check: the outer result says whether the keyring answered, the inner
  // one whether the item exists.
  ASSERT_TRUE(key) << key.error();
  ASSERT_TRUE(*key);
  EXPECT_EQ((*key)->size(), 32u);
  EXPECT_EQ(items_for("session-key-production"), 1);
  EXPECT_EQ(open().load(), tokens);
}

TEST_F(KeyringStore, EnvironmentsNeverSeeEachOthersSession) {
  open("staging").save(tokens);
  EXPECT_EQ(open("production").load(), std::nullopt);
  // The load above found nothing and must not have created a key on the way.
  EXPECT_EQ(items_for("session-key-production"), 0);
  EXPECT_EQ(items_for("session-key-staging"), 1);
  EXPECT_EQ(open("staging").load(), tokens);
}

TEST_F(KeyringStore, KeyOfTheWrongLengthIsReplaced) {
  open().save(tokens);
  auto keys = make_secret_service_key_store(kService);
  // Half the expected 32 bytes.
  std::vector<std::uint8_t> short_key(16, 1);
  ASSERT_TRUE(keys->set("session-key-production", short_key));
  auto store = open();
  // With a key that cannot be used the file is unreadable for good, so loading reports no session
  // and removes it.
  EXPECT_EQ(store.load(), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(store.file()));
  store.save(tokens);
  EXPECT_EQ((*keys->get("session-key-production"))->size(), 32u);
  // The new key must take the place of the short one, not stand beside it as a second item.
  EXPECT_EQ(items_for("session-key-production"), 1);
  EXPECT_EQ(open().load(), tokens);
}

TEST_F(KeyringStore, TruncatedAndTamperedFilesAreDeleted) {
  open().save(tokens);
  auto file = dir.path() / "session-production.bin";
  const auto good = read_file(file);
  std::string tampered = good;
  // Flips a single bit and leaves the length alone, so a length check could not notice the change.
  tampered[15] ^= 0x40;
  for (const auto& content : {good.substr(0, 12), good.substr(0, good.size() - 5), tampered}) {
    // Written anew in each round because the load of the round before has deleted the file.
    write_file(file, content);
    EXPECT_EQ(open().load(), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(file));
  }
  // The original bytes load again, so the refusals came from the content and the key survived
  // them.
  write_file(file, good);
  EXPECT_EQ(open().load(), tokens);
}

// Unlike a key of the wrong length, a missing key does not cost the file: loading gives nothing
// but leaves it in place, and the next save replaces it under a new key.
TEST_F(KeyringStore, VanishedKeyLeavesTheFileForTheNextSave) {
  open().save(tokens);
  make_secret_service_key_store(kService)->remove("session-key-production");
  auto store = open();
  EXPECT_EQ(store.load(), std::nullopt);
  EXPECT_TRUE(std::filesystem::exists(store.file()));
  store.save(tokens);
  EXPECT_EQ(open().load(), tokens);
}

TEST_F(KeyringStore, ClearRemovesFileAndKeyringItem) {
  auto store = open();
  store.save(tokens);
  store.clear();
  EXPECT_EQ(items_for("session-key-production"), 0);
  EXPECT_FALSE(std::filesystem::exists(store.file()));
  // Asked of the same object, so a session kept in its memory after clear would show up here.
  EXPECT_EQ(store.load(), std::nullopt);
}

// All four threads share one store that has no key yet, so their first saves compete to create it.
// A second key would appear as an extra item or leave a file that a fresh store cannot read.
TEST_F(KeyringStore, ConcurrentSavesAgreeOnOneKey) {
  auto store = open();
  std::vector<std::thread> savers;
  for (int i = 0; i < 4; ++i)
    savers.emplace_back([&store, i, this] {
      // Each thread changes its own copy because the fixture's set is shared and const.
      auto mine = tokens;
      mine.access_token = "access-" + std::to_string(i);
      for (int round = 0; round < 3; ++round) store.save(mine);
    });
  for (auto& saver : savers) saver.join();
  EXPECT_EQ(items_for("session-key-production"), 1);
  auto latest = store.load();
  ASSERT_TRUE(latest);
  // Which save comes last is left open, so the test compares two readers instead of expecting a
  // particular token.
  EXPECT_EQ(open().load(), latest);
}

// Runs alone in its own session: the keyring stays locked afterwards.
TEST(LockedKeyring, SessionsStayInMemoryWithoutAPrompt) {
  TempDir dir;
  const TokenSet tokens{"access-1", std::nullopt, std::nullopt, 1, std::nullopt};
  // Done while the keyring is open, so that a key and a file exist before it is locked.
  TokenStore(dir.path(), "production", make_secret_service_key_store(kService)).save(tokens);

  // The collections must be loaded here, as the call below returns those already known to the
  // service object.
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, nullptr);
  ASSERT_NE(service, nullptr);
  GList* collections = secret_service_get_collections(service);
  // Returns how many collections were locked. Zero would mean that the rest of the test runs
  // against an open keyring.
  ASSERT_GT(secret_service_lock_sync(service, collections, nullptr, nullptr, nullptr), 0);
  g_list_free_full(collections, g_object_unref);
  g_object_unref(service);

  auto started = std::chrono::steady_clock::now();
  TokenStore store(dir.path(), "production", make_secret_service_key_store(kService));
  EXPECT_EQ(store.load(), std::nullopt);
  EXPECT_TRUE(std::filesystem::exists(store.file()));  // kept for when the keyring is unlocked again
  // Installed after the load, so the single message expected below belongs to the save.
  LogCapture log("kestrin_desktop_lib::token_store");
  const TokenSet newer{"access-2", std::nullopt, std::nullopt, 2, std::nullopt};
  store.save(newer);
  // The file still holds access-1, so getting access-2 shows that the copy in memory is used.
  EXPECT_EQ(store.load(), newer);
  auto messages = log.messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_TRUE(messages[0].starts_with("tokens kept in memory only: ")) << messages[0];
  // A prompt would wait for a user who is not there, so the time limit exposes one.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
}

// Runs without any session bus.
TEST(NoSecretService, SessionsStayInMemory) {
  // The variable is set by whoever starts the test without a bus. In an ordinary run a Secret
  // Service may answer and the expectations would not hold.
  if (!std::getenv("KESTRIN_NO_SECRET_SERVICE")) GTEST_SKIP() << "runs only without a session bus";
  TempDir dir;
  // Installed before the first load, so the one message expected below also shows that loading an
  // absent session logs nothing.
  LogCapture log("kestrin_desktop_lib::token_store");
  const TokenSet tokens{"access-1", "refresh-1", std::nullopt, 1, std::nullopt};
  TokenStore store(dir.path(), "production", make_secret_service_key_store(kService));
  EXPECT_EQ(store.load(), std::nullopt);
  store.save(tokens);
  EXPECT_EQ(store.load(), tokens);
  EXPECT_FALSE(std::filesystem::exists(store.file()));
  auto messages = log.messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_TRUE(messages[0].starts_with("tokens kept in memory only: ")) << messages[0];
  // Clearing must drop the copy in memory even though no keyring can be reached.
  store.clear();
  EXPECT_EQ(store.load(), std::nullopt);
}

}  // namespace
}  // namespace kestrin::auth

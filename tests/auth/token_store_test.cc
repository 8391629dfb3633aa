// The session store's file format and failure handling, with keys held in memory.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <fstream>
#include <functional>
#include <thread>

#include "auth/crypto.h"
#include "auth/token_store.h"
#include "auth_test_support.h"

namespace kestrin::auth {
namespace {

using testing::LogCapture;
using testing::MemoryKeyStore;
using testing::read_file;
using testing::TempDir;

void write_file(const std::filesystem::path& path, const std::string& content) {
  // The temporary stream closes at the end of the statement, so the bytes are on file when the
  // function returns and the next load can read them. Binary mode keeps them exactly as given.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// GoogleTest builds a new fixture for each test, so files and keys do not carry over between
// tests. Within a test, the stores from `make` share `dir` and `keys` but not their in-memory
// session: what a newly made store loads has to come from disk, while a store that has saved may
// answer from memory. The assertions depend on that difference.
class TokenStoreTest : public ::testing::Test {
 protected:
  TokenStore make(const std::string& environment = "production") { return TokenStore(dir.path(), environment, keys); }

  TempDir dir;
  // Shared with the stores, so a test can remove, replace or fail keys while a store is in use.
  std::shared_ptr<MemoryKeyStore> keys = std::make_shared<MemoryKeyStore>();
  const TokenSet full{"access-1", "refresh-1", "id-1", 1'700'000'000'000, "openid"};
  const TokenSet minimal{"access-2", std::nullopt, std::nullopt, 5, std::nullopt};
};

TEST_F(TokenStoreTest, SavedSessionSurvivesANewStoreAndIsEncrypted) {
  {
    auto store = make();
    store.save(full);
  }
  auto file = dir.path() / "session-production.bin";
  auto content = read_file(file);
  // 28 bytes are added to the JSON: a 12-byte nonce in front and a 16-byte tag at the end. The
  // ciphertext itself is as long as the plaintext.
  EXPECT_EQ(content.size(), to_stored_json(full).size() + 28);
  EXPECT_EQ(content.find("access-1"), std::string::npos);
  EXPECT_EQ(keys->item("session-key-production")->size(), 32u);
  struct stat info{};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "session-production.bin.tmp"));

  auto reopened = make();
  EXPECT_EQ(reopened.load(), full);
  auto minimal_store = make();
  minimal_store.save(minimal);
  // Absent optionals are left out of the JSON, not written as null: the text here is 40 bytes, so
  // the file has 68.
  EXPECT_EQ(read_file(file).size(), std::string(R"({"accessToken":"access-2","expiresAt":5})").size() + 28);
}

TEST_F(TokenStoreTest, EnvironmentsHaveTheirOwnFileAndKey) {
  make("staging").save(full);
  // Loading an environment that has no session must not create its file or key, which the checks
  // on the production names below confirm.
  EXPECT_EQ(make("production").load(), std::nullopt);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "session-staging.bin"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "session-production.bin"));
  EXPECT_TRUE(keys->item("session-key-staging"));
  EXPECT_FALSE(keys->item("session-key-production"));
  EXPECT_EQ(make("staging").load(), full);
}

TEST_F(TokenStoreTest, EachSaveUsesANewNonceWithTheSameKey) {
  auto store = make();
  store.save(full);
  auto first = read_file(store.file());
  store.save(full);
  auto second = read_file(store.file());
  // The nonce is the first 12 bytes of the file. Session and key are the same for both saves, so a
  // repeated nonce would give two identical files.
  EXPECT_NE(first.substr(0, 12), second.substr(0, 12));
  EXPECT_NE(first, second);
  EXPECT_EQ(keys->writes(), 1);
  EXPECT_EQ(make().load(), full);
}

TEST_F(TokenStoreTest, UnreadableFilesAreDeleted) {
  make().save(full);
  const auto file = dir.path() / "session-production.bin";
  const auto good = read_file(file);
  struct Case {
    const char* name;
    std::string content;
  };
  std::string tampered = good;
  // Offset 20 is past the 12-byte nonce, so this changes byte 8 of the ciphertext. The last byte,
  // changed below, belongs to the tag.
  tampered[20] ^= 1;
  std::string wrong_tag = good;
  wrong_tag.back() ^= 1;
  // The lengths step through the layout: 12 is a nonce alone, and 27 is one byte short of the 28
  // that nonce and tag need. Losing the final byte of a full file leaves enough length, so there
  // the authentication has to fail.
  const Case cases[] = {
      {"empty", ""},
      {"nonce only", good.substr(0, 12)},
      {"one byte after the nonce", good.substr(0, 13)},
      {"no room for a tag", good.substr(0, 27)},
      {"truncated ciphertext", good.substr(0, good.size() - 1)},
      {"tampered ciphertext", tampered},
      {"tampered tag", wrong_tag},
  };
  for (const auto& c : cases) {
    write_file(file, c.content);
    // A new store for each case has no session in memory, and the key is still valid, so the
    // result depends on the file's content alone.
    EXPECT_EQ(make().load(), std::nullopt) << c.name;
    EXPECT_FALSE(std::filesystem::exists(file)) << c.name;
  }
}

TEST_F(TokenStoreTest, AuthenticCiphertextThatIsNotATokenSetIsDeleted) {
  // A 28-byte file: nonce and tag around an empty ciphertext, sealed with the right key.
  auto store = make();
  store.save(full);
  auto key = *keys->item("session-key-production");
  std::array<std::uint8_t, 12> nonce{};
  // The span has a fixed extent of 32, so the key must hold at least that many bytes; the save
  // above created it. The nonce passed here must equal the 12 bytes that start `content`, or the
  // file would fail authentication before its plaintext is looked at.
  auto sealed = crypto::seal(std::span<const std::uint8_t, 32>(key.data(), 32), nonce, "");
  ASSERT_TRUE(sealed);
  std::string content(12, '\0');
  content.append(sealed->begin(), sealed->end());
  ASSERT_EQ(content.size(), 28u);
  write_file(store.file(), content);
  EXPECT_EQ(make().load(), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(store.file()));
}

TEST_F(TokenStoreTest, MissingKeyKeepsTheFileUntilTheNextSave) {
  make().save(full);
  keys->remove("session-key-production");
  auto store = make();
  // A missing key differs from a key of the wrong length: here the load leaves the file in place,
  // while in the next test it deletes it.
  EXPECT_EQ(store.load(), std::nullopt);
  EXPECT_TRUE(std::filesystem::exists(store.file()));
  store.save(minimal);
  EXPECT_EQ(keys->item("session-key-production")->size(), 32u);
  EXPECT_EQ(make().load(), minimal);
}

TEST_F(TokenStoreTest, KeyOfTheWrongLengthDeletesTheFileAndIsReplacedOnSave) {
  make().save(full);
  keys->put("session-key-production", std::vector<std::uint8_t>(16, 7));
  auto store = make();
  EXPECT_EQ(store.load(), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(store.file()));
  store.save(full);
  EXPECT_EQ(keys->item("session-key-production")->size(), 32u);
  EXPECT_EQ(make().load(), full);
}

TEST_F(TokenStoreTest, KeyringErrorsKeepTheSessionInMemoryWithOneWarning) {
  LogCapture log("kestrin_desktop_lib::token_store");
  keys->failure = "the keyring is locked";
  auto store = make();
  store.save(full);
  // The same store answers from memory, since nothing reached the disk. Save and load together
  // produce a single warning.
  EXPECT_EQ(store.load(), full);
  EXPECT_FALSE(std::filesystem::exists(store.file()));
  EXPECT_EQ(log.messages(), std::vector<std::string>{"tokens kept in memory only: the keyring is locked"});
  // A load that cannot reach the keyring leaves a file where it is.
  keys->failure.reset();
  make().save(full);
  keys->failure = "no secret service";
  // This store has never saved, so it has no memory to fall back on. `store.file()` below is the
  // same path, as both use the same folder and environment.
  EXPECT_EQ(make().load(), std::nullopt);
  EXPECT_TRUE(std::filesystem::exists(store.file()));
}

TEST_F(TokenStoreTest, UnwritableFolderKeepsTheSessionInMemoryWithOneWarning) {
  // A regular file in the data folder's place: creating the folder fails even for root.
  auto blocked = dir.path() / "blocked";
  write_file(blocked, "a file where the data folder should be");
  LogCapture log("kestrin_desktop_lib::token_store");
  TokenStore store(blocked / "data", "production", keys);
  store.save(full);
  EXPECT_EQ(store.load(), full);
  auto messages = log.messages();
  ASSERT_EQ(messages.size(), 1u);
  // Only the prefix is compared, because the rest describes the failure. The warning must not
  // contain the token.
  EXPECT_TRUE(messages[0].starts_with("tokens kept in memory only: ")) << messages[0];
  EXPECT_EQ(messages[0].find("access-1"), std::string::npos);
}

TEST_F(TokenStoreTest, SessionFileIsPrivateWhateverTheUmask) {
  // With a umask of 0 no permission bits are masked, so 0600 has to come from the store. The umask
  // belongs to the whole process and is restored before the first assertion that could leave the
  // test early.
  const mode_t saved_umask = ::umask(0);
  auto store = make();
  store.save(full);
  ::umask(saved_umask);
  struct stat info{};
  ASSERT_EQ(::stat(store.file().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(TokenStoreTest, WhatIsNotAReadableSessionFileIsLeftAloneWithOneWarning) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> make;
  };
  const Case cases[] = {
      {"folder", [](const std::filesystem::path& p) { std::filesystem::create_directories(p / "inside"); }},
      // Opening a pipe for reading would wait for a writer that never comes.
      {"fifo", [](const std::filesystem::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"over the limit",
       [](const std::filesystem::path& p) { write_file(p, std::string(kSessionFileLimit + 1, 'x')); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own folder, as the object left at the session path by one case would be
    // in the way of the next.
    TempDir folder;
    auto keys_with_item = std::make_shared<MemoryKeyStore>();
    // A key of the right length is in place, so a missing or malformed key cannot be the reason
    // the load returns nothing.
    keys_with_item->put("session-key-production", std::vector<std::uint8_t>(32, 1));
    TokenStore store(folder.path(), "production", keys_with_item);
    c.make(store.file());
    const auto type = std::filesystem::symlink_status(store.file()).type();
    // `file_size` is meaningful for regular files, so the other kinds get 0 and skip the size
    // check below.
    const auto size = type == std::filesystem::file_type::regular ? std::filesystem::file_size(store.file()) : 0;
    LogCapture log("kestrin_desktop_lib::token_store");
    EXPECT_EQ(store.load(), std::nullopt);
    EXPECT_EQ(store.load(), std::nullopt);  // read again, refused again, not logged again
    auto messages = log.messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_TRUE(messages[0].starts_with("session file unreadable: ")) << messages[0];
    EXPECT_EQ(std::filesystem::symlink_status(store.file()).type(), type);
    if (type == std::filesystem::file_type::regular) {
      EXPECT_EQ(std::filesystem::file_size(store.file()), size);
    }
    if (type == std::filesystem::file_type::directory) {
      EXPECT_TRUE(std::filesystem::exists(store.file() / "inside"));
    }
  }
}

TEST_F(TokenStoreTest, DanglingLinkIsNoSessionAndIsReplacedByTheNextSave) {
  auto store = make();
  // The relative target resolves against the link's own folder, which is why the last checks look
  // for `elsewhere.bin` in `dir`.
  std::filesystem::create_symlink("elsewhere.bin", store.file());
  LogCapture log("kestrin_desktop_lib::token_store");
  EXPECT_EQ(store.load(), std::nullopt);
  EXPECT_TRUE(log.messages().empty());  // nothing there: the normal first start
  store.save(full);
  // `symlink_status` does not follow links, so a regular file here means the link itself was
  // replaced, not written through.
  EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(store.file())));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "elsewhere.bin"));
  EXPECT_EQ(make().load(), full);
}

TEST_F(TokenStoreTest, ClearForgetsMemoryFileAndKey) {
  auto store = make();
  store.save(full);
  store.clear();
  EXPECT_EQ(store.load(), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(store.file()));
  EXPECT_FALSE(keys->item("session-key-production"));
  store.clear();  // nothing left to delete is fine
}

TEST_F(TokenStoreTest, ConditionalWritesLoseToNewerSessions) {
  auto store = make();
  store.save(full);
  // The first argument must match the access token of the current session. On a mismatch the call
  // returns false and changes nothing, so `full` is still loaded below.
  EXPECT_FALSE(store.save_if_current("someone else's token", minimal));
  EXPECT_FALSE(store.clear_if_current("someone else's token"));
  EXPECT_EQ(store.load(), full);
  EXPECT_TRUE(store.save_if_current("access-1", minimal));
  EXPECT_EQ(make().load(), minimal);
  EXPECT_TRUE(store.clear_if_current("access-2"));
  EXPECT_EQ(make().load(), std::nullopt);
  EXPECT_FALSE(store.save_if_current("access-2", full));  // cleared: nothing to replace
}

TEST_F(TokenStoreTest, ConcurrentSavesCreateOneKeyAndLeaveTheLastSessionOnDisk) {
  auto store = make();
  std::vector<std::thread> savers;
  for (int i = 0; i < 8; ++i)
    savers.emplace_back([&store, i] {
      for (int round = 0; round < 20; ++round)
        store.save(TokenSet{"access-" + std::to_string(i), std::nullopt, std::nullopt, 1, std::nullopt});
    });
  for (auto& saver : savers) saver.join();
  // 160 saves from eight threads start without a key, yet one key is written. Two threads each
  // creating their own could leave a file sealed with a key that was then overwritten.
  EXPECT_EQ(keys->writes(), 1);
  auto in_memory = store.load();
  ASSERT_TRUE(in_memory);
  // Any of the eight tokens may be saved last, so the test compares disk with memory instead of
  // expecting a particular one.
  EXPECT_EQ(make().load(), in_memory);
}

}  // namespace
}  // namespace kestrin::auth

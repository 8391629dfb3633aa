// The environment catalogue and the persisted environment choice.
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include "config/environments.h"
#include "config/environments_data.h"
#include "config/settings.h"
#include "support/test_host.h"

namespace kestrin::config {
namespace {

// A missing file and an empty one are separate cases: std::nullopt writes nothing, while ""
// creates a file of zero bytes.
struct SettingsCase {
  const char* name;
  std::optional<std::string> file;  // nothing: no settings file
  Environment expected;
};

TEST(Settings, SelectionFallsBackToProductionUnlessTheFileNamesOneEnvironmentOnce) {
  // The member counts only at the top level of an object, exactly once, as a string with an exact
  // name; two equal values are still a repeat. For the size limit, the object's text is 25 bytes
  // long, so kSettingsFileLimit - 25 blanks fill the file exactly to the limit and one blank more
  // goes over it.
  const SettingsCase cases[] = {
      {"missing file", std::nullopt, Environment::Production},
      {"staging", R"({"environment":"staging"})", Environment::Staging},
      {"other members ignored", R"({"theme":"dark","environment":"preproduction","n":[1]})",
       Environment::Preproduction},
      {"repeated member", R"({"environment":"staging","environment":"staging"})", Environment::Production},
      {"not JSON", "environment=staging", Environment::Production},
      {"empty file", "", Environment::Production},
      {"not an object", R"(["staging"])", Environment::Production},
      {"unknown name", R"({"environment":"Staging"})", Environment::Production},
      {"not a string", R"({"environment":2})", Environment::Production},
      {"nested member only", R"({"x":{"environment":"staging"}})", Environment::Production},
      {"nested repeat is not a repeat", R"({"x":{"environment":1},"environment":"staging"})", Environment::Staging},
      {"truncated", R"({"environment":"stag)", Environment::Production},
      {"null member", R"({"environment":null})", Environment::Production},
      {"a bare name", R"("staging")", Environment::Production},
      {"deep nesting", std::string(30'000, '[') + std::string(30'000, ']'), Environment::Production},
      {"padded to the limit", R"({"environment":"staging"})" + std::string(kSettingsFileLimit - 25, ' '),
       Environment::Staging},
      {"one byte over the limit", R"({"environment":"staging"})" + std::string(kSettingsFileLimit - 24, ' '),
       Environment::Production},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh folder, so no file is left over from the case before.
    testing::TempHome home;
    // The temporary stream closes the file at the end of the statement, before it is loaded.
    if (c.file) std::ofstream(home.path() / kSettingsFileName) << *c.file;
    EXPECT_EQ(load_selected_environment(home.path()), c.expected);
  }
}

TEST(Settings, WhatIsNotAReadableFileSelectsProductionAndStaysInPlace) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> make;
  };
  // A fatal assertion may stand only in a function returning void, as these lambdas do, and it
  // leaves just the lambda.
  const Case cases[] = {
      {"folder", [](const std::filesystem::path& p) { std::filesystem::create_directories(p / "inside"); }},
      // Opening a pipe for reading would wait for a writer that never comes.
      {"fifo", [](const std::filesystem::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"dangling link", [](const std::filesystem::path& p) { std::filesystem::create_symlink("gone.json", p); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempHome home;
    const auto file = home.path() / kSettingsFileName;
    c.make(file);
    // symlink_status looks at the link itself. Following it would report the dangling link as not
    // found, and its removal would go unnoticed. Comparing the type before and after shows that
    // loading neither removed nor replaced the entry.
    const auto type = std::filesystem::symlink_status(file).type();
    EXPECT_EQ(load_selected_environment(home.path()), Environment::Production);
    EXPECT_EQ(std::filesystem::symlink_status(file).type(), type);
  }
}

TEST(Settings, SavedFileIsTheIndentedObjectWithOneLineFeed) {
  testing::TempHome home;
  auto file = home.path() / "data" / kSettingsFileName;
  ASSERT_TRUE(save_settings(file, Environment::Staging));
  EXPECT_EQ(testing::read_file(file), "{\n  \"environment\": \"staging\"\n}\n");
  // Saving goes through this temporary file, so a successful save must not leave it behind. The
  // load below then checks that the reader accepts what the writer produced.
  EXPECT_FALSE(std::filesystem::exists(home.path() / "data" / "settings.json.tmp"));
  EXPECT_EQ(load_selected_environment(home.path() / "data"), Environment::Staging);
}

TEST(Settings, FailedWriteLeavesTheFileAndReportsTheSystemError) {
  testing::TempHome home;
  auto file = home.path() / kSettingsFileName;
  // This first save has to succeed, as it provides the older choice that must survive the failed
  // one.
  ASSERT_TRUE(save_settings(file, Environment::Preproduction));
  // A folder where the temporary file must go makes the write fail.
  std::filesystem::create_directory(home.path() / "settings.json.tmp");
  auto saved = save_settings(file, Environment::Staging);
  ASSERT_FALSE(saved);
  // The error is the bare system text, without a path or a prefix.
  EXPECT_EQ(saved.error(), "Is a directory");
  EXPECT_EQ(load_selected_environment(home.path()), Environment::Preproduction);
}

TEST(Catalogue, NamesMatchExactly) {
  EXPECT_EQ(environment_from_name("staging"), Environment::Staging);
  // Wrong case, a trailing blank, an empty name and an abbreviation are each refused; nothing is
  // trimmed or folded.
  for (const char* name : {"Staging", "production ", "", "prod"}) EXPECT_FALSE(environment_from_name(name)) << name;
}

// These relations belong to the embedded catalogue. The one the cloud test world installs would
// not meet them, as its identityUrl ends in a slash, for example.
TEST(Catalogue, EmbeddedCatalogueIsCompleteAndFollowsTheAddressForms) {
  ASSERT_TRUE(validate_catalogue(kEmbeddedEnvironments));
  for (auto environment : kAllEnvironments) {
    auto urls = lookup_environment(environment);
    SCOPED_TRACE(std::string(environment_name(environment)));
    EXPECT_TRUE(urls.api_base_url.ends_with("/kestrin-api/"));
    // Together with the check above, this means that server_url ends in a slash, since the API
    // address is the server address with "kestrin-api/" appended directly.
    EXPECT_EQ(urls.api_base_url, urls.server_url + "kestrin-api/");
    EXPECT_FALSE(urls.identity_url.ends_with("/"));
    EXPECT_EQ(urls.settings_url, urls.web_origin + "/settings");
    EXPECT_EQ(urls.dashboard_url, urls.web_origin + "/dashboard");
  }
  // Preproduction and staging share one identity provider, and production has a different one.
  EXPECT_EQ(lookup_environment(Environment::Preproduction).identity_url,
            lookup_environment(Environment::Staging).identity_url);
  EXPECT_NE(lookup_environment(Environment::Production).identity_url,
            lookup_environment(Environment::Staging).identity_url);
}

TEST(Catalogue, IncompleteCataloguesAreRefused) {
  EXPECT_FALSE(validate_catalogue("{}"));
  EXPECT_FALSE(validate_catalogue("not json"));
  std::string missing_member(kEmbeddedEnvironments);
  // 14 is the length of the member name with its two quotes. Only the first occurrence changes, so
  // a single misspelt member must be enough to refuse the catalogue. If the name were not found,
  // replace would throw, so the check cannot pass on unchanged text.
  missing_member.replace(missing_member.find("\"dashboardUrl\""), 14, "\"dashboardURL\"");
  EXPECT_FALSE(validate_catalogue(missing_member));
}

}  // namespace
}  // namespace kestrin::config

/*
 * Gives tests a started headless host together with helpers that send it commands and unwrap the
 * answers. The constructor fills the temporary home before the host starts and then records the
 * canonical paths of both folders. call() sends a command for the approved folder, and ok() and
 * failure() build on it to return the JSON of the result or of the rejection. Members are
 * initialised in declaration order, so host_ must stay ahead of the two paths derived from its
 * home.
 */
#pragma once
// A host whose approved folder is <home>/proj, beside an unapproved <home>/outside.
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "support/test_host.h"

namespace kestrin::local_workspace {

class WorkspaceTest : public ::testing::Test {
 protected:
  WorkspaceTest()
      : host_(testing::TestHostOptions{.before_setup =
                                           [](const testing::TempHome& home) {
                                             std::filesystem::create_directories(home.path() / "proj");
                                             std::filesystem::create_directories(home.path() / "outside");
                                             std::filesystem::create_directories(home.data_dir());
                                             // The stream is a temporary, closed at the end of
                                             // this statement, so the whole list is on disk before
                                             // the host starts.
                                             std::ofstream(home.data_dir() / "local-folders.json")
                                                 << nlohmann::ordered_json::array({(home.path() / "proj").string()});
                                           }}),
        root_(std::filesystem::canonical(host_.home().path() / "proj").string()),
        outside_(std::filesystem::canonical(host_.home().path() / "outside").string()) {}

  /// An absolute path inside the approved folder.
  std::string at(std::string_view relative) const { return root_ + "/" + std::string(relative); }
  [[nodiscard]] core::Outcome call(std::string_view command, core::Json args) {
    // A test that passes its own root, such as outside_, keeps it. Null args work too: contains()
    // is false for them and the assignment turns them into an object.
    if (!args.contains("root")) args["root"] = root_;
    return host_.call(command, std::move(args));
  }
  core::Json ok(std::string_view command, core::Json args) {
    return testing::expect_json(call(command, std::move(args)));
  }
  core::Json failure(std::string_view command, core::Json args) {
    return testing::expect_rejection(call(command, std::move(args)));
  }
  static void write(const std::filesystem::path& file, std::string_view text) {
    // An ofstream creates the file but not the folders above it.
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
  }
  static std::string read(const std::filesystem::path& file) { return testing::read_file(file); }
  /// The HostError wire form.
  static core::Json error(int status, const char* code, const std::string& message) {
    return {{"status", status}, {"code", code}, {"message", message}};
  }

  testing::TestHost host_;
  const std::string root_;
  const std::string outside_;
};

}  // namespace kestrin::local_workspace

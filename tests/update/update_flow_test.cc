// Finding, announcing and installing updates against a loopback HTTPS release server, with releases signed by
// the minisign tool: in process for the refusals and dialogs, and through the driver for the whole flow up to
// the restart into the new version.
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/files.h"
#include "support/run_process.h"
#include "support/test_host.h"
#include "update/installer.h"
#include "update/release_world.h"
#include "url/base64.h"

namespace kestrin::update {
namespace {

namespace fs = std::filesystem;
using core::Json;
using kestrin::testing::read_file;
using kestrin::testing::TempDir;
using kestrin::testing::TestHost;
using kestrin::testing::TestHostOptions;
using testing::Entry;

constexpr const char* kNext = "0.2.0";  // newer than the version under test

struct World {
  TempDir dir;
  testing::SigningKey key = testing::make_key(dir.path(), "release");
  testing::SigningKey other_key = testing::make_key(dir.path(), "other");
  testing::ReleaseServer server;
};
World& world() {
  static World* made = new World();
  return *made;
}

std::string comment_for(const std::string& version, const std::string& platform = testing::this_platform()) {
  return fmt::format("version:{} platform:{}", version, platform);
}

// Everything below a folder, by relative name: file contents (sizes for large files), link targets, "dir".
std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& item : fs::recursive_directory_iterator(root)) {
    std::string name = item.path().lexically_relative(root).string();
    out[name] = item.is_symlink()         ? "-> " + fs::read_symlink(item.path()).string()
                : item.is_directory()     ? "dir"
                : item.file_size() > 4096 ? fmt::format("{} bytes", item.file_size())
                                          : read_file(item.path());
  }
  return out;
}

void make_installation(const fs::path& root, const std::string& version) {
  fs::create_directories(root / "share");
  std::ofstream(root / "kestrin") << "#!/bin/sh\necho " << version << "\n";
  fs::permissions(root / "kestrin", fs::perms::owner_all);
  std::ofstream(root / "share/version") << version;
  std::ofstream(root / kInstallationMarker) << "";
}

// A release archive of `version` as the packaging script makes it: one top folder.
std::string release_archive(const std::string& version) {
  TempDir staging;
  make_installation(staging.path() / "k", version);
  return testing::pack_folder(staging.path() / "k", fmt::format("kestrin-{}-{}", version, testing::this_platform()));
}

// An in-process host whose updater uses the release server and an installation in its own folder.
struct UpdatingHost {
  TempDir install_dir;
  fs::path root = install_dir.path() / "opt/kestrin";
  std::unique_ptr<TestHost> host;
  std::vector<fs::path> restarts;

  explicit UpdatingHost(std::chrono::milliseconds check_delay = std::chrono::milliseconds(0), bool smoke = false,
                        const std::function<void(UpdaterSettings&)>& adjust = {}) {
    make_installation(root, "0.1.0");
    UpdaterSettings settings{.endpoint = world().server.manifest_url(),
                             .public_key = world().key.public_base64,
                             .ca_file = world().server.ca_file().string(),
                             .check_delay = check_delay,
                             .installation = Installation{root, "kestrin"}};
    if (adjust) adjust(settings);
    TestHostOptions options;
    options.smoke_test = smoke;
    options.start.update.settings = settings;
    host = std::make_unique<TestHost>(std::move(options));
    host->shell().set_restart([this](const fs::path& program) -> std::expected<void, std::string> {
      restarts.push_back(program);
      return std::unexpected("test: restart recorded");
    });
  }

  std::optional<Json> wait_for(const Json& line, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    return host->wait_for_line([&](const Json& seen) { return seen == line; }, timeout);
  }
  Json help_menu() { return host->shell().menu_tree().back()["items"].back(); }
  Json dialogs() {
    Json out = Json::array();
    for (const auto& line : host->lines())
      if (line.contains("dialog")) out.push_back(line);
    return out;
  }
};

Json update_event(const std::string& version) {
  return {{"event", "kestrin://update-available"}, {"payload", version}};
}
Json error_dialog(const std::string& text) { return {{"dialog", "error"}, {"title", "Kestrin"}, {"text", text}}; }
Json info_dialog(const std::string& text) { return {{"dialog", "info"}, {"title", "Kestrin"}, {"text", text}}; }
Json restart_item(const std::string& version) {
  return {{"id", "restart-to-update"},
          {"text", "Restart to Update (" + version + ")"},
          {"accelerator", nullptr},
          {"enabled", true}};
}

// Publishes a release: the manifest offering `version` and the archive with its signature.
void publish(const std::string& name, const std::string& version, const std::string& archive,
             const std::string& signature, const std::string& platform = testing::this_platform()) {
  world().server.set_file(name, archive);
  world().server.set_manifest(testing::manifest(version, platform, world().server.file_url(name), signature));
}

// Every way an offered update can be bad: each is found while installing, refused with the error dialog, and
// leaves the installation as it was and the update pending.
TEST(UpdateInstall, RefusesEveryBadDownload) {
  const std::string archive = release_archive(kNext);
  const std::string good = testing::sign(world().key, archive, comment_for(kNext));
  std::string flipped_archive = archive;
  flipped_archive[flipped_archive.size() / 2] ^= 0x01;
  auto edit = [](std::string text, const std::string& from, const std::string& to) {
    return text.replace(text.find(from), from.size(), to);
  };
  const std::string older = release_archive("0.1.5");
  const std::string unsafe = testing::pack_entries({{Entry::Kind::File, "kestrin-0.2.0/kestrin", "x", 0755},
                                                    {Entry::Kind::File, "kestrin-0.2.0/.kestrin-installation", ""},
                                                    {Entry::Kind::Symlink, "kestrin-0.2.0/l", "/etc"}});
  // A complete release but for 64 MiB of zeros in files of 4 MiB, packed into well under a megabyte: part of
  // it is written before the refusal, which must take that away again.
  const std::string bomb = [] {
    std::vector<Entry> entries{{Entry::Kind::File, "kestrin-0.2.0/kestrin", "x", 0755},
                               {Entry::Kind::File, "kestrin-0.2.0/.kestrin-installation", ""}};
    for (int i = 0; i < 16; ++i)
      entries.push_back({Entry::Kind::File, fmt::format("kestrin-0.2.0/zeros{}", i), std::string(4 << 20, '\0')});
    return testing::pack_entries(entries);
  }();

  struct Case {
    const char* name;
    std::string archive;    // served
    std::string signature;  // in the manifest
    std::string error;
    bool serve = true;
  } cases[] = {
      {"bit flip in the archive", flipped_archive, good, "the signature does not match the download"},
      {"truncated archive", archive.substr(0, archive.size() - 100), good, "the signature does not match the download"},
      {"bit flip in the signature", archive,
       [&] {
         auto raw = *util::decode_standard(
             good.substr(good.find('\n') + 1, good.find('\n', good.find('\n') + 1) - good.find('\n') - 1));
         raw[40] ^= 0x01;
         return edit(good, good.substr(good.find('\n') + 1, good.find('\n', good.find('\n') + 1) - good.find('\n') - 1),
                     util::encode_standard(raw));
       }(),
       "the signature does not match the download"},
      {"edited trusted comment", archive, edit(good, "platform:", "platform: "),
       "the trusted comment of the signature is not valid"},
      {"signed by another key", archive, testing::sign(world().other_key, archive, comment_for(kNext)),
       "the signature was made with another key"},
      {"legacy signature labelled prehashed", archive,
       [&] {
         std::string legacy = testing::sign(world().key, archive, comment_for(kNext), true);
         std::size_t start = legacy.find('\n') + 1, end = legacy.find('\n', start);
         auto raw = *util::decode_standard(legacy.substr(start, end - start));
         raw.replace(0, 2, "ED");
         return legacy.substr(0, start) + util::encode_standard(raw) + legacy.substr(end);
       }(),
       "the signature does not match the download"},
      {"replayed older release", older, testing::sign(world().key, older, comment_for("0.1.5")),
       "the signature is for version 0.1.5, not 0.2.0"},
      {"signature of another version", archive, testing::sign(world().key, archive, comment_for("0.1.5")),
       "the signature is for version 0.1.5, not 0.2.0"},
      {"signature without a version", archive, testing::sign(world().key, archive, "timestamp:1 file:k.tar.gz"),
       "the signature is for version (none), not 0.2.0"},
      {"signature of another platform", archive,
       testing::sign(world().key, archive, comment_for(kNext, "linux-riscv64")),
       "the signature is for platform linux-riscv64, not " + testing::this_platform()},
      {"unsafe archive, properly signed", unsafe, testing::sign(world().key, unsafe, comment_for(kNext)),
       "the update archive is not valid: link kestrin-0.2.0/l points outside the folder"},
      {"decompression bomb, properly signed", bomb, testing::sign(world().key, bomb, comment_for(kNext)),
       "the update archive is not valid: the content is too large"},
      {"download not found", archive, good, "Download request failed with status: 404", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    publish(c.name, kNext, c.archive, c.signature);
    if (!c.serve) world().server.remove_file(c.name);
    UpdatingHost updating;
    auto before = tree(updating.install_dir.path());
    ASSERT_TRUE(updating.wait_for(update_event(kNext)));
    auto rejection = kestrin::testing::expect_rejection(updating.host->call("update_apply"));
    EXPECT_EQ(rejection, c.error);
    EXPECT_TRUE(updating.wait_for(error_dialog("Could not install the update: " + c.error)));
    updating.host->run_pending();
    EXPECT_EQ(tree(updating.install_dir.path()), before);
    EXPECT_TRUE(updating.restarts.empty());
    // Still pending, so the user can try again.
    EXPECT_EQ(kestrin::testing::expect_json(updating.host->call("update_pending")), kNext);
    EXPECT_EQ(updating.help_menu(), restart_item(kNext));
  }
}

// Ends the stalled answers of a server before what waits for them is torn down.
struct StallsReleased {
  testing::ReleaseServer& server;
  ~StallsReleased() { server.release_stalls(); }
};

// The limits a stalled transfer runs into: nothing arriving for a while, or the whole exchange taking too long.
struct StallLimit {
  const char* name;
  std::chrono::seconds stall_time;
  std::chrono::milliseconds total;
  const char* error_part;  // in the transport's error text
};
const StallLimit kStallLimits[] = {
    {"nothing arrives for two seconds", std::chrono::seconds(2), std::chrono::hours(1), "too slow"},
    {"the exchange takes too long", std::chrono::hours(1), std::chrono::seconds(3), "timed out"},
};

enum class Limited { Check, Download };
std::function<void(UpdaterSettings&)> limited_by(const StallLimit& limit, const testing::ReleaseServer& server,
                                                 Limited which) {
  return [&limit, &server, which](UpdaterSettings& settings) {
    settings.endpoint = server.manifest_url();
    settings.ca_file = server.ca_file().string();
    settings.stall_time = limit.stall_time;
    (which == Limited::Check ? settings.check_timeout : settings.download_timeout) = limit.total;
  };
}

bool is_error_dialog(const Json& line, std::string_view prefix, std::string_view part) {
  if (line.value("dialog", "") != "error" || line.value("title", "") != "Kestrin") return false;
  std::string text = line.value("text", "");
  return text.starts_with(prefix) && text.find(part) != std::string::npos;
}

// A release server that sends the head and part of the manifest, then nothing: the check fails instead of
// waiting for ever.
TEST(UpdateCheck, AStalledServerFailsTheCheck) {
  for (const auto& limit : kStallLimits) {
    SCOPED_TRACE(limit.name);
    testing::ReleaseServer server;
    server.stall("/latest.json", R"({"version": "0.2.0", )", 4096);
    UpdatingHost updating(std::chrono::hours(1), false, limited_by(limit, server, Limited::Check));
    StallsReleased released{server};
    ASSERT_TRUE(updating.host->shell().activate_menu_item("updates"));
    EXPECT_TRUE(updating.host->wait_for_line([&](const Json& line) {
      return is_error_dialog(line, "Could not check for updates: ", limit.error_part);
    })) << updating.dialogs().dump();
    updating.host->run_pending();
    EXPECT_EQ(kestrin::testing::expect_json(updating.host->call("update_pending")), nullptr);
    EXPECT_EQ(updating.help_menu()["id"], "updates");
  }
}

// The same for the download: it fails, the user is told, and the update is pending again, so that the menu's
// "Restart to Update" installs it once the server answers.
TEST(UpdateInstall, AStalledDownloadFailsAndLeavesTheUpdatePending) {
  const std::string archive = release_archive(kNext);
  const std::string signature = testing::sign(world().key, archive, comment_for(kNext));
  for (const auto& limit : kStallLimits) {
    SCOPED_TRACE(limit.name);
    testing::ReleaseServer server;
    server.set_manifest(testing::manifest(kNext, testing::this_platform(), server.file_url("r.tar.gz"), signature));
    server.stall("/files/r.tar.gz", archive.substr(0, 100), archive.size());
    UpdatingHost updating(std::chrono::milliseconds(0), false, limited_by(limit, server, Limited::Download));
    StallsReleased released{server};
    ASSERT_TRUE(updating.wait_for(update_event(kNext)));

    auto rejection = kestrin::testing::expect_rejection(updating.host->call("update_apply"));
    ASSERT_TRUE(rejection.is_string());
    EXPECT_NE(rejection.get<std::string>().find(limit.error_part), std::string::npos) << rejection;
    EXPECT_TRUE(updating.wait_for(error_dialog("Could not install the update: " + rejection.get<std::string>())));
    updating.host->run_pending();
    EXPECT_EQ(kestrin::testing::expect_json(updating.host->call("update_pending")), kNext);
    EXPECT_EQ(updating.help_menu(), restart_item(kNext));
    EXPECT_TRUE(updating.restarts.empty());

    server.clear_special_paths();
    server.set_file("r.tar.gz", archive);
    // The restart replaces the page: a page that holds unsaved work and stays keeps the update waiting.
    updating.host->shell().set_page_leaves(false);
    ASSERT_TRUE(updating.host->shell().activate_menu_item("restart-to-update"));
    EXPECT_FALSE(
        updating.wait_for(error_dialog("Could not restart Kestrin: test: restart recorded"), std::chrono::seconds(2)));
    EXPECT_EQ(kestrin::testing::expect_json(updating.host->call("update_pending")), kNext);
    EXPECT_EQ(read_file(updating.root / "share/version"), "0.1.0");
    updating.host->shell().set_page_leaves(true);
    ASSERT_TRUE(updating.host->shell().activate_menu_item("restart-to-update"));
    EXPECT_TRUE(updating.wait_for(error_dialog("Could not restart Kestrin: test: restart recorded")));
    EXPECT_EQ(read_file(updating.root / "share/version"), kNext);
  }
}

// The manifest and the download come over https only, redirects included: a plain http server on the path is
// never even asked, however it is reached.
TEST(UpdateCheck, TrustsOnlyHttps) {
  const std::string archive = release_archive(kNext);
  const std::string signature = testing::sign(world().key, archive, comment_for(kNext));
  testing::ReleaseServer secure;
  testing::ReleaseServer plain(testing::ReleaseServer::Scheme::Http);
  plain.set_file("r.tar.gz", archive);
  plain.set_manifest(testing::manifest(kNext, testing::this_platform(), secure.file_url("r.tar.gz"), signature));
  secure.set_file("r.tar.gz", archive);

  struct Case {
    const char* name;
    std::string endpoint;
    std::function<void()> arrange;
    bool offered;             // the check finds the update; its installation fails
    std::string check_error;  // otherwise the check fails (empty: any transport error)
  } cases[] = {
      {"an http endpoint", plain.manifest_url(), [] {}, false, ""},
      {"an https endpoint redirected to http", secure.manifest_url(),
       [&] { secure.redirect("/latest.json", plain.manifest_url()); }, false, ""},
      {"an http download address", secure.manifest_url(),
       [&] {
         secure.set_manifest(testing::manifest(kNext, testing::this_platform(), plain.file_url("r.tar.gz"), signature));
       },
       false, "the download address of " + testing::this_platform() + " is not an https URL"},
      {"an https download redirected to http", secure.manifest_url(),
       [&] {
         secure.set_manifest(
             testing::manifest(kNext, testing::this_platform(), secure.file_url("moved.tar.gz"), signature));
         secure.redirect("/files/moved.tar.gz", plain.file_url("r.tar.gz"));
       },
       true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    secure.clear_special_paths();
    c.arrange();
    UpdatingHost updating(std::chrono::hours(1), false, [&](UpdaterSettings& settings) {
      settings.endpoint = c.endpoint;
      settings.ca_file = secure.ca_file().string();
    });
    updating.host->shell().answer_question("Later");
    ASSERT_TRUE(updating.host->shell().activate_menu_item("updates"));
    if (!c.offered) {
      EXPECT_TRUE(updating.host->wait_for_line([&](const Json& line) {
        return c.check_error.empty() ? is_error_dialog(line, "Could not check for updates: ", "")
                                     : line == error_dialog("Could not check for updates: " + c.check_error);
      })) << updating.dialogs().dump();
      updating.host->run_pending();
      EXPECT_EQ(kestrin::testing::expect_json(updating.host->call("update_pending")), nullptr);
      EXPECT_EQ(updating.help_menu()["id"], "updates");
    } else {
      ASSERT_TRUE(updating.wait_for(update_event(kNext)));
      auto rejection = kestrin::testing::expect_rejection(updating.host->call("update_apply"));
      EXPECT_TRUE(updating.host->wait_for_line(
          [](const Json& line) { return is_error_dialog(line, "Could not install the update: ", ""); }));
      EXPECT_EQ(kestrin::testing::expect_json(updating.host->call("update_pending")), kNext);
      EXPECT_TRUE(updating.restarts.empty()) << rejection;
      EXPECT_EQ(read_file(updating.root / "share/version"), "0.1.0");
    }
    EXPECT_TRUE(plain.seen().empty()) << plain.seen().size() << " requests reached the http server";
  }
}

TEST(UpdateInstall, InstallsAVerifiedDownloadAndRestartsIntoIt) {
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy signature" : "prehashed signature");
    const std::string archive = release_archive(kNext);
    publish("good.tar.gz", kNext, archive, testing::sign(world().key, archive, comment_for(kNext), legacy));
    UpdatingHost updating;
    ASSERT_TRUE(updating.wait_for(update_event(kNext)));
    // The restart of this test only records; the call is answered with why the process is still here.
    EXPECT_EQ(kestrin::testing::expect_rejection(updating.host->call("update_apply")), "test: restart recorded");
    EXPECT_EQ(updating.restarts, std::vector<fs::path>{updating.root / "kestrin"});
    EXPECT_EQ(read_file(updating.root / "share/version"), kNext);
    EXPECT_EQ(tree(updating.install_dir.path() / "opt").size(), 5u);  // the folder with its four entries
    bool downloaded_as_bytes = false;
    for (const auto& [path, accept] : world().server.seen())
      if (path == "/files/good.tar.gz") downloaded_as_bytes = accept == "application/octet-stream";
    EXPECT_TRUE(downloaded_as_bytes);
  }
}

TEST(UpdateCheck, InteractiveChecksTellWhatTheyFound) {
  const std::string archive = release_archive(kNext);
  const std::string signature = testing::sign(world().key, archive, comment_for(kNext));
  struct Case {
    const char* name;
    std::function<void()> publish_release;
    Json dialog;
  } cases[] = {
      {"the running version", [&] { publish("same", "0.1.0", archive, signature); },
       info_dialog("You're running the latest version.")},
      {"an older version", [&] { publish("older", "0.0.9", archive, signature); },
       info_dialog("You're running the latest version.")},
      {"another platform only", [&] { publish("other", kNext, archive, signature, "darwin-aarch64"); },
       error_dialog("Could not check for updates: the manifest has no entry for " + testing::this_platform())},
      {"no manifest", [&] { world().server.set_manifest("not json"); },
       error_dialog("Could not check for updates: the manifest is not a JSON object")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.publish_release();
    UpdatingHost updating(std::chrono::hours(1));
    ASSERT_TRUE(updating.host->shell().activate_menu_item("updates"));
    ASSERT_TRUE(updating.wait_for(c.dialog)) << updating.dialogs().dump();
    updating.host->run_pending();
    EXPECT_EQ(updating.help_menu()["id"], "updates");
    EXPECT_EQ(kestrin::testing::expect_json(updating.host->call("update_pending")), nullptr);
    for (const auto& line : updating.host->lines()) EXPECT_FALSE(line.contains("event")) << line.dump();
  }
}

TEST(UpdateCheck, AnInteractiveCheckOffersTheUpdate) {
  const std::string archive = release_archive(kNext);
  publish("offered.tar.gz", kNext, archive, testing::sign(world().key, archive, comment_for(kNext)));
  for (const char* answer : {"Later", "Restart to Update"}) {
    SCOPED_TRACE(answer);
    UpdatingHost updating(std::chrono::hours(1));
    EXPECT_EQ(kestrin::testing::expect_json(updating.host->call("update_pending")), nullptr);
    updating.host->shell().answer_question(answer);
    ASSERT_TRUE(updating.host->shell().activate_menu_item("updates"));
    ASSERT_TRUE(updating.wait_for({{"dialog", "ask"},
                                   {"title", "Update available"},
                                   {"text", "Kestrin 0.2.0 is available."},
                                   {"buttons", {"Restart to Update", "Later"}}}));
    EXPECT_TRUE(updating.wait_for(update_event(kNext)));
    if (std::string(answer) == "Later") {
      updating.host->run_pending();
      EXPECT_EQ(updating.help_menu(), restart_item(kNext));
      EXPECT_TRUE(updating.restarts.empty());
    } else {
      ASSERT_TRUE(updating.wait_for(error_dialog("Could not restart Kestrin: test: restart recorded")));
      EXPECT_EQ(updating.restarts.size(), 1u);
      EXPECT_EQ(read_file(updating.root / "share/version"), kNext);
    }
  }
}

TEST(UpdateCheck, ASmokeTestMakesNoCheck) {
  world().server.set_manifest(testing::manifest(kNext, testing::this_platform(), "https://localhost:1/x", "x"));
  auto requests_before = world().server.seen().size();
  {
    UpdatingHost smoke(std::chrono::milliseconds(0), /*smoke=*/true);
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    smoke.host->run_pending();
    for (const auto& line : smoke.host->lines()) EXPECT_FALSE(line.contains("event")) << line.dump();
  }
  EXPECT_EQ(world().server.seen().size(), requests_before);
}

TEST(UpdateCheck, ABuildWithoutAnUpdaterSaysSo) {
  TestHost host;
  EXPECT_EQ(kestrin::testing::expect_json(host.call("update_pending")), nullptr);
  EXPECT_EQ(kestrin::testing::expect_rejection(host.call("update_apply")), "no update is pending");
  ASSERT_TRUE(host.shell().activate_menu_item("updates"));
  EXPECT_TRUE(host.wait_for_line(
      [](const Json& line) { return line == info_dialog("Updates are not configured for this build."); }));
}

// The whole flow with real programs: the installed driver (this build, 0.1.0) finds 0.2.0 in its silent
// check, offers it in the menu, and update_apply (sent twice at once) replaces its folder and restarts it as
// the 0.2.0 driver, which then answers on the same pipes.
TEST(UpdateFlow, FromTheSilentCheckToTheNewVersionRunning) {
  TempDir dir;
  const fs::path root = dir.path() / "opt/kestrin";
  fs::create_directories(root);
  // An installation holds the supervisor its children run under beside the program.
  fs::copy_file(kestrin::testing::built_program("kestrin-driver"), root / "kestrin-driver");
  fs::copy_file(kestrin::testing::built_program("kestrin-supervisor"), root / "kestrin-supervisor");
  std::ofstream(root / "release.txt") << "0.1.0";
  std::ofstream(root / kInstallationMarker) << "";
  TempDir staging;
  fs::create_directories(staging.path() / "k");
  fs::copy_file(kestrin::testing::built_program("kestrin-driver-next"), staging.path() / "k/kestrin-driver");
  fs::copy_file(kestrin::testing::built_program("kestrin-supervisor"), staging.path() / "k/kestrin-supervisor");
  std::ofstream(staging.path() / "k/release.txt") << kNext;
  std::ofstream(staging.path() / "k" / kInstallationMarker) << "";
  const std::string archive = testing::pack_folder(staging.path() / "k", "kestrin-0.2.0-" + testing::this_platform());
  publish("driver.tar.gz", kNext, archive, testing::sign(world().key, archive, comment_for(kNext)));

  nlohmann::json settings = {{"endpoint", world().server.manifest_url()},
                             {"publicKey", world().key.public_base64},
                             {"caFile", world().server.ca_file().string()},
                             {"checkDelayMs", 0}};
  std::ofstream(dir.path() / "updater.json") << settings.dump();
  fs::create_directories(dir.path() / "home");
  testing::InstalledDriver driver(root / "kestrin-driver", {"--updater", (dir.path() / "updater.json").string()},
                                  dir.path() / "home");

  auto is = [](Json expected) { return [expected](const Json& line) { return line == expected; }; };
  ASSERT_TRUE(driver.next(is(update_event(kNext)))) << Json(driver.seen).dump();
  // The menu is rebuilt on the main loop after the event goes out, so it may take a moment to show the offer.
  Json last_item;
  for (int attempt = 0; attempt < 50 && last_item != restart_item(kNext); ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    driver.send(R"({"control":"menu"})");
    auto menu = driver.next([](const Json& line) { return line.contains("menu"); });
    ASSERT_TRUE(menu);
    last_item = (*menu)["menu"].back()["items"].back();
  }
  EXPECT_EQ(last_item, restart_item(kNext));
  driver.send(R"({"id":1,"cmd":"update_pending"})");
  EXPECT_TRUE(driver.next(is({{"id", 1}, {"ok", true}, {"result", kNext}})));

  // Two at once: one installs, the other finds nothing pending.
  driver.send(R"({"id":2,"cmd":"update_apply"})"
              "\n"
              R"({"id":3,"cmd":"update_apply"})");
  auto restarted = driver.next(is({{"window", "created"}}));
  ASSERT_TRUE(restarted) << Json(driver.seen).dump();
  int refused = 0;
  for (const auto& line : driver.seen) {
    EXPECT_FALSE(line.contains("dialog")) << line.dump();  // the silent check showed nothing either
    if (line.contains("id") && (line["id"] == 2 || line["id"] == 3)) {
      EXPECT_EQ(line, (Json{{"id", line["id"]}, {"ok", false}, {"error", "no update is pending"}}));
      ++refused;
    }
  }
  EXPECT_EQ(refused, 1);

  // The same process now runs the new folder's program.
  driver.send(R"({"control":"menu-activate","id":"about"})");
  auto about = driver.next([](const Json& line) { return line.value("dialog", "") == "about"; });
  ASSERT_TRUE(about);
  EXPECT_EQ((*about)["about"]["version"], kNext);
  EXPECT_EQ(read_file(root / "release.txt"), kNext);
  EXPECT_EQ(fs::read_symlink(fmt::format("/proc/{}/exe", driver.pid())), root / "kestrin-driver");
  std::vector<std::string> beside;
  for (const auto& entry : fs::directory_iterator(root.parent_path())) beside.push_back(entry.path().filename());
  EXPECT_EQ(beside, std::vector<std::string>{"kestrin"});
  // The new version finds nothing newer.
  driver.send(R"({"control":"menu-activate","id":"updates"})");
  EXPECT_TRUE(driver.next(is(info_dialog("You're running the latest version.")))) << Json(driver.seen).dump();
  driver.send(R"({"control":"exit"})");
}

}  // namespace
}  // namespace kestrin::update

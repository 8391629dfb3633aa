// The release side of the workbench's update suite: a signed release of version 0.2.0 on a loopback HTTPS
// server, and an installation of version 0.1.0 for the program under test to update.
//   kestrin-e2e-release-server <installation folder> <line the new version prints>
// Prints "ENDPOINT <url>", "KEY <public key>" and "CA <file>", then serves until its input ends.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include <fmt/format.h>

#include "support/files.h"
#include "update/installer.h"
#include "update/release_world.h"

namespace fs = std::filesystem;
using namespace kestrin::update;

namespace {

// An installed program: here a script that prints `line` when started.
void make_installation(const fs::path& root, const std::string& version, const std::string& line) {
  fs::create_directories(root / "share");
  std::ofstream(root / "kestrin") << "#!/bin/sh\necho '" << line << "'\n";
  fs::permissions(root / "kestrin", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  std::ofstream(root / "share/version") << version;
  std::ofstream(root / kInstallationMarker) << "";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: kestrin-e2e-release-server <installation folder> <line the new version prints>\n";
    return 2;
  }
  const fs::path installation = argv[1];
  const std::string next = "0.2.0";
  make_installation(installation, "0.1.0", "the old version was started again");

  kestrin::testing::TempDir dir;
  auto key = testing::make_key(dir.path(), "release");
  make_installation(dir.path() / "next", next, argv[2]);
  const std::string platform = testing::this_platform();
  const std::string archive = testing::pack_folder(dir.path() / "next", fmt::format("kestrin-{}-{}", next, platform));
  const std::string signature = testing::sign(key, archive, fmt::format("version:{} platform:{}", next, platform));

  testing::ReleaseServer server;
  server.set_file("kestrin.tar.gz", archive);
  server.set_manifest(testing::manifest(next, platform, server.file_url("kestrin.tar.gz"), signature));
  std::cout << "ENDPOINT " << server.manifest_url() << "\nKEY " << key.public_base64 << "\nCA "
            << server.ca_file().string() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}

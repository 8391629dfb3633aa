// What an update must pass before it is installed: the minisign signature (made by the minisign tool), the
// manifest, the version, and the archive's unpacking and installation.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "support/files.h"
#include "update/installer.h"
#include "update/manifest.h"
#include "update/minisign.h"
#include "update/release_world.h"
#include "update/unpack.h"
#include "update/version.h"
#include "url/base64.h"
#include "util/handle.h"

namespace kestrin::update {
namespace {

namespace fs = std::filesystem;
using kestrin::testing::read_file;
using kestrin::testing::TempDir;
using testing::Entry;

// The view borrows the text and copies nothing, so the string has to outlive it. A temporary
// passed straight into a call is fine, because it lives until that full expression ends.
std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The keys are made once: minisign is the signer of every case.
struct Keys {
  // Members are built in declaration order, so the folder must stay above the two keys whose
  // initialisers write into it.
  TempDir dir;
  testing::SigningKey main = testing::make_key(dir.path(), "main");
  testing::SigningKey other = testing::make_key(dir.path(), "other");
};
// The keys are made on the first call and stay until the process ends, because testing::sign()
// hands the secret key's file to minisign again for each signature.
Keys& keys() {
  static Keys* made = new Keys();
  return *made;
}

// Replaces the two-byte algorithm of a signature file's signature line.
std::string relabel(const std::string& signature_file, std::string_view algorithm) {
  // The signature is the second line of the file, just after the first newline. The decoded value
  // is used unchecked, so the input must be a well-formed signature file.
  auto first = signature_file.find('\n') + 1;
  auto end = signature_file.find('\n', first);
  auto raw = *util::decode_standard(std::string_view(signature_file).substr(first, end - first));
  // Both labels are two bytes long, so the key id and signature behind them keep their places.
  // "Ed" marks a signature over the data itself and "ED" one over its hash, so swapping them makes
  // the verifier check the right bytes against the wrong message.
  raw.replace(0, 2, algorithm);
  return signature_file.substr(0, first) + util::encode_standard(raw) + signature_file.substr(end);
}

// Flips one bit of the base64 line `line` (0-based) of a signature file.
std::string flip_line(const std::string& signature_file, int line) {
  std::size_t start = 0;
  for (int i = 0; i < line; ++i) start = signature_file.find('\n', start) + 1;
  auto end = signature_file.find('\n', start);
  auto raw = *util::decode_standard(std::string_view(signature_file).substr(start, end - start));
  raw[raw.size() - 5] ^= 0x01;
  return signature_file.substr(0, start) + util::encode_standard(raw) + signature_file.substr(end);
}

// Each case changes one thing about a good signature and expects the exact message, which shows
// which check refused it: the key id, the signature over the data, or the global signature over
// the trusted comment.
TEST(Minisign, ChecksSignaturesMadeByTheMinisignTool) {
  const std::string data = "the release archive\n" + std::string(5000, 'x');
  const std::string comment = "version:1.2.3 platform:linux-x86_64";
  const std::string prehashed = testing::sign(keys().main, data, comment);
  const std::string legacy = testing::sign(keys().main, data, comment, /*legacy=*/true);
  std::string flipped_data = data;
  // Index 10 is the last "e" of "release", which becomes "E"; the length stays the same, so only
  // the content differs.
  flipped_data[10] ^= 0x20;
  std::string edited_comment = prehashed;
  // The signature over the data still holds here. Only the global signature covers the comment, so
  // this case fails if that second check is dropped.
  edited_comment.replace(edited_comment.find("1.2.3"), 5, "9.9.9");

  struct Case {
    const char* name;
    std::string data;
    std::string signature;
    const testing::SigningKey* key;
    std::string error;  // empty: valid
  } cases[] = {
      {"prehashed", data, prehashed, &keys().main, ""},
      {"legacy", data, legacy, &keys().main, ""},
      {"bit flip in the data", flipped_data, prehashed, &keys().main, "the signature does not match the download"},
      {"bit flip in the data, legacy", flipped_data, legacy, &keys().main, "the signature does not match the download"},
      {"truncated data", data.substr(0, data.size() - 1), prehashed, &keys().main,
       "the signature does not match the download"},
      {"bit flip in the signature", data, flip_line(prehashed, 1), &keys().main,
       "the signature does not match the download"},
      {"bit flip in the global signature", data, flip_line(prehashed, 3), &keys().main,
       "the trusted comment of the signature is not valid"},
      {"edited trusted comment", data, edited_comment, &keys().main,
       "the trusted comment of the signature is not valid"},
      {"another key", data, prehashed, &keys().other, "the signature was made with another key"},
      {"legacy signature labelled prehashed", data, relabel(legacy, "ED"), &keys().main,
       "the signature does not match the download"},
      {"prehashed signature labelled legacy", data, relabel(prehashed, "Ed"), &keys().main,
       "the signature does not match the download"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = decode_public_key(c.key->public_base64);
    ASSERT_TRUE(key) << key.error();
    // Even the altered files must parse, so that a refusal below comes from verify() and not from
    // the parser.
    auto signature = parse_signature(c.signature);
    ASSERT_TRUE(signature) << signature.error();
    auto verified = verify(bytes_of(c.data), *signature, *key);
    if (c.error.empty()) {
      ASSERT_TRUE(verified) << verified.error();
      // On success verify() hands back the trusted comment without its "trusted comment: " label,
      // exactly as it was given to sign().
      EXPECT_EQ(*verified, comment);
    } else {
      ASSERT_FALSE(verified);
      EXPECT_EQ(verified.error(), c.error);
    }
  }
}

TEST(Minisign, AKeyWithAnotherKeysIdDoesNotVerify) {
  // The id is only a label: the other key claiming the main key's id still fails on the signature itself.
  const std::string data = "payload";
  auto signature = parse_signature(testing::sign(keys().main, data, "version:1.0.0"));
  auto impostor = *decode_public_key(keys().other.public_base64);
  // Without the copied id, verify() would stop at "the signature was made with another key", as in
  // the case above, and the signature itself would not be tried.
  impostor.key_id = decode_public_key(keys().main.public_base64)->key_id;
  ASSERT_TRUE(signature);
  auto verified = verify(bytes_of(data), *signature, impostor);
  ASSERT_FALSE(verified);
  EXPECT_EQ(verified.error(), "the signature does not match the download");
}

TEST(Minisign, RefusesMalformedFiles) {
  const std::string good = testing::sign(keys().main, "x", "version:1.0.0");
  // In order: nothing at all, a first line alone, a file cut in half, an unknown algorithm, and a
  // signature line that is not base64.
  for (const std::string& text :
       {std::string(), std::string("untrusted comment: x\n"), good.substr(0, good.size() / 2), relabel(good, "XX"),
        std::string("untrusted comment: a\n!!!!\ntrusted comment: b\nAAAA\n")})
    EXPECT_FALSE(parse_signature(text)) << text;
  EXPECT_FALSE(decode_public_key("not base64!"));
  // The outer base64 is valid here, but the key line inside decodes to just three bytes, too few
  // for a key.
  EXPECT_FALSE(decode_public_key(util::encode_standard("untrusted comment: x\nAAAA\n")));
  // parse_public_key() takes the text of the key file, while decode_public_key() takes that whole
  // text encoded once more in base64, the form make_key() stores in public_base64.
  EXPECT_TRUE(parse_public_key(keys().main.public_file));
}

TEST(Version, ParsesThreeNumbersAndOrdersThem) {
  EXPECT_EQ(parse_version("1.2.3"), (Version{1, 2, 3}));
  EXPECT_EQ(parse_version("0.10.0"), (Version{0, 10, 0}));
  // Among the refused forms are a leading zero, a trailing space, an empty part, and 99999999999,
  // which is more than 32 bits can hold.
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "v1.2.3", "01.2.3", "1.2.-3", "1..3", "1.2.3 ", "1.2.99999999999"})
    EXPECT_FALSE(parse_version(bad)) << bad;
  // Compared as text, "0.9.9" would sort after "0.10.0"; the parts have to be compared as numbers,
  // 9 against 10.
  EXPECT_LT(*parse_version("0.9.9"), *parse_version("0.10.0"));
  EXPECT_LT(*parse_version("1.2.3"), *parse_version("1.3.0"));
}

TEST(Manifest, TakesThisPlatformsEntry) {
  std::string signature = testing::sign(keys().main, "x", "version:1.0.0");
  auto release = parse_manifest(testing::manifest("1.4.0", "linux-x86_64", "https://dl.example/k.tar.gz", signature),
                                "linux-x86_64");
  ASSERT_TRUE(release) << release.error();
  EXPECT_EQ(release->version_text, "1.4.0");
  EXPECT_EQ(release->url, "https://dl.example/k.tar.gz");
  // testing::manifest() stores the signature file in base64, so equality here shows that
  // parse_manifest() has already decoded it for verification.
  EXPECT_EQ(release->signature, signature);

  // The {"version": 3} case lacks "platforms" too, yet the error expected is the one about the
  // version, so the order of the checks is part of what is tested.
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {testing::manifest("1.4.0", "linux-arm64", "https://dl.example/k", signature),
       "the manifest has no entry for linux-x86_64"},
      {testing::manifest("1.4.0", "darwin-aarch64", "https://dl.example/k", signature),
       "the manifest has no entry for linux-x86_64"},
      {testing::manifest("latest", "linux-x86_64", "https://dl.example/k", signature),
       "the manifest's version \"latest\" is not valid"},
      {testing::manifest("1.4.0", "linux-x86_64", "file:///etc/passwd", signature),
       "the download address of linux-x86_64 is not an https URL"},
      {testing::manifest("1.4.0", "linux-x86_64", "http://dl.example/k.tar.gz", signature),
       "the download address of linux-x86_64 is not an https URL"},
      {"[]", "the manifest is not a JSON object"},
      {"{\"version\": \"1.4.0\"}", "the manifest has no \"platforms\" object"},
      {"{\"version\": 3}", "\"version\" in the manifest is not a string"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_manifest(c.text, "linux-x86_64");
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error(), c.error);
  }
}

// Everything below a folder: relative names, with file contents, link targets and "dir" for folders.
std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  // The iterator does not descend into linked folders by default, so a link is listed once, as a
  // link.
  for (const auto& item : fs::recursive_directory_iterator(root)) {
    std::string name = item.path().lexically_relative(root).string();
    // Links must be tested first: is_directory() and read_file() follow them, so a link to a
    // folder would otherwise be recorded as "dir" and a link to a file as that file's content.
    if (item.is_symlink())
      out[name] = "-> " + fs::read_symlink(item.path()).string();
    else if (item.is_directory())
      out[name] = "dir";
    else
      out[name] = read_file(item.path());
  }
  return out;
}

// O_DIRECTORY makes the open fail on anything but a folder. The returned handle owns the
// descriptor, so callers keep it in a variable for as long as unpack_archive() uses the raw
// number.
util::Fd open_dir(const fs::path& path) { return util::Fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); }

// The archive mixes the entries a release may hold, including links that stay inside the top
// folder: "share/icons/up" points to "../../kestrin", which climbs two levels and lands on the
// program.
TEST(Unpack, UnpacksTheTopFolderWithModesAndInnerLinks) {
  TempDir dir;
  fs::create_directory(dir.path() / "out");
  std::string archive = testing::pack_entries({
      {Entry::Kind::Folder, "kestrin-1.4.0/", "", 0755},
      {Entry::Kind::File, "kestrin-1.4.0/kestrin", "#!/bin/sh\n", 0755},
      {Entry::Kind::File, "kestrin-1.4.0/share/icons/a.svg", "<svg/>", 0644},  // parent folders are implied
      {Entry::Kind::Symlink, "kestrin-1.4.0/share/current", "icons", 0777},
      {Entry::Kind::Symlink, "kestrin-1.4.0/share/icons/up", "../../kestrin", 0777},
  });
  auto root = open_dir(dir.path() / "out");
  ASSERT_TRUE(unpack_archive(bytes_of(archive), root.get()));
  // The archive's top folder is dropped on the way out: "kestrin-1.4.0/share/current" arrives as
  // "share/current".
  EXPECT_EQ(tree(dir.path() / "out"), (std::map<std::string, std::string>{{"kestrin", "#!/bin/sh\n"},
                                                                          {"share", "dir"},
                                                                          {"share/icons", "dir"},
                                                                          {"share/icons/a.svg", "<svg/>"},
                                                                          {"share/icons/up", "-> ../../kestrin"},
                                                                          {"share/current", "-> icons"}}));
  // tree() records no modes, so the execute bit needs its own check.
  EXPECT_EQ(fs::status(dir.path() / "out/kestrin").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
}

// Every case must be refused as a whole. The entries try names, links, links followed by writes,
// special file kinds, and layouts without one single top folder.
TEST(Unpack, NothingEscapesTheFolder) {
  struct Case {
    const char* name;
    std::vector<Entry> entries;
  } cases[] = {
      {"dot-dot", {{Entry::Kind::File, "top/../../escaped", "x"}}},
      {"dot-dot inside", {{Entry::Kind::File, "top/a/../../escaped", "x"}}},
      {"absolute", {{Entry::Kind::File, "/tmp/escaped", "x"}}},
      {"link to an absolute path", {{Entry::Kind::Symlink, "top/l", "/tmp"}}},
      {"link climbing out", {{Entry::Kind::Symlink, "top/a/l", "../../.."}}},
      {"link climbing after a name",
       {{Entry::Kind::Symlink, "top/x", "."}, {Entry::Kind::Symlink, "top/l", "x/../.."}}},
      {"write through an inner link",
       {{Entry::Kind::Folder, "top/real"},
        {Entry::Kind::Symlink, "top/l", "real"},
        {Entry::Kind::File, "top/l/f", "x"}}},
      {"file replacing a link", {{Entry::Kind::Symlink, "top/l", "f"}, {Entry::Kind::File, "top/l", "x"}}},
      {"hard link", {{Entry::Kind::File, "top/f", "x"}, {Entry::Kind::Hardlink, "top/h", "top/f"}}},
      {"fifo", {{Entry::Kind::Fifo, "top/p"}}},
      {"two top folders", {{Entry::Kind::File, "top/f", "x"}, {Entry::Kind::File, "other/f", "x"}}},
      {"a file at the top", {{Entry::Kind::File, "top", "x"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // The target sits three folders deep, so a name that climbs one, two or three levels still
    // lands inside the temporary folder, where the check below can find it.
    fs::create_directories(dir.path() / "a/b/out");
    auto root = open_dir(dir.path() / "a/b/out");
    auto unpacked = unpack_archive(bytes_of(testing::pack_entries(c.entries)), root.get());
    ASSERT_FALSE(unpacked);
    // Nothing beside the folder it was given.
    EXPECT_EQ(
        tree(dir.path()).count("escaped") + tree(dir.path()).count("a/escaped") + tree(dir.path()).count("a/b/escaped"),
        0u);
    // In "write through an inner link" the entry "top/l/f" would go through the link "l" and
    // appear as "real/f", inside the folder but by a path the archive did not name.
    EXPECT_FALSE(fs::exists(dir.path() / "a/b/out/real/f"));
  }
}

TEST(Unpack, RefusesDamagedAndOversizedArchives) {
  // One entry of 100,000 bytes serves both limit cases: it is over a max_bytes of 1000, and as a
  // single entry it is over a max_entries of 0.
  std::string good = testing::pack_entries({{Entry::Kind::File, "top/f", std::string(100'000, 'a')}});
  struct Case {
    const char* name;
    std::string archive;
    UnpackLimits limits;
  } cases[] = {
      {"truncated", good.substr(0, good.size() / 2), {}},
      {"not an archive", "plain text", {}},
      {"empty", "", {}},
      {"content over the limit", good, {.max_bytes = 1000}},
      {"entries over the limit", good, {.max_entries = 0}},
  };
  // The cases with empty limits run with the defaults, so there the archive itself has to be the
  // reason for the refusal.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto root = open_dir(dir.path());
    EXPECT_FALSE(unpack_archive(bytes_of(c.archive), root.get(), c.limits));
  }
}

// Regular files' sizes below a folder, together.
std::uint64_t content_size(const fs::path& root) {
  std::uint64_t total = 0;
  // is_regular_file() follows links, so links are left out explicitly; otherwise a linked file
  // would be counted twice.
  for (const auto& item : fs::recursive_directory_iterator(root))
    if (item.is_regular_file() && !item.is_symlink()) total += item.file_size();
  return total;
}

// Archives that expand far beyond what a release can be are refused, and no more than the bound reaches the
// disk first: an entry whose declared size is over it is not written at all.
TEST(Unpack, RefusesADecompressionBombBeforeItFillsTheDisk) {
  constexpr std::uint64_t kMiB = 1 << 20;
  // The small program comes first, so unpacking has begun before the 64 MiB entry is reached.
  // Zeros compress to a tiny fraction of their size.
  const std::string one_file = testing::pack_entries({{Entry::Kind::File, "top/kestrin", "#!/bin/sh\n", 0755},
                                                      {Entry::Kind::File, "top/zeros", std::string(64 * kMiB, '\0')}});
  std::vector<Entry> parts;
  // Sixteen parts of 4 MiB make 64 MiB in all. Under a 10 MiB limit two parts fit (8 MiB) and the
  // third would bring the sum to 12 MiB, so only a running total catches it.
  for (int i = 0; i < 16; ++i)
    parts.push_back({Entry::Kind::File, "top/part" + std::to_string(i), std::string(4 * kMiB, '\0')});
  const std::string many_files = testing::pack_entries(parts);
  // This also keeps the third case meaningful: with an archive under a quarter MiB, eight times
  // its size stays under 2 MiB, far below the 64 MiB inside.
  ASSERT_LT(one_file.size(), kMiB / 4);  // the bomb is small, its content is not

  // `archive` is a reference to one of the strings above, which outlive the table. `bound` is the
  // most that may be on disk after the refusal, whichever limit was the one that applied.
  struct Case {
    const char* name;
    const std::string& archive;
    UnpackLimits limits;
    std::uint64_t bound;
  } cases[] = {
      {"one file, over the absolute bound", one_file, {.max_bytes = kMiB}, kMiB},
      {"one file, over the default bound", one_file, {}, 32 * kMiB},
      {"one file, over eight times the archive", one_file, {.ratio_floor = 0}, 8 * one_file.size()},
      {"files each within the bound, together over it", many_files, {.max_bytes = 10 * kMiB}, 10 * kMiB},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto root = open_dir(dir.path());
    auto unpacked = unpack_archive(bytes_of(c.archive), root.get(), c.limits);
    ASSERT_FALSE(unpacked);
    EXPECT_EQ(unpacked.error(), "the update archive is not valid: the content is too large");
    // Entries written before the refusal may remain, so the check is an upper bound and not an
    // empty folder.
    EXPECT_LE(content_size(dir.path()), c.bound);
    // The name has no "top/" because the top folder is dropped. The oversized entry must not even
    // leave an empty or partial file.
    EXPECT_FALSE(fs::exists(dir.path() / "zeros"));
  }
}

// An installation folder with the program and a data file of `version`.
void make_installation(const fs::path& root, const std::string& version) {
  // Creating "share" creates the root as well, so the root need not exist beforehand.
  fs::create_directories(root / "share");
  std::ofstream(root / "kestrin") << "#!/bin/sh\necho " << version << "\n";
  // The program needs its execute bit, since an update whose program is not executable is refused.
  fs::permissions(root / "kestrin", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  std::ofstream(root / "share/version") << version;
  // The empty marker file is what tells the installer that the folder belongs to the program
  // alone; it is needed both in the installed folder and in the update.
  std::ofstream(root / kInstallationMarker) << "";
  // Two million copies of the version's first digit, "1" for 1.0.0 and "2" for 2.0.0, give the
  // installer real work and make a mixture of two versions show up in tree().
  std::ofstream(root / "share/payload", std::ios::binary) << std::string(2'000'000, version[0]);
}

TEST(Installer, SwapsTheFolderAndRemovesTheOldOne) {
  TempDir dir;
  make_installation(dir.path() / "staging-new", "2.0.0");
  std::string archive = testing::pack_folder(dir.path() / "staging-new", "kestrin-2.0.0-linux-x86_64");
  make_installation(dir.path() / "opt/kestrin", "1.0.0");
  // The first value is the folder to be replaced, the second the name of the program file expected
  // directly inside it.
  Installation installation{dir.path() / "opt/kestrin", "kestrin"};

  ASSERT_TRUE(install_archive(bytes_of(archive), installation));
  EXPECT_EQ(tree(dir.path() / "opt/kestrin"), tree(dir.path() / "staging-new"));
  // The extra entry is "kestrin" itself: the installation holds five names (program, share, its
  // two files and the marker), so "opt" must list six. A staging or old folder left behind would
  // raise the count.
  EXPECT_EQ(tree(dir.path() / "opt").size(), tree(dir.path() / "opt/kestrin").size() + 1);  // nothing beside it
}

// A program copied into a shared folder never has that folder replaced.
TEST(Installer, OnlyAFolderOfItsOwnIsReplaced) {
  TempDir dir;
  make_installation(dir.path() / "new", "2.0.0");
  std::string archive = testing::pack_folder(dir.path() / "new", "kestrin-2.0.0");
  fs::create_directories(dir.path() / "usr/local/bin");
  // A program of the right name is already there, so the missing marker alone has to cause the
  // refusal.
  std::ofstream(dir.path() / "usr/local/bin/kestrin") << "old";
  std::ofstream(dir.path() / "usr/local/bin/other-tool") << "keep me";
  auto before = tree(dir.path() / "usr");
  auto installed = install_archive(bytes_of(archive), Installation{dir.path() / "usr/local/bin", "kestrin"});
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error(), (dir.path() / "usr/local/bin").string() +
                                   " is not a folder of its own for the program (.kestrin-installation is missing)");
  // The whole of "usr" is compared, so anything left next to "bin" would be noticed as well as a
  // change within it.
  EXPECT_EQ(tree(dir.path() / "usr"), before);
}

TEST(Installer, AFailureLeavesTheInstallationAsItWas) {
  TempDir dir;
  make_installation(dir.path() / "opt/kestrin", "1.0.0");
  // The snapshot covers the parent folder, so staging files forgotten beside the installation fail
  // the test too.
  auto before = tree(dir.path() / "opt");
  Installation installation{dir.path() / "opt/kestrin", "kestrin"};
  // The archive without a program also lacks the marker, yet the program is the one reported, so
  // it is checked first. The case for the marker carries an executable program to get past that
  // check.
  struct Case {
    const char* name;
    std::string archive;
    std::string error;
  } cases[] = {
      {"no program", testing::pack_entries({{Entry::Kind::File, "k/other", "x"}}),
       "the update does not contain the program kestrin"},
      {"no installation marker", testing::pack_entries({{Entry::Kind::File, "k/kestrin", "x", 0755}}),
       "the update does not contain .kestrin-installation"},
      {"program is a link",
       testing::pack_entries({{Entry::Kind::File, "k/real", "x", 0755}, {Entry::Kind::Symlink, "k/kestrin", "real"}}),
       "the update does not contain the program kestrin"},
      {"program not executable", testing::pack_entries({{Entry::Kind::File, "k/kestrin", "x", 0644}}),
       "the update does not contain the program kestrin"},
      {"unsafe entry", testing::pack_entries({{Entry::Kind::File, "k/../x", "x"}}),
       "the update archive is not valid: entry name \"k/../x\""},
  };
  // All cases share one installation, which works because each of them must leave it exactly as it
  // found it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto installed = install_archive(bytes_of(c.archive), installation);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(), c.error);
    EXPECT_EQ(tree(dir.path() / "opt"), before);
  }
}

// Killed at any moment, the installation path holds one complete version, and what is left beside it goes at
// the next start.
TEST(Installer, AnInstallationKilledAtAnyMomentLeavesOneCompleteVersion) {
  TempDir dir;
  make_installation(dir.path() / "new", "2.0.0");
  // Forty more files add many small steps to the unpacking at which the kill can strike.
  for (int i = 0; i < 40; ++i) std::ofstream(dir.path() / "new/share" / ("f" + std::to_string(i))) << i;
  std::string archive = testing::pack_folder(dir.path() / "new", "kestrin-2.0.0");
  make_installation(dir.path() / "old", "1.0.0");
  // These two snapshots are the only states allowed at the installation path after a kill;
  // anything else is a mixture or a gap.
  const auto old_tree = tree(dir.path() / "old");
  const auto new_tree = tree(dir.path() / "new");
  Installation installation{dir.path() / "opt/kestrin", "kestrin"};

  // Find how long an installation takes here, then kill at points spread over it.
  fs::create_directories(dir.path() / "opt");
  fs::copy(dir.path() / "old", installation.root, fs::copy_options::recursive);
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(install_archive(bytes_of(archive), installation));
  auto full = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);

  int saw_old = 0, saw_new = 0;
  // The fixed seed repeats the same random numbers on each run, though the delays still scale with
  // the measured time.
  std::mt19937 random(7);
  for (int round = 0; round < 30; ++round) {
    // Each round starts again from the old version alone, so neither a finished update nor
    // leftovers carry over from the round before.
    fs::remove_all(dir.path() / "opt");
    fs::create_directories(dir.path() / "opt");
    fs::copy(dir.path() / "old", installation.root, fs::copy_options::recursive);
    // The delay runs from 0 to 1.2 times the measured time, so some kills can come after the end.
    // With 50,000 microseconds measured, it is 0 to 60,000. The added 1 keeps the divisor above
    // zero.
    auto delay = std::chrono::microseconds(random() % (full.count() * 12 / 10 + 1));
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit() so that it runs no destructors or exit handlers; otherwise
    // its copy of `dir` would delete the folder the parent is still using.
    if (child == 0) {
      (void)install_archive(bytes_of(archive), installation);
      ::_exit(0);
    }
    std::this_thread::sleep_for(delay);
    ::kill(child, SIGKILL);
    // Waiting for the child before looking at the folder makes sure it has ended and can change
    // nothing more. If it had already finished, the kill has no effect and the wait just collects
    // it.
    int status = 0;
    ::waitpid(child, &status, 0);
    // This is read before remove_leftovers(), so the installation path must be complete from the
    // kill itself and not through a later repair.
    auto now = tree(installation.root);
    if (now == old_tree)
      ++saw_old;
    else if (now == new_tree)
      ++saw_new;
    else
      ADD_FAILURE() << "round " << round << ": the installation is neither version";
    remove_leftovers(installation);
    // After the clean-up "opt" holds only the installation folder and its contents, hence one name
    // more than `now`.
    EXPECT_EQ(tree(dir.path() / "opt").size(), now.size() + 1) << "round " << round;
  }
  // Every round has to end in one of the two versions. How they are divided is left open, because
  // it depends on timing.
  EXPECT_EQ(saw_old + saw_new, 30);
}

}  // namespace
}  // namespace kestrin::update

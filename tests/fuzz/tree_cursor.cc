// The explorer's tree pages: any path, depth and cursor text gives a page or an error without a fault, and a
// page that starts at a cursor is a contiguous tail of the listing from the start with the same totals.
#include <fcntl.h>
#include <sys/stat.h>
#include <fstream>

#include "fuzz_check.h"
#include "fuzz_folders.h"
#include "local_workspace/tree.h"

namespace workspace = kestrin::local_workspace;
namespace folders = kestrin::approved_folders;
namespace fs = std::filesystem;

namespace {

struct Setup {
  kestrin::fuzz::FuzzFolder folder;
  std::shared_ptr<folders::FolderRegistry> registry;
  std::optional<workspace::WorkspaceRoot> root;

  Setup() {
    const fs::path base = folder.path() / "root";
    // Names that sort by number, case and Unicode; excluded, heavy and hidden folders; links in and out.
    for (const char* sub : {"src/a10", "src/a2/deep/deeper", "src/A1", "Ärger", ".git/objects", "node_modules/x",
                            ".pellaton/skills/s", ".pellaton/other", "empty"})
      fs::create_directories(base / sub);
    for (const char* file :
         {"file10.txt", "file9.txt", "File9.txt", "src/a2/x.c", "src/a2/deep/y.c", "ß", "é.md", "01", "1", ".hidden"})
      std::ofstream(base / file) << "text";
    fs::create_directories(folder.path() / "outside");
    fs::create_symlink(folder.path() / "outside", base / "link-out");
    fs::create_symlink(base / "src", base / "link-in");
    fs::create_symlink(base / "missing", base / "dangling");
    ::mkfifo((base / "fifo").c_str(), 0600);
    folders::LocalFolder approved{.path = base.string(), .name = "root"};
    registry = std::make_shared<folders::FolderRegistry>(folder.path() / folders::kFoldersFileName,
                                                         std::vector<folders::LocalFolder>{approved});
    auto checked = workspace::check_root(*registry, base.string());
    if (!checked) std::abort();
    root.emplace(std::move(*checked));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Setup setup;
  FuzzedDataProvider input(data, size);
  std::optional<std::uint64_t> depth;
  if (input.ConsumeBool()) depth = input.ConsumeIntegral<std::uint64_t>();
  std::optional<std::string> cursor;
  if (input.ConsumeBool()) cursor = input.ConsumeRandomLengthString(40);
  const std::string path = kestrin::fuzz::with_root(input.ConsumeRemainingBytesAsString(), setup.root->path());

  // A listing is written as JSON text: whatever the names and the cursor, it must parse.
  auto parsed = [](const kestrin::core::JsonText& listing) {
    auto json = nlohmann::ordered_json::parse(listing.text, nullptr, false);
    FUZZ_CHECK(json.is_object());
    return json;
  };
  auto listed = workspace::list_tree(*setup.root, path, depth, cursor);
  std::optional<nlohmann::ordered_json> page;
  if (listed) page = parsed(*listed);
  // The test tree is smaller than a page: no listing continues.
  FUZZ_CHECK(!page || !page->contains("cursor"));
  // Without a cursor the page is the listing from the start: a second walk would only repeat it.
  if (!cursor) return 0;
  auto listed_whole = workspace::list_tree(*setup.root, path, depth, std::nullopt);
  FUZZ_CHECK(listed.has_value() == listed_whole.has_value());
  if (!listed) {
    FUZZ_CHECK(listed.error() == listed_whole.error());
    return 0;
  }
  const auto whole = parsed(*listed_whole);
  FUZZ_CHECK((*page)["path"] == whole["path"]);
  FUZZ_CHECK((*page)["truncated"] == whole["truncated"]);
  FUZZ_CHECK(!whole.contains("cursor"));
  const auto& tail = (*page)["entries"];
  const auto& all = whole["entries"];
  FUZZ_CHECK(tail.size() <= all.size());
  const std::size_t skipped = all.size() - tail.size();
  for (std::size_t i = 0; i < tail.size(); ++i) FUZZ_CHECK(tail[i] == all[skipped + i]);
  return 0;
}

// The runtime message policy: any page message is refused with a message or let through rewritten, and a
// message it let through passes again unchanged (the rewrite is complete: nothing the page sent survives that
// the policy would have replaced or refused).
#include "fuzz_check.h"
#include "fuzz_folders.h"
#include "local_runtime/policy.h"
#include "url/utf8.h"

namespace folders = kestrin::approved_folders;
namespace runtime = kestrin::local_runtime;

namespace {

struct Setup {
  kestrin::fuzz::FuzzFolder folder;
  std::shared_ptr<folders::FolderRegistry> registry;
  runtime::PolicyContext context;

  Setup() {
    const auto& root = folder.path();
    for (const char* sub : {"approved/project", "elsewhere", "library"})
      std::filesystem::create_directories(root / sub);
    std::filesystem::create_symlink(root / "elsewhere", root / "approved/link-out");
    folders::LocalFolder approved{.path = (root / "approved").string(), .name = "approved"};
    registry = std::make_shared<folders::FolderRegistry>(root / folders::kFoldersFileName,
                                                         std::vector<folders::LocalFolder>{approved});
    context = {.gateway_url = "https://gateway.example",
               .library_dir = root / "library",
               .database_path = root / "library/runtime.sqlite"};
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Setup setup;
  const std::string line = kestrin::fuzz::with_root(kestrin::fuzz::as_text(data, size), setup.folder.path().string());
  auto locked = setup.registry->lock();
  auto passed = runtime::apply_message_policy(line, setup.context, locked);
  if (!passed) {
    FUZZ_CHECK(!passed.error().empty());
    return 0;
  }
  FUZZ_CHECK(kestrin::util::is_valid_utf8(passed->line));
  auto again = runtime::apply_message_policy(passed->line, setup.context, locked);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->line == passed->line);
  FUZZ_CHECK(again->used_folder == passed->used_folder);
  return 0;
}

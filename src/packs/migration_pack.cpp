#include "packs/migration_pack.h"

#include <string>

#include "kit/text.h"

namespace migration_pack {

bool is_migration_path(std::string_view path) {
  std::string text = kit::unicode_lower(kit::utf8_lossy(path));
  for (std::string_view word : {"m5-transfer", "transfer", "migration", "old-mac", "from-", "backup", "snapshot",
                                "archive-export", "time machine", "timemachine", "carbonite", "backblaze"}) {
    if (text.find(word) != std::string::npos) return true;
  }
  return false;
}

}  // namespace migration_pack

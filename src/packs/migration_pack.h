// Migration leftovers: the path test that marks files left behind by a move
// between machines or by a backup tool. Pure; any thread may call it.
#pragma once

#include <string_view>

namespace migration_pack {

// True when the lower-cased path text names a migration or backup leftover
// ("transfer", "migration", "old-mac", "backup", "snapshot", ...).
bool is_migration_path(std::string_view path);

}  // namespace migration_pack

// The three built-in structure styles, "media-archive-v1" (the default),
// "flat-type-v1" and "greek-gods-v1" (builders on StructureProfile), and the
// lookup of a style name typed by the operator.
//
// Pure functions; any thread may call them.
#pragma once

#include <optional>
#include <string_view>

#include "kit/own_files.h"
#include "policy/structure_profile.h"

namespace policy::structure_profile {

// The canonical name of a plane-less quarantine folder that every resolved
// style ends with, and its purpose. Everything below a folder of this name
// is the program's own (kit/own_files.h).
inline constexpr std::string_view kQuarantineFolder = kit::kStyleQuarantineFolder;
inline constexpr std::string_view kQuarantinePurpose = "Governed quarantine (rollback)";

// The profile a style name denotes: the name is trimmed of Unicode white
// space and its ASCII letters lowered, then compared exactly with
// "media-archive", "media-archive-v1", "flat-type", "flat-type-v1",
// "greek-gods" and "greek-gods-v1". Anything else gives nothing.
std::optional<StructureProfile> resolve_builtin_style(std::string_view name);

}  // namespace policy::structure_profile

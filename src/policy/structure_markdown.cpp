// StructureProfile::render_tree_markdown: the profile's folder tree and
// folder purposes as the Markdown section of the structure documents.
#include <fmt/format.h>

#include "policy/structure_profile.h"

namespace policy {

std::string StructureProfile::render_tree_markdown(std::string_view root_label) const {
  while (!root_label.empty() && root_label.back() == '/') root_label.remove_suffix(1);
  std::string out = "## Profile structure (what Dorrik will follow)\n\n";
  out += fmt::format("**Profile:** `{}` \u2014 {}\n\n", id, title);
  out += "```text\n";
  out += fmt::format("{}/\n", root_label);
  for (const ProfileFolder& folder : folders)
    out += fmt::format("\u251c\u2500\u2500 {}/\n", folder.path);
  out += "```\n\n### Folder purposes\n\n";
  for (const ProfileFolder& folder : folders) {
    out += fmt::format("- **`{}/`** \u2014 {}\n", folder.path, folder.purpose);
  }
  out += "\n";
  return out;
}

}  // namespace policy

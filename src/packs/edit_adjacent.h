// Files for a video-editing application, made without touching the media:
// an FCP7 XML interchange document (xmeml version 5) holding one bin with one
// clip per media file, and the name of a media file's proxy in a proxy
// folder. Pure functions on texts; neither reads nor writes a file.
//
// Thread rules: pure; any thread may call them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace packs::edit_adjacent {

// The text with " & ' < > replaced by their XML entities.
std::string xml_escape(std::string_view text);

// The whole bin document, every line ended by a line feed, well-formed XML
// whatever the names hold. A clip's name is its path's final component (or
// "clip" when it has none or it is not UTF-8); in the bin's and the clips'
// names control characters are written out as kit::escape_control does
// ("\n", "\x01"). A clip's pathurl is "file://" and the path with every
// byte but letters, digits and "-._~/" percent-encoded.
std::string build_fcp7_xml_bin(std::string_view bin_name, const std::vector<std::string>& clip_paths);

// "{proxy_root}/{stem}_proxy.{ext}": the stem defaults to "media" and the
// extension (kept in its case) to "mp4".
std::string proxy_output_path(std::string_view media_path, std::string_view proxy_root);

}  // namespace packs::edit_adjacent

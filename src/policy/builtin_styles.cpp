/*
 * Builds the built-in folder profiles and finds one by name. Each profile pairs a list of folders
 * and their purposes with a map from file type to destination folder. The three factories supply
 * only their own tables and pass them through one helper, which adds the shared quarantine folder.
 * The lookup normalises the name it is given and calls the matching factory, so each call returns
 * a new profile that the caller may change without affecting later ones.
 */
#include "policy/builtin_styles.h"

#include "kit/text.h"

namespace policy {
namespace {

using structure_profile::kQuarantineFolder;
using structure_profile::kQuarantinePurpose;

// Takes its arguments by value and moves them into the profile, so the tables written in the
// factories are not copied again on the way.
StructureProfile make_profile(std::string id, std::string title, std::vector<ProfileFolder> folders,
                              std::map<std::string, std::string> type_map) {
  // Added here and not in each table, so no built-in profile can lack it. It comes last, after the
  // profile's own folders, and a table that listed it too would hold it twice.
  folders.push_back({std::string(kQuarantineFolder), std::string(kQuarantinePurpose)});
  StructureProfile profile;
  profile.id = std::move(id);
  profile.title = std::move(title);
  profile.folders = std::move(folders);
  profile.type_map = std::move(type_map);
  return profile;
}

}  // namespace

// Sorts by stage of use: inbox, active work, kept media, cold storage, derived files and a part to
// leave alone. Documents, spreadsheets and unknown types go to the inbox's "other" folder. A
// destination need not be a listed folder: "01-projects/_code" and "03-cold/archives" appear only
// in the map, so code that creates just the listed folders will not have made them.
StructureProfile StructureProfile::media_archive_default() {
  // Singular and plural spellings are separate keys with the same destination, such as "image" and
  // "images", so a change to one must be made to the other. If a key is written twice, std::map
  // keeps the first and ignores the second without an error.
  return make_profile("media-archive-v1", "Media archive (Quillon-OS style planes)",
                      {
                          {"00-inbox", "Unsorted drops \u2014 camera dumps, Downloads"},
                          {"00-inbox/video", "Video still in inbox"},
                          {"00-inbox/photos", "Photos still in inbox"},
                          {"00-inbox/other", "Other unsorted"},
                          {"01-projects", "Named active work"},
                          {"02-media/video", "Keeper video library"},
                          {"02-media/photos", "Keeper photo library"},
                          {"02-media/audio", "Keeper audio"},
                          {"03-cold", "Inactive / long-term local"},
                          {"04-derived/proxies", "Edit proxies \u2014 not masters"},
                          {"04-derived/transcripts", "Transcript indexes \u2014 not masters"},
                          {"99-preserve", "Do not auto-move"},
                      },
                      {
                          {"video", "02-media/video"},
                          {"image", "02-media/photos"},
                          {"images", "02-media/photos"},
                          {"audio", "02-media/audio"},
                          {"document", "00-inbox/other"},
                          {"documents", "00-inbox/other"},
                          {"code", "01-projects/_code"},
                          {"source_code", "01-projects/_code"},
                          {"spreadsheet", "00-inbox/other"},
                          {"spreadsheets", "00-inbox/other"},
                          {"models", "01-projects/_models"},
                          {"archive", "03-cold/archives"},
                          {"archives", "03-cold/archives"},
                          {"transcript", "04-derived/transcripts"},
                          {"transcripts", "04-derived/transcripts"},
                          {"unknown", "00-inbox/other"},
                          {"other", "00-inbox/other"},
                      });
}

// One level of folders, named by type and not by stage. Unlike in the other two profiles, each
// destination here is also a listed folder, so a new destination needs an entry in both tables to
// keep that true. Spreadsheets share "documents", and "unknown" shares "other".
StructureProfile StructureProfile::flat_type_default() {
  return make_profile("flat-type-v1", "Flat type pack",
                      {
                          {"documents", "Docs, PDFs, text"},
                          {"images", "Photos and stills"},
                          {"video", "Video files"},
                          {"audio", "Audio files"},
                          {"code", "Source and scripts"},
                          {"archives", "Zip/tar/dmg"},
                          {"transcripts", "Transcript indexes \u2014 not masters"},
                          {"other", "Unclassified"},
                      },
                      {
                          {"video", "video"},
                          {"image", "images"},
                          {"images", "images"},
                          {"audio", "audio"},
                          {"document", "documents"},
                          {"documents", "documents"},
                          {"code", "code"},
                          {"source_code", "code"},
                          {"spreadsheet", "documents"},
                          {"archive", "archives"},
                          {"archives", "archives"},
                          {"transcript", "transcripts"},
                          {"transcripts", "transcripts"},
                          {"unknown", "other"},
                          {"other", "other"},
                      });
}

// The media archive's layout under other names: "00-chaos" takes the place of "00-inbox",
// "02-apollo" of "02-media" and "03-hades" of "03-cold". The tables are written out separately, so
// a change to the media archive does not reach this one. As there, the "_code" and "archives"
// destinations appear only in the map.
StructureProfile StructureProfile::greek_gods_default() {
  return make_profile("greek-gods-v1", "Olympus media archive (theme labels)",
                      {
                          {"00-chaos", "Unsorted drops \u2014 mortal offerings"},
                          {"00-chaos/video", "Video still in chaos"},
                          {"00-chaos/photos", "Photos still in chaos"},
                          {"00-chaos/other", "Other unsorted"},
                          {"01-athena", "Named active work (wisdom / craft)"},
                          {"02-apollo/video", "Keeper video library"},
                          {"02-apollo/photos", "Keeper photo library"},
                          {"02-apollo/audio", "Keeper audio"},
                          {"03-hades", "Cold / long-term"},
                          {"04-hephaestus/proxies", "Derived proxies \u2014 not masters"},
                          {"04-hephaestus/transcripts", "Transcripts \u2014 not masters"},
                          {"99-hestia", "Preserve \u2014 do not auto-move"},
                      },
                      {
                          {"video", "02-apollo/video"},
                          {"image", "02-apollo/photos"},
                          {"images", "02-apollo/photos"},
                          {"audio", "02-apollo/audio"},
                          {"document", "00-chaos/other"},
                          {"documents", "00-chaos/other"},
                          {"code", "01-athena/_code"},
                          {"source_code", "01-athena/_code"},
                          {"spreadsheet", "00-chaos/other"},
                          {"archive", "03-hades/archives"},
                          {"archives", "03-hades/archives"},
                          {"transcript", "04-hephaestus/transcripts"},
                          {"transcripts", "04-hephaestus/transcripts"},
                          {"unknown", "00-chaos/other"},
                          {"other", "00-chaos/other"},
                      });
}

namespace structure_profile {

// Accepts each style with or without its version suffix, and both forms give the same profile:
// "flat-type" returns the one whose id is "flat-type-v1". A new style needs a factory and a branch
// here.
std::optional<StructureProfile> resolve_builtin_style(std::string_view name) {
  std::string_view trimmed = kit::trim_unicode_whitespace(name);
  // A blank name is no style, and no default is chosen in its place; the caller gets the same
  // empty result as for an unknown name.
  if (trimmed.empty()) return std::nullopt;
  // The names below are compared exactly, so they must be written in lower case or they would
  // never match.
  const std::string lowered = kit::ascii_lower(trimmed);
  if (lowered == "media-archive" || lowered == "media-archive-v1") {
    return StructureProfile::media_archive_default();
  }
  if (lowered == "flat-type" || lowered == "flat-type-v1")
    return StructureProfile::flat_type_default();
  if (lowered == "greek-gods" || lowered == "greek-gods-v1") {
    return StructureProfile::greek_gods_default();
  }
  return std::nullopt;
}

}  // namespace structure_profile
}  // namespace policy

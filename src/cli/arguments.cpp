#include "cli/arguments.h"

#include "kit/beneath.h"
#include "kit/path_confine.h"
#include "kit/text.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>
#include <type_traits>

namespace cli {
namespace {

// The typographic dashes a rendered page or a keyboard puts where "-" was
// typed, in UTF-8: the hyphen, the non-breaking hyphen, the figure dash, the
// en dash, the em dash, the horizontal bar, the minus sign, the small em
// dash, the small hyphen-minus and the fullwidth hyphen-minus.
constexpr std::string_view kTypographicDashes[] = {
    "\xE2\x80\x90", "\xE2\x80\x91", "\xE2\x80\x92", "\xE2\x80\x93", "\xE2\x80\x94",
    "\xE2\x80\x95", "\xE2\x88\x92", "\xEF\xB9\x98", "\xEF\xB9\xA3", "\xEF\xBC\x8D"};

bool starts_with_typographic_dash(std::string_view word) {
  return std::any_of(std::begin(kTypographicDashes), std::end(kTypographicDashes),
                     [&](std::string_view dash) { return word.starts_with(dash); });
}

// The word without its leading dashes, plain or typographic; `dashed` tells
// whether there were any.
std::string_view undashed(std::string_view word, bool& dashed) {
  dashed = false;
  for (bool stripped = true; stripped && !word.empty();) {
    stripped = false;
    if (word.front() == '-') {
      word.remove_prefix(1);
      dashed = stripped = true;
      continue;
    }
    for (std::string_view dash : kTypographicDashes) {
      if (word.starts_with(dash)) {
        word.remove_prefix(dash.size());
        dashed = stripped = true;
        break;
      }
    }
  }
  return word;
}

// A word spelt like an option: it begins with a dash or a typographic dash
// and is not "-" alone (which names standard input or a file).
bool option_like(std::string_view word) {
  return (word.size() > 1 && word.front() == '-') || starts_with_typographic_dash(word);
}

// A value spelt like an option: a dash followed by a letter or another
// dash, or a typographic dash. "-1", "-0.5" and "-" alone are values.
bool spelt_like_option(std::string_view word) {
  if (word.size() > 1 && word.front() == '-') {
    const unsigned char next = static_cast<unsigned char>(word[1]);
    return next == '-' || std::isalpha(next) != 0;
  }
  return starts_with_typographic_dash(word);
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trimmed(std::string_view word) {
  while (!word.empty() && is_space(word.front())) word.remove_prefix(1);
  while (!word.empty() && is_space(word.back())) word.remove_suffix(1);
  return word;
}

// The word as a refusal names it: quoted when it is empty or holds a space
// (a trailing space is otherwise invisible), control characters escaped.
std::string shown_word(std::string_view word) {
  const std::string escaped = kit::escape_control(word);
  if (word.empty() || std::any_of(word.begin(), word.end(), is_space)) return fmt::format("\"{}\"", escaped);
  return escaped;
}

// The fewest single-character insertions, deletions and substitutions
// that turn `a` into `b`.
std::size_t edit_distance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// The word of `words` (each taken by `word_of`) fewest edits from `typed`,
// the first of equals; none when every one is more than two edits away.
template <typename Range, typename WordOf>
auto nearest_within_two_edits(std::string_view typed, const Range& words, WordOf word_of)
    -> const std::remove_reference_t<decltype(*std::begin(words))>* {
  const std::remove_reference_t<decltype(*std::begin(words))>* nearest = nullptr;
  std::size_t best = 3;
  for (const auto& w : words) {
    if (const std::size_t d = edit_distance(typed, word_of(w)); d < best) {
      best = d;
      nearest = &w;
    }
  }
  return nearest;
}

// " (did you mean {word}?)", or nothing.
std::string did_you_mean(const std::string_view* word) {
  return word == nullptr ? std::string() : fmt::format(" (did you mean {}?)", *word);
}

struct Spared {
  std::string_view word;
  std::string_view spared;
};
constexpr Spared kSpared[] = {
    {"execute", "nothing was moved"},
    {"route", "nothing was moved"},
    {"once", "nothing was scanned or moved"},
    {"rollback", "nothing was moved back"},
    {"offload-rollback", "nothing was moved back"},
    {"purge", "nothing was deleted"},
    {"offload-evict", "nothing was deleted"},
    {"offload-copy", "nothing was copied"},
    {"offload-rsync", "nothing was sent or deleted"},
};

std::string refusal(const CommandHelp& help, std::string_view what, std::string_view word) {
  const std::string shown = shown_word(word);
  if (const auto nearest = nearest_option(help, word)) {
    // "--mode=full" is proposed as "--mode full".
    std::string proposal(*nearest);
    const std::string_view bare = trimmed(word);
    const std::size_t equals = bare.find('=');
    const OptionHelp* option = find_option(help, *nearest);
    if (equals != std::string_view::npos && option != nullptr && !option->value.empty() && equals + 1 < bare.size()) {
      proposal = fmt::format("{} {}", *nearest, shown_word(bare.substr(equals + 1)));
    }
    return fmt::format("{} {} (did you mean {}?); {}", what, shown, proposal, refusal_spares(help.word));
  }
  return fmt::format("{} {} (see: vantrel-dorrik {} --help); {}", what, shown, help.word, refusal_spares(help.word));
}

std::string quoted(std::string_view value) { return fmt::format("\"{}\"", kit::escape_control(value)); }

// Options whose refusal opens with a fixed text that scripts match; the
// refusal of the value's kind follows it.
struct FixedLead {
  std::string_view option;
  std::string_view lead;
};
constexpr FixedLead kFixedLeads[] = {
    {"--verified-count", "--verified-count N required"},
};

// The choices of a kChoice option: its value text split at "|".
std::vector<std::string_view> choices(const OptionHelp& option) {
  std::vector<std::string_view> found;
  std::string_view rest = option.value;
  while (!rest.empty()) {
    const std::size_t bar = rest.find('|');
    found.push_back(rest.substr(0, bar));
    rest.remove_prefix(bar == std::string_view::npos ? rest.size() : bar + 1);
  }
  return found;
}

// A path the system cannot resolve (kit::resolved_place: a link that
// loops, ".." after a missing name or a file), in the resolver's words,
// named by the option: never read as text.
std::optional<std::string> unresolved_refusal(std::string_view name, std::string_view value) {
  auto place = kit::resolved_place(value);
  if (place) return std::nullopt;
  return fmt::format("{} {}", name, place.error().text);
}

std::optional<std::string> path_refusal(const OptionHelp& option, std::string_view value, bool folder) {
  if (auto refused = unresolved_refusal(option.name, value)) return refused;
  std::error_code ec;
  const auto status = std::filesystem::status(std::filesystem::path(std::string(value)), ec);
  if (!std::filesystem::exists(status)) {
    return fmt::format("{} {}: no such {}", option.name, quoted(value), folder ? "folder" : "file");
  }
  if (folder && !std::filesystem::is_directory(status)) return fmt::format("{} {}: not a folder", option.name, quoted(value));
  if (!folder && !std::filesystem::is_regular_file(status)) return fmt::format("{} {}: not a file", option.name, quoted(value));
  return std::nullopt;
}

// A folder, or the path of one to be made: refused when what stands at it,
// or at the nearest of the folders above it that exists, is anything but a
// folder (the folders it would be made in could not be), in the words the
// planners use; then when the system cannot resolve it (unresolved_refusal).
// What else cannot be looked at is left to the command.
std::optional<std::string> folder_path_refusal(const OptionHelp& option, std::string_view value) {
  namespace fs = std::filesystem;
  const auto shown = [](std::string_view path) { return kit::escape_control(kit::utf8_lossy(path)); };
  const fs::path given{std::string(value)};
  for (fs::path at = given; !at.empty();) {
    std::error_code ec;
    const fs::file_status status = fs::status(at, ec);
    if (fs::exists(status)) {
      if (fs::is_directory(status)) break;
      if (at == given) return fmt::format("{} {} is not a folder", option.name, shown(value));
      return fmt::format("{} {} cannot be made: {} is not a folder", option.name, shown(value), shown(at.native()));
    }
    fs::path parent = at.parent_path();
    if (parent == at) break;
    at = std::move(parent);
  }
  return unresolved_refusal(option.name, value);
}

// The folders of a comma-separated list, each trimmed (the reading of
// packs::split_root_list); empty pieces are skipped.
std::vector<std::string_view> listed_folders(std::string_view value) {
  std::vector<std::string_view> found;
  while (true) {
    const std::size_t comma = value.find(',');
    const std::string_view piece = kit::trim_unicode_whitespace(value.substr(0, comma));
    if (!piece.empty()) found.push_back(piece);
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return found;
}

// Whether the kind takes an empty value: free text does, a list of
// folders that names none is the empty list, and a number's own reading
// refuses one in its words; every path, folder, name and choice must be
// given.
bool takes_empty(ValueKind kind) {
  switch (kind) {
    case ValueKind::kText:
    case ValueKind::kFolders:
    case ValueKind::kWhole:
    case ValueKind::kWhole32:
    case ValueKind::kReal:
    case ValueKind::kPort:
    case ValueKind::kPositive:
    case ValueKind::kPositive32:
      return true;
    default:
      return false;
  }
}

// Whether the value is empty as its kind reads it: a name or a choice of
// spaces alone is; a path only when it has no character at all (" " names
// a file).
bool empty_as(ValueKind kind, std::string_view value) {
  switch (kind) {
    case ValueKind::kName:
    case ValueKind::kChoice:
      return kit::trim_unicode_whitespace(value).empty();
    default:
      return value.empty();
  }
}

// The refusal of an empty value: the option's own fixed text where it has
// one, else the one text of every option.
std::string empty_refusal_text(const OptionHelp& option) {
  if (!option.empty_refusal.empty()) return std::string(option.empty_refusal);
  return fmt::format("{} must not be empty", option.name);
}

// Why a value does not fit its option's kind, or none.
std::optional<std::string> kind_refusal(const OptionHelp& option, std::string_view value) {
  if (!takes_empty(option.kind) && empty_as(option.kind, value)) return empty_refusal_text(option);
  switch (option.kind) {
    case ValueKind::kText:
    case ValueKind::kPath:
    case ValueKind::kName:
      return std::nullopt;
    case ValueKind::kFolderPath:
      return folder_path_refusal(option, value);
    case ValueKind::kWhole:
    case ValueKind::kWhole32:
    case ValueKind::kPositive32: {
      auto number = parse_whole(option.name, value, option.kind == ValueKind::kWhole ? UINT64_MAX : UINT32_MAX);
      if (!number) return number.error();
      if (*number == 0 && option.kind == ValueKind::kPositive32) {
        if (!option.empty_refusal.empty()) return std::string(option.empty_refusal);
        return invalid_value_text(option.name, value, "must be at least 1");
      }
      return std::nullopt;
    }
    case ValueKind::kPort: {
      auto number = parse_unsigned(value);
      if (!number) return invalid_value_text(option.name, value, number.error());
      if (*number == 0 || *number > 65535) return invalid_value_text(option.name, value, "must be between 1 and 65535");
      return std::nullopt;
    }
    case ValueKind::kPositive: {
      auto number = parse_unsigned(value);
      const std::string got = shown_word(value);
      if (!number) return fmt::format("{} must be a positive integer, got {} ({})", option.name, got, number.error());
      if (*number == 0) return fmt::format("{} must be a positive integer, got {}", option.name, got);
      return std::nullopt;
    }
    case ValueKind::kReal: {
      auto number = parse_finite_real(value);
      if (!number) return invalid_value_text(option.name, value, number.error());
      return std::nullopt;
    }
    case ValueKind::kChoice: {
      // Taken as typed, as the commands compare it: "FULL" or " full" would
      // run one mode and be recorded as another. The nearest is proposed
      // with spaces and capitals aside.
      const std::vector<std::string_view> known = choices(option);
      if (std::find(known.begin(), known.end(), value) != known.end()) return std::nullopt;
      const std::string typed = kit::ascii_lower(trimmed(value));
      const std::string_view* nearest = nearest_within_two_edits(typed, known, [](std::string_view c) { return c; });
      return invalid_value_text(option.name, value,
                                fmt::format("must be one of {}{}", fmt::join(known, ", "), did_you_mean(nearest)));
    }
    case ValueKind::kFolder:
      return path_refusal(option, value, true);
    case ValueKind::kFolders:
      for (std::string_view folder : listed_folders(value)) {
        if (auto refused = path_refusal(option, folder, true)) return refused;
      }
      return std::nullopt;
    case ValueKind::kFile:
      return path_refusal(option, value, false);
  }
  return std::nullopt;
}

}  // namespace

std::string unknown_command_text(std::string_view word) {
  // The nearest command word within two edits, capitals aside.
  const std::string typed = kit::ascii_lower(trimmed(word));
  const CommandHelp* nearest =
      nearest_within_two_edits(typed, command_helps(), [](const CommandHelp& h) { return h.word; });
  const std::string see = nearest == nullptr ? std::string("see: vantrel-dorrik --help")
                                             : fmt::format("did you mean {}? (see: vantrel-dorrik --help)", nearest->word);
  return fmt::format("Unknown command: {}\n{}", kit::escape_control(word), see);
}

std::vector<std::string> positional_args(const CommandHelp& help, const Args& args) {
  std::vector<std::string> found;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (const OptionHelp* option = find_option(help, args[i])) {
      if (!option->value.empty()) ++i;
      continue;
    }
    if (!option_like(args[i])) found.push_back(args[i]);
  }
  return found;
}

std::optional<std::string> first_positional(std::string_view word, const Args& args) {
  const CommandHelp* help = find_command_help(word);
  if (help == nullptr) return std::nullopt;
  std::vector<std::string> found = positional_args(*help, args);
  if (found.empty()) return std::nullopt;
  return std::move(found.front());
}

std::string_view refusal_spares(std::string_view word) {
  for (const Spared& entry : kSpared) {
    if (entry.word == word) return entry.spared;
  }
  return "nothing was done";
}

std::optional<std::string_view> nearest_option(const CommandHelp& help, std::string_view word) {
  // Spaces around the word, capitals and an "=value" tail are not what
  // makes a word unknown: "--DRY-RUN", "--mode=full " read as "--dry-run"
  // and "--mode".
  word = trimmed(word);
  bool dashed = false;
  std::string core(undashed(word, dashed));
  if (const std::size_t equals = core.find('='); equals != std::string::npos) core.resize(equals);
  if (core.empty()) return std::nullopt;
  if (core.size() == 1) {
    if (!dashed) return std::nullopt;
    constexpr std::pair<char, std::string_view> kShort[] = {{'n', "--dry-run"}, {'o', "--output"}};
    for (const auto& [letter, name] : kShort) {
      if (core.front() == letter && find_option(help, name) != nullptr) return name;
    }
    return std::nullopt;
  }
  for (char& c : core) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::string as_option = fmt::format("--{}", core);
  const OptionHelp* nearest =
      nearest_within_two_edits(as_option, help.options, [](const OptionHelp& o) { return o.name; });
  if (nearest == nullptr) return std::nullopt;
  return nearest->name;
}

std::optional<std::string> value_refusal(const OptionHelp& option, std::string_view value) {
  for (const FixedLead& fixed : kFixedLeads) {
    if (fixed.option != option.name) continue;
    if (auto refused = kind_refusal(option, value)) return fmt::format("{}: {}", fixed.lead, *refused);
    return std::nullopt;
  }
  return kind_refusal(option, value);
}

std::optional<ArgumentRefusal> argument_refusal(const CommandHelp& help, const Args& args) {
  // A positional that its option gives instead is taken by the option.
  std::vector<std::string_view> slots;
  for (const PositionalHelp& positional : help.positionals) {
    if (positional.option.empty() || !has_flag(args, positional.option)) slots.push_back(positional.name);
  }
  // Each option given so far (under its first name, another name counting
  // as the option it names) and how it was given: "--quarantine qA".
  std::vector<std::pair<std::string_view, std::string>> given;
  std::size_t taken = 0;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (const OptionHelp* option = find_option(help, arg)) {
      // Given twice, an option would keep one of its values and drop the
      // other unsaid: which one was meant is the user's to say.
      const bool has_value = !option->value.empty() && i + 1 < args.size();
      const std::string as_given =
          has_value ? fmt::format("{} {}", option->name, shown_word(args[i + 1])) : std::string(option->name);
      if (option->occurs == Occurs::kOnce) {
        const std::string_view one = option->same_as.empty() ? option->name : option->same_as;
        const auto earlier = std::find_if(given.begin(), given.end(), [&](const auto& g) { return g.first == one; });
        if (earlier != given.end()) {
          return ArgumentRefusal{fmt::format("{} is given twice ({}, then {}): give it once; {}", one, earlier->second,
                                             as_given, refusal_spares(help.word)),
                                 false};
        }
        given.emplace_back(one, as_given);
      }
      if (option->value.empty()) continue;
      if (!has_value) {
        return ArgumentRefusal{
            fmt::format("{} needs a value, got none; {}", option->name, refusal_spares(help.word)), true};
      }
      const std::string& value = args[++i];
      // "--journal --dry-run" is a forgotten value, not a journal named
      // "--dry-run": the switch that was to hold the act back would be lost.
      if (spelt_like_option(value)) {
        return ArgumentRefusal{fmt::format("{} needs a value, got {}, which is spelt like an option; {}", option->name,
                                           shown_word(value), refusal_spares(help.word)),
                               true};
      }
      if (auto refused = value_refusal(*option, value)) return ArgumentRefusal{std::move(*refused), false};
      continue;
    }
    if (option_like(arg)) return ArgumentRefusal{refusal(help, "unknown option", arg), true};
    if (i == 0 && arg == "help") continue;
    if (taken == slots.size()) return ArgumentRefusal{refusal(help, "unexpected argument", arg), true};
    // Every positional names a path.
    if (arg.empty()) return ArgumentRefusal{fmt::format("{} must not be empty", slots[taken]), false};
    ++taken;
  }
  return std::nullopt;
}

}  // namespace cli

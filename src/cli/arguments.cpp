#include "cli/arguments.h"

#include "kit/path_confine.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace cli {
namespace {

// The typographic dashes a rendered page puts where "--" was typed: the en
// dash, the em dash and the minus sign, in UTF-8.
constexpr std::string_view kTypographicDashes[] = {"\xE2\x80\x93", "\xE2\x80\x94", "\xE2\x88\x92"};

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
  if (word.size() > 1 && word.front() == '-') return true;
  return std::any_of(std::begin(kTypographicDashes), std::end(kTypographicDashes),
                     [&](std::string_view dash) { return word.starts_with(dash); });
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
  const std::string shown = kit::escape_control(word);
  if (const auto nearest = nearest_option(help, word)) {
    return fmt::format("{} {} (did you mean {}?); {}", what, shown, *nearest, refusal_spares(help.word));
  }
  return fmt::format("{} {} (see: vantrel-dorrik {} --help); {}", what, shown, help.word, refusal_spares(help.word));
}

std::string quoted(std::string_view value) { return fmt::format("\"{}\"", kit::escape_control(value)); }

}  // namespace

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
  bool dashed = false;
  const std::string_view core = undashed(word, dashed);
  if (core.empty()) return std::nullopt;
  if (core.size() == 1) {
    if (!dashed) return std::nullopt;
    constexpr std::pair<char, std::string_view> kShort[] = {{'n', "--dry-run"}, {'o', "--output"}};
    for (const auto& [letter, name] : kShort) {
      if (core.front() == letter && find_option(help, name) != nullptr) return name;
    }
    return std::nullopt;
  }
  const std::string as_option = fmt::format("--{}", core);
  const OptionHelp* nearest = nullptr;
  std::size_t best = 3;  // more than two edits away suggests nothing
  for (const OptionHelp& known : help.options) {
    const std::size_t d = edit_distance(as_option, known.name);
    if (d < best) {
      best = d;
      nearest = &known;
    }
  }
  if (nearest == nullptr) return std::nullopt;
  return nearest->name;
}

std::optional<std::string> value_refusal(const OptionHelp& option, std::string_view value) {
  switch (option.kind) {
    case ValueKind::kText:
      return std::nullopt;
    case ValueKind::kWhole:
    case ValueKind::kWhole32:
    case ValueKind::kPort: {
      const std::uint64_t max = option.kind == ValueKind::kWhole     ? UINT64_MAX
                                : option.kind == ValueKind::kWhole32 ? UINT32_MAX
                                                                     : 65535;
      auto number = parse_whole(option.name, value, max);
      if (!number) return number.error();
      if (option.kind == ValueKind::kPort && *number == 0) {
        return invalid_value_text(option.name, value, "must be between 1 and 65535");
      }
      return std::nullopt;
    }
    case ValueKind::kReal: {
      auto number = parse_finite_real(value);
      if (!number) return invalid_value_text(option.name, value, number.error());
      return std::nullopt;
    }
    case ValueKind::kFolder: {
      std::error_code ec;
      const auto status = std::filesystem::status(std::filesystem::path(std::string(value)), ec);
      if (value.empty() || !std::filesystem::exists(status)) {
        return fmt::format("{} {}: no such folder", option.name, quoted(value));
      }
      if (!std::filesystem::is_directory(status)) return fmt::format("{} {}: not a folder", option.name, quoted(value));
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::optional<ArgumentRefusal> argument_refusal(const CommandHelp& help, const Args& args) {
  // A positional that its option gives instead is taken by the option.
  std::size_t slots = 0;
  for (const PositionalHelp& positional : help.positionals) {
    if (positional.option.empty() || !has_flag(args, positional.option)) ++slots;
  }
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (const OptionHelp* option = find_option(help, arg)) {
      if (option->value.empty()) continue;
      if (i + 1 == args.size()) break;  // no value: the option counts as absent (cli/options.h)
      if (auto refused = value_refusal(*option, args[++i])) return ArgumentRefusal{std::move(*refused), false};
      continue;
    }
    if (option_like(arg)) return ArgumentRefusal{refusal(help, "unknown option", arg), true};
    if (i == 0 && arg == "help") continue;
    if (slots == 0) return ArgumentRefusal{refusal(help, "unexpected argument", arg), true};
    --slots;
  }
  return std::nullopt;
}

}  // namespace cli

#include "plan/plan_filter.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <iterator>
#include <limits>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "kit/blake3.h"
#include "kit/json_write.h"
#include "kit/parallel.h"
#include "kit/path_confine.h"
#include "kit/path_text.h"
#include "kit/time.h"
#include "kit/try.h"
#include "kit/uuid.h"
#include "plan/plan_json.h"
#include "plan/seal.h"

namespace plan::plan_filter {
namespace {

bool has_dimension(const PlanFilter& f) {
  return !f.action_ids.empty() || !f.path_prefixes.empty() || !f.categories.empty() ||
         f.min_allocated_bytes || f.min_stale_score || f.max_actions || f.max_source_bytes ||
         f.root_only;
}

bool under_any_prefix(const PlannedAction& a, const PlanFilter& f) {
  return std::any_of(f.path_prefixes.begin(), f.path_prefixes.end(), [&](const auto& prefix) {
    return kit::path_starts_with(a.source_path.native(), prefix.native());
  });
}

bool in_categories(const PlannedAction& a, const PlanFilter& f) {
  return a.category &&
         std::find(f.categories.begin(), f.categories.end(), *a.category) != f.categories.end();
}

// What the selection dimensions, applied in their fixed order, make of one
// action: kept, dropped, or (an action without a stale score that reaches
// the score test) a refusal of the whole call. `bytes` gives the action's
// source bytes when a dimension needs them.
enum class Verdict { kKeep, kDrop, kNoStaleScore };

template <typename Bytes>
Verdict judge(const PlannedAction& a, const PlanFilter& f, const std::string& root, Bytes&& bytes) {
  if (!f.action_ids.empty() && !f.action_ids.contains(a.action_id)) return Verdict::kDrop;
  if (!f.path_prefixes.empty() && !under_any_prefix(a, f)) return Verdict::kDrop;
  if (!f.categories.empty() && !in_categories(a, f)) return Verdict::kDrop;
  if (f.root_only && !kit::path_is_directly_in(a.source_path.native(), root)) return Verdict::kDrop;
  if (f.min_allocated_bytes && bytes() < *f.min_allocated_bytes) return Verdict::kDrop;
  if (f.min_stale_score) {
    if (!a.stale_score) return Verdict::kNoStaleScore;
    if (*a.stale_score < *f.min_stale_score) return Verdict::kDrop;
  }
  return Verdict::kKeep;
}

PlanError no_stale_score(std::string_view action_id) {
  return PlanError::validation(fmt::format(
      "min-stale-score set but action {} has no stale_score (run Phase B attach first)", action_id));
}

const std::string& root_of(const ActionPlan& parent, const PlanFilter& f) {
  return f.volume_root ? f.volume_root->native() : parent.volume_root.native();
}

std::expected<std::vector<PlannedAction>, PlanError> select(const ActionPlan& parent,
                                                           const PlanFilter& f) {
  const std::string& root = root_of(parent, f);
  std::vector<PlannedAction> kept;
  for (const PlannedAction& a : parent.actions) {
    const Verdict verdict = judge(a, f, root, [&] { return source_bytes(a); });
    if (verdict == Verdict::kNoStaleScore) return std::unexpected(no_stale_score(a.action_id));
    if (verdict == Verdict::kKeep) kept.push_back(a);
  }
  return kept;
}

// Source order: paths component by component, then action ids.
int compare_sources(std::string_view path_a, std::string_view id_a, std::string_view path_b,
                    std::string_view id_b) {
  auto by_path = kit::compare_paths(path_a, path_b);
  if (by_path != 0) return by_path < 0 ? -1 : 1;
  return id_a.compare(id_b);
}

void order_by_source(std::vector<PlannedAction>& actions) {
  std::stable_sort(actions.begin(), actions.end(), [](const auto& x, const auto& y) {
    return compare_sources(x.source_path.native(), x.action_id, y.source_path.native(), y.action_id) < 0;
  });
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Keeps actions while their source bytes add up to at most `cap`; an action
// that would exceed it is dropped and later, smaller ones may still fit.
template <typename T, typename Bytes>
void apply_byte_cap(std::vector<T>& actions, std::uint64_t cap, Bytes&& bytes_of) {
  std::vector<T> kept;
  std::uint64_t total = 0;
  for (T& a : actions) {
    const std::uint64_t sum = saturating_add(total, bytes_of(a));
    if (sum > cap) continue;
    total = sum;
    kept.push_back(std::move(a));
  }
  actions = std::move(kept);
}

// What the child's summary and risk are made of.
struct ChildTotals {
  std::uint64_t count = 0;
  ActionType type = ActionType::Move;
  RiskLevel risk = RiskLevel::Low;
  std::uint64_t recoverable = 0;  // source bytes of Quarantine actions
};

// The child without its actions.
ActionPlan make_child_shell(const ActionPlan& parent, const ChildTotals& totals) {
  ActionPlan child;
  child.plan_id = kit::new_uuid_v4();
  child.schema_version = parent.schema_version;
  child.created_at = kit::now_utc();
  child.source_run_id = parent.source_run_id;
  child.engine_version = parent.engine_version;
  child.bundle_id = parent.bundle_id;
  child.bundle_version = parent.bundle_version;
  child.model_id = parent.model_id;
  child.model_version = parent.model_version;
  child.volume_root = parent.volume_root;
  child.volume_id = parent.volume_id;
  child.filesystem_type = parent.filesystem_type;
  child.review_items = parent.review_items;

  PlanSummary& summary = child.summary;
  summary.total_actions = totals.count;
  summary.by_type[totals.type] = totals.count;
  summary.total_space_recoverable = totals.type == ActionType::Quarantine ? totals.recoverable : 0;
  child.risk_level = totals.risk;
  summary.review_items_count = parent.summary.review_items_count;
  summary.sacred_nodes_protected = parent.summary.sacred_nodes_protected;
  summary.abstentions = parent.summary.total_actions > totals.count ? parent.summary.total_actions - totals.count : 0;
  child.requires_human_approval = true;
  child.parent_plan_id = parent.plan_id;
  child.parent_checksum = parent.checksum;
  return child;
}

ActionPlan make_child(const ActionPlan& parent, std::vector<PlannedAction> actions) {
  ChildTotals totals;
  totals.count = actions.size();
  totals.type = actions.front().action_type;
  for (const PlannedAction& a : actions) {
    if (totals.type == ActionType::Quarantine) totals.recoverable = saturating_add(totals.recoverable, source_bytes(a));
    totals.risk = std::max(totals.risk, a.risk_level);
  }
  ActionPlan child = make_child_shell(parent, totals);
  child.actions = std::move(actions);
  return child;
}

// Actions read, written and hashed together, and runs of them handled side
// by side before their results are taken in order.
constexpr std::size_t kRun = 1024;
constexpr std::size_t kWindow = 64;

// What cutting from a plan's text keeps of an action that passed the
// selection.
struct Picked {
  std::uint32_t index = 0;  // in the parent's actions
  kit::Blake3Digest digest{};  // of its text in the parent file
  bool plain = false;       // the source is a plain path (kit/path_text.h)
  ActionType type = ActionType::Move;
  RiskLevel risk = RiskLevel::Low;
  std::uint64_t bytes = 0;  // its source bytes, when the cap or the summary needs them
  std::string source;
  std::string id;
};

// One run of the parent's actions as read: its canonical text, the actions
// it passed, and the first one without a stale score that the score test
// met (the run's later actions are not judged).
struct RunRead {
  bool read = false;
  std::string canonical;
  std::vector<Picked> picked;
  std::optional<std::pair<std::size_t, std::string>> no_stale;
};

// Bytes of the parent file read at a time for its outline.
constexpr std::size_t kBlock = std::size_t{1} << 20;

// Up to `size` bytes of the file from `offset` on (fewer only at its end).
std::optional<std::size_t> read_at(int fd, std::uint64_t offset, char* into, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t got = ::pread(fd, into + done, size - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return done;
}

PlanError parent_mismatch(const ActionPlan& parent) {
  return PlanError::validation(
      fmt::format("parent plan {} checksum does not match its actions (fail closed)", parent.plan_id));
}

// The refusals of a filter itself, made after the parent's checksum held.
std::expected<void, PlanError> check_filter(const PlanFilter& filter) {
  if (!has_dimension(filter)) return std::unexpected(PlanError::validation(std::string(kNoDimensionText)));
  if (filter.min_stale_score && !std::isfinite(*filter.min_stale_score)) {
    return std::unexpected(PlanError::validation(
        fmt::format("min-stale-score must be a finite number, got {}", *filter.min_stale_score)));
  }
  return {};
}

}  // namespace

std::uint64_t source_bytes(const PlannedAction& action) {
  if (action.source_allocated_bytes) return *action.source_allocated_bytes;
  struct stat info {};
  if (::stat(action.source_path.c_str(), &info) != 0) return 0;
  return static_cast<std::uint64_t>(info.st_blocks) * 512;
}

std::expected<ActionPlan, PlanError> filter_action_plan(const ActionPlan& parent,
                                                        const PlanFilter& filter) {
  if (!checksum_matches(parent)) return std::unexpected(parent_mismatch(parent));
  VD_TRY(check_filter(filter));

  VD_TRY_ASSIGN(auto selected, select(parent, filter));
  std::vector<PlannedAction> actions = std::move(selected);
  order_by_source(actions);
  if (filter.max_source_bytes) {
    apply_byte_cap(actions, *filter.max_source_bytes, [](const PlannedAction& a) { return source_bytes(a); });
  }
  if (filter.max_actions && actions.size() > *filter.max_actions) {
    actions.resize(static_cast<std::size_t>(*filter.max_actions));
  }
  if (actions.empty()) return std::unexpected(PlanError::validation(std::string(kZeroActionsText)));
  ActionType type = actions.front().action_type;
  if (std::any_of(actions.begin(), actions.end(),
                  [type](const auto& a) { return a.action_type != type; })) {
    return std::unexpected(PlanError::validation(std::string(kMixedTypesText)));
  }

  ActionPlan child = make_child(parent, std::move(actions));
  VD_TRY(child.seal_checksum());
  return child;
}

std::expected<std::optional<ChildCut>, PlanError> cut_from_file(int fd, const PlanFilter& filter) {
  const auto left = [] { return std::optional<ChildCut>(); };
  // The file seen once for its outline: the plan without its actions, and
  // where each action lies.
  PlanOutline outline;
  {
    std::string block(kBlock, '\0');
    std::uint64_t at = 0;
    for (;;) {
      auto got = read_at(fd, at, block.data(), block.size());
      if (!got) return left();  // the whole-plan reader says what is wrong
      if (*got == 0) break;
      outline.feed(std::string_view(block.data(), *got));
      at += *got;
    }
  }
  auto shell_text = outline.finish();
  if (!shell_text) return left();
  auto parsed = plan_shell_from_json(*shell_text);
  if (!parsed || !parsed->action_texts.empty()) return left();
  const ActionPlan& parent = parsed->shell;
  const std::vector<PlanOutline::Span>& spans = outline.elements();
  if (spans.size() > std::numeric_limits<std::uint32_t>::max()) return left();

  // The actions are read again a window at a time and each run read side by
  // side: its canonical text goes to the parent's checksum, and only what
  // ordering, capping, summing and finding it again need is kept of the
  // actions that pass.
  const std::string& root = root_of(parent, filter);
  const bool selecting = has_dimension(filter);
  const std::size_t runs = (spans.size() + kRun - 1) / kRun;
  ActionsDigest parent_digest;
  std::vector<Picked> picked;
  std::optional<std::pair<std::size_t, std::string>> no_stale;  // the first action refused, and its id
  std::vector<RunRead> window;
  std::string bytes;
  for (std::size_t first = 0; first < runs; first += kWindow) {
    window.assign(std::min(kWindow, runs - first), RunRead{});
    const std::size_t lo_all = first * kRun;
    const std::size_t hi_all = std::min(spans.size(), (first + window.size()) * kRun);
    const std::uint64_t base = spans[lo_all].offset;
    const std::uint64_t end = spans[hi_all - 1].offset + spans[hi_all - 1].length;
    bytes.resize(static_cast<std::size_t>(end - base));
    if (auto got = read_at(fd, base, bytes.data(), bytes.size()); !got || *got != bytes.size()) return left();
    const auto text_of = [&](std::size_t i) {
      return std::string_view(bytes).substr(static_cast<std::size_t>(spans[i].offset - base), spans[i].length);
    };
    kit::parallel_ranges(window.size(), 1, [&](std::size_t begin, std::size_t stop) {
      std::vector<PlannedAction> actions;
      for (std::size_t k = begin; k < stop; ++k) {
        RunRead& out = window[k];
        const std::size_t lo = (first + k) * kRun;
        const std::size_t hi = std::min(spans.size(), lo + kRun);
        actions.resize(hi - lo);
        for (std::size_t i = lo; i < hi; ++i) {
          PlannedAction& a = actions[i - lo];
          a = PlannedAction();
          if (!read_plain_action(text_of(i), a)) return;  // out.read stays false
        }
        auto canonical = canonical_actions_text(std::span<const PlannedAction>(actions));
        if (!canonical) return;
        out.canonical = std::move(*canonical);
        out.read = true;
        if (!selecting) continue;
        for (std::size_t i = lo; i < hi; ++i) {
          const PlannedAction& a = actions[i - lo];
          std::optional<std::uint64_t> source;
          auto bytes_of = [&] {
            if (!source) source = source_bytes(a);
            return *source;
          };
          const Verdict verdict = judge(a, filter, root, bytes_of);
          if (verdict == Verdict::kNoStaleScore) {
            out.no_stale = std::make_pair(i, a.action_id);
            break;
          }
          if (verdict == Verdict::kDrop) continue;
          Picked p;
          p.index = static_cast<std::uint32_t>(i);
          p.source = a.source_path.native();
          p.id = a.action_id;
          p.plain = kit::is_plain_path(p.source);
          p.type = a.action_type;
          p.risk = a.risk_level;
          p.digest = kit::blake3(text_of(i));
          if (filter.max_source_bytes || a.action_type == ActionType::Quarantine) p.bytes = bytes_of();
          out.picked.push_back(std::move(p));
        }
      }
    });
    for (RunRead& run : window) {
      if (!run.read) return left();
      parent_digest.add(run.canonical, true);
      if (!no_stale) {
        if (run.no_stale) no_stale = std::move(run.no_stale);
        std::move(run.picked.begin(), run.picked.end(), std::back_inserter(picked));
      }
    }
  }
  window = {};
  bytes = {};

  if (parent_digest.finish() != parent.checksum) return std::unexpected(parent_mismatch(parent));
  VD_TRY(check_filter(filter));
  if (no_stale) return std::unexpected(no_stale_score(no_stale->second));

  // In source order (ties in plan order), then capped. Under a count cap
  // alone only the first ones need their order.
  const auto before = [](const Picked& x, const Picked& y) {
    const auto by_path = x.plain && y.plain ? kit::compare_plain_paths(x.source, y.source)
                                            : kit::compare_paths(x.source, y.source);
    if (by_path != 0) return by_path < 0;
    if (int by_id = x.id.compare(y.id); by_id != 0) return by_id < 0;
    return x.index < y.index;
  };
  if (filter.max_actions && !filter.max_source_bytes && *filter.max_actions < picked.size()) {
    const auto cut_at = picked.begin() + static_cast<std::ptrdiff_t>(*filter.max_actions);
    std::nth_element(picked.begin(), cut_at, picked.end(), before);
    picked.erase(cut_at, picked.end());
  }
  std::sort(picked.begin(), picked.end(), before);
  if (filter.max_source_bytes) apply_byte_cap(picked, *filter.max_source_bytes, [](const Picked& p) { return p.bytes; });
  if (filter.max_actions && picked.size() > *filter.max_actions) {
    picked.resize(static_cast<std::size_t>(*filter.max_actions));
  }
  if (picked.empty()) return std::unexpected(PlanError::validation(std::string(kZeroActionsText)));
  ChildTotals totals;
  totals.count = picked.size();
  totals.type = picked.front().type;
  for (const Picked& p : picked) {
    if (p.type != totals.type) return std::unexpected(PlanError::validation(std::string(kMixedTypesText)));
    if (totals.type == ActionType::Quarantine) totals.recoverable = saturating_add(totals.recoverable, p.bytes);
    totals.risk = std::max(totals.risk, p.risk);
  }

  ChildCut cut;
  cut.fd = fd;
  cut.parent_total_actions = parent.summary.total_actions;
  cut.actions.reserve(picked.size());
  for (const Picked& p : picked) cut.actions.push_back(ChildCut::Action{spans[p.index].offset, spans[p.index].length, p.digest});
  picked = {};
  cut.shell = make_child_shell(parent, totals);
  VD_TRY(cut.shell.seal_checksum());  // the plan's own members through the file text
  return std::optional<ChildCut>(std::move(cut));
}

std::expected<bool, std::string> write_child(ChildCut& cut, const std::function<bool(std::string_view)>& sink) {
  const std::string refused(kit::json::Writer::kSinkRefusedMessage);
  VD_TRY_ASSIGN(auto head, plan_file_frame(cut.shell));  // the part before the actions holds no checksum
  if (!sink(head.head)) return std::unexpected(refused);
  // Each run of the child's actions is read again from the parent file
  // (refused unless it is the text that was judged), written in the plan
  // file's form and in the canonical form, which the checksum is taken
  // over once it is checked to read back as the same actions (the seal's
  // check; a run that does not is left to the whole-plan seal).
  ActionsDigest digest;
  const std::size_t runs = (cut.actions.size() + kRun - 1) / kRun;
  struct RunText {
    std::optional<std::string> failure;
    bool reads_back = true;
    std::string canonical;
    std::string filed;
  };
  std::vector<RunText> window;
  for (std::size_t first = 0; first < runs; first += kWindow) {
    window.assign(std::min(kWindow, runs - first), RunText{});
    kit::parallel_ranges(window.size(), 1, [&](std::size_t begin, std::size_t stop) {
      std::vector<PlannedAction> actions;
      std::string text;
      for (std::size_t k = begin; k < stop; ++k) {
        RunText& out = window[k];
        const std::size_t lo = (first + k) * kRun;
        const std::size_t hi = std::min(cut.actions.size(), lo + kRun);
        actions.resize(hi - lo);
        for (std::size_t i = lo; i < hi && !out.failure; ++i) {
          const ChildCut::Action& at = cut.actions[i];
          text.resize(at.length);
          auto got = read_at(cut.fd, at.offset, text.data(), text.size());
          if (!got || *got != text.size() || kit::blake3(text) != at.digest) {
            out.failure = "the parent plan changed while it was filtered";
            break;
          }
          actions[i - lo] = PlannedAction();
          if (!read_plain_action(text, actions[i - lo])) {
            out.failure = "the parent plan changed while it was filtered";
            break;
          }
          if (i > 0) out.filed += ',';
          if (auto added = append_filed_action(out.filed, actions[i - lo]); !added) out.failure = added.error();
        }
        if (out.failure) continue;
        const std::span<const PlannedAction> run(actions);
        auto canonical = canonical_actions_text(run);
        if (!canonical || !reads_back_as(*canonical, run)) {
          out.reads_back = false;
          continue;
        }
        out.canonical = std::move(*canonical);
      }
    });
    for (RunText& run : window) {
      if (run.failure) return std::unexpected(*run.failure);
      if (!run.reads_back) return false;
      digest.add(run.canonical, true);
      if (!sink(run.filed)) return std::unexpected(refused);
    }
  }
  cut.shell.checksum = digest.finish();
  VD_TRY_ASSIGN(auto frame, plan_file_frame(cut.shell));
  if (!sink(frame.tail)) return std::unexpected(refused);
  return true;
}

std::expected<void, std::string> for_each_child_action(const ChildCut& cut,
                                                       const std::function<void(const PlannedAction&)>& each) {
  std::string text;
  for (const ChildCut::Action& at : cut.actions) {
    text.resize(at.length);
    auto got = read_at(cut.fd, at.offset, text.data(), text.size());
    PlannedAction action;
    if (!got || *got != text.size() || kit::blake3(text) != at.digest || !read_plain_action(text, action)) {
      return std::unexpected(std::string("the parent plan changed while it was filtered"));
    }
    each(action);
  }
  return {};
}

}  // namespace plan::plan_filter

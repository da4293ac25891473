#include "report/html_report.h"

namespace report {
namespace {

// The token stands unquoted, so the pasted JSON becomes an object literal; spelling the token
// again, even in a script comment, would paste the whole report there too. Fields read without a
// fallback must be present, as a missing object or list throws and leaves the later sections
// empty. Sizes step by 1024: 1536 shows as "1.5 KB" and 1023 as "1023 B". With 5 errors of which 2
// are links, the card says 3 scan errors and 2 links not followed; the minimum keeps the first
// number from going below zero. A cluster of 12 paths shows 10 and folds 2.
constexpr std::string_view kTemplate = R"html(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="UTF-8">
<meta name="viewport" content="width=device-width, initial-scale=1.0">
<title>Vantrel Dorrik — Volume Report</title>
<style>
* { box-sizing: border-box; }
body { margin: 0; background: #0d1117; color: #e6edf3; font: 14px/1.5 -apple-system, BlinkMacSystemFont, "Segoe UI", sans-serif; }
.page { max-width: 1100px; margin: 0 auto; padding: 40px 24px 80px; }
.header { margin-bottom: 32px; }
.eyebrow { display: inline-block; padding: 4px 10px; border: 1px solid #1f6feb; border-radius: 999px; color: #58a6ff; font-size: 11px; letter-spacing: .08em; text-transform: uppercase; }
h1 { font-size: 30px; line-height: 1.15; margin: 14px 0 8px; }
.subtitle, .muted { color: #8b949e; }
.grid { display: grid; grid-template-columns: repeat(auto-fit, minmax(210px, 1fr)); gap: 14px; margin: 24px 0 32px; }
.card, .finding, .row { background: #161b22; border: 1px solid #30363d; border-radius: 14px; padding: 16px 18px; }
.label { font-size: 11px; text-transform: uppercase; letter-spacing: .08em; color: #8b949e; margin-bottom: 6px; }
.value { font-size: 24px; font-weight: bold; }
.section { margin: 28px 0; }
.section h2 { font-size: 12px; text-transform: uppercase; letter-spacing: .12em; color: #8b949e; margin: 0 0 14px; }
.list { display: grid; gap: 10px; }
.finding-title, .row-title { font-weight: 600; }
.tags { display: flex; flex-wrap: wrap; gap: 8px; margin-top: 10px; }
.tag { padding: 3px 8px; border-radius: 999px; border: 1px solid #30363d; font-size: 11px; text-transform: uppercase; letter-spacing: .06em; }
.table { display: grid; gap: 8px; }
.table-row { display: grid; grid-template-columns: 1.5fr 1fr 1fr; gap: 12px; padding: 12px 14px; background: #161b22; border: 1px solid #30363d; border-radius: 12px; }
@media (max-width: 700px) { .table-row { grid-template-columns: 1fr; } }
.mono { font-family: SFMono-Regular, Menlo, Consolas, monospace; }
pre { margin: 0; white-space: pre-wrap; word-wrap: break-word; }
</style>
</head>
<body>
<div class="page">
  <div class="header">
    <span class="eyebrow">Contract-First Report</span>
    <h1>Vantrel Dorrik — Volume Report</h1>
    <div class="subtitle" id="subtitle"></div>
  </div>
  <div class="grid" id="metrics"></div>
  <div class="section"><h2>Findings</h2><div class="list" id="findings"></div></div>
  <div class="section" id="candidates-section" style="display:none"><h2>Candidate Duplicates</h2><div class="list" id="candidates"></div></div>
  <div class="section"><h2>Top Clusters</h2><div class="list" id="clusters"></div></div>
  <div class="section"><h2>Projects</h2><div class="list" id="projects"></div></div>
  <div class="section"><h2>Sacred Paths</h2><div class="list" id="sacred"></div></div>
  <div class="section"><h2>Decision Sources</h2><div class="table" id="decision-sources"></div></div>
  <div class="section"><h2>Truth Flags</h2><div class="list" id="truth-flags"></div></div>
</div>
<script>
const DATA = __DORRIK_REPORT_DATA__;

function fmtBytes(n) {
  const units = [[1099511627776, " TB"], [1073741824, " GB"], [1048576, " MB"], [1024, " KB"]];
  for (const [size, unit] of units) {
    if (n >= size) return (n / size).toFixed(1) + unit;
  }
  return n + " B";
}

function esc(value) {
  return String(value).replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;");
}

function loc(n) { return Number(n).toLocaleString(); }
function byId(id) { return document.getElementById(id); }
const DOT = " · ";
// The scan errors apart from the links not followed by design, which are
// shown on their own.
function scanErrorsText(scan) {
  const links = Math.min(scan.links_not_followed_count || 0, scan.error_count);
  const text = loc(scan.error_count - links) + " scan errors";
  return links > 0 ? text + DOT + loc(links) + (links === 1 ? " link" : " links") + " not followed" : text;
}

(function render() {
  const scan = DATA.scan;
  byId("subtitle").innerHTML = '<span class="mono">' + esc(scan.target_root) + "</span>" + DOT +
    esc(DATA._meta.schema) + DOT + "contract " + esc(DATA._meta.report_contract_version);

  if (scan.is_partial) {
    const banner = document.createElement("div");
    banner.style.cssText = "background:#1c1f26;border:1px solid #d29922;border-radius:10px;padding:12px 18px;" +
      "margin-bottom:20px;color:#d29922;font-size:13px";
    banner.textContent = "This is a " + scan.scan_mode + " scan. Results are based on a partial traversal. " +
      "Run with --mode full for complete analysis including duplicate verification and perceptual matching.";
    byId("metrics").parentNode.insertBefore(banner, byId("metrics"));
  }

  const cand = DATA.candidate_duplicates || { groups: 0, files: 0, potential_bytes: 0 };
  const candGroups = cand.groups || 0, candFiles = cand.files || 0, candBytes = cand.potential_bytes || 0;
  const card = (label, value, sub) => '<div class="card"><div class="label">' + label +
    '</div><div class="value mono">' + value + '</div><div class="muted">' + sub + "</div></div>";
  const exact = DATA.duplicates.exact_confirmed;
  byId("metrics").innerHTML =
    card("Files", loc(scan.file_count), loc(scan.dir_count) + " directories") +
    card("Size", fmtBytes(scan.total_size_bytes), scanErrorsText(scan)) +
    (candGroups > 0
      ? card("Candidates", loc(candGroups) + " groups", loc(candFiles) + " files" + DOT + fmtBytes(candBytes) + " potential")
      : card("Exact Duplicates", loc(exact.groups), fmtBytes(exact.recoverable_bytes) + " recoverable")) +
    card("Projects", loc(DATA.projects.length), loc(DATA.sacred_summary.total) + " sacred paths");

  byId("findings").innerHTML = DATA.findings.map(f => {
    let tags = [f.kind, f.confidence_band, f.tag].map(t => '<span class="tag">' + esc(t) + "</span>").join("");
    if (f.value_bytes !== undefined && f.value_bytes !== null) tags += '<span class="tag">' + fmtBytes(f.value_bytes) + "</span>";
    return '<div class="finding"><div class="finding-title">' + f.rank + ". " + esc(f.headline) +
      '</div><div class="muted">' + esc(f.detail) + '</div><div class="tags">' + tags + "</div></div>";
  }).join("");

  if (candGroups > 0) {
    byId("candidates-section").style.display = "";
    byId("candidates").innerHTML = '<div class="row"><div class="row-title">' + candGroups + " candidate groups" + DOT +
      candFiles + " files" + DOT + fmtBytes(candBytes) + ' potential savings</div><div class="muted">Basis: ' +
      esc(cand.basis || "size_extension") + DOT + esc(cand.note || "") + "</div></div>";
  }

  // The clusters that hold the space come first; each shows its first
  // paths and folds the rest behind a count (report.json keeps them all).
  const SHOWN_PATHS = 10;
  const pathList = ps => '<pre class="muted">' + esc(ps.join("\n")) + "</pre>";
  byId("clusters").innerHTML = DATA.duplicates.top_clusters
    .map((c, i) => [c, i])
    .sort((a, b) => ((b[0].recoverable_bytes || 0) - (a[0].recoverable_bytes || 0)) || (a[1] - b[1]))
    .map(([c]) => {
      const paths = c.duplicate_paths || [];
      const rest = paths.length - SHOWN_PATHS;
      return '<div class="row"><div class="row-title">' + esc(c.type) + DOT + esc(c.canonical_path) + "</div>" +
        '<div class="muted">' + c.file_count + " files" + DOT + fmtBytes(c.size_bytes) +
        (c.recoverable_bytes ? DOT + fmtBytes(c.recoverable_bytes) + " recoverable" : "") + DOT +
        esc(c.confidence_band) + "</div>" + pathList(paths.slice(0, SHOWN_PATHS)) +
        (rest > 0 ? '<details><summary class="muted">and ' + rest + " more</summary>" +
          pathList(paths.slice(SHOWN_PATHS)) + "</details>" : "") +
        (c.note ? '<div class="muted">' + esc(c.note) + "</div>" : "") + "</div>";
    }).join("");

  byId("projects").innerHTML = DATA.projects.map(p =>
    '<div class="row"><div class="row-title">' + esc(p.name) + DOT + esc(p.type) + "</div>" +
    '<div class="muted">' + esc(p.path) + DOT + p.file_count + " files" + DOT + fmtBytes(p.size_bytes) + "</div>" +
    '<pre class="muted">' + esc(JSON.stringify(p.signals, null, 2)) + "</pre></div>").join("");

  byId("sacred").innerHTML = DATA.sacred_paths.map(s =>
    '<div class="row"><div class="row-title">' + esc(s.path) + '</div><div class="muted">' + esc(s.reason) + "</div>" +
    (s.source_pattern ? '<div class="muted">pattern: ' + esc(s.source_pattern) + "</div>" : "") +
    (s.inherited_from ? '<div class="muted">inherited from: ' + esc(s.inherited_from) + "</div>" : "") +
    "</div>").join("");

  const ds = DATA.decision_sources;
  byId("decision-sources").innerHTML = [
    ["Deterministic Rule", ds.deterministic_rule_count, ds.deterministic_rule_pct],
    ["Deterministic Graph", ds.deterministic_graph_count, ds.deterministic_graph_pct],
    ["Model", ds.model_count, ds.model_pct],
    ["Unresolved", ds.unresolved_count, ds.unresolved_pct],
  ].map(([label, count, pct]) => '<div class="table-row"><div class="row-title">' + label +
    '</div><div class="mono">' + loc(count) + '</div><div class="mono">' + loc(pct) + "%</div></div>").join("");

  byId("truth-flags").innerHTML = Object.keys(DATA.truth_flags).map(k =>
    '<div class="row"><div class="row-title">' + esc(k) + '</div><div class="mono">' + esc(DATA.truth_flags[k]) +
    "</div></div>").join("");
})();
</script>
</body>
</html>
)html";

}  // namespace

// The view points at a constant that lasts as long as the program, so callers may keep it without
// copying. The text begins with its doctype and a line feed, which puts the marker at offset 16,
// on a line of its own before the html element. An id in the markup and the byId call that names
// it must change together, because a lookup that finds nothing stops render. When candidate groups
// exist, their card takes the place of the exact duplicates card and their hidden section is
// shown; otherwise that section stays hidden.
std::string_view builtin_report_template() { return kTemplate; }

}  // namespace report

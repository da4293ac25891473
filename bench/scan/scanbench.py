"""Shared pieces of the scan benchmark scripts: where the release build and
the generated tree are, timed runs with peak memory, the stage times of our
own scan (read from its progress lines on standard error), and a bundle
that lifts the caps of metadata-mode candidate confirmation."""
import os
import re
import statistics
import subprocess
import sys
import time

REPO = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
BIN = os.path.join(REPO, "build", "release", "bin")
PROGRAM = os.path.join(BIN, "vantrel-dorrik")
GROUP_LISTER = os.path.join(BIN, "scan_duplicate_groups")


def work_dir():
    path = os.environ.get("VD_BENCH_DIR", "/var/tmp/vd-scan-bench")
    os.makedirs(path, exist_ok=True)
    return path


def need_release_build():
    for path in (PROGRAM, GROUP_LISTER):
        if not os.access(path, os.X_OK):
            sys.exit(f"missing {path}: build first with scripts/build release")


def ensure_tree(files, images=0):
    """The generated tree of FILES files, IMAGES of them small look-alike
    images when given (VD_BENCH_TREE overrides it)."""
    name = f"tree-{files}" if not images else f"tree-{files}-img{images}"
    tree = os.environ.get("VD_BENCH_TREE") or os.path.join(work_dir(), name)
    if not os.path.isdir(tree):
        print(f"generating {tree} ...", file=sys.stderr)
        cmd = [os.path.join(REPO, "tools", "make-scan-tree"), tree, str(files)]
        if images:
            cmd += ["7", "--images", str(images)]
        subprocess.run(cmd, check=True)
    return tree


def tree_totals(tree):
    """(regular files, apparent bytes) below `tree`, symlinks not followed."""
    count = size = 0
    for folder, _, names in os.walk(tree):
        for name in names:
            st = os.lstat(os.path.join(folder, name))
            if (st.st_mode & 0o170000) == 0o100000:
                count += 1
                size += st.st_size
    return count, size


def warm_cache(tree):
    """Reads every file once so the timed runs start with a warm page cache."""
    for folder, _, names in os.walk(tree):
        for name in names:
            path = os.path.join(folder, name)
            if os.path.isfile(path) and not os.path.islink(path):
                with open(path, "rb") as f:
                    while f.read(1 << 20):
                        pass


def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


class Run:
    def __init__(self, wall, peak_kib, status, lines):
        self.wall = wall            # seconds
        self.peak_kib = peak_kib    # largest resident set of the process tree
        self.status = status        # exit status
        self.lines = lines          # [(seconds since start, stderr line)]


def timed(cmd, cwd=None, stdout=subprocess.DEVNULL):
    """Runs `cmd`, timestamps every line it writes to standard error."""
    start = time.monotonic()
    proc = subprocess.Popen(cmd, cwd=cwd, stdout=stdout, stderr=subprocess.PIPE)
    lines = []
    for raw in proc.stderr:
        lines.append((time.monotonic() - start, raw.decode("utf-8", "replace").rstrip("\n")))
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.monotonic() - start
    proc.returncode = os.waitstatus_to_exitcode(status)
    return Run(wall, usage.ru_maxrss, proc.returncode, lines)


def our_scan_command(tree, out_dir, mode, bundle=None, reports=False, stats=True):
    cmd = [PROGRAM, "scan", tree, "--mode", mode, "--fresh",
           "--db", os.path.join(out_dir, "graph.vorn"), "--output", os.path.join(out_dir, "summary.md")]
    if stats:
        cmd += ["--stats", os.path.join(out_dir, "stats.json")]
    if reports:
        cmd += ["--report-json", os.path.join(out_dir, "report.json"),
                "--report-html", os.path.join(out_dir, "report.html")]
    if bundle:
        cmd += ["--bundle", bundle]
    return cmd


def confirm_all_bundle(path):
    """The base bundle with candidate confirmation uncapped: every size
    group of two or more files with an extension is hashed."""
    with open(os.path.join(REPO, "bundles", "base", "bundle.toml")) as f:
        text = f.read()
    for key, value in (("size_candidate_min_bytes", "1"), ("size_candidate_max_group", "1_000_000_000"),
                       ("max_groups_to_hash", "0")):
        text, n = re.subn(rf"^{key} = [^\n]*$", f"{key} = {value}", text, flags=re.M)
        if n != 1:
            sys.exit(f"base bundle has no single '{key}' line")
    with open(path, "w") as f:
        f.write(text)
    return path


_STAGE_STARTED = re.compile(r"^\[pipeline\] (\S+) started$")
_STAGE_DONE = re.compile(r"^\[pipeline\] (\S+) complete \|")


def stage_times(run):
    """Seconds spent in each part of one of our scans, in order: start-up and
    store opening, the walk (with the alias test), the per-file pass, each
    pipeline stage, and the rest (summary, reports, promotion, exit)."""
    out = {}
    started = {}
    marks = {}
    for at, text in run.lines:
        if m := _STAGE_STARTED.match(text):
            started[m.group(1)] = at
        elif m := _STAGE_DONE.match(text):
            name = m.group(1)
            if name in started:
                out[name] = at - started[name]
            marks["last_stage_done"] = at
            if name == "clear_store":
                marks["walk_start"] = at
        elif text.startswith("[walk] complete"):
            marks["walk_done"] = at
        elif text.startswith("[scan] processing"):
            marks["pass_start"] = at
        elif text.startswith("[scan] complete"):
            marks["pass_done"] = at
    timeline = {}
    if "walk_start" in marks:
        timeline["start-up, open store"] = marks["walk_start"]
    if "walk_start" in marks and "walk_done" in marks:
        timeline["walk + alias test"] = marks["walk_done"] - marks["walk_start"]
    if "pass_start" in marks and "pass_done" in marks:
        timeline["per-file pass"] = marks["pass_done"] - marks["pass_start"]
    for name, secs in out.items():
        if name != "clear_store":
            timeline[name] = secs
    if "last_stage_done" in marks:
        timeline["summary, reports, promotion, exit"] = run.wall - marks["last_stage_done"]
    return timeline


def median(values):
    return statistics.median(values) if values else float("nan")


def human_bytes(n):
    for unit in ("B", "KiB", "MiB", "GiB", "TiB"):
        if n < 1024 or unit == "TiB":
            return f"{n:.1f} {unit}" if unit != "B" else f"{n} B"
        n /= 1024
    return f"{n} B"

#!/usr/bin/env python3
"""Runs clang-tidy over the agent's own sources, skipping those it passed before.

A source passes when clang-tidy reports nothing for it. The cache remembers a
pass under a key made of everything the verdict depends on: the clang-tidy
binary and its version, the .clang-tidy file, the compile flags (with the
checkout's folder taken out) and the preprocessed source with its comments
(NOLINT lives in comments) and line markers. A change to any header the source
includes changes its preprocessed text, so its verdict is asked again. Only
passes are kept: a source with a finding is checked on every run.

Usage: tidy.py BUILD_DIR   (the compile_commands.json of the test build)
Environment: TAVRIN_TIDY_CACHE (default /var/cache/tavrin-test/tidy),
TAVRIN_TIDY_JOBS (default: the number of processors).
"""

import concurrent.futures
import hashlib
import json
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.realpath(__file__)))
SOURCES = re.compile(re.escape(ROOT) + r"/(internal|pkg|bundle|valueenv|cmd)/.*\.cpp$")


def tidy_binary():
    for name in ("clang-tidy-19", "clang-tidy"):
        path = shutil.which(name)
        if path:
            return path
    sys.exit("tidy: clang-tidy-19 is not installed (scripts/deps.sh installs it)")


def preprocess_args(entry):
    """The entry's compile command turned into a preprocessor run to stdout."""
    args = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
    out, skip = [], False
    for a in args:
        if skip:
            skip = False
            continue
        if a in ("-o", "-MF", "-MT", "-MQ"):
            skip = True
            continue
        if a in ("-c", "-MD", "-MMD"):
            continue
        out.append(a)
    return out + ["-E", "-C"]


def key_of(entry, salt):
    args = preprocess_args(entry)
    pre = subprocess.run(args, cwd=entry["directory"], capture_output=True, check=False)
    if pre.returncode != 0:
        return None  # clang-tidy will say what is wrong
    h = hashlib.sha256(salt)
    flags = " ".join(a for a in args if a != entry["file"]).replace(ROOT, "@ROOT@")
    h.update(flags.encode())
    h.update(b"\0")
    h.update(pre.stdout.replace(ROOT.encode(), b"@ROOT@"))
    return h.hexdigest()


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: tidy.py BUILD_DIR")
    build = sys.argv[1]
    db = os.path.join(build, "compile_commands.json")
    if not os.path.isfile(db):
        sys.exit(f"tidy: no compile_commands.json in {build} (configure the build first)")
    with open(db) as f:
        entries = [e for e in json.load(f) if SOURCES.match(e["file"])]
    tidy = tidy_binary()
    version = subprocess.run([tidy, "--version"], capture_output=True, check=True).stdout
    with open(os.path.join(ROOT, ".clang-tidy"), "rb") as f:
        config = f.read()
    with open(tidy, "rb") as f:
        binary = hashlib.sha256(f.read()).digest()
    salt = hashlib.sha256(version + b"\0" + config + b"\0" + binary).digest()
    cache = os.environ.get("TAVRIN_TIDY_CACHE", "/var/cache/tavrin-test/tidy")
    os.makedirs(cache, exist_ok=True)
    # The processors this process may run on, not the machine's: a run pinned
    # to two cores starts two checks at a time.
    jobs = int(os.environ.get("TAVRIN_TIDY_JOBS", "0")) or len(os.sched_getaffinity(0)) or 1

    def check(entry):
        key = key_of(entry, salt)
        if key and os.path.exists(os.path.join(cache, key)):
            return entry["file"], True, None
        run = subprocess.run([tidy, "-p", build, "--quiet", entry["file"]], capture_output=True, text=True)
        findings = run.stdout.strip()
        ok = run.returncode == 0 and not findings
        if ok and key:
            fd, tmp = tempfile.mkstemp(dir=cache)
            os.close(fd)
            os.replace(tmp, os.path.join(cache, key))
        return entry["file"], ok, (findings + "\n" + run.stderr).strip() if not ok else ""

    failed, cached = [], 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        for path, ok, text in pool.map(check, entries):
            if text is None:
                cached += 1
            elif not ok:
                failed.append(path)
                print(text, flush=True)
    print(
        f"tidy: {len(entries)} sources ({cached} unchanged since a clean check), {len(failed)} with findings",
        file=sys.stderr,
    )
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())

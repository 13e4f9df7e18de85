#!/usr/bin/env python3
"""Fails when a package includes a header of a package on a higher layer, a
test header or a private header of another package, or when product code
drops a value with a bare `(void)` cast: a deliberate discard goes through
`Discard(value, "why")` (internal/base/error.h), so it can be found and
carries its reason.

A test header (`*_test.h`) that tests of several packages share lives in a
test-only package under testing/; the rest are their own package's. A header
named `detail.h`, `parts.h` or `routes.h` (the runners of a DR sub-package), or
ending in `_internal.h`, is its package's private header: another package that needs something in it needs a public
header instead.

The layers are listed in layers.txt beside this script. Every directory that
holds a CMakeLists.txt below the checked roots is a package.
"""
import os
import re
import sys

ROOTS = ["internal", "pkg", "bundle", "valueenv", "cmd", "testing", "bench"]
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
TEST_FILE = re.compile(r"_test\.(cpp|h)$")
TEST_HEADER = re.compile(r"_test\.h$")
PRIVATE_HEADER = re.compile(r"(^|/)(detail|parts|routes)\.h$|_internal\.h$")
VOID_CAST = re.compile(r"\(void\)\s*[\w:(]")


def load_layers(path):
    layers = {}
    test_only = set()
    lines = [l.split("#", 1)[0].split() for l in open(path)]
    lines = [l for l in lines if l]
    for rank, pkgs in enumerate(lines):
        for p in pkgs:
            layers[p] = rank
    for p in lines[-1]:
        test_only.add(p)
    return layers, test_only


def packages(top):
    found = []
    for root in ROOTS:
        for d, _, files in os.walk(os.path.join(top, root)):
            if "CMakeLists.txt" in files:
                found.append(os.path.relpath(d, top))
    return found


def owner(header, pkgs):
    """The package whose directory holds the header (the deepest one)."""
    best = None
    for p in pkgs:
        if header.startswith(p + "/") and (best is None or len(p) > len(best)):
            best = p
    return best


def main():
    top = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    layers, test_only = load_layers(os.path.join(top, "scripts", "layers.txt"))
    pkgs = packages(top)
    faults = []
    for pkg in pkgs:
        if pkg not in layers:
            faults.append(f"{pkg}: not listed in scripts/layers.txt")
            continue
        d = os.path.join(top, pkg)
        for name in sorted(os.listdir(d)):
            if not name.endswith((".cpp", ".h")):
                continue
            is_test = bool(TEST_FILE.search(name)) or pkg in test_only
            path = os.path.join(d, name)
            for n, line in enumerate(open(path, encoding="utf-8"), 1):
                if not is_test and VOID_CAST.search(line.split("//", 1)[0]):
                    faults.append(f"{pkg}/{name}:{n}: a bare (void) cast; say why with Discard(value, \"why\")")
                m = INCLUDE.match(line)
                if not m:
                    continue
                dep = owner(m.group(1), pkgs)
                if dep is None or dep == pkg:
                    continue
                if dep in test_only:
                    if not is_test:
                        faults.append(f"{pkg}/{name}:{n}: includes test-only {dep}")
                    continue
                if TEST_HEADER.search(m.group(1)):
                    faults.append(f"{pkg}/{name}:{n}: includes {m.group(1)}, a test header of {dep}; "
                                  "one that several packages share goes to testing/")
                    continue
                if PRIVATE_HEADER.search(m.group(1)):
                    faults.append(f"{pkg}/{name}:{n}: includes {m.group(1)}, a private header of {dep}")
                    continue
                if layers.get(dep, -1) > layers[pkg]:
                    faults.append(f"{pkg}/{name}:{n}: includes {dep}, which lies above it")
    for f in faults:
        print(f, file=sys.stderr)
    if faults:
        print(f"include check: {len(faults)} fault(s); the layers are in scripts/layers.txt", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env bash
# Builds the Kubernetes programs the test cluster runs (kube-apiserver, kubelet,
# kube-controller-manager, kube-scheduler) from the Go module versions pinned
# in gomod/.
#
#   build.sh          build when needed; print the directory holding the binaries
#   build.sh pin VER  rewrite gomod/ for k8s.io/kubernetes VER (then commit it)
#
# The Go caches and the binaries live outside the checkout, in
# $TAVRIN_KUBE_CACHE (default /var/cache/tavrin-test/kube), and the binaries are
# keyed by everything that goes into them, so a second run on the same machine
# only checks a stamp. The scheduler is there because not every pod names its
# node: a DR pod is pinned only when a running pod already holds its claim.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
gomod="$here/gomod"
cache="${TAVRIN_KUBE_CACHE:-/var/cache/tavrin-test/kube}"
programs=(kube-apiserver kubelet kube-controller-manager kube-scheduler)

die() { echo "kubecluster build: $*" >&2; exit 1; }

if [ -x /usr/local/go/bin/go ]; then
  go=/usr/local/go/bin/go
elif command -v go >/dev/null 2>&1; then
  go="$(command -v go)"
else
  die "no Go toolchain: install Go (the go command) at /usr/local/go/bin/go or on PATH"
fi

mkdir -p "$cache"
export GOCACHE="$cache/gocache" GOMODCACHE="$cache/gomodcache"
export GOFLAGS="-buildvcs=false -mod=readonly" GOTOOLCHAIN=local CGO_ENABLED=0
# Other builds share the machine: keep to at most four Go workers.
jobs="${TAVRIN_KUBE_BUILD_JOBS:-$(( $(nproc) < 4 ? $(nproc) : 4 ))}"
export GOMAXPROCS="$jobs"

pin() {
  local ver="$1" minor mod
  [[ "$ver" =~ ^v1\.([0-9]+)\.([0-9]+)$ ]] || die "pin: want a version like v1.37.3, got '$ver'"
  # The staging modules are published as v0.MINOR.PATCH beside v1.MINOR.PATCH.
  minor="v0.${BASH_REMATCH[1]}.${BASH_REMATCH[2]}"
  mod="$(GOFLAGS=-mod=mod "$go" mod download -json "k8s.io/kubernetes@$ver" | sed -n 's/^\t"GoMod": "\(.*\)",$/\1/p')"
  [ -f "$mod" ] || die "pin: k8s.io/kubernetes@$ver has no go.mod in the module cache"
  local tmp; tmp="$(mktemp -d)"
  trap 'rm -rf "$tmp"' RETURN
  (
    cd "$tmp"
    export GOFLAGS=-mod=mod
    "$go" mod init tavrin.test/kubecluster >/dev/null 2>&1
    "$go" mod edit -go="$(sed -n 's/^go //p' "$mod")" -require="k8s.io/kubernetes@$ver"
    # k8s.io/kubernetes points its staging modules at folders its module zip
    # does not carry; point each at its published version instead.
    sed -n 's#^\t\(k8s\.io/[a-z0-9-]*\) => \./staging/.*#\1#p' "$mod" | while read -r m; do
      "$go" mod edit -replace="$m=$m@$minor"
    done
    for p in "${programs[@]}"; do "$go" mod edit -tool="k8s.io/kubernetes/cmd/$p"; done
    "$go" mod tidy
  )
  mkdir -p "$gomod"
  cp "$tmp/go.mod" "$tmp/go.sum" "$gomod/"
  echo "pinned k8s.io/kubernetes $ver ($(grep -c '=> k8s.io/' "$gomod/go.mod") staging replaces)" >&2
}

if [ "${1:-}" = pin ]; then
  [ $# -eq 2 ] || die "usage: build.sh pin VERSION"
  pin "$2"
  exit 0
fi
[ $# -eq 0 ] || die "usage: build.sh [pin VERSION]"
[ -f "$gomod/go.mod" ] && [ -f "$gomod/go.sum" ] || die "no pinned module in $gomod: run build.sh pin VERSION"

# An older toolchain would otherwise stop deep in the build.
need_go="$(awk '$1 == "go" { print $2; exit }' "$gomod/go.mod")"
have_go="$("$go" env GOVERSION)"; have_go="${have_go#go}"
if [ "$(printf '%s\n%s\n' "$need_go" "$have_go" | sort -V | head -n1)" != "$need_go" ]; then
  die "Go $have_go at $go is older than the $need_go the pinned Kubernetes needs"
fi

version="$(awk '$1 == "k8s.io/kubernetes" && $2 ~ /^v[0-9.]+$/ { print $2; exit }' "$gomod/go.mod")"
[ -n "$version" ] || die "gomod/go.mod requires no k8s.io/kubernetes version"
major="${version#v}"; major="${major%%.*}"
minor="${version#v*.}"; minor="${minor%%.*}"
vpkg=k8s.io/component-base/version
ldflags="-s -w -X $vpkg.gitVersion=$version -X $vpkg.gitMajor=$major -X $vpkg.gitMinor=$minor -X $vpkg.gitTreeState=clean"

key="$( { cat "$gomod/go.mod" "$gomod/go.sum"; "$go" version; echo "$ldflags ${programs[*]} $CGO_ENABLED"; } | sha256sum | cut -c1-16)"
out="$cache/bin/$version-$key"

have() { [ -f "$out/.complete" ] && for p in "${programs[@]}"; do [ -x "$out/$p" ] || return 1; done; }

if ! have; then
  mkdir -p "$cache/bin"
  exec 9>"$cache/build.lock"
  flock 9   # another run may be building the same programs: wait for it
  if ! have; then
    tmp="$cache/bin/.tmp-$key-$$"
    rm -rf "$tmp"; mkdir -p "$tmp"
    echo "kubecluster build: building ${programs[*]} $version with $jobs jobs (cold: minutes; about 9 on 2 cores)" >&2
    start=$SECONDS
    pkgs=(); for p in "${programs[@]}"; do pkgs+=("k8s.io/kubernetes/cmd/$p"); done
    (cd "$gomod" && "$go" build -p "$jobs" -ldflags "$ldflags" -o "$tmp/" "${pkgs[@]}") \
      || { rm -rf "$tmp"; die "go build failed"; }
    touch "$tmp/.complete"
    rm -rf "$out"; mv "$tmp" "$out"
    # Binaries of earlier pins: keep the two newest besides this one.
    ls -dt "$cache"/bin/v* | { grep -vxF "$out" || true; } | tail -n +3 | xargs -r rm -rf
    echo "kubecluster build: done in $((SECONDS - start)) s" >&2
  fi
fi
echo "$out"

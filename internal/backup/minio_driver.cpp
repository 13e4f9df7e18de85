// The driver of the engine "minio", an S3-compatible object store reached
// with its client `mc` through the alias "dr": a bucket is mirrored into the
// dump directory and back. A store with a bucket pattern mirrors every bucket
// that matches, and records them in pattern-buckets.txt for the restore.
#include "internal/backup/driver.h"
#include "internal/backup/store_scripts.h"
#include "internal/base/encoding.h"

namespace tavrin::backup {
namespace detail {

// A listing that fails must fail the dump: otherwise it would leave an empty
// list and a dump that looks complete.
const std::string_view kMinioPatternDumpScript = R"sh(set -eu
out="$1"
list="$out/pattern-buckets.txt"
: >"$list"
if ! listing=$(mc ls --json dr </dev/null); then
  echo "pattern-dump: listing the buckets failed" >&2
  exit 1
fi
names=$(printf '%s\n' "$listing" | sed -n 's/.*"key": *"\([^"]*\)\/".*/\1/p')
while IFS= read -r b; do
  case "$b" in
    $DR_BUCKET_PATTERN) ;;
    *) continue ;;
  esac
  case "$b" in
    '' | *[!abcdefghijklmnopqrstuvwxyz0123456789.-]*) continue ;;
  esac
  mkdir -p "$out/$b"
  mc mirror --overwrite --remove "dr/$b" "$out/$b" </dev/null
  printf '%s\n' "$b" >>"$list"
done <<EOF
$names
EOF
)sh";

const std::string_view kMinioPatternRestoreScript = R"sh(set -eu
dir="$1"
list="$dir/pattern-buckets.txt"
[ -f "$list" ] || exit 0
while IFS=' 	' read -r b || [ -n "$b" ]; do
  case "$b" in
    '' | *[!abcdefghijklmnopqrstuvwxyz0123456789.-]*) continue ;;
  esac
  mc mb --ignore-existing "dr/$b" </dev/null
  mkdir -p "$dir/$b"
  mc mirror --overwrite --remove "$dir/$b" "dr/$b" </dev/null
done <"$list"
)sh";

// The client reads user and password out of the URL's user part and decodes
// them, so an "@", ":", "/" or "%" of theirs is percent-encoded rather than
// taken for the URL's own punctuation.
std::map<std::string, std::string> mcHostEnv(const Target& t) {
  std::string scheme = "http://";
  std::string rest = t.Endpoint;
  if (const size_t at = t.Endpoint.find("://"); at != std::string::npos) {
    scheme = t.Endpoint.substr(0, at + 3);
    rest = t.Endpoint.substr(at + 3);
  }
  return {{"MC_HOST_dr", scheme + PercentEncode(t.User) + ":" + PercentEncode(t.Password) + "@" + rest}};
}

}  // namespace detail

namespace {

class minioDriver final : public Driver {
 public:
  Result<Commands> Dump(Target target, const std::string& dir) const override {
    if (!target.BucketPattern.empty()) return Commands{patternDump(target, dir)};
    return Commands{
        toolbox::Command{.Argv = {"mc", "mirror", "--overwrite", "--remove", "dr/" + target.Bucket, "/work/" + dir},
                         .Env = detail::mcHostEnv(target),
                         .Desc = "mc mirror bucket→local"}};
  }

  std::string Engine() const override { return "minio"; }

  Result<Commands> Restore(Target target, const std::string& dir) const override {
    if (!target.BucketPattern.empty()) return Commands{patternRestore(target, dir)};
    return Commands{
        toolbox::Command{.Argv = {"mc", "mb", "--ignore-existing", "dr/" + target.Bucket},
                         .Env = detail::mcHostEnv(target),
                         .Desc = "mc mb bucket"},
        toolbox::Command{.Argv = {"mc", "mirror", "--overwrite", "--remove", "/work/" + dir, "dr/" + target.Bucket},
                         .Env = detail::mcHostEnv(target),
                         .Desc = "mc mirror local→bucket"},
    };
  }

 private:
  static toolbox::Command patternDump(const Target& target, const std::string& dir) {
    toolbox::Command c{
        .Argv = {"sh", "-c", std::string(detail::kMinioPatternDumpScript), "pattern-dump", "/work/" + dir},
        .Env = detail::mcHostEnv(target),
        .Desc = "mc mirror buckets matching " + target.BucketPattern};
    c.Env["DR_BUCKET_PATTERN"] = target.BucketPattern;
    return c;
  }

  static toolbox::Command patternRestore(const Target& target, const std::string& dir) {
    return toolbox::Command{
        .Argv = {"sh", "-c", std::string(detail::kMinioPatternRestoreScript), "pattern-restore", "/work/" + dir},
        .Env = detail::mcHostEnv(target),
        .Desc = "mc mirror local→buckets matching " + target.BucketPattern};
  }
};

}  // namespace

const Driver& minioDriverInstance() {
  static const minioDriver driver;
  return driver;
}

}  // namespace tavrin::backup

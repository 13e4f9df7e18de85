// ExtractZip on a ~200 MB signed bundle, beside two yardsticks run on the same
// bytes in the same run:
//   - the floor: `openssl dgst -sha256` over the content files;
//   - what an operator would do by hand: `unzip -q` into a fresh directory,
//     then `sha256sum` over the files.
// At the end it prints the wall times and the ratios ExtractZip / openssl and
// ExtractZip / by-hand; the goal is ExtractZip at most 0.6x the by-hand time.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bundle/bundle.h"
#include "internal/base/context.h"
#include "internal/base/crypto.h"
#include "internal/base/files.h"
#include "internal/base/process.h"
#include "testing/benchdata/benchdata.h"
#include "testing/bundlezip/bundlezip.h"

namespace {

using namespace tavrin;

// Twenty files of 10 MiB each give 200 MiB of content; every benchmark reports its bytes processed
// from these two constants rather than from the archive size.
constexpr int kFiles = 20;
constexpr size_t kFileBytes = 10u << 20;

struct Fixture {
  std::string tmp;
  std::string zipPath;
  Bytes archive;
  Bytes pub;
  std::vector<std::string> refFiles;  // absolute paths of the content files, extracted once
  std::vector<std::string> relFiles;  // the same, relative to a bundle directory
  int serial = 0;

  // The function-local static builds the bundle once, on first use; `built` lets main remove the
  // temporary tree only when some benchmark actually built it, so a filtered-out run never builds
  // 200 MiB just to delete it.
  static Fixture& Get() {
    static Fixture f = make();
    built = true;
    return f;
  }
  static inline bool built = false;

  // Each call returns a new directory name (run-0, run-1, ...), so every extraction and every
  // unzip starts in an empty directory.
  std::string freshDir() { return fs::Join(tmp, "run-" + std::to_string(serial++)); }

 private:
  // Any failure aborts, since no benchmark can run without the bundle; the key comes from a fixed
  // seed, and its public half is what ExtractZip verifies against.
  static Fixture make() {
    Fixture f;
    auto dir = fs::MakeTempDir("tavrin-bundle-bench-");
    if (!dir) std::abort();
    f.tmp = *dir;
    auto priv = crypto::Ed25519KeyFromSeed(std::string(32, '\x2a'));
    if (!priv) std::abort();
    f.pub = crypto::Ed25519PublicKey(*priv);

    std::mt19937_64 rng(20240501);
    testkit::BundleBuilder b("bench", "1.0.0");
    b.Image("registry.example/bench:1.0.0");
    for (int i = 0; i < kFiles; ++i) {
      // Even indexes get pseudo-random bytes and odd ones log-like text, e.g. i=3 gives
      // "data/log-03.txt" and i=4 "data/blob-04.bin", so the bundle holds both hard-to-compress
      // and compressible content.
      const bool random = i % 2 == 0;
      char name[64];
      std::snprintf(name, sizeof name, "data/%s-%02d.%s", random ? "blob" : "log", i, random ? "bin" : "txt");
      f.relFiles.push_back(name);
      b.AddFile(name, random ? testkit::PseudoRandomBytes(rng, kFileBytes) : testkit::LogLikeText(rng, kFileBytes));
    }
    auto z = b.Build(*priv);
    if (!z) std::abort();
    f.archive = std::move(*z);
    f.zipPath = fs::Join(f.tmp, "bundle.zip");
    if (!fs::WriteFile(f.zipPath, f.archive, 0644)) std::abort();

    // One extraction before any timing checks that the bundle verifies and leaves plain files on
    // disk, so openssl hashes exactly the content bytes without unzipping.
    const std::string ref = fs::Join(f.tmp, "reference");
    auto m = bundle::ExtractZip(f.archive, ref, f.pub);
    if (!m) {
      std::fprintf(stderr, "reference extraction failed: %s\n", m.error().Text().c_str());
      std::abort();
    }
    for (const auto& rel : f.relFiles) f.refFiles.push_back(fs::Join(ref, rel));
    std::fprintf(stderr, "bundle: %d files, %zu MiB of content, archive %zu MiB\n", kFiles, kFiles * kFileBytes >> 20,
                 f.archive.size() >> 20);
    return f;
  }
};

// partial keeps the command's stderr, so a failed run is skipped with the tool's own message
// attached.
void run(benchmark::State& state, const std::vector<std::string>& argv) {
  proc::Spec spec;
  spec.argv = argv;
  proc::Output partial;
  auto out = proc::Run(Context::Background(), spec, &partial);
  if (!out) state.SkipWithError(("command failed: " + out.error().Text() + " " + partial.err).c_str());
}

void BM_ExtractZip(benchmark::State& state) {
  Fixture& f = Fixture::Get();
  for (auto _ : state) {
    const std::string dir = f.freshDir();
    auto m = bundle::ExtractZip(f.archive, dir, f.pub);
    // Only the extraction is timed; the check and the removal of the directory run with the clock
    // paused.
    state.PauseTiming();
    if (!m) state.SkipWithError(m.error().Text().c_str());
    (void)fs::RemoveAll(dir);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFiles * kFileBytes);
}

void BM_OpensslDgst(benchmark::State& state) {
  Fixture& f = Fixture::Get();
  std::vector<std::string> argv = {"openssl", "dgst", "-sha256"};
  argv.insert(argv.end(), f.refFiles.begin(), f.refFiles.end());
  for (auto _ : state) run(state, argv);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFiles * kFileBytes);
}

// The names are single-quoted and relative, so sha256sum runs after cd into the fresh directory;
// && stops at a failed unzip, which run then reports.
void BM_UnzipThenSha256sum(benchmark::State& state) {
  Fixture& f = Fixture::Get();
  std::string files;
  for (const auto& rel : f.relFiles) files += " '" + rel + "'";
  for (auto _ : state) {
    const std::string dir = f.freshDir();
    run(state,
        {"sh", "-c",
         "unzip -q '" + f.zipPath + "' -d '" + dir + "' && cd '" + dir + "' && sha256sum" + files + " >/dev/null"});
    state.PauseTiming();
    (void)fs::RemoveAll(dir);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFiles * kFileBytes);
}

// Real time is used because the yardsticks spend their time in child processes, which the default
// CPU timer of this thread would not count.
BENCHMARK(BM_ExtractZip)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_OpensslDgst)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_UnzipThenSha256sum)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// Keeps the per-iteration wall times so the ratios can be printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Keeps each successful iteration run's wall time per iteration, in milliseconds since the
  // benchmarks are registered with that unit, keyed by full name, then prints as usual.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (!r.error_occurred && r.run_type == Run::RT_Iteration) ms_[r.benchmark_name()] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Summary() const {
    auto get = [&](const char* name) {
      auto it = ms_.find(name);
      return it == ms_.end() ? -1.0 : it->second;
    };
    // These names must match what the registrations above generate; a change there makes the
    // lookup return -1 and Summary print nothing.
    const double extract = get("BM_ExtractZip/iterations:5/real_time");
    const double floor = get("BM_OpensslDgst/iterations:5/real_time");
    const double byHand = get("BM_UnzipThenSha256sum/iterations:5/real_time");
    if (extract <= 0 || floor <= 0 || byHand <= 0) return;
    std::printf("\nwall time per run: ExtractZip %.0f ms, openssl dgst %.0f ms, unzip + sha256sum %.0f ms\n", extract,
                floor, byHand);
    std::printf("ExtractZip / openssl dgst = %.2f\n", extract / floor);
    std::printf("ExtractZip / by hand      = %.2f (goal: at most 0.60)\n", extract / byHand);
  }

 private:
  std::map<std::string, double> ms_;
};

}  // namespace

// A custom main replaces BENCHMARK_MAIN so that the summary prints after every benchmark has
// reported.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.Summary();
  benchmark::Shutdown();
  if (Fixture::built) (void)fs::RemoveAll(Fixture::Get().tmp);
  return 0;
}

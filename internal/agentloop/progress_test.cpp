// The progress reporter's batching, urgent phases and sweeper, on a fake
// clock and a driven ticker.
#include <gtest/gtest.h>

#include "testing/loopkit/loop_fixture.h"

namespace tavrin::agentloop {
namespace {

// Records every batch it is handed, with the time left on the post's deadline, and fails each post
// while fail is set; the batch is recorded before the failure is returned, so failed posts still
// show up in taken().
class recordingPoster final : public ProgressPoster {
 public:
  struct batch {
    std::string installation;
    std::vector<transport::ProgressEvent> events;
    Duration timeLeft{};
  };
  Status PostProgress(const Context& ctx, const std::string& installation,
                      const std::vector<transport::ProgressEvent>& events) override {
    std::lock_guard<std::mutex> lk(mu);
    batch b{installation, events, {}};
    // Measured on the steady clock, so a post bounded by the 5 s timeout shows between 4 s and 5 s
    // left, as UrgentPhaseTakesTheBufferAlong checks.
    if (auto d = ctx.Deadline()) b.timeLeft = *d - std::chrono::steady_clock::now();
    batches.push_back(b);
    if (fail) return Fail("platform returned 500: down");
    return {};
  }
  // Returns a copy taken under the lock, so a test can read it while the sweeper may still be
  // posting.
  std::vector<batch> taken() {
    std::lock_guard<std::mutex> lk(mu);
    return batches;
  }
  std::vector<size_t> sizes() {
    std::vector<size_t> out;
    for (auto& b : taken()) out.push_back(b.events.size());
    return out;
  }
  std::mutex mu;
  std::vector<batch> batches;
  bool fail = false;
};

class ProgressTest : public ::testing::Test {
 protected:
  void SetUp() override { start(Context::Background()); }
  // Drops any earlier reporter first, so its sweeper is stopped and joined before the source and
  // poster it holds are replaced; the factory stores the requested period for the period test.
  void start(const Context& ctx) {
    reporter.reset();
    source = std::make_shared<tickSource>();
    poster = std::make_shared<recordingPoster>();
    tickerFactory newTicker = [this](Duration d) {
      period = d;
      return std::make_unique<sourceTicker>(source);
    };
    reporter = NewProgressReporterEvery(ctx, poster, logs.logger(), kProgressFlushEvery, clock.func(), newTicker);
    // Returns once the sweeper waits on the driven ticker, so a tick() sent by a test has a
    // listener.
    source->awaitWaiting();
  }
  void emit(const std::string& phase, const std::string& id = "inst-1") {
    using engine::Phase;
    static const std::map<std::string, Phase> phases = {{"PULL", Phase::Pull},
                                                        {"START", Phase::Start},
                                                        {"READY", Phase::Ready},
                                                        {"ERROR", Phase::Error},
                                                        {"ROLLBACK", Phase::Rollback},
                                                        {"PRECHECK", Phase::Precheck},
                                                        {"HEALTH_WAIT", Phase::HealthWait},
                                                        {"STOP", Phase::Stop},
                                                        {"PROVISION", Phase::Provision},
                                                        {"SOAK", Phase::Soak}};
    // An unknown phase name throws from at(); each event carries an empty service, Info level and
    // the message "<phase> message".
    reporter->Emit(id, phases.at(phase), "", engine::Level::Info, phase + " message");
  }

  fakeClock clock;
  logCapture logs;
  std::shared_ptr<tickSource> source;
  std::shared_ptr<recordingPoster> poster;
  std::shared_ptr<ProgressReporter> reporter;
  Duration period{};
};

// The flush interval is 1500 ms, so the sweeper ticks every 750 ms.
TEST_F(ProgressTest, SweeperPeriodIsHalfTheInterval) { EXPECT_EQ(period, 750ms); }

TEST_F(ProgressTest, UrgentPhaseTakesTheBufferAlong) {
  for (int i = 0; i < 10; ++i) {
    emit("PULL");
    clock.advance(10ms);
  }
  EXPECT_TRUE(poster->taken().empty());
  emit("READY");
  auto b = poster->taken();
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0].installation, "inst-1");
  ASSERT_EQ(b[0].events.size(), 11u);
  EXPECT_EQ(b[0].events.front().Phase, "PULL");
  EXPECT_EQ(b[0].events.back().Phase, "READY");
  EXPECT_EQ(b[0].events.back().Message, "READY message");
  // The first PULL was emitted before ten 10 ms advances, so it is stamped 100 ms before now.
  EXPECT_EQ(b[0].events.front().At, clock.now() - 100ms);
  // Every post is bounded by 5 s.
  EXPECT_GT(b[0].timeLeft, 4s);
  EXPECT_LE(b[0].timeLeft, 5s);
}

TEST_F(ProgressTest, EachUrgentPhaseFlushes) {
  // Only the four urgent phases post, one event each; the six others stay buffered, below the
  // batch size and with no tick sent.
  for (std::string phase : {"READY", "ERROR", "ROLLBACK", "PRECHECK"}) emit(phase);
  for (std::string phase : {"PULL", "START", "PROVISION", "HEALTH_WAIT", "SOAK", "STOP"}) emit(phase);
  EXPECT_EQ(poster->sizes(), (std::vector<size_t>{1, 1, 1, 1}));
}

TEST_F(ProgressTest, TwentiethEventPostsTheBatch) {
  for (int i = 0; i < 19; ++i) emit("PULL");
  EXPECT_TRUE(poster->taken().empty());
  // The twentieth buffered event reaches kProgressBatch and posts all 20; the twenty-first starts
  // a new buffer and stays there.
  emit("PULL");
  EXPECT_EQ(poster->sizes(), std::vector<size_t>{20});
  emit("PULL");
  EXPECT_EQ(poster->sizes(), std::vector<size_t>{20});
}

TEST_F(ProgressTest, QuietInstallationPostsNextEventAlone) {
  emit("READY");
  // 1600 ms is past the 1500 ms interval since the READY post, so the STOP goes out alone.
  clock.advance(1600ms);
  emit("STOP");
  EXPECT_EQ(poster->sizes(), (std::vector<size_t>{1, 1}));
  // Installations are batched apart.
  emit("PULL", "inst-2");
  emit("READY", "inst-3");
  auto b = poster->taken();
  ASSERT_EQ(b.size(), 3u);
  EXPECT_EQ(b[2].installation, "inst-3");
}

TEST_F(ProgressTest, SweeperPostsWhatIsLeftBehind) {
  emit("PULL");
  // At 750 ms the PULL is not yet due; START joins it, and at 1500 ms the tick posts both as one
  // batch.
  clock.advance(750ms);
  source->tick();
  EXPECT_TRUE(poster->taken().empty());
  emit("START");
  clock.advance(750ms);
  source->tick();
  EXPECT_EQ(poster->sizes(), std::vector<size_t>{2});
  // Nothing left: the next ticks post nothing.
  clock.advance(5s);
  source->tick();
  EXPECT_EQ(poster->sizes(), std::vector<size_t>{2});
  EXPECT_TRUE(reporter->dueInstallations().empty());
}

TEST_F(ProgressTest, FailedPostDropsItsBatchWithOneWarning) {
  poster->fail = true;
  // PULL and READY go out as one batch of two; it fails, is dropped and is warned about once with
  // its size and error.
  emit("PULL");
  emit("READY");
  auto warn = logs.with("progress report failed; dropping batch");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].attrs["installation"], "inst-1");
  EXPECT_EQ(warn[0].attrs["events"], "2");
  EXPECT_EQ(warn[0].attrs["error"], "platform returned 500: down");

  poster->fail = false;
  // The dropped batch is not resent: the next post holds the new READY alone.
  emit("READY");
  auto b = poster->taken();
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b[1].events.size(), 1u);
}

TEST_F(ProgressTest, CancelledReporterStopsQuietly) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  start(ctx);
  poster->fail = true;
  emit("PULL");
  cancel();
  // The sweeper ends with the context; an urgent event still reaches the
  // poster but its failure is not logged.
  emit("READY");
  EXPECT_EQ(logs.count("progress report failed; dropping batch"), 0u);
  reporter.reset();  // joins the ended sweeper
}

}  // namespace
}  // namespace tavrin::agentloop

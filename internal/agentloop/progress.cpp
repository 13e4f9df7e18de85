// The progress reporter: the engines' progress events, batched per
// installation and posted to the platform.
#include "internal/agentloop/progress.h"

#include "internal/base/task.h"

namespace tavrin::agentloop {

namespace {

// Sends each batch through the transport client unchanged.
class clientProgressPoster final : public ProgressPoster {
 public:
  explicit clientProgressPoster(std::shared_ptr<const transport::Client> c) : client_(std::move(c)) {}
  Status PostProgress(const Context& ctx, const std::string& installation,
                      const std::vector<transport::ProgressEvent>& events) override {
    return client_->PostProgress(ctx, installation, events);
  }

 private:
  std::shared_ptr<const transport::Client> client_;
};

// Events in these phases flush their installation's buffer at once instead of waiting for the
// batch size or age.
bool urgentPhase(engine::Phase phase) {
  using engine::Phase;
  return phase == Phase::Ready || phase == Phase::Error || phase == Phase::Rollback || phase == Phase::Precheck;
}

}  // namespace

std::shared_ptr<ProgressPoster> ClientPoster(std::shared_ptr<const transport::Client> client) {
  return std::make_shared<clientProgressPoster>(std::move(client));
}

ProgressReporter::ProgressReporter(const Context& ctx, std::shared_ptr<ProgressPoster> poster, log::Logger log,
                                   Duration flushEvery, NowFunc now, const tickerFactory& newTicker)
    : poster_(std::move(poster)),
      log_(std::move(log)),
      now_(std::move(now)),
      run_(WithCancel(ctx)),
      flushEvery_(flushEvery) {
  // The sweeper ticks at half the flush interval, so a buffer that turns due waits at most about
  // half an interval more; with 1s that is every 500ms. A non-positive half falls back to the
  // interval itself.
  Duration period = flushEvery_ / 2;
  if (period <= Duration::zero()) period = flushEvery_;
  std::shared_ptr<ticker> t = newTicker(period);
  sweeper_ = StartTask(run_.first, [this, t](const Context& sctx) { sweep(sctx, *t); });
}

// Cancelling first lets the sweeper's wait return before the task handle is released.
ProgressReporter::~ProgressReporter() {
  run_.second();
  sweeper_ = {};
}

void ProgressReporter::Emit(const std::string& installation, engine::Phase phase, const std::string& service,
                            engine::Level level, const std::string& message) {
  bool flush = false;
  {
    std::lock_guard<std::mutex> lk(mu_);
    const TimePoint now = now_();
    // The first event of an installation starts its age clock at now. lastFlush_ outlives flushed
    // buffers, so after a quiet spell longer than flushEvery_ the next event is posted at once.
    auto [last, fresh] = lastFlush_.try_emplace(installation, now);
    auto& buf = buffers_[installation];
    buf.push_back(transport::ProgressEvent{now, std::string(engine::PhaseName(phase)), service,
                                           std::string(engine::LevelName(level)), message});
    flush = buf.size() >= kProgressBatch || now - last->second >= flushEvery_ || urgentPhase(phase);
  }
  // The post happens outside the lock, so emitters are not held up by the network.
  if (flush) Flush(installation);
}

void ProgressReporter::Flush(const std::string& installation) {
  std::vector<transport::ProgressEvent> events;
  {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = buffers_.find(installation);
    if (it == buffers_.end() || it->second.empty()) return;
    // The batch is taken out under the lock; if the post fails it is dropped, not requeued.
    events = std::move(it->second);
    buffers_.erase(it);
    lastFlush_[installation] = now_();
  }
  auto [postCtx, cancel] = WithTimeout(run_.first, kProgressPostTimeout);
  auto st = poster_->PostProgress(postCtx, installation, events);
  cancel();
  // Failures after shutdown has begun are not logged.
  if (!st && !run_.first.Done()) {
    log_.Warn("progress report failed; dropping batch",
              {{"installation", installation}, {"events", events.size()}, {"error", st.error()}});
  }
}

// Installations whose buffer holds events and whose last flush is at least flushEvery_ old. The
// list is taken under the lock, and the caller flushes each one after the lock is released.
std::vector<std::string> ProgressReporter::dueInstallations() const {
  std::lock_guard<std::mutex> lk(mu_);
  const TimePoint now = now_();
  std::vector<std::string> due;
  for (const auto& [id, buf] : buffers_) {
    if (buf.empty()) continue;
    auto it = lastFlush_.find(id);
    if (it == lastFlush_.end() || now - it->second >= flushEvery_) due.push_back(id);
  }
  return due;
}

void ProgressReporter::sweep(const Context& ctx, ticker& t) {
  while (t.Wait(ctx)) {
    for (const std::string& id : dueInstallations()) Flush(id);
  }
}

std::shared_ptr<ProgressReporter> NewProgressReporterEvery(const Context& ctx, std::shared_ptr<ProgressPoster> poster,
                                                           const log::Logger& log, Duration flushEvery, NowFunc now,
                                                           const tickerFactory& newTicker) {
  return std::make_shared<ProgressReporter>(ctx, std::move(poster), log, flushEvery, std::move(now), newTicker);
}

}  // namespace tavrin::agentloop

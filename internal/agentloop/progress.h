// The progress reporter: the engines' progress events, batched per
// installation and posted to the platform.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/agentloop/timing.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/time.h"
#include "internal/engine/engine.h"
#include "internal/transport/client.h"
#include "internal/transport/records.h"

namespace tavrin::agentloop {

class ProgressPoster {
 public:
  virtual ~ProgressPoster() = default;
  virtual Status PostProgress(const Context& ctx, const std::string& installation,
                              const std::vector<transport::ProgressEvent>& events) = 0;
};
// Posts through the platform client.
std::shared_ptr<ProgressPoster> ClientPoster(std::shared_ptr<const transport::Client> client);

inline constexpr size_t kProgressBatch = 20;
inline constexpr Duration kProgressFlushEvery = std::chrono::milliseconds(1500);
inline constexpr Duration kProgressPostTimeout = std::chrono::seconds(5);

// Buffers progress events per installation and posts them in batches; a
// sweeper task posts what stays behind.
class ProgressReporter final : public engine::ProgressSink {
 public:
  ProgressReporter(const Context& ctx, std::shared_ptr<ProgressPoster> poster, log::Logger log, Duration flushEvery,
                   NowFunc now, const tickerFactory& newTicker);
  // Stops the sweeper and waits for it.
  ~ProgressReporter() override;
  ProgressReporter(const ProgressReporter&) = delete;
  ProgressReporter& operator=(const ProgressReporter&) = delete;

  void Emit(const std::string& installation, engine::Phase phase, const std::string& service, engine::Level level,
            const std::string& message) override;
  void Flush(const std::string& installation);
  std::vector<std::string> dueInstallations() const;

 private:
  void sweep(const Context& ctx, ticker& t);

  std::shared_ptr<ProgressPoster> poster_;
  log::Logger log_;
  NowFunc now_;
  // Ends with the run context or with the reporter, whichever comes first;
  // it bounds every post.
  std::pair<Context, CancelFunc> run_;
  Duration flushEvery_;
  mutable std::mutex mu_;
  std::map<std::string, std::vector<transport::ProgressEvent>> buffers_;
  std::map<std::string, TimePoint> lastFlush_;
  // Last, so that it is stopped and joined before anything it uses goes.
  std::jthread sweeper_;
};

std::shared_ptr<ProgressReporter> NewProgressReporterEvery(const Context& ctx, std::shared_ptr<ProgressPoster> poster,
                                                           const log::Logger& log, Duration flushEvery, NowFunc now,
                                                           const tickerFactory& newTicker);

}  // namespace tavrin::agentloop

// One heartbeat: the capabilities report, the telemetry settings it brings
// back, the telemetry export, and the report of a local break-glass promotion.
#include "internal/agentloop/loop.h"
#include "internal/breakglass/breakglass.h"

namespace tavrin::agentloop {

Status doHeartbeat(const Context& ctx, const Foundation& base, const LoopEnv& env, const config::Config& cfg) {
  auto span = telemetry::StartSpan(base.meter.get(), "agent.heartbeat");
  const Context hctx = telemetry::ContextWithSpan(ctx, span);

  transport::HeartbeatRequest req;
  req.AgentVersion = VersionOf(env);
  req.Capabilities.emplace(env.detect ? env.detect(cfg) : transport::Capabilities{});
  auto resp = base.client->Heartbeat(hctx, req);
  if (!resp) {
    span->SetError(resp.error());
    // Blocked answers are logged by the loop's blocked window.
    if (!Is(resp.error(), transport::ErrAgentBlocked) && !ctx.Done()) {
      base.log.WarnCtx(hctx, "heartbeat failed", {{"error", resp.error()}});
    }
  }
  span->End();

  if (resp) applyHeartbeatTelemetry(base, cfg, *resp);

  telemetry::Meter* meter = base.meter.get();
  telemetry::RecordHeartbeat(meter, resp.has_value());
  telemetry::RecordClockSkew(meter, req.Capabilities->ClockMeasured, req.Capabilities->ClockSynced,
                             req.Capabilities->ClockSkewSecs);
  // The only export of the loop's telemetry: its cadence is the heartbeat's.
  if (auto st = telemetry::Flush(meter, ctx); !st && !ctx.Done()) {
    base.log.Debug("telemetry flush failed", {{"error", st.error()}});
  }

  if (resp) reportBreakGlassPromotion(ctx, cfg.StateDir, *base.client, base.log);
  if (!resp) return Fail(resp.error());
  return {};
}

void applyHeartbeatTelemetry(const Foundation& base, const config::Config& cfg,
                             const transport::HeartbeatResponse& resp) {
  telemetry::Meter* meter = base.meter.get();
  // A configured endpoint always wins over the platform's.
  const std::string endpoint = !cfg.OTLPMetricsEndpoint.empty() ? cfg.OTLPMetricsEndpoint : resp.OTLPEndpoint;
  if (endpoint != telemetry::Endpoint(meter)) {
    telemetry::Configure(meter, endpoint);
    if (endpoint.empty()) {
      base.log.Info("telemetry export disabled (no OTLP endpoint configured)");
    } else {
      base.log.Info("telemetry export configured", {{"otlpEndpoint", endpoint}});
    }
  }
  telemetry::SetResourceAttrs(
      meter,
      {{"tavrin.org.id", resp.OrgID}, {"tavrin.org.name", resp.OrgName}, {"tavrin.server.name", resp.ServerName}});
}

void reportBreakGlassPromotion(const Context& ctx, const std::string& stateDir, const transport::Client& client,
                               const log::Logger& log) {
  auto marker = breakglass::LoadMarker(stateDir);
  if (!marker || !marker->has_value()) return;
  const breakglass::PromotedMarker& m = **marker;
  auto st = client.PostBreakGlassPromoted(ctx, transport::BreakGlassPromotedReport{m.PairingID, m.PromotedAt});
  if (!st) {
    log.Warn("failed to report break-glass promotion; will retry", {{"error", st.error()}});
    return;
  }
  if (auto cleared = breakglass::ClearMarker(stateDir); !cleared) {
    // The promotion is reported once more at the next heartbeat.
    log.Warn("failed to remove the break-glass promoted marker",
             {{"path", breakglass::detail::markerPath(stateDir)}, {"error", cleared.error()}});
  }
  log.Info("reported break-glass promotion to platform; reconcile pending", {{"pairingId", m.PairingID}});
}

}  // namespace tavrin::agentloop

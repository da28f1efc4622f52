// The ensemble and launch-window routes of the handler (handler.h).

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/pkg/ensemble/ensemble.h"
#include "internal/pkg/errcodes/errcodes.h"
#include "internal/pkg/predict/answer.h"
#include "internal/pkg/predict/cache_key.h"
#include "internal/pkg/predict/request.h"
#include "internal/pkg/predict/wind_field.h"
#include "internal/pkg/spread/landing.h"
#include "internal/pkg/spread/random.h"
#include "internal/pkg/spread/regions.h"
#include "internal/transport/rest/handler/handler.h"
#include "internal/transport/rest/handler/points.h"
#include "pkg/core/datetime.h"
#include "pkg/core/duration.h"
#include "pkg/core/strconv.h"
#include "pkg/rest/json_writer.h"
#include "pkg/rest/prediction_answer.h"

namespace velmora::handler {
namespace {

using predict::InvalidParameter;
using Route = rest::Handler::SpreadRoute;
using Argument = rest::Handler::SpreadArgument;

// Without retention older cycles are kept forever: a lagged ensemble takes the newest few.
constexpr size_t kOlderCyclesWithoutRetention = 3;
constexpr double kRegionProbabilities[] = {0.5, 0.9};
constexpr double kDistancePercentiles[] = {50, 90, 95};

// The routes' own parameters, checked.
struct SpreadParameters {
  ensemble::EnsembleRequest ensemble;
  bool seed_given = false;
  std::optional<core::DateTime> window_end;
  core::Duration window_step = std::chrono::hours(1);
  std::string window_step_text = "1h";
};

const Argument* Find(std::span<const Argument> args, std::string_view key) {
  for (const Argument& a : args) {
    if (a.key == key) return &a;
  }
  return nullptr;
}

core::Result<std::optional<double>> Number(std::span<const Argument> args, std::string_view key) {
  const Argument* a = Find(args, key);
  if (a == nullptr) return std::optional<double>();
  core::Result<double> v = core::ParseFloat(a->value);
  if (!v.ok() || !std::isfinite(*v)) {
    return InvalidParameter(key, "must be a finite number");
  }
  return std::optional<double>(*v);
}

core::Result<SpreadParameters> ParseArguments(Route route, std::span<const Argument> args) {
  for (size_t i = 0; i < args.size(); ++i) {
    for (size_t j = 0; j < i; ++j) {
      if (args[i].key == args[j].key) return InvalidParameter(args[i].key, "given more than once");
    }
  }
  SpreadParameters out;
  if (route == Route::kEnsemble) {
    auto members = Number(args, "members");
    if (!members.ok()) return members.error();
    if (*members) {
      const double m = **members;
      if (m != std::floor(m) || m < 1 || m > ensemble::kMaxMembers) {
        return InvalidParameter("members", "must be a whole number within [1, " +
                                               std::to_string(ensemble::kMaxMembers) + "]");
      }
      out.ensemble.members = static_cast<int>(m);
    }
    struct SpreadKey {
      std::string_view key;
      double* value;
    };
    ensemble::Spreads& s = out.ensemble.spreads;
    const SpreadKey spreads[] = {{"ascent_rate_spread", &s.ascent_rate},
                                 {"descent_rate_spread", &s.descent_rate},
                                 {"burst_altitude_spread", &s.burst_altitude},
                                 {"float_altitude_spread", &s.float_altitude}};
    for (const SpreadKey& k : spreads) {
      auto v = Number(args, k.key);
      if (!v.ok()) return v.error();
      if (!*v) continue;
      if (**v < 0 || **v > 1) return InvalidParameter(k.key, "must be within [0, 1]");
      *k.value = **v;
    }
    if (const Argument* a = Find(args, "cycles")) {
      if (!a->string || (a->value != "current" && a->value != "all")) {
        return InvalidParameter("cycles", "must be \"current\" or \"all\"");
      }
      out.ensemble.all_cycles = a->value == "all";
    }
    auto seed = Number(args, "seed");
    if (!seed.ok()) return seed.error();
    if (*seed) {
      const double v = **seed;
      if (v != std::floor(v) || v < 0 || v > static_cast<double>(spread::kMaxSeed)) {
        return InvalidParameter("seed", "must be a whole number within [0, 2^53 - 1]");
      }
      out.ensemble.seed = static_cast<uint64_t>(v);
      out.seed_given = true;
    }
    return out;
  }
  const Argument* end = Find(args, "window_end");
  if (end == nullptr) return predict::MissingParameter("window_end");
  core::Result<core::DateTime> t = core::ParseRFC3339(end->value);
  if (!end->string || !t.ok())
    return InvalidParameter("window_end", "must be an RFC 3339 date-time");
  out.window_end = *t;
  if (const Argument* step = Find(args, "window_step")) {
    core::Result<core::Duration> d = core::ParseDuration(step->value);
    if (!step->string || !d.ok()) {
      return InvalidParameter("window_step", "must be a duration such as \"30m\" or \"1h\"");
    }
    out.window_step = *d;
    out.window_step_text = step->value;
  }
  return out;
}

// The request as used, the routes' own parameters after the prediction's.
void WriteRequest(rest::JsonWriter& w, const predict::Request& r,
                  const std::function<void(rest::JsonWriter&)>& own) {
  rest::JsonWriter used;
  r.used.Encode(used);
  std::string text = used.Release();
  // The prediction's parameters are an object: the routes' own go inside it, before its brace.
  rest::JsonWriter tail;
  tail.ObjStart();
  own(tail);
  tail.ObjEnd();
  const std::string extra = tail.Release();
  if (extra.size() > 2) {
    text.pop_back();
    if (text.size() > 1) text += ',';
    text.append(extra, 1, std::string::npos);
  }
  w.Raw(text);
}

std::string CycleText(core::TimePoint run) { return core::FormatRFC3339(core::UTC(run)); }

}  // namespace

core::Result<std::string> Handler::Spread(const core::Context& ctx, SpreadRoute route,
                                          const rest::OptPredictionParameters& body,
                                          const rest::PerformPredictionParams& params,
                                          std::span<const SpreadArgument> args) const {
  const core::TimePoint start = clock_.Now();
  core::Result<predict::Request> request = predict::ParseRequest(body, params);
  if (!request.ok()) return request.error();
  core::Result<SpreadParameters> own = ParseArguments(route, args);
  if (!own.ok()) return own.error();
  const grib::live::DatasetLease lease = svc->LeaseDataset();
  if (!lease) return errcodes::ErrNoGribDataset;

  // Everything the answer depends on, for the cache and for the default seed.
  std::string key = (route == SpreadRoute::kEnsemble ? "ensemble\x1f" : "window\x1f") +
                    predict::CacheKey(*request, lease.Run());
  // The parameters as read, not as written: the same request in another key order or number
  // spelling is the same request, and gets the same seed.
  const auto part = [&key](std::string_view text) {
    key += '\x1f';
    key += text;
  };
  if (route == SpreadRoute::kEnsemble) {
    const ensemble::EnsembleRequest& e = own->ensemble;
    for (const double v :
         {static_cast<double>(e.members), e.spreads.ascent_rate, e.spreads.descent_rate,
          e.spreads.burst_altitude, e.spreads.float_altitude, e.all_cycles ? 1.0 : 0.0}) {
      part(core::FormatFloatG(v));
    }
    if (own->seed_given) part("seed=" + std::to_string(e.seed));
  } else {
    part(core::FormatRFC3339Nano(*own->window_end));
    part(std::to_string(own->window_step.count()));
    part(own->window_step_text);
  }
  // The older cycles on disk are part of what the answer depends on.
  std::vector<std::shared_ptr<const grib::dataset>> older;
  if (route == SpreadRoute::kEnsemble && own->ensemble.all_cycles) {
    older = svc->OlderDatasets(retain_ >= 2 ? static_cast<size_t>(retain_ - 1)
                                            : kOlderCyclesWithoutRetention);
    for (const auto& ds : older) part(CycleText(ds->Run()));
  }
  if (route == SpreadRoute::kEnsemble && !own->seed_given) {
    own->ensemble.seed = spread::SeedOf(key);
    part("seed=" + std::to_string(own->ensemble.seed));
  }
  const auto answer = [&](bool cached, std::string_view tail) {
    rest::JsonWriter w;
    std::string scratch;
    w.ObjStart();
    w.FieldStart("metadata");
    w.ObjStart();
    w.FieldStart("complete_datetime");
    core::AppendRFC3339Nano(scratch, core::UTC(clock_.Now()));
    w.Str(scratch);
    scratch.clear();
    w.FieldStart("start_datetime");
    core::AppendRFC3339Nano(scratch, core::UTC(start));
    w.Str(scratch);
    w.FieldStart("cached");
    w.Bool(cached);
    std::string out = w.Release();
    out += tail;
    return out;
  };
  if (std::shared_ptr<const std::string> kept = svc->CachedPrediction(key)) {
    return answer(true, *kept);
  }

  const predict::LeaseWind current(lease);
  const predict::Options options{.terrain = terrain_};
  rest::JsonWriter w;
  std::string scratch;
  // The tail goes on from the metadata's last member.
  w.ObjStart();
  w.ObjStart();
  if (route == SpreadRoute::kWindow) {
    std::optional<core::TimePoint> end = own->window_end->Instant();
    if (!end) return errcodes::ErrTimeOutOfBounds;
    core::Result<std::vector<ensemble::Launch>> launches = ensemble::FlyWindow(
        *request, {lease.Run(), &current}, *end, own->window_step, options, *pool_);
    if (!launches.ok()) return launches.error();
    if (metrics_ != nullptr) metrics_->LaunchesFlown(static_cast<int64_t>(launches->size()));
    w.FieldStart("launches");
    w.Float64(static_cast<double>(launches->size()));
    w.ObjEnd();
    w.FieldStart("request");
    WriteRequest(w, *request, [&](rest::JsonWriter& x) {
      x.FieldStart("window_end");
      x.DateTime(*own->window_end);
      x.FieldStart("window_step");
      x.Str(own->window_step_text);
    });
    w.FieldStart("dataset");
    w.Str(CycleText(lease.Run()));
    w.FieldStart("launches");
    w.ArrStart();
    for (const ensemble::Launch& l : *launches) {
      w.ObjStart();
      w.FieldStart("launch_datetime");
      scratch.clear();
      core::AppendRFC3339Nano(scratch, core::UTC(l.time));
      w.Str(scratch);
      if (l.error) {
        w.FieldStart("error");
        NewError(ctx, l.error).Response.Encode(w);
      } else {
        w.FieldStart("burst");
        WritePoint(w, *l.burst, scratch);
        w.FieldStart("landing");
        WritePoint(w, *l.landing, scratch);
        w.FieldStart("duration");
        w.Float64(std::chrono::duration<double>(l.landing->time - l.time).count());
      }
      w.ObjEnd();
    }
    w.ArrEnd();
  } else {
    std::vector<std::unique_ptr<predict::DatasetWind>> winds;
    std::vector<ensemble::Cycle> cycles{{lease.Run(), &current}};
    for (const auto& ds : older) {
      winds.push_back(std::make_unique<predict::DatasetWind>(*ds));
      cycles.push_back({ds->Run(), winds.back().get()});
    }
    core::Result<ensemble::EnsembleResult> result =
        ensemble::Fly(*request, cycles, own->ensemble, options, *pool_);
    if (!result.ok()) return result.error();
    if (metrics_ != nullptr) metrics_->MembersFlown(own->ensemble.members);
    const bool reverse = request->profile == predict::Profile::kReverse;
    std::vector<spread::LatLon> ends;
    for (const ensemble::Member& m : result->members) {
      if (m.error) continue;
      const predict::Point& p = reverse ? *m.launch : *m.landing;
      ends.push_back({p.latitude, p.longitude});
    }
    if (ends.empty()) return result->members.front().error;

    w.FieldStart("members");
    w.Float64(own->ensemble.members);
    w.FieldStart("seed");
    w.Float64(static_cast<double>(own->ensemble.seed));
    w.FieldStart("cycles");
    w.ArrStart();
    for (size_t c : result->cycles_used) w.Str(CycleText(cycles[c].run));
    w.ArrEnd();
    w.ObjEnd();
    w.FieldStart("request");
    WriteRequest(w, *request, [&](rest::JsonWriter& x) {
      const ensemble::EnsembleRequest& e = own->ensemble;
      x.FieldStart("members");
      x.Float64(e.members);
      x.FieldStart("ascent_rate_spread");
      x.Float64(e.spreads.ascent_rate);
      x.FieldStart("descent_rate_spread");
      x.Float64(e.spreads.descent_rate);
      x.FieldStart("burst_altitude_spread");
      x.Float64(e.spreads.burst_altitude);
      x.FieldStart("float_altitude_spread");
      x.Float64(e.spreads.float_altitude);
      x.FieldStart("cycles");
      x.Str(e.all_cycles ? "all" : "current");
      x.FieldStart("seed");
      x.Float64(static_cast<double>(e.seed));
    });
    w.FieldStart("dataset");
    w.Str(CycleText(lease.Run()));
    w.FieldStart("central");
    rest::EncodeStages(w, predict::MakeAnswer(*request, result->central, start, start).Prediction);
    w.FieldStart("members");
    w.ArrStart();
    const predict::Profile profile = request->profile;
    for (const ensemble::Member& m : result->members) {
      w.ObjStart();
      w.FieldStart("cycle");
      w.Str(CycleText(cycles[m.cycle].run));
      const predict::Request& r = m.request;
      if (profile == predict::Profile::kCustom && r.ascent_curve) {
        w.FieldStart("ascent_curve_scale");
        w.Float64(m.ascent_scale);
      } else {
        w.FieldStart("ascent_rate");
        w.Float64(r.ascent_rate);
      }
      if (profile == predict::Profile::kFloat) {
        w.FieldStart("float_altitude");
        w.Float64(r.float_altitude);
      } else {
        w.FieldStart("burst_altitude");
        w.Float64(r.burst_altitude);
        if (profile == predict::Profile::kCustom && r.descent_curve) {
          w.FieldStart("descent_curve_scale");
          w.Float64(m.descent_scale);
        } else {
          w.FieldStart("descent_rate");
          w.Float64(r.descent_rate);
        }
      }
      if (m.error) {
        w.FieldStart("error");
        NewError(ctx, m.error).Response.Encode(w);
      } else {
        if (reverse) {
          w.FieldStart("launch");
          WritePoint(w, *m.launch, scratch);
        }
        w.FieldStart("burst");
        WritePoint(w, *m.burst, scratch);
        w.FieldStart("landing");
        WritePoint(w, *m.landing, scratch);
      }
      w.ObjEnd();
    }
    w.ArrEnd();
    const spread::LatLon median = spread::MedianLanding(ends);
    const std::vector<double> distances =
        spread::DistancePercentiles(ends, median, kDistancePercentiles);
    w.FieldStart("summary");
    w.ObjStart();
    w.FieldStart(reverse ? "launch_median" : "landing_median");
    w.ObjStart();
    w.FieldStart("latitude");
    w.Float64(Round(median.lat, 1e-7));
    w.FieldStart("longitude");
    w.Float64(Round(median.lon, 1e-7));
    w.ObjEnd();
    w.FieldStart("distance_percentiles");
    w.ObjStart();
    for (size_t i = 0; i < std::size(kDistancePercentiles); ++i) {
      w.FieldStart(std::to_string(static_cast<int>(kDistancePercentiles[i])));
      w.Float64(Round(distances[i], 0.1));
    }
    w.ObjEnd();
    w.ObjEnd();
    core::Result<std::string> regions = spread::RegionsGeoJSON(ends, kRegionProbabilities);
    if (!regions.ok()) return regions.error();
    w.FieldStart("regions");
    w.Raw(*regions);
  }
  w.ObjEnd();
  // The tail after the metadata's "cached" member: the writer's two opening braces go.
  std::string tail = w.Release().substr(2);
  tail.insert(0, ",");
  auto kept = std::make_shared<const std::string>(std::move(tail));
  svc->StorePrediction(std::move(key), kept);
  return answer(false, *kept);
}

}  // namespace velmora::handler

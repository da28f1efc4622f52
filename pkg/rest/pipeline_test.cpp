#include "pkg/rest/pipeline.h"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "pkg/rest/errors.h"
#include "pkg/rest/server.h"
#include "tests/support/response_recorder.h"

namespace velmora::rest {
namespace {

using support::ResponseRecorder;
using telemetry::Attribute;

// Telemetry that remembers every call, to check what the pipeline reports.
struct Recorded {
  std::mutex mu;
  std::vector<std::string> events;  // span and instrument calls in order
  // A deque built in place: moving a small_vector of trivially copyable attributes sets off a
  // g++ 12 -Wstringop-overread false positive inside Boost.Container in optimized builds.
  std::deque<std::pair<double, telemetry::AttributeSet>> histogram;
  std::vector<telemetry::AttributeSet> requests, errors;
  telemetry::StatusCode span_status = telemetry::StatusCode::kUnset;
  std::string span_description;
  std::vector<std::string> span_errors;
  void Event(std::string e) {
    std::lock_guard lock(mu);
    events.push_back(std::move(e));
  }
};

class RecordingSpan final : public telemetry::Span {
 public:
  explicit RecordingSpan(Recorded& r) : r_(r) {}
  void SetAttributes(std::span<const Attribute> attrs) override {
    for (const Attribute& a : attrs) r_.Event("span.attr " + std::string(a.key));
  }
  void RecordError(const core::Error& err) override {
    r_.Event("span.error");
    r_.span_errors.push_back(err.Text());
  }
  void SetStatus(telemetry::StatusCode code, std::string_view description) override {
    r_.span_status = code;
    r_.span_description = description;
  }
  void End() override { r_.Event("span.end"); }

 private:
  Recorded& r_;
};

class RecordingTelemetry final : public telemetry::TracerProvider,
                                 public telemetry::MeterProvider,
                                 public telemetry::Tracer,
                                 public telemetry::Meter {
 public:
  class Counter final : public telemetry::Int64Counter {
   public:
    Counter(Recorded& r, bool errors) : r_(r), errors_(errors) {}
    void Add(const core::Context&, int64_t, std::span<const Attribute> attrs) override {
      r_.Event(errors_ ? "errors.add" : "requests.add");
      (errors_ ? r_.errors : r_.requests).emplace_back(attrs.begin(), attrs.end());
    }

   private:
    Recorded& r_;
    bool errors_;
  };
  class Histogram final : public telemetry::Float64Histogram {
   public:
    explicit Histogram(Recorded& r) : r_(r) {}
    void Record(const core::Context&, double v, std::span<const Attribute> attrs) override {
      r_.Event("duration.record");
      r_.histogram.emplace_back(std::piecewise_construct, std::forward_as_tuple(v),
                                std::forward_as_tuple(attrs.begin(), attrs.end()));
    }

   private:
    Recorded& r_;
  };

  telemetry::Tracer& GetTracer(std::string_view, std::string_view version) override {
    tracer_version = version;
    return *this;
  }
  telemetry::Meter& GetMeter(std::string_view, std::string_view) override { return *this; }
  std::pair<core::Context, telemetry::Span*> Start(const core::Context& parent,
                                                   std::string_view name, telemetry::SpanKind kind,
                                                   std::span<const Attribute> attrs) override {
    rec.Event("span.start " + std::string(name));
    span_kind = kind;
    span_attrs.assign(attrs.begin(), attrs.end());
    return {parent, &span_};
  }
  core::Result<telemetry::Int64Counter*> NewInt64Counter(std::string_view,
                                                         std::string_view description,
                                                         std::string_view unit) override {
    instruments.push_back(std::string(description) + " [" + std::string(unit) + "]");
    if (instruments.size() == 1) return static_cast<telemetry::Int64Counter*>(&requests_);
    return static_cast<telemetry::Int64Counter*>(&errors_);
  }
  core::Result<telemetry::Float64Histogram*> NewFloat64Histogram(std::string_view,
                                                                 std::string_view description,
                                                                 std::string_view unit) override {
    instruments.push_back(std::string(description) + " [" + std::string(unit) + "]");
    if (refuse_histogram) return core::New("no histograms today");
    return static_cast<telemetry::Float64Histogram*>(&histogram_);
  }

  Recorded rec;
  std::string tracer_version;
  telemetry::SpanKind span_kind = telemetry::SpanKind::kInternal;
  std::vector<Attribute> span_attrs;
  std::vector<std::string> instruments;
  bool refuse_histogram = false;

 private:
  RecordingSpan span_{rec};
  Counter requests_{rec, false};
  Counter errors_{rec, true};
  Histogram histogram_{rec};
};

// A handler whose answer the test chooses.
class ScriptedHandler final : public Handler {
 public:
  std::function<core::Result<PredictionResult>(const core::Context&, const OptPredictionParameters&,
                                               const PerformPredictionParams&)>
      perform;
  ErrorStatusCode NewError(const core::Context&, const core::Error& err) const override {
    ++new_error_calls;
    Error body;
    body.SetMessage("mapped: " + err.Text());
    return ErrorStatusCode(503, body);
  }
  core::Result<PredictionResult> PerformPrediction(
      const core::Context& ctx, const OptPredictionParameters& body,
      const PerformPredictionParams& params) const override {
    ++calls;
    return perform(ctx, body, params);
  }
  mutable int calls = 0;
  mutable int new_error_calls = 0;
};

class StringBody final : public BodyReader {
 public:
  explicit StringBody(std::string s) : s_(std::move(s)) {}
  core::Result<std::string_view> ReadAll() override {
    ++reads;
    return std::string_view(s_);
  }
  int reads = 0;

 private:
  std::string s_;
};

class PipelineTest : public ::testing::Test {
 protected:
  std::unique_ptr<Server> Build(std::vector<ServerOptionPtr> opts = {}) {
    opts.push_back(WithTracerProvider(&tel_));
    opts.push_back(WithMeterProvider(&tel_));
    auto srv = NewServer(handler_, std::move(opts));
    EXPECT_TRUE(srv.ok()) << srv.error().Text();
    return srv.ok() ? std::move(*srv) : nullptr;
  }
  ResponseRecorder Post(const Server& srv, std::string query = "", std::string body = "",
                        std::string content_type = "") {
    Headers h;
    if (!content_type.empty()) h.Set("Content-Type", content_type);
    StringBody b(body);
    body_ = &b;
    Request r;
    r.method = "POST";
    r.path = "/api/v1/prediction";
    r.raw_query = query;
    r.header = &h;
    r.content_length = static_cast<int64_t>(body.size());
    r.body = body.empty() ? nullptr : &b;
    ResponseRecorder w;
    srv.ServeHTTP(w, r);
    body_reads_ = b.reads;
    body_ = nullptr;
    return w;
  }
  static ErrorStatusCode NotImplementedRecord() {
    Error e;
    e.SetMessage("not implemented");
    e.Details.SetTo("please wait");
    return ErrorStatusCode(501, e);
  }
  static std::optional<int64_t> StatusAttr(const telemetry::AttributeSet& set) {
    for (const Attribute& a : set) {
      if (a.key == "http.response.status_code") return std::get<int64_t>(a.value);
    }
    return std::nullopt;
  }

  RecordingTelemetry tel_;
  ScriptedHandler handler_;
  StringBody* body_ = nullptr;
  int body_reads_ = 0;
};

TEST_F(PipelineTest, ServerSetsUpItsInstruments) {
  auto srv = Build();
  ASSERT_TRUE(srv);
  EXPECT_EQ(tel_.tracer_version, "semver:0.2.0");
  EXPECT_EQ(tel_.instruments, (std::vector<std::string>{"Incoming request count total [{count}]",
                                                        "Incoming errors total [{count}]",
                                                        "Incoming end to end duration [ms]"}));
  RecordingTelemetry refusing;
  refusing.refuse_histogram = true;
  auto failed = NewServer(handler_, {WithMeterProvider(&refusing)});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Text(), "no histograms today");
}

TEST_F(PipelineTest, ErrorRecordFromTheHandlerIsWrittenAndReportedInOrder) {
  auto srv = Build();
  handler_.perform = [](auto&, auto& body, auto& params) -> core::Result<PredictionResult> {
    EXPECT_FALSE(body.IsSet());
    EXPECT_FALSE(params.Parameters.IsSet());
    return NotImplementedRecord().ToError();
  };
  ResponseRecorder w = Post(*srv);
  EXPECT_EQ(w.code, 501);
  EXPECT_EQ(w.body, "{\"message\":\"not implemented\",\"details\":\"please wait\"}");
  EXPECT_EQ(w.sent.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(handler_.new_error_calls, 0);

  EXPECT_EQ(tel_.span_kind, telemetry::SpanKind::kServer);
  ASSERT_EQ(tel_.span_attrs.size(), 3u);
  EXPECT_EQ(tel_.span_attrs[0], telemetry::String("oas.operation", "performPrediction"));
  EXPECT_EQ(tel_.span_attrs[1], telemetry::String("http.request.method", "POST"));
  EXPECT_EQ(tel_.span_attrs[2], telemetry::String("http.route", "/api/v1/prediction"));
  // The 501 written by the encoder is an "Internal" failure for telemetry; the span keeps the
  // status the writer gave it.
  EXPECT_EQ(tel_.rec.events,
            (std::vector<std::string>{"span.start PerformPrediction", "span.error", "errors.add",
                                      "span.attr http.response.status_code", "requests.add",
                                      "duration.record", "span.end"}));
  EXPECT_EQ(tel_.rec.span_errors,
            std::vector<std::string>{
                "code: 501, message: Not Implemented: internal server error response"});
  EXPECT_EQ(tel_.rec.span_status, telemetry::StatusCode::kError);
  EXPECT_EQ(tel_.rec.span_description, "Not Implemented");
  ASSERT_EQ(tel_.rec.errors.size(), 1u);
  EXPECT_EQ(StatusAttr(tel_.rec.errors[0]), 501);
  ASSERT_EQ(tel_.rec.requests.size(), 1u);
  EXPECT_EQ(tel_.rec.requests[0].size(), 4u);
  EXPECT_EQ(StatusAttr(tel_.rec.requests[0]), 501);
}

TEST_F(PipelineTest, QueryFailureIsAnsweredAloneWithoutReadingTheBody) {
  auto srv = Build();
  handler_.perform = [](auto&, auto&, auto&) -> core::Result<PredictionResult> {
    return PredictionResult{};
  };
  ResponseRecorder w = Post(*srv, "launch_latitude=abc", "{oops", "text/plain");
  EXPECT_EQ(w.code, 400);
  EXPECT_EQ(
      w.body,
      "{\"error_message\":\"operation PerformPrediction: decode params: query: "
      "\\\"parameters\\\": decode PredictionParameters: decode field \\\"launch_latitude\\\": "
      "strconv.ParseFloat: parsing \\\"abc\\\": invalid syntax\"}");
  EXPECT_EQ(body_reads_, 0);
  EXPECT_EQ(handler_.calls, 0);
  EXPECT_EQ(tel_.rec.span_status, telemetry::StatusCode::kError);
  EXPECT_EQ(tel_.rec.span_description, "DecodeParams");
  ASSERT_EQ(tel_.rec.errors.size(), 1u);
  EXPECT_EQ(StatusAttr(tel_.rec.errors[0]), 400);
}

TEST_F(PipelineTest, BodyFailureReportsDecodeRequest) {
  auto srv = Build();
  ResponseRecorder w = Post(*srv, "", "", "text/plain");
  EXPECT_EQ(w.code, 415);
  EXPECT_EQ(tel_.rec.span_description, "DecodeRequest");
  EXPECT_EQ(handler_.calls, 0);
}

TEST_F(PipelineTest, OutcomesAreRoutedByKind) {
  auto srv = Build();
  struct Case {
    std::string name;
    core::Error err;  // empty: the handler returns a result
    int status;
    std::string body_start;
    int new_error_calls;
  };
  const Case cases[] = {
      {"wrapped error record", core::Wrap(NotImplementedRecord().ToError(), "deep"), 501,
       "{\"message\":\"not implemented\"", 0},
      {"wrapped not-implemented sentinel", core::Wrap(ErrOperationNotImplemented, "op"), 501,
       "{\"error_message\":\"op: not implemented\"}", 0},
      {"other error", core::New("disk on fire"), 503, "{\"message\":\"mapped: disk on fire\"}", 1},
      {"result", {}, 200, "{\"metadata\":", 0},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    handler_.new_error_calls = 0;
    handler_.perform = [&](auto&, auto&, auto&) -> core::Result<PredictionResult> {
      if (tc.err) return tc.err;
      return PredictionResult{};
    };
    ResponseRecorder w = Post(*srv);
    EXPECT_EQ(w.code, tc.status);
    EXPECT_EQ(w.body.substr(0, tc.body_start.size()), tc.body_start) << w.body;
    EXPECT_EQ(handler_.new_error_calls, tc.new_error_calls);
  }
}

TEST_F(PipelineTest, DecodedInputsReachTheHandler) {
  auto srv = Build();
  handler_.perform = [](auto&, const OptPredictionParameters& body,
                        const PerformPredictionParams& params) -> core::Result<PredictionResult> {
    EXPECT_EQ(body.Value.AscentRate, OptFloat64(5));
    EXPECT_EQ(params.Parameters.Value.LaunchLatitude, OptFloat64(1.5));
    return ErrOperationNotImplemented;
  };
  ResponseRecorder w = Post(*srv, "launch_latitude=1.5", "{\"ascent_rate\":5}", "application/json");
  EXPECT_EQ(handler_.calls, 1);
  EXPECT_EQ(w.code, 501);
}

TEST_F(PipelineTest, MiddlewaresChainFirstOutermostAndMayReplaceTheContext) {
  static const char key = 0;
  std::vector<std::string> order;
  auto mark = [&](std::string name) {
    return Middleware([&order, name](MiddlewareRequest req, MiddlewareNext next) {
      order.push_back(name + " in");
      EXPECT_EQ(req.OperationName, "PerformPrediction");
      EXPECT_EQ(req.OperationID, "performPrediction");
      EXPECT_EQ(req.OperationSummary, "Perform preidction");
      EXPECT_NE(req.Params.Find(ParamKey{"parameters", "query"}), nullptr);
      EXPECT_NE(LabelerFromContext(req.Context), nullptr);
      req.Context = core::WithValue(req.Context, &key, std::make_shared<const std::string>(name));
      auto res = next(std::move(req));
      order.push_back(name + " out");
      return res;
    });
  };
  auto srv = Build({WithMiddleware(mark("a"), mark("b"))});
  handler_.perform = [&](const core::Context& ctx, auto&, auto&) -> core::Result<PredictionResult> {
    order.push_back("handler sees " + *ctx.Value<std::string>(&key));
    return NotImplementedRecord().ToError();
  };
  ResponseRecorder w = Post(*srv);
  EXPECT_EQ(w.code, 501);
  EXPECT_EQ(order, (std::vector<std::string>{"a in", "b in", "handler sees b", "b out", "a out"}));
}

TEST_F(PipelineTest, MiddlewareErrorWithoutNextIsRoutedLikeAHandlerError) {
  auto srv = Build({WithMiddleware([](MiddlewareRequest, MiddlewareNext) {
    return core::Result<MiddlewareResponse>(core::New("denied"));
  })});
  handler_.perform = [](auto&, auto&, auto&) -> core::Result<PredictionResult> {
    return PredictionResult{};
  };
  ResponseRecorder w = Post(*srv);
  EXPECT_EQ(handler_.calls, 0);
  EXPECT_EQ(handler_.new_error_calls, 1);
  EXPECT_EQ(w.code, 503);
  EXPECT_EQ(w.body, "{\"message\":\"mapped: denied\"}");
}

TEST_F(PipelineTest, DurationIsFractionalMilliseconds) {
  auto srv = Build();
  handler_.perform = [](auto&, auto&, auto&) -> core::Result<PredictionResult> {
    std::this_thread::sleep_for(std::chrono::microseconds(1500));
    return ErrOperationNotImplemented;
  };
  Post(*srv);
  ASSERT_EQ(tel_.rec.histogram.size(), 1u);
  double ms = tel_.rec.histogram[0].first;
  EXPECT_GE(ms, 1.5);
  EXPECT_NE(ms, std::floor(ms));
  EXPECT_EQ(StatusAttr(tel_.rec.histogram[0].second), 501);
}

TEST_F(PipelineTest, ContextKeptByTheHandlerOutlivesTheRequestSafely) {
  auto srv = Build();
  std::optional<core::Context> kept;
  handler_.perform = [&](const core::Context& ctx, auto&, auto&) -> core::Result<PredictionResult> {
    if (!kept) kept = ctx;  // as a handler that hands its context to work of its own would
    return ErrOperationNotImplemented;
  };
  Post(*srv);
  Post(*srv);  // runs on the stack the first request ran on
  ASSERT_TRUE(kept);
  auto labeler = LabelerFromContext(*kept);
  ASSERT_NE(labeler, nullptr);
  const Attribute late[] = {telemetry::String("late", "1")};
  labeler->Add(late);
  const Attribute want[] = {telemetry::String("oas.operation", "performPrediction"),
                            telemetry::String("http.request.method", "POST"),
                            telemetry::String("http.route", "/api/v1/prediction"), late[0]};
  EXPECT_EQ(labeler->AttributeSet(), telemetry::NewAttributeSet(want));
}

TEST(Labeler, AttributeSetKeepsTheLastValuePerKey) {
  const Attribute initial[] = {telemetry::String("a", "1"), telemetry::String("b", "2")};
  Labeler l(initial);
  const Attribute more[] = {telemetry::String("a", "3")};
  l.Add(more);
  telemetry::AttributeSet set = l.AttributeSet();
  ASSERT_EQ(set.size(), 2u);
  EXPECT_EQ(set[0], telemetry::String("a", "3"));
  EXPECT_EQ(set[1], telemetry::String("b", "2"));
}

}  // namespace
}  // namespace velmora::rest

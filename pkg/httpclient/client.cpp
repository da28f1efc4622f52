#include "pkg/httpclient/client.h"

#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <mutex>

#include "pkg/core/mutex.h"
#include "pkg/core/strconv.h"
#include "pkg/core/system.h"
#include "pkg/httpclient/detail/header_lines.h"

namespace velmora::httpclient {
namespace {

// Large reads keep the per-chunk overhead (callbacks, write(2) calls) small for files of tens of
// megabytes.
constexpr long kBufferSize = 256 * 1024;
// Upper bound of one wait for socket activity; cancellation itself wakes the wait at once, this
// only bounds the cost of a missed wake-up.
constexpr int kMaxPollMs = 1000;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The URL as error texts show it: a password is replaced, as download bases may carry one.
std::string Redacted(std::string_view url) {
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed || !parsed->has_password()) return std::string(url);
  boost::urls::url u(*parsed);
  u.set_password("xxxxx");
  return std::string(u.buffer());
}

std::string RequestText(std::string_view url) { return "Get \"" + Redacted(url) + "\": "; }

// What the callbacks of one transfer share with Get.
struct Transfer {
  const AcceptFunc* accept = nullptr;
  const BodyFunc* body = nullptr;
  CURL* easy = nullptr;
  std::string line;  // status line of the latest answer head, protocol removed
  std::vector<std::pair<std::string, std::string>> headers;  // of the latest answer head
  bool decided = false;
  bool declined = false;
  Status status;
  core::Error sink_error;

  void Decide() {
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    status.Code = static_cast<int>(code);
    status.Line = line;
    status.Headers = std::move(headers);
    if (status.Line.empty()) {
      status.Line = std::to_string(code);
      std::string_view phrase = detail::ReasonPhrase(status.Code);
      if (!phrase.empty()) status.Line.append(" ").append(phrase);
    }
    decided = true;
    declined = !(*accept)(status);
  }
};

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  // A new answer head: an interim 1xx answer or one step of a redirect chain comes first, and
  // only the last head is judged.
  const std::string_view raw(data, n);
  if (auto line = detail::StatusLineOf(raw)) {
    t->line = std::move(*line);
    t->headers.clear();
  } else if (auto field = detail::HeaderFieldOf(raw)) {
    t->headers.push_back(std::move(*field));
  }
  return n;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (!t->decided) t->Decide();
  if (t->declined) return 0;  // a short count makes libcurl abort the transfer
  if (n == 0) return 0;
  if (core::Error err = (*t->body)(std::string_view(data, n))) {
    t->sink_error = std::move(err);
    return 0;
  }
  return n;
}

// Lets a context's done callback wake the transfer's wait safely, also while Get tears the
// transfer down on another thread.
struct Waker {
  explicit Waker(CURLM* m) : multi(m) {}
  core::Mutex mu;
  CURLM* multi GUARDED_BY(mu);
  void Wake() EXCLUDES(mu) {
    core::MutexLock lock(mu);
    if (multi != nullptr) curl_multi_wakeup(multi);
  }
  void Disarm() EXCLUDES(mu) {
    core::MutexLock lock(mu);
    multi = nullptr;
  }
};

int PollTimeoutMs(const core::Context& ctx) {
  int ms = kMaxPollMs;
  if (auto deadline = ctx.Deadline()) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::system_clock::now());
    ms = static_cast<int>(std::clamp<int64_t>(left.count(), 0, kMaxPollMs));
  }
  return ms;
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct EasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};

}  // namespace

// One libcurl share object for the client: connections, DNS results and TLS sessions are reused
// across requests and threads. libcurl asks for a lock per kind of shared data, taken in one
// callback and released in another, which the locking annotations cannot follow: these stay plain
// std::mutex.
struct Client::Shared {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  Shared() {
    share = curl_share_init();
    if (share == nullptr) return;
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Unlock);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  }
  ~Shared() {
    if (share != nullptr) curl_share_cleanup(share);
  }
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)->locks[static_cast<size_t>(data)].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Shared*>(user)->locks[static_cast<size_t>(data)].unlock();
  }
};

Client::Client(Options options) : options_(options) {
  GlobalInit();
  shared_ = std::make_unique<Shared>();
}

Client::~Client() = default;

core::Result<Status> Client::Get(const core::Context& ctx, std::string_view url,
                                 const AcceptFunc& accept, const BodyFunc& body) const {
  return Get(ctx, url, {}, accept, body);
}

core::Result<Status> Client::Get(const core::Context& ctx, std::string_view url,
                                 const std::vector<std::string>& headers, const AcceptFunc& accept,
                                 const BodyFunc& body) const {
  std::unique_ptr<curl_slist, SlistDeleter> lines;
  for (const std::string& h : headers) {
    const size_t colon = h.find(':');
    if (colon == std::string::npos || colon == 0 || h.find_first_of("\r\n") != std::string::npos) {
      return core::New(RequestText(url) + "malformed header line " + core::Quote(h));
    }
    curl_slist* next = curl_slist_append(lines.get(), h.c_str());
    if (next == nullptr) return core::New(RequestText(url) + "cannot create a transfer");
    (void)lines.release();
    lines.reset(next);
  }
  if (ctx.Done()) {
    core::Error cause = ctx.Err();
    return core::WrapWithText(cause, RequestText(url) + cause.Text());
  }
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) return core::New(RequestText(url) + "cannot create a transfer");

  const std::string target(url);
  Transfer t;
  t.accept = &accept;
  t.body = &body;
  t.easy = easy.get();
  char errbuf[CURL_ERROR_SIZE] = {0};

  CURL* e = easy.get();
  curl_easy_setopt(e, CURLOPT_URL, target.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kBufferSize);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  if (shared_->share != nullptr) curl_easy_setopt(e, CURLOPT_SHARE, shared_->share);
  if (lines) curl_easy_setopt(e, CURLOPT_HTTPHEADER, lines.get());
  if (options_.Timeout > core::Duration::zero()) {
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(options_.Timeout).count();
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(ms));
  }

  if (curl_multi_add_handle(multi.get(), e) != CURLM_OK) {
    return core::New(RequestText(url) + "cannot start the transfer");
  }
  auto waker = std::make_shared<Waker>(multi.get());
  auto unregister = core::AfterFunc(ctx, [waker] { waker->Wake(); });

  bool cancelled = false;
  CURLMcode mc = CURLM_OK;
  for (;;) {
    int running = 0;
    mc = curl_multi_perform(multi.get(), &running);
    if (mc != CURLM_OK || running == 0) break;
    if (ctx.Done()) {
      cancelled = true;
      break;
    }
    mc = curl_multi_poll(multi.get(), nullptr, 0, PollTimeoutMs(ctx), nullptr);
    if (mc != CURLM_OK) break;
  }
  unregister();
  waker->Disarm();

  CURLcode rc = CURLE_OK;
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) rc = msg->data.result;
  }
  curl_multi_remove_handle(multi.get(), e);

  if (cancelled) {
    core::Error cause = ctx.Err();
    return core::WrapWithText(cause, RequestText(url) + cause.Text());
  }
  if (t.sink_error) return t.sink_error;
  if (t.declined) return t.status;
  if (mc != CURLM_OK) return core::New(RequestText(url) + curl_multi_strerror(mc));
  if (rc != CURLE_OK) {
    return core::New(RequestText(url) + (errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc)));
  }
  if (!t.decided) t.Decide();  // an answer without a body
  return t.status;
}

std::optional<std::string_view> Status::Header(std::string_view name) const {
  for (const auto& [key, value] : Headers) {
    if (key.size() == name.size() &&
        std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
          return a == static_cast<char>(std::tolower(static_cast<unsigned char>(b)));
        })) {
      return std::string_view(value);
    }
  }
  return std::nullopt;
}

BodyFunc WriteTo(int fd, std::string name) {
  return [fd, name = std::move(name)](std::string_view chunk) -> core::Error {
    while (!chunk.empty()) {
      const ssize_t n = ::write(fd, chunk.data(), chunk.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return core::OSError("write " + name, errno);
      }
      chunk.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  };
}

}  // namespace velmora::httpclient

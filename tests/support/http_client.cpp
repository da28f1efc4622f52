/*
 * Sends caller-supplied bytes over one TCP socket and parses HTTP/1 answers out of a growing
 * receive buffer. Dial hands out a connected object; Send writes straight to the socket, while
 * ReadResponse and WaitClosed take input through Fill, which appends to buf_. ReadResponse removes
 * the bytes of the answer it parsed, so with a framed body the start of a following pipelined
 * answer stays buffered for the next call. Once eof_ is set Fill reads no more, yet answers
 * already in buf_ can still be parsed.
 */
#include "tests/support/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "pkg/core/system.h"

namespace velmora::support {
namespace {

// Folds ASCII letters only, independent of the locale: 'A' (65) plus 32 is 'a' (97). Other bytes
// must match exactly.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// The result is a view into the argument's storage; a blank or empty input gives an empty view.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<std::string> HttpResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return std::nullopt;
}

std::vector<std::string> HttpResponse::Headers(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) out.push_back(v);
  }
  return out;
}

core::Result<std::unique_ptr<RawHttpConnection>> RawHttpConnection::Dial(int port,
                                                                         std::string host) {
  // A colon can't occur in an IPv4 literal, so its presence selects IPv6.
  bool v6 = host.find(':') != std::string::npos;
  int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return core::OSError("socket", errno);
  int rc;
  if (v6) {
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET6, host.c_str(), &addr.sin6_addr);
    rc = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  } else {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
    rc = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  }
  if (rc != 0) {
    // The error is built before close(), which may overwrite errno.
    core::Error err = core::OSError("connect " + host + ":" + std::to_string(port), errno);
    close(fd);
    return err;
  }
  // With Nagle's algorithm off, a request sent in small pieces goes out without waiting for
  // earlier pieces to be acknowledged.
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  // The constructor is private, so std::make_unique can't call it. From here the object owns fd.
  return std::unique_ptr<RawHttpConnection>(new RawHttpConnection(fd));
}

RawHttpConnection::~RawHttpConnection() { close(fd_); }

core::Error RawHttpConnection::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE that
    // would end the test process.
    ssize_t n = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::OSError("send", errno);
    }
    // send() may accept only part of the data; the loop continues with the rest.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Receiving still works afterwards, so an answer can be read after the half-close.
void RawHttpConnection::ShutdownWrite() { shutdown(fd_, SHUT_WR); }

// Does at most one successful recv() per call, so callers loop until buf_ holds what they need.
// The deadline is absolute, which lets several calls share one time budget.
bool RawHttpConnection::Fill(std::chrono::steady_clock::time_point deadline) {
  if (eof_) return false;
  for (;;) {
    // Recomputed on each pass, so interrupting signals don't extend the wait. Less than one whole
    // millisecond left counts as expired.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    int rc = poll(&p, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return false;
    char tmp[65536];
    ssize_t n = recv(fd_, tmp, sizeof(tmp), 0);
    if (n < 0 && errno == EINTR) continue;
    // A receive error such as a reset is recorded like an orderly end of stream, which lets
    // WaitClosed accept both.
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }
}

// One deadline covers head and body together. The head is parsed in place from buf_, then erased,
// and the body is read by the first framing rule that applies.
core::Result<HttpResponse> RawHttpConnection::ReadResponse(std::chrono::milliseconds timeout,
                                                           bool head_request) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  size_t end;
  while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
    if (!Fill(deadline)) {
      return core::New(eof_ ? "connection closed before a complete answer head"
                            : "timed out waiting for an answer head");
    }
  }
  std::string_view head(buf_.data(), end);
  HttpResponse res;
  size_t line_end = head.find("\r\n");
  std::string_view status_line = head.substr(0, line_end);
  // In "HTTP/1.1 404 Not Found" the code occupies offsets 9 to 11 and the reason starts at 13.
  // Twelve characters are therefore the minimum, and "HTTP/1.1 200" passes with an empty reason.
  if (!status_line.starts_with("HTTP/1.") || status_line.size() < 12) {
    return core::New("malformed status line: " + std::string(status_line));
  }
  res.status = std::atoi(std::string(status_line.substr(9, 3)).c_str());
  if (status_line.size() > 13) res.reason = std::string(status_line.substr(13));
  std::string_view fields =
      line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
  while (!fields.empty()) {
    size_t e = fields.find("\r\n");
    std::string_view line = fields.substr(0, e);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return core::New("malformed field: " + std::string(line));
    res.headers.emplace_back(std::string(line.substr(0, colon)),
                             std::string(Trim(line.substr(colon + 1))));
    if (e == std::string_view::npos) break;
    fields.remove_prefix(e + 2);
  }
  // head, status_line and fields point into buf_, so this must follow the parsing. The 4 covers
  // the blank line's "\r\n\r\n".
  buf_.erase(0, end + 4);

  const bool no_body = head_request || (res.status >= 100 && res.status < 200) ||
                       res.status == 204 || res.status == 304;
  if (no_body) return res;
  // Checked before Content-Length, so chunked framing wins when an answer carries both.
  if (auto te = res.Header("Transfer-Encoding"); te && EqualFold(*te, "chunked")) {
    for (;;) {
      size_t e;
      while ((e = buf_.find("\r\n")) == std::string::npos) {
        if (!Fill(deadline)) return core::New("chunked body cut short");
      }
      size_t size = std::stoul(buf_.substr(0, e), nullptr, 16);
      // Waits for the size line, the data and the closing CRLF. For "5\r\nhello\r\n", e is 1 and 1
      // + 2 + 5 + 2 = 10 bytes are needed.
      while (buf_.size() < e + 2 + size + 2) {
        if (!Fill(deadline)) return core::New("chunked body cut short");
      }
      res.body.append(buf_, e + 2, size);
      buf_.erase(0, e + 2 + size + 2);
      if (size == 0) return res;
    }
  }
  if (auto cl = res.Header("Content-Length")) {
    size_t n = std::stoul(*cl);
    while (buf_.size() < n) {
      if (!Fill(deadline)) return core::New("body cut short");
    }
    res.body = buf_.substr(0, n);
    buf_.erase(0, n);
    return res;
  }
  while (Fill(deadline)) {
  }
  res.body = std::move(buf_);
  buf_.clear();
  return res;
}

// Bytes already buffered before the call don't count against the peer; only growth of buf_ during
// the wait does.
bool RawHttpConnection::WaitClosed(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  size_t before = buf_.size();
  while (Fill(deadline)) {
  }
  return eof_ && buf_.size() == before;
}

// The connection is local, so its socket closes on return, whether or not an answer was read.
core::Result<HttpResponse> RoundTrip(int port, std::string_view request,
                                     std::chrono::milliseconds timeout) {
  auto conn = RawHttpConnection::Dial(port);
  if (!conn.ok()) return conn.error();
  if (core::Error err = (*conn)->Send(request)) return err;
  return (*conn)->ReadResponse(timeout);
}

std::string BuildRequest(std::string_view method, std::string_view target,
                         const std::vector<std::string>& fields, std::string_view body,
                         bool with_length) {
  std::string out;
  out.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: localhost\r\n");
  bool framed = false;
  for (const std::string& f : fields) {
    out.append(f).append("\r\n");
    std::string_view name = std::string_view(f).substr(0, f.find(':'));
    // A caller's own framing field suppresses the automatic one, so tests can send a wrong length.
    // Otherwise the body "abc" gets "Content-Length: 3", unless with_length is false.
    if (EqualFold(name, "Content-Length") || EqualFold(name, "Transfer-Encoding")) framed = true;
  }
  if (!body.empty() && with_length && !framed) {
    out.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  }
  out.append("\r\n").append(body);
  return out;
}

}  // namespace velmora::support

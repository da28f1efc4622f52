// The soak's answer parser: what it takes as an answer, in whatever pieces the bytes come, and
// what it reports as malformed.

#include "tests/support/soak_answer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::support {
namespace {

using Result = AnswerParser::Result;

// Every answer in bytes, fed in pieces of step bytes; the reason when they turn out malformed.
struct Parsed {
  std::vector<SoakAnswer> answers;
  // Empty as long as the parser refused nothing.
  std::string malformed;
  // Set only when all bytes were fed; stays 0 when parsing stopped at a malformed answer.
  size_t pending = 0;
};

// step must be above 0, or the loop would feed empty pieces for ever. The last piece may be
// shorter, as substr stops at the end of bytes.
Parsed ParseAll(const std::string& bytes, size_t step) {
  AnswerParser p;
  Parsed out;
  for (size_t at = 0; at < bytes.size(); at += step) {
    p.Feed(std::string_view(bytes).substr(at, step));
    // One piece may complete several pipelined answers, so Next is asked until it wants more
    // bytes; asking once per piece would leave answers behind in the buffer.
    for (;;) {
      SoakAnswer a;
      std::string why;
      const Result r = p.Next(&a, &why);
      if (r == Result::kNeedMore) break;
      if (r == Result::kMalformed) {
        out.malformed = why;
        // The parser is of no use after a malformed answer; the answers read before it are kept in
        // out.
        return out;
      }
      out.answers.push_back(a);
    }
  }
  out.pending = p.Pending();
  return out;
}

// The same bytes must give the same answers however they are cut, which holds the parser to
// leaving an incomplete answer untouched until the rest arrives.
TEST(SoakAnswerTest, ReadsAnswersInWhateverPiecesTheyCome) {
  struct Case {
    std::string name;
    std::string bytes;
    std::vector<int> statuses;
    std::vector<std::string> bodies;
    std::vector<bool> closes;
  };
  const Case cases[] = {
      {"length",
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}",
       {200},
       {"{}"},
       {false}},
      {"close among other connection options",
       "HTTP/1.1 400 Bad Request\r\nconnection: keep-alive, Close\r\ncontent-length: 3\r\n\r\nbad",
       {400},
       {"bad"},
       {true}},
      {"chunked with an extension and a trailer",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3;x=y\r\nabc\r\nA\r\n0123456789\r\n"
       "0\r\nX-Trailer: t\r\n\r\n",
       {200},
       {"abc0123456789"},
       {false}},
      {"pipelined, the first without a reason phrase",
       "HTTP/1.1 204 \r\n\r\nHTTP/1.1 404 Not Found\r\nContent-Length: 1\r\n\r\nx",
       {204, 404},
       {"", "x"},
       {false, false}},
      {"an interim answer first",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 501 Not Implemented\r\nContent-Length: 0\r\n\r\n",
       {100, 501},
       {"", ""},
       {false, false}},
      {"a 204 with a zero length",
       "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n",
       {204},
       {""},
       {false}},
  };
  for (const Case& c : cases) {
    // Pieces of 1 split every CRLF and every number, pieces of 7 cut at shifting places, and the
    // full size delivers everything in one Feed, pipelined answers included.
    for (size_t step : {size_t{1}, size_t{7}, c.bytes.size()}) {
      SCOPED_TRACE(c.name + ", pieces of " + std::to_string(step));
      const Parsed p = ParseAll(c.bytes, step);
      // A fatal check, like the count below it: the loop indexes the expected vectors by answer,
      // so their sizes must agree first.
      ASSERT_EQ(p.malformed, "");
      ASSERT_EQ(p.answers.size(), c.statuses.size());
      for (size_t i = 0; i < p.answers.size(); ++i) {
        EXPECT_EQ(p.answers[i].status, c.statuses[i]);
        EXPECT_EQ(p.answers[i].body, c.bodies[i]);
        EXPECT_EQ(p.answers[i].close, c.closes[i]);
      }
      // Nothing may be left over: a chunked body whose trailer or final empty line was not
      // consumed would show here.
      EXPECT_EQ(p.pending, 0u);
    }
  }
}

TEST(SoakAnswerTest, WaitsForTheWholeBody) {
  AnswerParser p;
  p.Feed("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nabc");
  SoakAnswer a;
  std::string why;
  EXPECT_EQ(p.Next(&a, &why), Result::kNeedMore);
  // Two bytes complete the body of 5; the other ten, "HTTP/1.1 2", begin the next answer and must
  // stay in the buffer.
  p.Feed("deHTTP/1.1 2");
  ASSERT_EQ(p.Next(&a, &why), Result::kAnswer);
  EXPECT_EQ(a.body, "abcde");
  EXPECT_EQ(p.Next(&a, &why), Result::kNeedMore);
  EXPECT_EQ(p.Pending(), 10u);
}

// Each case breaks one rule of the parser, and none may yield an answer before the fault is
// reported.
TEST(SoakAnswerTest, ReportsWhatACarefulClientWouldChokeOn) {
  struct Case {
    std::string name;
    std::string bytes;
  };
  // The last case announces 16777217 bytes, one more than 16 MiB, and sends none of them: the
  // refusal must come from the head alone.
  const Case cases[] = {
      {"two-digit status", "HTTP/1.1 20 OK\r\nContent-Length: 0\r\n\r\n"},
      {"no space after the status", "HTTP/1.1 200OK\r\nContent-Length: 0\r\n\r\n"},
      {"another major version", "HTTP/2.0 200 OK\r\nContent-Length: 0\r\n\r\n"},
      {"letters in the status", "HTTP/1.1 2x0 OK\r\nContent-Length: 0\r\n\r\n"},
      {"a field without a colon", "HTTP/1.1 200 OK\r\nContent-Length 0\r\n\r\n"},
      {"a space in a field name", "HTTP/1.1 200 OK\r\nContent Length: 0\r\n\r\n"},
      {"a control byte in a value", "HTTP/1.1 200 OK\r\nX: a\x01z\r\nContent-Length: 0\r\n\r\n"},
      {"two lengths", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\nx"},
      {"a length that is not decimal", "HTTP/1.1 200 OK\r\nContent-Length: 1a\r\n\r\n"},
      {"a negative length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n"},
      {"no framing", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nbody"},
      {"length and chunked",
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
      {"another coding", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n"},
      {"a body on a 204", "HTTP/1.1 204 No Content\r\nContent-Length: 4\r\n\r\nbody"},
      {"a malformed chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"},
      {"a chunk without its CRLF",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nab\r\n0\r\n\r\n"},
      {"a head over 64 KiB",
       "HTTP/1.1 200 OK\r\nX: " + std::string(70 << 10, 'x') + "\r\nContent-Length: 0\r\n\r\n"},
      {"a body over 16 MiB", "HTTP/1.1 200 OK\r\nContent-Length: 16777217\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases but the long head fit in one piece. That head is refused after the 17th piece,
    // when 69632 bytes are buffered without an empty line, which exceeds 65536.
    const Parsed p = ParseAll(c.bytes, 4096);
    // Only the presence of a reason is checked, so the wording of the messages can change freely.
    EXPECT_NE(p.malformed, "");
    EXPECT_TRUE(p.answers.empty());
  }
}

}  // namespace
}  // namespace velmora::support

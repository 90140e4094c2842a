/*
 * Tests percent decoding, query and header lookup on Request, and the size limit of read_body.
 * FakeBody stands in for the connection's BodyReader. It hands out at most 7 bytes per read and
 * counts the reads, so read_body has to loop, and its early refusal of a declared length shows up
 * as zero reads. read_body_status turns the outcome into 200 or the HttpError's status.
 */
#include "http/request.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "http/http_error.h"

namespace http {
namespace {

TEST(HttpPercentDecode, DecodesValidEscapesAndKeepsInvalidOnes) {
  struct Case {
    const char* in;
    bool plus;
    std::string out;
  };
  // Malformed escapes such as %zz, a truncated %4 and a trailing % pass through unchanged. A plus
  // becomes a space only when the flag is set, and %00 yields a real NUL byte.
  const Case cases[] = {
      {"a%20b", false, "a b"},
      {"%2f%2F", false, "//"},
      {"a+b", false, "a+b"},
      {"a+b", true, "a b"},
      {"%zz%4", false, "%zz%4"},
      {"100%", false, "100%"},
      {"%e2%82%ac", false, "\xe2\x82\xac"},
      {"%00x", false, std::string("\0x", 2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(percent_decode(c.in, c.plus), c.out);
  }
}

TEST(HttpRequest, QueryDecodesAndKeepsTheFirstOfEachName) {
  Request r;
  // Trace: a appears twice and keeps 1; the empty pair between && adds nothing; flag has no = and
  // maps to an empty value; e%3D=%3D decodes both name and value. Five names remain.
  r.raw_query = "a=1&b=x%20y&a=2&c=p+q&&flag&e%3D=%3D";
  const auto q = r.query();
  EXPECT_EQ(q.at("a"), "1");
  EXPECT_EQ(q.at("b"), "x y");
  EXPECT_EQ(q.at("c"), "p q");
  EXPECT_EQ(q.at("flag"), "");
  EXPECT_EQ(q.at("e="), "=");
  EXPECT_EQ(q.size(), 5u);
}

TEST(HttpRequest, HeaderLookupIgnoresCaseAndTakesTheFirst) {
  Request r;
  r.headers = {{"Content-Type", "text/plain"}, {"X-Dup", "one"}, {"x-dup", "two"}};
  EXPECT_EQ(r.header("content-type"), "text/plain");
  EXPECT_EQ(r.header("X-DUP"), "one");
  EXPECT_EQ(r.header("Content-Typ"), std::nullopt);
  r.path = "/p";
  // An empty raw_query still produces the question mark.
  EXPECT_EQ(r.path_with_query(), "/p?");
}

// Hands out a body in small pieces and counts what was asked for.
class FakeBody : public BodyReader {
 public:
  FakeBody(std::string data, std::optional<std::uint64_t> declared)
      : data_(std::move(data)), declared_(declared) {}
  std::size_t read_some(char* buffer, std::size_t size) override {
    ++reads;
    // Each read is clamped by the caller's buffer size, by the bytes left, and by a cap of 7, so a
    // 100-byte body takes at least 15 reads.
    const std::size_t n = std::min({size, data_.size() - offset_, std::size_t{7}});
    std::memcpy(buffer, data_.data() + offset_, n);
    offset_ += n;
    return n;
  }
  bool done() const override { return offset_ == data_.size(); }
  std::optional<std::uint64_t> content_length() const override { return declared_; }
  int reads = 0;

 private:
  std::string data_;
  std::size_t offset_ = 0;
  std::optional<std::uint64_t> declared_;
};

// out is left untouched when read_body throws.
int read_body_status(FakeBody& body, std::size_t limit, std::string* out = nullptr) {
  Request r;
  r.body = &body;
  try {
    std::string text = r.read_body(limit);
    if (out != nullptr) *out = text;
    return 200;
  } catch (const HttpError& e) {
    return e.status();
  }
}

TEST(HttpRequest, ReadBodyEnforcesTheLimit) {
  const std::string data(100, 'z');
  std::string out;

  FakeBody exact(data, 100);
  EXPECT_EQ(read_body_status(exact, 100, &out), 200);
  EXPECT_EQ(out, data);

  FakeBody exact_chunked(data, std::nullopt);
  // A body exactly at the limit is accepted even without a declared length.
  EXPECT_EQ(read_body_status(exact_chunked, 100, &out), 200);
  EXPECT_EQ(out, data);

  FakeBody over_chunked(data, std::nullopt);
  // Without a declared length, the 100th byte breaks the 99-byte limit during reading and gives
  // 413.
  EXPECT_EQ(read_body_status(over_chunked, 99), 413);

  // A declared length over the limit is refused before any read.
  FakeBody declared_huge(data, 10'000'000'000ull);
  EXPECT_EQ(read_body_status(declared_huge, 1000), 413);
  EXPECT_EQ(declared_huge.reads, 0);

  // A Request without a body reader yields an empty string instead of failing.
  Request no_body;
  EXPECT_EQ(no_body.read_body(10), "");
}

}  // namespace
}  // namespace http

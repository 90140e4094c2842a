/*
 * Tests the Response factories and header handling, FileBody's ownership of its descriptor, and
 * the message format of HttpError. The disposition helper pulls the Content-Disposition value out
 * of a response so the filename cases can compare it exactly. The inline_file cases pass a null
 * body because only the headers are examined.
 */
#include "http/response.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>

#include "http/http_error.h"

namespace http {
namespace {

std::string disposition(const Response& r) {
  for (const Header& h : r.headers) {
    if (h.name == "Content-Disposition") return h.value;
  }
  return "(none)";
}

TEST(HttpResponse, InlineFileNamesCannotBreakTheHeader) {
  struct Case {
    std::string name;
    std::string expected;
  };
  // Names with non-ASCII bytes, a quote, a backslash, CR or LF get a fallback filename where each
  // such byte becomes an underscore, plus a percent-encoded filename* that carries the real bytes.
  // Names needing no change get only the quoted form.
  const Case cases[] = {
      {"report.pdf", "inline; filename=\"report.pdf\""},
      {"a b(1).txt", "inline; filename=\"a b(1).txt\""},
      {"na\xc3\xafve.txt", "inline; filename=\"na__ve.txt\"; filename*=UTF-8''na%C3%AFve.txt"},
      {"say \"hi\".txt", "inline; filename=\"say _hi_.txt\"; filename*=UTF-8''say%20%22hi%22.txt"},
      {"x\r\nSet-Cookie: a=b",
       "inline; filename=\"x__Set-Cookie: a=b\"; "
       "filename*=UTF-8''x%0D%0ASet-Cookie%3A%20a%3Db"},
      {"back\\slash", "inline; filename=\"back_slash\"; filename*=UTF-8''back%5Cslash"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string value =
        disposition(Response::inline_file(nullptr, c.name, "application/octet-stream"));
    EXPECT_EQ(value, c.expected);
    // Whatever the name, the header value must contain no CR or LF.
    EXPECT_EQ(value.find_first_of("\r\n"), std::string::npos);
  }
}

TEST(HttpResponse, FactoriesSetTypeStatusAndHeaders) {
  EXPECT_EQ(Response::json("{}", 201).content_type, kJson);
  EXPECT_EQ(Response::json("{}", 201).status, 201);
  EXPECT_EQ(Response::text("t").content_type, "text/html; charset=utf-8");
  EXPECT_EQ(Response::png("p").content_type, "image/png");
  // With an empty type, the type comes from the file extension, which is matched regardless of
  // case.
  EXPECT_EQ(Response::inline_file(nullptr, "photo.PNG", "").content_type, "image/png");

  Response r;
  r.set_header("X-A", "1");
  r.set_header("x-a", "2");  // replaces, whatever the case
  ASSERT_EQ(r.headers.size(), 1u);
  EXPECT_EQ(r.headers[0].value, "2");
}

TEST(HttpResponse, FileBodyClosesItsDescriptor) {
  int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  { auto body = std::make_shared<FileBody>(fd, 0); }
  errno = 0;
  // fcntl failing with EBADF shows the descriptor is no longer open.
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST(HttpError, WhatCarriesStatusReasonAndDescription) {
  EXPECT_STREQ(HttpError(404).what(),
               "404 Not Found: The requested URL was not found on the server. If you entered "
               "the URL manually please check your spelling and try again.");
  EXPECT_STREQ(HttpError(413).what(),
               "413 Request Entity Too Large: The data value transmitted exceeds the capacity "
               "limit.");
  // A custom description replaces the standard one, and a status with no known phrase gives
  // Unknown.
  EXPECT_STREQ(HttpError(409, "Busy.").what(), "409 Conflict: Busy.");
  EXPECT_EQ(reason_phrase(799), "Unknown");
}

}  // namespace
}  // namespace http

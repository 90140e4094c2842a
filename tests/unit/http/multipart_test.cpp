/*
 * Checks MultipartParser by feeding form bodies through a Recorder sink and comparing what the
 * sink saw. For each part the parser calls on_part with the part's header, then on_data for its
 * bytes, then on_part_end; Recorder turns that sequence into one Seen entry per part. The parse
 * helper cuts the body into fixed-size pieces before calling finish(), so every test also covers
 * delimiters and headers that straddle feed() calls. Refused bodies come out as MultipartError,
 * and the tests check both its status and its message text.
 */
#include "http/multipart.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// One part as the sink recorded it; ended only becomes true when on_part_end arrives, so a part
// that never got its end callback shows false.
struct Seen {
  std::string name;
  std::optional<std::string> filename;
  std::string content_type;
  std::string data;
  bool ended = false;
};

class Recorder final : public http::PartSink {
 public:
  void on_part(const http::PartHeader& h) override {
    parts.push_back({h.name, h.filename, h.content_type, {}, false});
  }
  // on_data and on_part_end write to parts.back(), so they rely on on_part having opened the
  // current part first.
  void on_data(const char* data, std::size_t size) override { parts.back().data.append(data, size); }
  void on_part_end() override { parts.back().ended = true; }
  std::vector<Seen> parts;
};

// Parses `body` handed over in pieces of `piece` bytes.
std::vector<Seen> parse(const std::string& body, std::size_t piece, const std::string& boundary = "XyZ") {
  Recorder recorder;
  // The small limits here, 256 header bytes and 8 parts, are what the huge-header and
  // too-many-parts cases below run into.
  http::MultipartParser parser(boundary, recorder, {.max_header_bytes = 256, .max_parts = 8});
  // With piece 5 and a 12-byte body, the feeds cover bytes 0-4, 5-9 and 10-11, because substr
  // clamps the last piece to what remains.
  for (std::size_t at = 0; at < body.size(); at += piece)
    parser.feed(std::string_view(body).substr(at, piece));
  // For an empty body the loop never feeds anything, so the refusal of the empty case can only
  // come from finish().
  parser.finish();
  return recorder.parts;
}

// One body covering the edge cases: ignored preamble and epilogue, a lower-case header name, a
// quoted filename with backslash escapes, and an empty last part.
const std::string kForm =
    "preamble to ignore\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"dzchunkindex\"\r\n"
    "\r\n"
    "3\r\n"
    "--XyZ  \r\n"  // padding after a delimiter is allowed
    "content-disposition: form-data; name=\"file\"; filename=\"a \\\"b\\\" c\\\\d.bin\"\r\n"
    "Content-Type: application/octet-stream\r\n"
    "\r\n"
    "\r\n--XyQ is not one\r\n--Xy\r\n\r\n"  // delimiter look-alikes inside the data
    "\r\n--XyZ\r\n"
    "Content-Disposition: form-data; name=\"empty\"\r\n"
    "\r\n"
    "\r\n--XyZ--\r\n"
    "epilogue to ignore";

TEST(HttpMultipart, PartsSurviveEveryWayOfSplittingTheBody) {
  // Piece 1 splits every delimiter and CRLF across feed() calls, while kForm.size() hands over the
  // whole body in one call.
  for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{5}, std::size_t{13}, kForm.size()}) {
    SCOPED_TRACE(piece);
    std::vector<Seen> parts = parse(kForm, piece);
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[0].name, "dzchunkindex");
    EXPECT_FALSE(parts[0].filename);
    EXPECT_EQ(parts[0].data, "3");
    EXPECT_EQ(parts[1].name, "file");
    // The backslash-escaped quotes and the doubled backslash inside the quoted string come out
    // unescaped.
    EXPECT_EQ(parts[1].filename, "a \"b\" c\\d.bin");
    EXPECT_EQ(parts[1].content_type, "application/octet-stream");
    // The CRLF right before a delimiter belongs to the delimiter, so the data keeps its own
    // leading CRLF but loses the one before --XyZ.
    EXPECT_EQ(parts[1].data, "\r\n--XyQ is not one\r\n--Xy\r\n\r\n");
    // The empty part's blank line is followed at once by the CRLF of the closing delimiter, so its
    // data is empty, yet the part still ends.
    EXPECT_EQ(parts[2].data, "");
    for (const Seen& p : parts) EXPECT_TRUE(p.ended);
  }
}

TEST(HttpMultipart, HeaderParameters) {
  // The first delimiter without a line end before it; an extended file name wins.
  std::vector<Seen> parts = parse(
      "--XyZ\r\nContent-Disposition: form-data; name=file; filename=\"x.txt\"; "
      "filename*=UTF-8''R%C3%A9sum%C3%A9.txt\r\n\r\nd\r\n--XyZ--",
      7);
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].name, "file");
  // The percent-encoded filename* value is decoded and replaces the plain filename.
  EXPECT_EQ(parts[0].filename, "Résumé.txt");

  // A quoted boundary keeps its space, the parameter name matches whatever its case, and a type
  // without a boundary yields nullopt.
  EXPECT_EQ(http::multipart_boundary("multipart/form-data; boundary=\"a b\""), "a b");
  EXPECT_EQ(http::multipart_boundary("multipart/form-data;charset=utf-8; BOUNDARY=q"), "q");
  EXPECT_EQ(http::multipart_boundary("multipart/form-data"), std::nullopt);
}

TEST(HttpMultipart, MalformedBodiesAreRefusedWithAReason) {
  // The 300 name bytes push this header past the 256-byte max_header_bytes.
  const std::string huge_header = "--XyZ\r\nContent-Disposition: form-data; name=\"" +
                                  std::string(300, 'n') + "\"\r\n\r\nx\r\n--XyZ--";
  struct Case {
    const char* what;
    std::string body;
    std::string reason;
  } cases[] = {
      {"empty", "", "ended before its closing boundary"},
      {"no delimiter", "hello", "ended before its closing boundary"},
      {"truncated in data", "--XyZ\r\nContent-Disposition: form-data; name=a\r\n\r\nabc",
       "ended before its closing boundary"},
      {"truncated in header", "--XyZ\r\nContent-Disposition: form-da", "ended before its closing boundary"},
      {"huge header", huge_header, "header of a multipart part is too large"},
      {"endless header", "--XyZ\r\n" + std::string(1000, 'h'), "header of a multipart part is too large"},
      {"no name", "--XyZ\r\nContent-Type: text/plain\r\n\r\nx\r\n--XyZ--", "no field name"},
      {"no colon", "--XyZ\r\nbroken line\r\n\r\nx\r\n--XyZ--", "has no colon"},
      {"junk after delimiter", "--XyZjunk\r\n\r\nx\r\n--XyZ--", "not followed by a line end"},
      {"too many parts", [] {
         // Nine empty parts named a, one more than max_parts allows.
         std::string b;
         for (int i = 0; i < 9; ++i) b += "--XyZ\r\nContent-Disposition: form-data; name=a\r\n\r\n\r\n";
         return b + "--XyZ--";
       }(), "too many parts"},
  };
  for (const Case& c : cases) {
    try {
      // Bodies are fed 3 bytes at a time. Either feed() or finish() may throw, and both calls sit
      // inside the try.
      parse(c.body, 3);
      ADD_FAILURE() << c.what << " was accepted";
    } catch (const http::MultipartError& e) {
      EXPECT_EQ(e.status(), 400) << c.what;
      // Only a substring of the message is checked, so the wording around the reason can change.
      EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << c.what << ": " << e.what();
    }
  }
  Recorder r;
  // The constructor checks the boundary itself and refuses both an empty one and one of 201
  // characters.
  EXPECT_THROW(http::MultipartParser("", r), http::MultipartError);
  EXPECT_THROW(http::MultipartParser(std::string(201, 'b'), r), http::MultipartError);
}

}  // namespace

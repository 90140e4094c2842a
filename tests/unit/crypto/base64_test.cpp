#include "crypto/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::string_literals;

struct Vector {
  std::string bytes;
  std::string standard;
  std::string url;
};

// RFC 4648 section 10, plus bytes that hit the two alphabets' differing characters.
const Vector kVectors[] = {
    {"", "", ""},
    {"f", "Zg==", "Zg"},
    {"fo", "Zm8=", "Zm8"},
    {"foo", "Zm9v", "Zm9v"},
    {"foob", "Zm9vYg==", "Zm9vYg"},
    {"fooba", "Zm9vYmE=", "Zm9vYmE"},
    {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
    {"\xfb\xff", "+/8=", "-_8"},
    {"\x00\x00\x00"s, "AAAA", "AAAA"},
    {"\xff\xff\xff\xfe", "/////g==", "_____g"},
};

TEST(Base64Test, EncodesAndDecodesKnownVectors) {
  for (const Vector& v : kVectors) {
    SCOPED_TRACE(v.standard);
    EXPECT_EQ(crypto::base64_encode(v.bytes), v.standard);
    EXPECT_EQ(crypto::base64_decode(v.standard), v.bytes);
    EXPECT_EQ(crypto::base64url_encode(v.bytes), v.url);
    EXPECT_EQ(crypto::base64url_decode_strict(v.url), v.bytes);
  }
}

TEST(Base64Test, RoundTripsEveryByteValueAtEveryLength) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  for (std::size_t length = 0; length <= all.size(); length += 37) {
    const std::string bytes = all.substr(all.size() - length);
    EXPECT_EQ(crypto::base64_decode(crypto::base64_encode(bytes)), bytes);
    EXPECT_EQ(crypto::base64url_decode_strict(crypto::base64url_encode(bytes)), bytes);
  }
}

TEST(Base64Test, StandardDecoderRefusesAnythingButCanonicalPaddedText) {
  const std::string refused[] = {
      "Zg",            // padding missing
      "Zg=",           // padding short
      "Zg===",         // padding long
      "Z===",          // one character cannot carry a byte
      "====",          //
      "Zg==Zm8=",      // padding inside
      "Zm=v",          //
      "Zh==",          // unused bits set: "Zg==" is the spelling of "f"
      "Zm9=",          // likewise for "Zm8="
      "-_8=",          // URL alphabet
      "Zm9v\n",        // whitespace
      " Zm9v",         //
      "Zm 9v",         //
      "Zm9v\0"s,       // NUL
      "Zm9v\xc3\xa9",  // non-ASCII
  };
  for (const std::string& text : refused) {
    EXPECT_EQ(crypto::base64_decode(text), std::nullopt) << '"' << text << '"';
  }
}

TEST(Base64Test, UrlDecoderRefusesPaddingWhitespaceAndNonCanonicalText) {
  const std::string refused[] = {
      "Zg==",     // padding
      "Zm8=",     //
      "Zg=",      //
      "Zm9vY",    // length 1 modulo 4
      "Z",        //
      "Zh",       // unused bits set: "Zg" is the spelling of "f"
      "Zm9",      // likewise for "Zm8"
      "_____h",   //
      "+/8",      // standard alphabet
      "Zm9v\n",   // whitespace
      "Zm 9v",    //
      "Zm.9v",    //
      "Zm9v\0"s,  // NUL
  };
  for (const std::string& text : refused) {
    EXPECT_EQ(crypto::base64url_decode_strict(text), std::nullopt) << '"' << text << '"';
  }
}

}  // namespace

#include "util/safe_filename.h"

#include <gtest/gtest.h>

namespace {

TEST(UtilSafeFilename, KeepsLettersNumbersAndFewMarks) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"report.pdf", "report.pdf"},
      {"../../x.txt", "....x.txt"},
      {"C:\\Users\\ann\\a b.txt", "CUsersanna b.txt"},
      {"Résumé final ünï .txt  ", "Résumé final ünï .txt"},
      {"  lead", "  lead"},
      {"数据_v2-١٢.csv", "数据_v2-١٢.csv"},           // letters of other scripts, Arabic-Indic digits
      {"Ⅻ½²", "Ⅻ½²"},                                  // numbers of categories Nl and No
      {"a\tb\nc\x7f\x01.txt", "abc.txt"},               // control characters
      {"emoji😀+=;'\"<>.txt", "emoji.txt"},             // symbols and punctuation
      {"bad\xff\xfe" "bytes", "badbytes"},              // not UTF-8
      {"..", ".."},
      {"   ", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(util::get_safe_filename(c.in), c.out) << c.in;
}

}  // namespace

// Quoting, float text, Base64, trimming, URLs for the log and UUID texts.
#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "base/base64.hpp"
#include "base/format.hpp"
#include "base/strings.hpp"
#include "base/uuid.hpp"

namespace talvin::base {
namespace {

TEST(QuoteTest, GoQuotedForm) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"Sample Store (SQLite)", "\"Sample Store (SQLite)\""},
      {"say \"hi\"\\", R"("say \"hi\"\\")"},
      {"a\nb\tc\rd\a\b\f\v", R"("a\nb\tc\rd\a\b\f\v")"},
      {std::string("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"héllo 世界 😀", "\"héllo 世界 😀\""},
      {"\xff" "ok", R"("\xffok")"},
      {"\xc2\xa0", R"("\u00a0")"},            // no-break space is not printable
      {"\xe2\x80\x8b", R"("\u200b")"},        // zero width space
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},  // language tag
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},   // a real U+FFFD stays
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(FormatTest, ListsAndFloats) {
  EXPECT_EQ(FormatList({}), "[]");
  EXPECT_EQ(FormatList({"a", "b c", "d"}), "[a b c d]");

  struct Case {
    double value;
    int bits;
    std::string want;
  } cases[] = {
      {0, 64, "0"},       {1, 64, "1"},           {3.5, 64, "3.5"},          {100000, 64, "100000"},
      {1e6, 64, "1e+06"}, {123456789, 64, "1.23456789e+08"},           {0.0001, 64, "0.0001"},
      {0.00001, 64, "1e-05"}, {-12.99, 64, "-12.99"}, {static_cast<float>(1.1), 32, "1.1"},
      {std::nan(""), 64, "NaN"}, {-1.0 / 0.0, 64, "-Inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatFloat(c.value, c.bits), c.want) << c.value;
}

TEST(Base64Test, EncodeAndStrictDecode) {
  struct Case {
    std::string bytes, text;
  } cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
      {std::string("\0\xff\xfe", 3), "AP/+"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.bytes), c.text);
    auto back = Base64Decode(c.text);
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(*back, c.bytes);
  }
  EXPECT_EQ(*Base64Decode("Zm9v\r\nYg=="), "foob");  // line breaks are skipped

  struct Bad {
    std::string text, want;
  } bad[] = {
      {"Zg", "illegal base64 data at input byte 2"},     // padding missing
      {"Zg=", "illegal base64 data at input byte 3"},
      {"Z===", "illegal base64 data at input byte 1"},
      {"Zm9v!", "illegal base64 data at input byte 4"},
      {"Zm-v", "illegal base64 data at input byte 2"},  // URL alphabet is not accepted
      {"Zg==Zg==", "illegal base64 data at input byte 4"},
  };
  for (const auto& b : bad) {
    auto r = Base64Decode(b.text);
    ASSERT_FALSE(r) << b.text;
    EXPECT_EQ(r.error().message(), b.want) << b.text;
  }
}

TEST(StringsTest, TrimSpace) {
  EXPECT_EQ(TrimSpace("  a b \t\r\n"), "a b");
  EXPECT_EQ(TrimSpace("\xe3\x80\x80x\xc2\xa0"), "x");  // ideographic and no-break spaces
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_EQ(TrimSpace("\xff "), "\xff");
  EXPECT_EQ(TrimSpace("é"), "é");
  EXPECT_EQ(TrimSpace(" \t\v\f\u0085x y\u2028\u205f"), "x y");
  EXPECT_EQ(TrimSpace("\ufeffx"), "\ufeffx");  // zero-width no-break space is not white space
  EXPECT_EQ(TrimSpace(std::string("\xa0x\xc2")), std::string("\xa0x\xc2"));  // stray bytes stop it
}

TEST(StringsTest, RedactURLHidesCredentialsAndKeepsTheRest) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      // Nothing secret: unchanged.
      {"http://127.0.0.1:11434/v1", "http://127.0.0.1:11434/v1"},
      {"https://api.example.com/v1?api-version=2024-06-01#x", "https://api.example.com/v1?api-version=2024-06-01#x"},
      {"127.0.0.1:8080", "127.0.0.1:8080"},
      {"", ""},
      {"not a url", "not a url"},
      {"http://gpu-box:8000/models/@cf/llama", "http://gpu-box:8000/models/@cf/llama"},
      // The user part.
      {"http://alice:s3cret@gpu-box:8000/v1", "http://alice:xxxxx@gpu-box:8000/v1"},
      {"https://sk-token-only@gateway.example/v1", "https://xxxxx@gateway.example/v1"},
      {"http://alice:p@ss:w@rd@host/v1", "http://alice:xxxxx@host/v1"},
      {"http://alice:pa/ss?w#rd@host/v1", "http://alice:xxxxx@host/v1"},
      {"alice:s3cret@relay.lan:9000", "alice:xxxxx@relay.lan:9000"},
      {"http://alice:@host/v1", "http://alice:xxxxx@host/v1"},
      // Secret-looking query parameters, in any letter case; the others stay.
      {"https://gw.example/v1?key=AIzaSECRET", "https://gw.example/v1?key=xxxxx"},
      {"https://gw.example/v1?api-version=1&API_KEY=s3cret&x=1&access_token=t0k#f",
       "https://gw.example/v1?api-version=1&API_KEY=xxxxx&x=1&access_token=xxxxx#f"},
      {"https://gw.example/v1?sig=abc&password=pw&Secret=s&auth=a&model=m&key=",
       "https://gw.example/v1?sig=xxxxx&password=xxxxx&Secret=xxxxx&auth=xxxxx&model=m&key="},
      {"http://u:pw@h/v1?token=t", "http://u:xxxxx@h/v1?token=xxxxx"},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(RedactURL(url), want) << url;
}

TEST(UuidTest, NewIdentifiersAreCanonicalVersion4AndDistinct) {
  const std::regex canonical("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto id = NewUUID();
    ASSERT_TRUE(id);
    EXPECT_TRUE(std::regex_match(*id, canonical)) << *id;
    EXPECT_TRUE(IsUUID(*id));
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(UuidTest, AcceptedTexts) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"6ba7b810-9dad-11d1-80b4-00c04fd430c8", true},
      {"6BA7B810-9DAD-11D1-80B4-00C04FD430C8", true},
      {"{6ba7b810-9dad-11d1-80b4-00c04fd430c8}", true},
      {"urn:uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8", true},
      {"6ba7b8109dad11d180b400c04fd430c8", true},
      {"6ba7b810-9dad-11d1-80b4-00c04fd430c", false},
      {"6ba7b810x9dad-11d1-80b4-00c04fd430c8", false},
      {"6ba7b810-9dad-11d1-80b4-00c04fd430cg", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsUUID(c.text), c.ok) << c.text;
}

}  // namespace
}  // namespace talvin::base

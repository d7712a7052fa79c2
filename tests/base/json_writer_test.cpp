#include "base/json_writer.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace talvin::base {
namespace {

TEST(JsonWriterTest, StringEscapes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"<b>&amp;</b>", R"("\u003cb\u003e\u0026amp;\u003c/b\u003e")"},
      {"quote\" back\\slash", R"("quote\" back\\slash")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\x7f\""},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"h\xc3\xa9llo \xe2\x82\xac \xf0\x9f\x98\x80", "\"h\xc3\xa9llo \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      // Invalid UTF-8: each byte that does not start a well-formed sequence becomes one U+FFFD.
      {"a\xff" "b", R"("a\ufffdb")"},
      {"\xc3", R"("\ufffd")"},                       // truncated sequence
      {"\xc0\xaf", R"("\ufffd\ufffd")"},             // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},   // surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // past U+10FFFF
      {"\xe2\x82", R"("\ufffd\ufffd")"},
  };
  for (const auto& c : cases) EXPECT_EQ(JsonWriter::QuoteString(c.in), c.want) << c.in;
}

TEST(JsonWriterTest, Numbers) {
  struct Case {
    double value;
    int bits;
    std::string want;
  } cases[] = {
      {0, 64, "0"},
      {-0.0, 64, "-0"},
      {1, 64, "1"},
      {3.14, 64, "3.14"},
      {0.1, 64, "0.1"},
      {1e20, 64, "100000000000000000000"},
      {1e21, 64, "1e+21"},
      {123456789.125, 64, "123456789.125"},
      {0.000001, 64, "0.000001"},
      {0.0000001, 64, "1e-7"},
      {1.5e-10, 64, "1.5e-10"},
      {-2.5e300, 64, "-2.5e+300"},
      {static_cast<float>(0.1), 32, "0.1"},
      {static_cast<float>(0.1), 64, "0.10000000149011612"},
      {static_cast<float>(3.4e38), 32, "3.4e+38"},
  };
  for (const auto& c : cases) {
    JsonWriter w;
    w.Double(c.value, c.bits);
    EXPECT_EQ(w.text(), c.want) << c.value;
  }
}

TEST(JsonWriterTest, RecordsKeepDeclaredOrderAndNestedJsonIsSorted) {
  JsonWriter w;
  w.BeginObject()
      .Member("zeta", "last declared first")
      .Member("alpha", int64_t{9007199254740991})
      .Member("flag", false)
      .Key("list")
      .BeginArray()
      .Int(-1)
      .Int(std::numeric_limits<int64_t>::min())
      .Uint(18446744073709551615ull)
      .Null()
      .BeginObject()
      .EndObject()
      .BeginArray()
      .EndArray()
      .EndArray()
      .Key("nested")
      .Json(nlohmann::json::parse(R"({"b":1,"a":[true,null,"<x>"],"B":2.5,"é":{}})"))
      .Key("raw")
      .Raw("12345678901234567890.000001")
      .EndObject();
  auto out = std::move(w).Finish();
  ASSERT_TRUE(out);
  EXPECT_EQ(*out,
            R"({"zeta":"last declared first","alpha":9007199254740991,"flag":false,)"
            R"("list":[-1,-9223372036854775808,18446744073709551615,null,{},[]],)"
            R"("nested":{"B":2.5,"a":[true,null,"\u003cx\u003e"],"b":1,"é":{}},"raw":12345678901234567890.000001})");
}

TEST(JsonWriterTest, NonFiniteNumbersFailTheDocument) {
  struct Case {
    double value;
    std::string want;
  } cases[] = {
      {std::nan(""), "json: unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"},
  };
  for (const auto& c : cases) {
    JsonWriter w;
    w.BeginArray().Int(1).Double(c.value).Double(2).EndArray();
    EXPECT_TRUE(w.failed());
    auto out = std::move(w).Finish();
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), c.want);
  }
}

}  // namespace
}  // namespace talvin::base

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/proxy_client.hpp"

namespace talvin::agent {
namespace {

TEST(SplitConcatenatedJSONTest, Cases) {
  struct Case {
    std::string name, in;
    std::vector<std::string> want;
  } cases[] = {
      {"one object", R"({"sql":"SELECT 1"})", {R"({"sql":"SELECT 1"})"}},
      {"one object with white space around", " \n\t{\"a\":1} \r\n", {R"({"a":1})"}},
      {"two objects back to back", R"({"a":1}{"b":2})", {R"({"a":1})", R"({"b":2})"}},
      {"two objects on two lines", "{\"a\":1}\n{\"b\":2}", {R"({"a":1})", R"({"b":2})"}},
      {"three objects with blanks, tabs and CR LF between", "{\"a\":1} \t\r\n {\"b\":2}\n\n{\"c\":3}",
       {R"({"a":1})", R"({"b":2})", R"({"c":3})"}},
      {"nested objects", R"({"a":{"b":{"c":1}}}{"d":[{"e":2}]})", {R"({"a":{"b":{"c":1}}})", R"({"d":[{"e":2}]})"}},
      {"a brace inside a string value", R"({"sql":"SELECT '}' AS x"}{"sql":"{"})",
       {R"({"sql":"SELECT '}' AS x"})", R"({"sql":"{"})"}},
      {"escaped quotes and backslashes inside strings", R"({"s":"a\"}\\"}{"t":"\\\"{"})",
       {R"({"s":"a\"}\\"})", R"({"t":"\\\"{"})"}},
      {"an object followed by stray text", R"({"a":1} trailing)", {R"({"a":1})"}},
      {"an object followed by an unclosed one", R"({"a":1}{"b":)", {R"({"a":1})"}},
      {"an empty text", "", {""}},
      {"only white space", " \n ", {""}},
      {"text not beginning with a brace", "  SELECT 1  ", {"SELECT 1"}},
      {"an array", R"([{"a":1}])", {R"([{"a":1}])"}},
      {"an unclosed object", R"(  {"a":{"b":1}  )", {R"({"a":{"b":1})"}},
      {"an unterminated string", R"({"a":"})", {R"({"a":"})"}},
      {"an empty object", "{}", {"{}"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(splitConcatenatedJSON(c.in), c.want) << c.name;
  }
}

}  // namespace
}  // namespace talvin::agent

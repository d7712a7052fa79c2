/*
 * Pins down how version texts are read and ordered: parseSemver gives three integers or an exact
 * error text, isNewerVersion compares those integers, and TrimV takes off a leading v. The tests
 * are tables of cases and need no server or files. Messages are compared whole, so rewording one
 * in the parser breaks a row here.
 */
#include "update/semver.hpp"

#include <gtest/gtest.h>

namespace talvin::update {
namespace {

TEST(SemverTest, ParsesThreeNumbersOrSaysWhyNot) {
  struct Case {
    const char* text;
    Semver want;
    const char* error;  // empty when it parses
  };
  // Too few dots fail the text as a whole, while a bad piece is quoted alone: "1..3" has three
  // pieces and reports the empty middle one.
  const Case cases[] = {
      {"1.2.3", {1, 2, 3}, ""},
      {" 1 . 2 .3 ", {1, 2, 3}, ""},  // blanks around the numbers are allowed
      {"+1.-2.0", {1, -2, 0}, ""},    // a sign is allowed
      {"1.2", {}, R"(expected X.Y.Z, got "1.2")"},
      {"", {}, R"(expected X.Y.Z, got "")"},
      {"1.2.3-beta", {}, R"(parsing "3-beta": invalid syntax)"},
      {"1.2.3.4", {}, R"(parsing "3.4": invalid syntax)"},  // the third piece keeps the further dots
      {"v1.2.3", {}, R"(parsing "v1": invalid syntax)"},
      {"1..3", {}, R"(parsing "": invalid syntax)"},
      {"1.2.99999999999999999999", {}, R"(parsing "99999999999999999999": value out of range)"},
  };
  for (const auto& c : cases) {
    auto got = parseSemver(c.text);
    if (*c.error == '\0') {
      ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.text;
    } else {
      ASSERT_FALSE(got.ok()) << c.text;
      EXPECT_EQ(got.error().message(), c.error) << c.text;
    }
  }
}

TEST(SemverTest, ComparesNumbersNotText) {
  struct Case {
    const char* latest;
    const char* current;
    bool newer;
  };
  // Text order would get several rows wrong: "0.10.0" sorts before "0.9.9" as text, yet 10 > 9
  // makes it newer.
  const Case cases[] = {
      {"0.10.0", "0.9.9", true}, {"1.0.0", "0.99.99", true}, {"0.3.0", "0.2.1", true},
      {"0.2.1", "0.2.1", false}, {"0.2.0", "0.2.1", false}, {"0.9.9", "0.10.0", false},
      {"2.0.0", "10.0.0", false}, {"0.2.10", "0.2.9", true},
  };
  for (const auto& c : cases) {
    auto got = isNewerVersion(c.latest, c.current);
    ASSERT_TRUE(got.ok()) << c.latest << " vs " << c.current;
    EXPECT_EQ(*got, c.newer) << c.latest << " vs " << c.current;
  }
  // The latest version is read first, so its fault is the one reported.
  EXPECT_EQ(isNewerVersion("1.2", "x").error().message(), R"(expected X.Y.Z, got "1.2")");
  EXPECT_EQ(isNewerVersion("1.2.3", "dev").error().message(), R"(expected X.Y.Z, got "dev")");
  // One v goes, not both.
  EXPECT_EQ(TrimV("vv1.0.0"), "v1.0.0");
}

}  // namespace
}  // namespace talvin::update

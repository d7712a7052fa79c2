/*
 * Checks that GetOrCreateUserID settles on one identifier: the first call writes a random UUID to
 * the user-id file, later calls read it back, and content that is no UUID is replaced. The tests
 * compare the returned value with the file itself, as the two may differ by a line break.
 */
#include "user/identity.hpp"

#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "support/temp_home.hpp"

namespace talvin::user {
namespace {

using talvin::testing::FileMode;

class IdentityTest : public talvin::testing::TempHomeTest {
 protected:
  std::string Path() const { return home_.DataDir() + "/user-id"; }
};

// The fixed 4 is the UUID version and [89ab] its variant. Only new identifiers must match; a
// stored one may have upper case or braces.
const std::regex kCanonicalV4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

TEST_F(IdentityTest, FirstCallWritesANewIdentifierThatLaterCallsReturn) {
  auto id = GetOrCreateUserID();
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_TRUE(std::regex_match(*id, kCanonicalV4)) << *id;
  EXPECT_EQ(*base::ReadFile(Path()), *id);  // exactly 36 characters, no line break
  EXPECT_EQ(FileMode(Path()), 0600);
  EXPECT_EQ(FileMode(home_.DataDir()), 0700);
  EXPECT_EQ(*GetOrCreateUserID(), *id);
}

TEST_F(IdentityTest, StoredContentIsKeptWhenItIsAUuidAndReplacedOtherwise) {
  ASSERT_TRUE(base::MakeDirs(home_.DataDir(), 0700));
  struct Case {
    std::string content;
    std::string want;  // empty: a new identifier replaces the content
  } cases[] = {
      {"6BA7B810-9DAD-41D1-80B4-00C04FD430C8", "6BA7B810-9DAD-41D1-80B4-00C04FD430C8"},
      {"6ba7b810-9dad-41d1-80b4-00c04fd430c8\n", "6ba7b810-9dad-41d1-80b4-00c04fd430c8"},
      {"{6ba7b810-9dad-41d1-80b4-00c04fd430c8}", "{6ba7b810-9dad-41d1-80b4-00c04fd430c8}"},
      {"not a uuid", ""},
      {"", ""},
      {"6ba7b810-9dad-41d1-80b4-00c04fd430cX", ""},
  };
  for (const auto& c : cases) {
    // The temporary stream closes at the end of this statement, so the content is on file before
    // the next line reads it.
    std::ofstream(Path(), std::ios::trunc) << c.content;
    auto id = GetOrCreateUserID();
    ASSERT_TRUE(id);
    if (c.want.empty()) {
      EXPECT_TRUE(std::regex_match(*id, kCanonicalV4)) << *id;
      EXPECT_EQ(*base::ReadFile(Path()), *id) << "a damaged file is overwritten";
    } else {
      EXPECT_EQ(*id, c.want);
      EXPECT_EQ(*base::ReadFile(Path()), c.content) << "a good file is left unchanged";
    }
  }
}

TEST_F(IdentityTest, Failures) {
  std::ofstream(home_.DataDir()) << "a file where the directory should be";
  auto id = GetOrCreateUserID();
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().message(), "create dir: mkdir " + home_.DataDir() + ": not a directory");

  ::unsetenv("HOME");
  // The blocking file is still there, so this error also shows that HOME is looked up before the
  // directory is made.
  EXPECT_EQ(GetOrCreateUserID().error().message(), "get home dir: $HOME is not defined");
}

}  // namespace
}  // namespace talvin::user

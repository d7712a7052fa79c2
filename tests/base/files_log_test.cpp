#include <sys/stat.h>

#include <regex>

#include <gtest/gtest.h>

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "support/temp_home.hpp"

namespace talvin::base {
namespace {

using talvin::testing::FileMode;
using talvin::testing::TempDir;

TEST(FilesTest, MakeDirsAndWriteFileSetExactModesWhateverTheUmask) {
  TempDir dir;
  const mode_t old = ::umask(0077 ^ 0777);  // a umask that would widen nothing and strip a lot
  const std::string deep = dir.Join("a/b/c");
  ASSERT_TRUE(MakeDirs(deep, 0700));
  ASSERT_TRUE(MakeDirs(deep, 0700)) << "existing directories are fine";
  ASSERT_TRUE(WriteFile(deep + "/f", "one", 0600));
  ASSERT_TRUE(WriteFile(deep + "/f", "two", 0600));
  ::umask(old);
  EXPECT_EQ(FileMode(dir.Join("a")), 0700);
  EXPECT_EQ(FileMode(deep), 0700);
  EXPECT_EQ(FileMode(deep + "/f"), 0600);
  EXPECT_EQ(*ReadFile(deep + "/f"), "two");
}

TEST(FilesTest, ErrorsNameTheStepAndPath) {
  TempDir dir;
  auto missing = ReadFile(dir.Join("nope"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + dir.Join("nope") + ": no such file or directory");
  EXPECT_EQ(missing.error().kind(), ErrorKind::kNotExist);

  ASSERT_TRUE(WriteFile(dir.Join("file"), "x", 0600));
  auto under_file = MakeDirs(dir.Join("file/sub"), 0700);
  ASSERT_FALSE(under_file);
  EXPECT_EQ(under_file.error().message(), "mkdir " + dir.Join("file") + ": not a directory");
  EXPECT_FALSE(WriteFile(dir.Join("no/such/dir/f"), "x", 0600));
  EXPECT_TRUE(RemoveFile(dir.Join("never-there")));
}

TEST(ErrorTest, WrapKeepsTheKind) {
  Error cause("context canceled", ErrorKind::kCanceled);
  Error e = Wrap("query failed", Wrap("run", cause));
  EXPECT_EQ(e.message(), "query failed: run: context canceled");
  EXPECT_TRUE(e.IsCanceled());
  EXPECT_EQ(fmt::format("{}", e), e.message());
}

TEST(LogTest, LinesCarryTheDatePrefixAndReachCaptures) {
  EXPECT_TRUE(std::regex_match(LogPrefix(0), std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )")));
  LogCapture outer;
  {
    LogCapture inner;
    Logf("[Test] inner {}", 1);
    EXPECT_TRUE(inner.Has("[Test] inner 1"));
  }
  Logf("[Test] outer {}", 2);
  EXPECT_TRUE(outer.Has("[Test] outer 2"));
  EXPECT_FALSE(outer.Contains("inner")) << "the innermost capture records";
}

}  // namespace
}  // namespace talvin::base

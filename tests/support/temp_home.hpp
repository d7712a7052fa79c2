// Test fixtures that keep tests away from the real home directory.
//
// TempDir makes a fresh directory under the system's temporary directory and removes it (recursively) when
// destroyed. TempHome also points $HOME at it for its lifetime and restores the old value afterwards.
// TempHomeTest is a gtest fixture holding a TempHome.
#pragma once

#include <string>

#include <gtest/gtest.h>

namespace talvin::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string Join(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

class TempHome {
 public:
  TempHome();
  ~TempHome();
  const std::string& path() const { return dir_.path(); }
  // $HOME/.talvin
  std::string DataDir() const { return dir_.Join(".talvin"); }

 private:
  TempDir dir_;
  std::string old_home_;
  bool had_home_ = false;
};

class TempHomeTest : public ::testing::Test {
 protected:
  TempHome home_;
};

// Permission bits (mode & 07777) of a path, or -1 when it cannot be read.
int FileMode(const std::string& path);

// Runs a shell command, returning its exit status and standard output.
struct CommandResult {
  int status;
  std::string output;
};
CommandResult RunCommand(const std::string& command);

}  // namespace talvin::testing

#include "crypto/password_cipher.hpp"

#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "base/base64.hpp"
#include "base/files.hpp"
#include "support/temp_home.hpp"

namespace talvin::crypto {
namespace {

using talvin::testing::FileMode;
using talvin::testing::RunCommand;
using talvin::testing::TempDir;
using talvin::testing::TempHomeTest;

constexpr char kKey[] = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
constexpr char kOtherKey[] = "ff0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

class KeyFileTest : public TempHomeTest {};

TEST_F(KeyFileTest, FirstCallMakesAPrivateKeyFileAndLaterCallsReadIt) {
  auto key = GetOrCreateKey();
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_TRUE(std::regex_match(*key, std::regex("[0-9a-f]{64}"))) << *key;
  const std::string path = home_.DataDir() + "/encryption-key.txt";
  EXPECT_EQ(*base::ReadFile(path), *key);  // no line break or other byte around it
  EXPECT_EQ(FileMode(path), 0600);
  EXPECT_EQ(FileMode(home_.DataDir()), 0700);

  auto again = GetOrCreateKey();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *key);
}

TEST_F(KeyFileTest, SurroundingWhiteSpaceIsIgnoredAndDamageIsReturnedAsItIs) {
  ASSERT_TRUE(base::MakeDirs(home_.DataDir(), 0700));
  const std::string path = home_.DataDir() + "/encryption-key.txt";
  struct Case {
    std::string content, want;
  } cases[] = {
      {std::string(kKey) + "\n", kKey},
      {std::string("  ") + kKey + "\r\n", kKey},
      {"not-a-key\n", "not-a-key"},  // not repaired or replaced: Encrypt reports it later
  };
  for (const auto& c : cases) {
    std::ofstream(path, std::ios::trunc) << c.content;
    auto key = GetOrCreateKey();
    ASSERT_TRUE(key);
    EXPECT_EQ(*key, c.want);
    EXPECT_EQ(*base::ReadFile(path), c.content) << "the file must be left alone";
  }
}

TEST_F(KeyFileTest, UnreadableKeyFileIsAnErrorAndNoNewKeyIsMade) {
  // A directory where the file should be cannot be read, even by root.
  ASSERT_TRUE(base::MakeDirs(home_.DataDir() + "/encryption-key.txt", 0700));
  auto key = GetOrCreateKey();
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().message().rfind("read key file: read " + home_.DataDir() + "/encryption-key.txt: ", 0), 0u)
      << key.error().message();
}

TEST_F(KeyFileTest, UnwritableDataDirectoryAndMissingHome) {
  // Nothing can be made under /proc, and the key file there does not exist.
  ::setenv("HOME", "/proc/talvin-no-such-home", 1);
  auto key = GetOrCreateKey();
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().message().rfind("create key dir: ", 0), 0u) << key.error().message();

  ::unsetenv("HOME");
  auto no_home = GetOrCreateKey();
  ASSERT_FALSE(no_home);
  EXPECT_EQ(no_home.error().message(), "get home dir: $HOME is not defined");
}

TEST(PasswordCipherTest, RoundTripsAndFormat) {
  for (const std::string& password : std::vector<std::string>{"", "s3cret", "pä$$ wörd:with:colons", std::string("nul\0byte", 8)}) {
    auto stored = Encrypt(password, kKey);
    ASSERT_TRUE(stored) << stored.error().message();
    const std::regex format("([A-Za-z0-9+/]{16}):([A-Za-z0-9+/]{22}==):([A-Za-z0-9+/=]*)");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(*stored, m, format)) << *stored;
    EXPECT_EQ(m[3].length(), static_cast<long>((password.size() + 2) / 3 * 4));
    auto plain = Decrypt(*stored, kKey);
    ASSERT_TRUE(plain) << plain.error().message();
    EXPECT_EQ(*plain, password);
  }
  auto empty = Encrypt("", kKey);
  EXPECT_EQ(empty->size(), 42u);
  EXPECT_EQ(empty->back(), ':');
  EXPECT_NE(*Encrypt("same", kKey), *Encrypt("same", kKey)) << "every encryption draws a new IV";
}

TEST(PasswordCipherTest, ErrorTexts) {
  const std::string good = *Encrypt("password", kKey);
  const auto first = good.find(':');
  const auto second = good.find(':', first + 1);
  const std::string iv = good.substr(0, first);
  const std::string tag = good.substr(first + 1, second - first - 1);
  const std::string cipher = good.substr(second + 1);
  const std::string other_bytes = base::Base64Encode("PASSWORD");  // same length, other bytes

  struct Case {
    std::string name, stored, key, want;
  } cases[] = {
      {"two segments", iv + ":" + tag, kKey, "invalid format: expected 3 colon-separated segments"},
      {"no colon", "abc", kKey, "invalid format: expected 3 colon-separated segments"},
      {"fourth segment", good + ":extra", kKey, "decode ciphertext: illegal base64 data at input byte 12"},
      {"bad iv", "!!" + iv.substr(2) + ":" + tag + ":" + cipher, kKey,
       "decode iv: illegal base64 data at input byte 0"},
      {"bad tag", iv + ":" + tag.substr(0, 23) + ":" + cipher, kKey,
       "decode auth tag: illegal base64 data at input byte 23"},
      {"short iv", base::Base64Encode("12345678") + ":" + tag + ":" + cipher, kKey,
       "decode iv: iv must be 12 bytes, got 8"},
      {"altered text", iv + ":" + tag + ":" + other_bytes, kKey,
       "decrypt: cipher: message authentication failed"},
      {"other key", good, kOtherKey, "decrypt: cipher: message authentication failed"},
      {"short tag", iv + ":" + base::Base64Encode("short") + ":" + cipher, kKey,
       "decrypt: cipher: message authentication failed"},
      {"62-digit key", good, std::string(kKey).substr(0, 62), "key must be 32 bytes, got 31"},
      {"empty key", good, "", "key must be 32 bytes, got 0"},
      {"non-hex key", good, "zz" + std::string(kKey).substr(2), "decode key: encoding/hex: invalid byte: U+007A 'z'"},
      {"odd key", good, std::string(kKey).substr(0, 63), "decode key: encoding/hex: odd length hex string"},
  };
  for (const auto& c : cases) {
    auto plain = Decrypt(c.stored, c.key);
    ASSERT_FALSE(plain) << c.name;
    EXPECT_EQ(plain.error().message(), c.want) << c.name;
  }
  // Encrypt checks the key the same way.
  EXPECT_EQ(Encrypt("x", "").error().message(), "key must be 32 bytes, got 0");
  EXPECT_EQ(Encrypt("x", "xyz").error().message(), "decode key: encoding/hex: invalid byte: U+0078 'x'");
}

// An independent implementation of the same format (Node.js's crypto module) reads our texts and writes
// texts we read: the format is the standard one, not only self-consistent.
TEST(PasswordCipherTest, InteroperatesWithAnIndependentImplementation) {
  if (RunCommand("command -v node >/dev/null").status != 0) FAIL() << "node is needed (scripts/setup.sh installs it)";
  TempDir dir;
  const std::string script = dir.Join("gcm.js");
  std::ofstream(script) << R"JS(
const crypto = require('crypto');
const [mode, keyHex, arg] = process.argv.slice(2);
const key = Buffer.from(keyHex, 'hex');
if (mode === 'decrypt') {
  const [iv, tag, ct] = arg.split(':').map(s => Buffer.from(s, 'base64'));
  const d = crypto.createDecipheriv('aes-256-gcm', key, iv);
  d.setAuthTag(tag);
  process.stdout.write(Buffer.concat([d.update(ct), d.final()]).toString('utf8'));
} else {
  const iv = crypto.randomBytes(12);
  const c = crypto.createCipheriv('aes-256-gcm', key, iv);
  const ct = Buffer.concat([c.update(Buffer.from(arg, 'utf8')), c.final()]);
  process.stdout.write([iv, c.getAuthTag(), ct].map(b => b.toString('base64')).join(':'));
}
)JS";
  for (const std::string password : {"hunter2", "", "ünïcødé & <tags>"}) {
    auto ours = Encrypt(password, kKey);
    ASSERT_TRUE(ours);
    auto read = RunCommand("node " + script + " decrypt " + kKey + " '" + *ours + "'");
    ASSERT_EQ(read.status, 0);
    EXPECT_EQ(read.output, password);

    auto theirs = RunCommand("node " + script + " encrypt " + kKey + " '" + password + "'");
    ASSERT_EQ(theirs.status, 0);
    auto plain = Decrypt(theirs.output, kKey);
    ASSERT_TRUE(plain) << plain.error().message() << " for " << theirs.output;
    EXPECT_EQ(*plain, password);
  }
}

}  // namespace
}  // namespace talvin::crypto

// Which connection strings are kept sealed, and reading back sealed and earlier plain ones.
#include "crypto/connection_string_cipher.hpp"

#include <gtest/gtest.h>

#include "crypto/password_cipher.hpp"

namespace talvin::crypto {
namespace {

constexpr char kKey[] = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
constexpr char kOtherKey[] = "ff0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

TEST(ConnectionStringCipherTest, StringsThatMayCarryAPasswordAreSealedAndReadBackAsTyped) {
  struct Case {
    std::string text;
    bool sealed;
  } cases[] = {
      {"postgres://talvin:s3cret@127.0.0.1:54329/chinook", true},
      {"postgresql://talvin:@db/x", true},  // an empty password still marks user information
      {"postgres://talvin:pa@ss@db/x?sslmode=disable", true},
      {"postgres://talvin:p/ss@db/x", true},  // libpq would read "p" as a port: still sealed
      {"postgres://db/x?user=talvin&password=s3cret", true},
      {"host=db port=5432 user=talvin password=s3cret dbname=x", true},
      {"host=db password = 's3 cret'", true},
      {"host=db PASSWORD=s3cret", true},
      {"talvin:s3cret@tcp(127.0.0.1:33069)/chinook", true},
      {"talvin:s3:cr@t@unix(/run/mysqld.sock)/chinook?parseTime=true", true},
      {"mysql://talvin:s3cret@127.0.0.1:33069/chinook", true},
      {"enc:v1:typed by hand", true},  // would otherwise read back as a sealed text
      {"", false},
      {"postgres://talvin@127.0.0.1:54329/chinook?sslmode=disable", false},
      {"postgres://127.0.0.1:54329/chinook", false},
      {"host=db port=5432 user=talvin dbname=x passfile=/home/u/.pgpass", false},
      {"talvin@tcp(127.0.0.1:33069)/chinook?allowCleartextPasswords=true", false},
      {"tcp(127.0.0.1:33069)/chinook", false},
      {"/home/u/shop.db", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto stored = SealConnectionString(c.text, kKey);
    ASSERT_TRUE(stored) << stored.error().message();
    if (c.sealed) {
      ASSERT_TRUE(stored->starts_with("enc:v1:")) << *stored;
      const std::string body = stored->substr(7);
      EXPECT_EQ(*Decrypt(body, kKey), c.text) << "the rest is the password cipher's text of the whole string";
      EXPECT_EQ(stored->find("s3cret"), std::string::npos);
      EXPECT_NE(*SealConnectionString(c.text, kKey), *stored) << "a fresh IV every time";
    } else {
      EXPECT_EQ(*stored, c.text);
    }
    auto opened = OpenConnectionString(*stored, kKey);
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(*opened, c.text);
  }
}

TEST(ConnectionStringCipherTest, PlainTextNeedsNoKeyAndSealedTextNeedsTheRightOne) {
  // Strings without a password, and plain ones written before sealing existed, work without any key.
  EXPECT_EQ(*SealConnectionString("postgres://talvin@db/x", ""), "postgres://talvin@db/x");
  EXPECT_EQ(*OpenConnectionString("postgres://talvin:s3cret@db/x", ""), "postgres://talvin:s3cret@db/x");

  auto no_key = SealConnectionString("postgres://talvin:s3cret@db/x", "");
  ASSERT_FALSE(no_key);
  EXPECT_EQ(no_key.error().message(), "key must be 32 bytes, got 0");

  const std::string sealed = *SealConnectionString("postgres://talvin:s3cret@db/x", kKey);
  std::string altered = sealed;
  char& flipped = altered[altered.size() - 5];  // inside the ciphertext, clear of any Base64 padding
  flipped = flipped == 'A' ? 'B' : 'A';
  struct Case {
    std::string stored, key, error;
  } cases[] = {
      {sealed, kOtherKey, "decrypt: cipher: message authentication failed"},
      {altered, kKey, "decrypt: cipher: message authentication failed"},
      {sealed, "", "key must be 32 bytes, got 0"},
      {"enc:v1:not sealed at all", kKey, "invalid format: expected 3 colon-separated segments"},
  };
  for (const Case& c : cases) {
    auto opened = OpenConnectionString(c.stored, c.key);
    ASSERT_FALSE(opened) << c.stored;
    EXPECT_EQ(opened.error().message(), c.error) << c.stored;
  }
}

}  // namespace
}  // namespace talvin::crypto

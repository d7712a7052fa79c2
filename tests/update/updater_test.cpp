/*
 * Runs Updater against a local HTTP server and a temporary install directory. CheckForUpdates only
 * reads the manifest; PrepareUpdate goes on to download the release, check its digest and
 * signature and keep it in a work directory; ApplyUpdate accepts nothing but such a prepared
 * release. The tests publish a release, build an Updater from Config(), and judge it by its error
 * texts, by the server's request counts and by what is left under tmp. Request counts show how far
 * an attempt got before it was refused.
 */
#include "update/updater.hpp"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.hpp"
#include "base/strings.hpp"
#include "support/temp_home.hpp"
#include "support/threaded_test.hpp"
#include "update/linux_installer.hpp"
#include "update/release_server.hpp"

namespace talvin::update {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using talvin::testing::Release;
using talvin::testing::ReleaseServer;

// CheckForUpdates hands this address back as download_url, not the address of the release file.
constexpr char kWebsite[] = "https://talvin.example/";

// GoogleTest builds a new fixture for each test, so request counts, published files and work
// directories start out empty.
class UpdaterTest : public ::testing::Test {
 protected:
  // The tmp directory has to exist before WorkDirs() iterates over it, because directory_iterator
  // throws on a missing path. A failure is recorded with EXPECT, since the ASSERT macros return
  // from the function and cannot be used in a constructor.
  UpdaterTest() {
    std::filesystem::create_directories(dir_.Join("tmp"));
    std::filesystem::create_directories(dir_.Join("install"));
    EXPECT_TRUE(base::WriteFile(dir_.Join("install/talvin"), "#!/bin/bash\n", 0755).ok());
  }

  // The default v0.2.1 is the running version that a published 0.3.0 has to beat. The config is
  // returned by value, so a test can change single fields before it builds an Updater.
  UpdaterConfig Config(std::string version = "v0.2.1") {
    UpdaterConfig c;
    c.version = std::move(version);
    c.manifest_url = server_.ManifestURL();
    c.download_base = server_.DownloadBase();
    c.website_url = kWebsite;
    c.public_key = testing::TestPublicKey();
    c.temp_dir = dir_.Join("tmp");
    c.exe_path = dir_.Join("install/talvin");
    c.log_path = dir_.Join("updater.log");
    c.installer = installer_;
    return c;
  }

  // The file name comes from the same installer the Updater is given. Under another name the
  // server would answer 404.
  void Publish(const Release& r) { server_.Publish(r, installer_->ReleaseFileName()); }
  Release Signed(std::string version, std::string file = "release bytes") {
    return Release::Signed(std::move(version), installer_->PlatformKey(), std::move(file));
  }
  // This must equal the request path exactly: Hits() returns 0 for a path it has not seen, so a
  // wrong path would let the checks for zero downloads pass unnoticed.
  std::string FilePath() { return "/downloads/latest/" + installer_->ReleaseFileName(); }

  // The update directories left in the temporary directory.
  std::vector<std::string> WorkDirs() {
    // Lists whatever is in tmp, so a stray file counts as a leftover too.
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_.Join("tmp"))) out.push_back(e.path().string());
    return out;
  }

  testing::TempDir dir_;
  ReleaseServer server_;
  std::shared_ptr<LinuxInstaller> installer_ = std::make_shared<LinuxInstaller>(1);
};

TEST_F(UpdaterTest, CheckForUpdatesAnswersFromTheManifest) {
  struct Case {
    std::string body;
    int status;
    UpdateInfo want;
  };
  // The row with status 500 carries a manifest that means an update under status 200, so there the
  // status alone must turn the answer empty.
  const Case cases[] = {
      {R"({"version":"0.3.0"})", 200, {true, "0.3.0", kWebsite}},
      {R"({"version":"v0.3.0","sha256":{}})", 200, {true, "0.3.0", kWebsite}},
      {R"({"version":"v0.2.1"})", 200, {false, "0.2.1", kWebsite}},  // texts filled also when not newer
      {R"({"version":"0.2.0"})", 200, {false, "0.2.0", kWebsite}},
      {R"({"version":"0.10.0"})", 200, {true, "0.10.0", kWebsite}},
      // Every failure is the empty answer.
      {R"({"version":"1.2"})", 200, {}},
      {R"({"version":"1.2.3-beta"})", 200, {}},
      {R"({"version":"0.3.0"})", 304, {}},
      {R"({"version":"0.3.0"})", 500, {}},
      {R"({"version":""})", 200, {}},
      {R"({"version":3})", 200, {}},
      {"<html>not json</html>", 200, {}},
  };
  // One Updater serves all rows, and the failing rows follow the successful ones, so an answer
  // remembered from an earlier row would show up.
  Updater updater(Config());
  for (const auto& c : cases) {
    server_.SetManifest(c.body, c.status);
    UpdateInfo got = updater.CheckForUpdates();
    EXPECT_EQ(got.available, c.want.available) << c.body << " " << c.status;
    EXPECT_EQ(got.latest_version, c.want.latest_version) << c.body << " " << c.status;
    EXPECT_EQ(got.download_url, c.want.download_url) << c.body << " " << c.status;
  }
  // Twelve rows make twelve requests: a failure is not retried and an answer is not reused.
  EXPECT_EQ(server_.Hits("/update.json"), static_cast<int>(std::size(cases)));
  auto headers = server_.LastManifestHeaders();
  auto cache = headers.find("Cache-Control");
  // The iterator is dereferenced next, so a missing header has to end the test here.
  ASSERT_NE(cache, headers.end());
  EXPECT_EQ(cache->second, "no-cache");
  EXPECT_EQ(headers.count("User-Agent"), 0u);
}

TEST_F(UpdaterTest, CheckForUpdatesWithUnreachableManifestIsEmpty) {
  auto config = Config();
  config.manifest_url = "http://127.0.0.1:1/update.json";  // nothing listens there
  UpdateInfo got = Updater(config).CheckForUpdates();
  EXPECT_FALSE(got.available);
  // The empty version is what tells a failed check from an up-to-date one, which still fills in
  // the version it read.
  EXPECT_EQ(got.latest_version, "");
  config.manifest_url = "file:///etc/passwd";  // only http and https are fetched
  EXPECT_EQ(Updater(config).CheckForUpdates().latest_version, "");
}

TEST_F(UpdaterTest, DevBuildsAndBuildsWithoutAKeyMakeNoRequest) {
  // A newer, validly signed release is on offer, so zero requests mean the Updater declined to
  // ask, not that it found nothing.
  Publish(Signed("0.3.0"));
  struct Case {
    std::string version;
    std::string key;
    std::string manifest_url;
    std::string prepare_error;
  };
  // The key in the third row is valid Base64 but has the wrong length, 9 bytes instead of 32, and
  // so counts as no usable key.
  const Case cases[] = {
      {"dev", testing::TestPublicKey(), server_.ManifestURL(), "fetch manifest"},
      {"v0.2.1", "", server_.ManifestURL(), "updates are off: no update signing key in this build"},
      {"v0.2.1", "bm90IGEga2V5", server_.ManifestURL(), "updates are off: update public key: want 32 bytes, got 9"},
      {"v0.2.1", testing::TestPublicKey(), "", "updates are off: no update manifest URL in this build"},
  };
  for (const auto& c : cases) {
    auto config = Config(c.version);
    config.public_key = c.key;
    config.manifest_url = c.manifest_url;
    Updater updater(config);
    UpdateInfo got = updater.CheckForUpdates();
    EXPECT_FALSE(got.available) << c.version << " " << c.key;
    EXPECT_EQ(got.latest_version, "") << c.version << " " << c.key;
    EXPECT_EQ(got.download_url, "") << c.version << " " << c.key;
    // The counter runs on through the rows, so a single request in any of them fails this check
    // from then on.
    EXPECT_EQ(server_.TotalHits(), 0) << c.version << " " << c.key;
    // A dev build fails PrepareUpdate with another error. That is checked after the loop, where
    // only requests for the release file are ruled out.
    if (c.version != "dev") {
      auto st = updater.PrepareUpdate();
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().message(), c.prepare_error);
      EXPECT_EQ(server_.TotalHits(), 0);
    }
  }
  // A development build has no version to compare, so it never downloads a release either.
  auto st = Updater(Config("dev")).PrepareUpdate();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), R"(compare versions: expected X.Y.Z, got "dev")");
  EXPECT_EQ(server_.Hits(FilePath()), 0);
}

TEST_F(UpdaterTest, PrepareUpdateKeepsAVerifiedReleaseInAPrivateDirectory) {
  const std::string bytes(300 * 1024, 'x');
  // The manifest says v0.3.0, but Signed() signs the statement for 0.3.0. Success therefore also
  // shows that the v is dropped before the signature is checked.
  Publish(Signed("v0.3.0", bytes));
  Updater updater(Config());
  ASSERT_TRUE(updater.PrepareUpdate().ok());

  UpdateDebugInfo info = updater.GetUpdateDebugInfo();
  EXPECT_TRUE(info.dmg_exists);
  EXPECT_TRUE(info.script_exists);
  EXPECT_EQ(info.script_content, installer_->Script());
  EXPECT_EQ(info.exe_path, dir_.Join("install/talvin"));
  EXPECT_EQ(info.app_bundle, dir_.Join("install"));
  EXPECT_EQ(info.temp_dir, dir_.Join("tmp"));
  EXPECT_FALSE(info.log_exists);
  // An unreadable file becomes "" here and fails the comparison.
  EXPECT_EQ(base::ReadFile(info.dmg_path).value_or(""), bytes);

  // The directory is private and its name unpredictable; the script can be run.
  auto work = std::filesystem::path(info.dmg_path).parent_path();
  EXPECT_EQ(work.parent_path(), dir_.Join("tmp"));
  EXPECT_THAT(work.filename().string(), StartsWith("talvin-update-"));
  struct stat st{};
  ASSERT_EQ(::stat(work.c_str(), &st), 0);
  // The mask drops the file type bits of st_mode. Mode 0700 keeps other users away from the files
  // between the check and the installation.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(info.script_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  // Preparing again replaces the earlier download rather than piling up directories.
  ASSERT_TRUE(updater.PrepareUpdate().ok());
  EXPECT_EQ(WorkDirs().size(), 1u);
  // The second run must use a new directory; together with the count of one, this shows that the
  // first was removed.
  EXPECT_NE(updater.GetUpdateDebugInfo().dmg_path, info.dmg_path);
}

TEST_F(UpdaterTest, PrepareUpdateRefusesWhatItCannotTrust) {
  const std::string key = installer_->PlatformKey();
  const std::string good_sha = testing::Sha256Hex("release bytes");
  struct Case {
    std::string name;
    std::function<void(Release&)> change;  // what is wrong with the published release
    std::string error;                     // the whole text, or its beginning when `prefix`
    bool prefix;
    // A 1 marks a fault found only in the downloaded file or its signature, a 0 one that the
    // manifest already gives away.
    int downloads;  // requests for the release file
  };
  // Each change starts from a valid release. The downgrade and the same version are signed anew,
  // so only the version comparison can refuse them. Changing r.platform moves both the checksum
  // and the signature to another key in the manifest, and the missing checksum is reported first.
  std::vector<Case> cases = {
      {"upper-case checksum", [](Release& r) { r.sha256 = base::AsciiUpper(r.sha256); },
       "SHA256 mismatch: got " + good_sha + ", want " + base::AsciiUpper(good_sha), false, 1},
      {"checksum of another file", [](Release& r) { r.sha256 = testing::Sha256Hex("other"); },
       "SHA256 mismatch: got " + good_sha + ", want " + testing::Sha256Hex("other"), false, 1},
      {"file that is not the signed one",
       [](Release& r) {
         // The digest is renewed to fit the new bytes, so the checksum passes and only the old
         // signature gives the file away.
         r.file = "tampered bytes";
         r.sha256 = testing::Sha256Hex(r.file);
       },
       "signature check failed: the signature does not match this release", false, 1},
      {"older release passed off as newer",
       [&](Release& r) {
         // This is a genuine signature by the test key, but over version 0.1.0. It is refused
         // because the version is part of the signed statement.
         r.signature = testing::SignWithTestKey(ReleaseStatement("0.1.0", key, r.sha256));
       },
       "signature check failed: the signature does not match this release", false, 1},
      {"signature for another platform",
       [&](Release& r) { r.signature = testing::SignWithTestKey(ReleaseStatement("0.3.0", "linux-x", r.sha256)); },
       "signature check failed: the signature does not match this release", false, 1},
      {"signature not in Base64", [](Release& r) { r.signature = "!!"; },
       "signature check failed: illegal base64 data at input byte 0", false, 1},
      {"downgrade", [&](Release& r) { r = Release::Signed("0.2.0", key, r.file); },
       "version 0.2.0 is not newer than the running 0.2.1", false, 0},
      {"same version", [&](Release& r) { r = Release::Signed("v0.2.1", key, r.file); },
       "version 0.2.1 is not newer than the running 0.2.1", false, 0},
      {"bad version", [&](Release& r) { r.version = "0.3"; },
       R"(compare versions: expected X.Y.Z, got "0.3")", false, 0},
      {"no checksum for this platform", [](Release& r) { r.platform = "darwin-amd64"; },
       "no SHA256 for platform \"" + key + "\" in manifest", false, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A server for each row starts the request count at zero. Config() points at the fixture's
    // server, so both addresses must be redirected below.
    ReleaseServer server;
    Release r = Release::Signed("0.3.0", key, "release bytes");
    c.change(r);
    server.Publish(r, installer_->ReleaseFileName());
    auto config = Config();
    config.manifest_url = server.ManifestURL();
    config.download_base = server.DownloadBase();
    Updater updater(config);
    auto st = updater.PrepareUpdate();
    ASSERT_FALSE(st.ok());
    if (c.prefix) {
      EXPECT_THAT(st.error().message(), StartsWith(c.error));
    } else {
      EXPECT_EQ(st.error().message(), c.error);
    }
    EXPECT_EQ(server.Hits(FilePath()), c.downloads);
    // The tmp directory is shared by the rows, so leftovers of one row would also fail the next.
    EXPECT_TRUE(WorkDirs().empty()) << "nothing of a refused release stays on disk";
    bool quit = false;
    auto applied = updater.ApplyUpdate([&] { quit = true; });
    ASSERT_FALSE(applied.ok());
    // The answer must be the same as if nothing had been tried: a refused release does not become
    // the prepared one.
    EXPECT_EQ(applied.error().message(), "no verified update is prepared");
    EXPECT_FALSE(updater.GetUpdateDebugInfo().dmg_exists);
  }
}

TEST_F(UpdaterTest, PrepareUpdateReportsServerAndTransportFailures) {
  Release r = Signed("0.3.0", std::string(256 * 1024, 'z'));
  Publish(r);
  Updater updater(Config());

  server_.SetManifest("{}", 500);
  EXPECT_EQ(updater.PrepareUpdate().error().message(), "fetch manifest: server returned HTTP 500");
  // This call also sets the status back to 200 by its default argument. The digest "00" fits no
  // file, but the missing signature is reported first.
  server_.SetManifest(R"({"version":"0.3.0","sha256":{")" + installer_->PlatformKey() + R"(":"00"}})");
  EXPECT_EQ(updater.PrepareUpdate().error().message(),
            "no signature for platform \"" + installer_->PlatformKey() + "\" in manifest");

  // The full manifest has to come back first, or the attempt would end before the download whose
  // status is tested here.
  server_.SetManifest(r.Manifest());
  server_.SetFileStatus(404);
  EXPECT_EQ(updater.PrepareUpdate().error().message(), "download: server returned HTTP 404");

  // A slow download cut off halfway is a transport failure; nothing of it stays on disk.
  server_.SetFileStatus(200);
  // Half of the 256 KiB is 131072 bytes, sent as 32 pieces of 4096 with 20 ms before each, so the
  // connection drops after about 0.64 seconds.
  server_.SetFileMode(ReleaseServer::FileMode::kSlowThenHangUp);
  auto st = updater.PrepareUpdate();
  ASSERT_FALSE(st.ok());
  // Only the start and one phrase are matched, which leaves the rest of the transport's wording
  // free.
  EXPECT_THAT(st.error().message(), StartsWith("Get \"" + server_.DownloadBase() + "/"));
  EXPECT_THAT(st.error().message(), HasSubstr("transfer closed"));
  EXPECT_TRUE(WorkDirs().empty());
  EXPECT_EQ(updater.ApplyUpdate([] {}).error().message(), "no verified update is prepared");

  // A failed attempt leaves an earlier verified update in place.
  server_.SetFileMode(ReleaseServer::FileMode::kWhole);
  ASSERT_TRUE(updater.PrepareUpdate().ok());
  server_.SetFileStatus(503);
  EXPECT_FALSE(updater.PrepareUpdate().ok());
  EXPECT_TRUE(updater.GetUpdateDebugInfo().dmg_exists);
  // The one directory left is the earlier update's; the failed attempt has removed its own.
  EXPECT_EQ(WorkDirs().size(), 1u);
}

// The vendor's signing tool (scripts/sign-release.sh) writes a manifest this program accepts.
TEST_F(UpdaterTest, ReleasesSignedWithTheSigningToolAreAccepted) {
  const std::string bytes = "a release signed by the tool";
  ASSERT_TRUE(base::WriteFile(dir_.Join("release.tar.gz"), bytes, 0644).ok());
  // The script writes the manifest to standard output, which the shell redirects to a file. The
  // single quotes keep paths with spaces in one piece.
  std::string command = fmt::format("'{}/scripts/sign-release.sh' sign v0.3.0 '{}' '{}' '{}' > '{}'", TALVIN_SOURCE_DIR,
                                    installer_->PlatformKey(), dir_.Join("release.tar.gz"),
                                    TALVIN_SOURCE_DIR "/tests/update/keys/test_release_key.pem",
                                    dir_.Join("update.json"));
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::string manifest = base::ReadFile(dir_.Join("update.json")).value_or("");
  server_.Publish(Signed("0.3.0", bytes), installer_->ReleaseFileName());
  // This has to follow Publish(), which stores the release file but also sets a manifest of its
  // own. In the other order the test would check that one instead of the tool's.
  server_.SetManifest(manifest);
  Updater updater(Config());
  auto st = updater.PrepareUpdate();
  ASSERT_TRUE(st.ok()) << st.error().message() << "\n" << manifest;
  EXPECT_EQ(base::ReadFile(updater.GetUpdateDebugInfo().dmg_path).value_or(""), bytes);

  // And the key it prints is the one the build trusts.
  command = fmt::format("'{}/scripts/sign-release.sh' public-key '{}' > '{}'", TALVIN_SOURCE_DIR,
                        TALVIN_SOURCE_DIR "/tests/update/keys/test_release_key.pem", dir_.Join("key"));
  ASSERT_EQ(std::system(command.c_str()), 0);
  // The tool ends the key with a line break, which TestPublicKey() strips, so it is added back.
  EXPECT_EQ(base::ReadFile(dir_.Join("key")).value_or(""), testing::TestPublicKey() + "\n");
}

TEST_F(UpdaterTest, PrepareUpdateRefusesABuildTree) {
  Publish(Signed("0.3.0"));
  // The mere presence of this file beside the executable marks a build tree; its content is empty.
  ASSERT_TRUE(base::WriteFile(dir_.Join("install/CMakeCache.txt"), "", 0644).ok());
  Updater updater(Config());
  EXPECT_EQ(updater.PrepareUpdate().error().message(), "cannot update a build tree: " + dir_.Join("install"));
  EXPECT_EQ(server_.Hits(FilePath()), 0);
}

TEST_F(UpdaterTest, ApplyUpdateWithoutAPreparedUpdateRefusesAndDoesNotQuit) {
  Publish(Signed("0.3.0"));
  Updater updater(Config());
  // The flag is atomic, and the test waits 700 ms before reading it, so that a quit call arriving
  // late from another thread would still be noticed.
  std::atomic<bool> quit{false};
  auto st = updater.ApplyUpdate([&] { quit = true; });
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "no verified update is prepared");

  // A prepared update whose files went away is refused the same way, and forgotten.
  ASSERT_TRUE(updater.PrepareUpdate().ok());
  // Only the release file goes; the script stays, and the update must still count as gone.
  ASSERT_TRUE(base::RemoveFile(updater.GetUpdateDebugInfo().dmg_path).ok());
  EXPECT_EQ(updater.ApplyUpdate([&] { quit = true; }).error().message(),
            "the prepared update is gone; prepare it again");
  // The changed message shows that the call before dropped the prepared update.
  EXPECT_EQ(updater.ApplyUpdate([&] { quit = true; }).error().message(), "no verified update is prepared");
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_FALSE(quit);
}

THREADED_TEST_F(UpdaterTest, ConcurrentPreparesNeverShareFiles) {
  const std::string bytes(2 * 1024 * 1024, 'q');
  Publish(Signed("0.3.0", bytes));
  Updater updater(Config());
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      if (updater.PrepareUpdate().ok()) ++ok;
    });
  }
  // The threads use the updater and the counter by reference, so they must be joined before either
  // is read or goes out of scope.
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 4);
  // Four requests for four calls: each call downloads for itself instead of waiting for another's
  // result.
  EXPECT_EQ(server_.Hits(FilePath()), 4);
  auto dirs = WorkDirs();
  ASSERT_EQ(dirs.size(), 1u);
  UpdateDebugInfo info = updater.GetUpdateDebugInfo();
  // Which thread finishes last is not fixed, so the test asks only that the update on record lies
  // in the one directory that remains.
  EXPECT_EQ(std::filesystem::path(info.dmg_path).parent_path().string(), dirs[0]);
  EXPECT_EQ(base::ReadFile(info.dmg_path).value_or(""), bytes);
  EXPECT_EQ(info.script_content, installer_->Script());
}

}  // namespace
}  // namespace talvin::update

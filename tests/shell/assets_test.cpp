// The embedded UI tree: every file of the UI folder is in the program byte for byte, found by its path,
// with the right content type; and the runtime's script tag lands before the page's own scripts.
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "shell/assets.hpp"
#include "shell/browser/runtime_script.hpp"

namespace talvin::shell {
namespace {

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

// The folder the build embeds: the page as Vite built it into the build directory.
std::filesystem::path UiFolder() { return TALVIN_UI_DIR; }

TEST(AssetsTest, EveryFileOfTheUiFolderIsEmbeddedExactly) {
  const auto root = UiFolder();
  std::set<std::string> on_disk;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    const std::string path = "/" + entry.path().lexically_relative(root).generic_string();
    on_disk.insert(path);
    const Asset* asset = FindAsset(path);
    ASSERT_NE(asset, nullptr) << path;
    EXPECT_EQ(asset->bytes, ReadFile(entry.path())) << path;
  }
  std::set<std::string> embedded;
  for (const auto& a : AllAssets()) embedded.insert(std::string(a.path));
  EXPECT_EQ(embedded, on_disk);
  ASSERT_TRUE(on_disk.contains("/index.html"));
}

TEST(AssetsTest, LookupByRequestPath) {
  const Asset* index = FindAsset("/index.html");
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(FindAsset("/"), index);
  EXPECT_EQ(FindAsset(""), index);
  EXPECT_EQ(index->content_type, "text/html; charset=utf-8");
  for (const char* missing : {"/nope", "index.html", "/index.html/", "/../index.html", "/INDEX.HTML", "//index.html"}) {
    EXPECT_EQ(FindAsset(missing), nullptr) << missing;
  }
}

TEST(AssetsTest, ContentTypesByExtension) {
  const std::pair<const char*, const char*> cases[] = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/assets/index-3f2a.js", "application/javascript"},
      {"/assets/index-3f2a.js.map", "application/json"},
      {"/assets/index-9c1b.css", "text/css"},
      {"/assets/logo.PNG", "image/png"},
      {"/icon.svg", "image/svg+xml"},
      {"/manifest.json", "application/json"},
      {"/fonts/jakarta.woff2", "font/woff2"},
      {"/data.bin", "application/octet-stream"},
      {"/LICENSE", "application/octet-stream"},
      {"/dir.d/noext", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(ContentTypeFor(path), type) << path;
}

TEST(RuntimeTagTest, TheRuntimeComesBeforeEveryScriptOfThePage) {
  const std::string tag = "<script src=\"/__talvin/runtime.js\"></script>";
  const std::pair<std::string, std::string> cases[] = {
      // The shape Vite builds: the module script sits in the head.
      {"<!doctype html><html><head><meta charset=\"UTF-8\"><script type=\"module\" src=\"/assets/a.js\"></script></head></html>",
       "<!doctype html><html><head>" + tag + "<meta charset=\"UTF-8\"><script type=\"module\" src=\"/assets/a.js\"></script></head></html>"},
      {"<HTML><HEAD lang=\"en\">x</HEAD></HTML>", "<HTML><HEAD lang=\"en\">" + tag + "x</HEAD></HTML>"},
      // <header> is not <head>.
      {"<html><body><header>h</header></body></html>", "<html>" + tag + "<body><header>h</header></body></html>"},
      // No <html> either: after the doctype, which must stay first.
      {"<!DOCTYPE html><script>x</script>", "<!DOCTYPE html>" + tag + "<script>x</script>"},
      {"<p>bare</p>", tag + "<p>bare</p>"},
      {"", tag},
  };
  for (const auto& [html, want] : cases) EXPECT_EQ(browser::InjectRuntimeTag(html), want) << html;
}

TEST(RuntimeTagTest, RuntimeScriptListsTheGivenOperations) {
  const std::string script = browser::RuntimeScript({"GetAppInfo", "ListConnections"});
  EXPECT_NE(script.find("var OPERATIONS = [\"GetAppInfo\",\"ListConnections\"];"), std::string::npos);
  EXPECT_EQ(script.find("@OPERATIONS@"), std::string::npos);
}

}  // namespace
}  // namespace talvin::shell

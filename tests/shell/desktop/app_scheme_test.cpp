// The desktop window's scheme and addresses, without a display: which requests get an embedded file and
// which go whole to the fallback handler, path decoding, and where a navigation may go.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shell/assets.hpp"
#include "shell/desktop/app_scheme.hpp"

namespace talvin::shell::desktop {
namespace {

FallbackRequest Request(std::string method, std::string path) {
  FallbackRequest r;
  r.method = std::move(method);
  r.path = std::move(path);
  return r;
}

TEST(AppSchemeTest, EmbeddedFilesForGetAndHeadEverythingElseToTheFallback) {
  int fallback_calls = 0;
  FallbackRequest seen;
  const FallbackHandler fallback = [&](const FallbackRequest& r) {
    ++fallback_calls;
    seen = r;
    FallbackResponse response;
    response.status = 202;
    response.content_type = "application/json";
    response.headers = {{"X-Relay", "1"}, {"Set-Cookie", "a=b"}};
    response.body = "{\"status\":1}";
    return response;
  };
  const Asset* index = FindAsset("/index.html");
  ASSERT_NE(index, nullptr);

  struct Case {
    const char* method;
    const char* path;
    bool file;
  };
  const Case cases[] = {
      {"GET", "/", true},           {"GET", "/index.html", true}, {"HEAD", "/index.html", true},
      {"POST", "/index.html", false}, {"PUT", "/", false},        {"DELETE", "/index.html", false},
      {"OPTIONS", "/", false},      {"GET", "/missing.js", false}, {"GET", "/INDEX.HTML", false},
      {"GET", "/index.html/", false}, {"GET", "/../index.html", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    const int before = fallback_calls;
    const SchemeAnswer answer = AnswerSchemeRequest(Request(c.method, c.path), fallback);
    EXPECT_EQ(answer.from_fallback, !c.file);
    EXPECT_EQ(fallback_calls, before + (c.file ? 0 : 1));
    if (c.file) {
      EXPECT_EQ(answer.status, 200);
      EXPECT_EQ(answer.content_type, "text/html; charset=utf-8");
      EXPECT_EQ(answer.body, std::string(c.method) == "HEAD" ? std::string_view() : index->bytes);
    } else {
      EXPECT_EQ(answer.status, 202);
      EXPECT_EQ(answer.content_type, "application/json");
      EXPECT_EQ(answer.body, "{\"status\":1}");
      EXPECT_EQ(answer.headers, (std::vector<std::pair<std::string, std::string>>{{"X-Relay", "1"}, {"Set-Cookie", "a=b"}}));
    }
  }

  // The fallback gets the request whole.
  FallbackRequest post = Request("POST", "/ingest/batch/");
  post.query = "ip=1&_=17";
  post.headers = {{"Content-Type", "text/plain"}, {"Origin", "talvin://app"}};
  post.body = std::string("line1\nline2\0binary", 18);
  AnswerSchemeRequest(post, fallback);
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.path, "/ingest/batch/");
  EXPECT_EQ(seen.query, "ip=1&_=17");
  EXPECT_EQ(seen.headers, post.headers);
  EXPECT_EQ(seen.body, post.body);

  // Without a handler: 404 naming the path.
  const SchemeAnswer none = AnswerSchemeRequest(Request("GET", "/nope"), nullptr);
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.body, "not found: /nope");
}

TEST(AppSchemeTest, PathsArePercentDecodedOnceAndMalformedEscapesKeptAsTheyAre) {
  const std::pair<const char*, const char*> cases[] = {
      {"/index.html", "/index.html"},     {"/a%20b.js", "/a b.js"},     {"/%69ndex.html", "/index.html"},
      {"/%2e%2e/x", "/../x"},             {"/a%252F", "/a%2F"},         {"/bad%zz", "/bad%zz"},
      {"/cut%4", "/cut%4"},               {"/cut%", "/cut%"},           {"/%E2%82%AC", "/\xE2\x82\xAC"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(DecodePath(in), out) << in;
}

TEST(AppSchemeTest, NavigationStaysOnTheAppsOrigin) {
  const std::pair<const char*, Navigation> cases[] = {
      {"talvin://app/", Navigation::kAllow},
      {"talvin://app", Navigation::kAllow},
      {"talvin://app/settings?x=1#y", Navigation::kAllow},
      {"TALVIN://app/", Navigation::kAllow},
      {"about:blank", Navigation::kAllow},
      {"talvin://app.evil/", Navigation::kRefuse},
      {"talvin://app@evil/", Navigation::kRefuse},
      {"talvin://other/", Navigation::kRefuse},
      {"talvin:app", Navigation::kRefuse},
      {"https://example.com/docs", Navigation::kOpenOutside},
      {"HTTP://example.com", Navigation::kOpenOutside},
      {"http://user@example.com:8080/x", Navigation::kOpenOutside},
      {"https://", Navigation::kRefuse},
      {"https:///path", Navigation::kRefuse},
      {"http:example.com", Navigation::kRefuse},
      {"file:///etc/passwd", Navigation::kRefuse},
      {"javascript:alert(1)", Navigation::kRefuse},
      {"data:text/html,<script>x</script>", Navigation::kRefuse},
      {"blob:talvin://app/1234", Navigation::kRefuse},
      {"mailto:someone@example.com", Navigation::kRefuse},
      {"about:srcdoc", Navigation::kRefuse},
      {"", Navigation::kRefuse},
      {"/relative", Navigation::kRefuse},
  };
  for (const auto& [uri, want] : cases) EXPECT_EQ(ClassifyNavigation(uri), want) << uri;
}

}  // namespace
}  // namespace talvin::shell::desktop

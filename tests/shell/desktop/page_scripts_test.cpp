// The scripts the desktop shell runs in the page, run here in JavaScriptCore (the engine of the window,
// without a display): whatever the clipboard or an event holds arrives in the page as exactly that text
// and never runs as code.
#include <jsc/jsc.h>

#include <optional>
#include <string>

#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "shell/desktop/page_scripts.hpp"

namespace talvin::shell::desktop {
namespace {

// Runs `setup` and then `script` in a fresh context; returns the value of `result` afterwards (JSON text),
// or "exception: ..." when either threw.
std::string RunInEngine(const std::string& setup, const std::string& script, const std::string& result) {
  // One engine for the whole program: tearing an engine down inside a sanitizer build trips UBSan over
  // JavaScriptCore's own copy of a standard-library template, which is not ours to check.
  // JavaScriptCore keeps per-thread data until the process ends; what it allocates here is its own.
#if defined(__SANITIZE_ADDRESS__)
  __lsan::ScopedDisabler engine_allocations_are_the_engines;
#endif
  static JSCVirtualMachine* const engine = jsc_virtual_machine_new();
  JSCContext* context = jsc_context_new_with_virtual_machine(engine);
  std::string out;
  for (const std::string* text : {&setup, &script, &result}) {
    JSCValue* value = jsc_context_evaluate(context, text->c_str(), static_cast<gssize>(text->size()));
    if (JSCException* e = jsc_context_get_exception(context)) {
      out = std::string("exception: ") + jsc_exception_get_message(e);
      g_object_unref(value);
      break;
    }
    if (text == &result) {
      char* json = jsc_value_to_json(value, 0);
      out = json != nullptr ? json : "undefined";
      g_free(json);
    }
    g_object_unref(value);
  }
  g_object_unref(context);
  return out;
}

// Texts that would end a badly made literal or script, and the JSON the page must receive for each.
const std::pair<std::string, std::string> kNastyTexts[] = {
    {"plain", R"("plain")"},
    {"say \"hi\"", R"("say \"hi\"")"},
    {"it's", R"("it's")"},
    {"C:\\dir\\n", R"("C:\\dir\\n")"},
    {"line1\nline2\r\n\tend", R"("line1\nline2\r\n\tend")"},
    {"'); window.pwned = 1; ('", R"("'); window.pwned = 1; ('")"},
    {"\"); window.pwned = 1; (\"", R"("\"); window.pwned = 1; (\"")"},
    {"</script><script>window.pwned = 1</script>", R"("</script><script>window.pwned = 1</script>")"},
    {"a\u2028b\u2029c", "\"a\u2028b\u2029c\""},
    {std::string("nul\0byte", 8), R"("nul\u0000byte")"},
    {"\x01\x1f\x7f", R"("\u0001\u001f)" "\x7f\""},
    {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
    {"bad \xff utf8", "\"bad \xef\xbf\xbd utf8\""},
};

TEST(PageScriptsTest, PasteInsertsExactlyTheClipboardText) {
  const std::string setup = R"JS(
    var inserted = [];
    var document = { execCommand: function () { inserted.push(Array.prototype.slice.call(arguments)); return true; } };
  )JS";
  for (const auto& [text, json] : kNastyTexts) {
    SCOPED_TRACE(text);
    const std::optional<std::string> script = PasteScript(text);
    ASSERT_TRUE(script.has_value());
    EXPECT_TRUE(script->starts_with("document.execCommand('insertText', false, \"")) << *script;
    EXPECT_EQ(RunInEngine(setup, *script, "[inserted, typeof pwned]"), "[[[\"insertText\",false," + json + "]],\"undefined\"]");
  }
  EXPECT_EQ(PasteScript(""), std::nullopt);
}

TEST(PageScriptsTest, EventsReachTheDispatcherAsNameAndPayloadText) {
  const std::string setup = std::string("var window = this; var got = [];\n") + "window." + kDispatchFunction +
                            " = function (name, text) { got.push([name, text]); };";
  for (const auto& [text, json] : kNastyTexts) {
    SCOPED_TRACE(text);
    EXPECT_EQ(RunInEngine(setup, EventScript(text, text), "[got, typeof pwned]"),
              "[[[" + json + "," + json + "]],\"undefined\"]");
  }
  // A payload is handed over as its JSON text, for the page's own parser to read.
  EXPECT_EQ(RunInEngine(setup, EventScript("chat:usage", R"({"n":12345678901234567890})"), "got"),
            R"([["chat:usage","{\"n\":12345678901234567890}"]])");
  // Before the runtime is installed (or on a page that is not ours) an event is dropped without an error.
  EXPECT_EQ(RunInEngine("var window = this;", EventScript("open-settings", "null"), "1"), "1");
}

TEST(PageScriptsTest, EditMenuScriptsAreTheDocumentCommands) {
  const std::string setup = R"JS(
    var done = [];
    var document = { execCommand: function (c) { done.push(c); return true; } };
  )JS";
  const std::string all = std::string(kUndoScript) + ";" + kRedoScript + ";" + kCutScript + ";" + kCopyScript + ";" +
                          kSelectAllScript;
  EXPECT_EQ(RunInEngine(setup, all, "done"), R"(["undo","redo","cut","copy","selectAll"])");
}

}  // namespace
}  // namespace talvin::shell::desktop

// The system prompt: its fixed text, the run_mutation line that read-only chats lose, the dialect guide per
// engine, and the XML block of the attached tables read through a real adapter.
#include "agent/system_prompt.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/shop_db.hpp"
#include "agent/skills/skills.hpp"
#include "base/log.hpp"
#include "base/uuid.hpp"
#include "db/postgres/postgres_adapter.hpp"
#include "support/servers.hpp"

namespace talvin::agent {
namespace {

const base::Context kBackground = base::Context::Background();

const std::string kBase =
    "You are a database assistant. Use the available tools to answer questions about the connected database.\n"
    "\n"
    "## Tool usage strategy\n"
    "\n"
    "- Call list_tables when the user refers to tables you don't recognize, or when you need to discover what "
    "data is available.\n"
    "- Call get_schema before writing a query for any table whose columns you haven't seen yet in this "
    "conversation.\n"
    "- Call run_query to fetch or aggregate data. Results are displayed directly in the UI — only respond after "
    "this call if there is an error or a non-obvious computed insight.";
const std::string kMutation =
    "\n- Call run_mutation to apply changes. User approval is handled automatically — do not ask the user for "
    "permission before calling this tool.";
const std::string kRules =
    "\n\n## Output rules\n\nAfter any tool call, output text ONLY if one of these applies:\n"
    "1. The tool returned an error — explain briefly what went wrong.\n"
    "2. You can state a specific non-obvious insight not directly readable from the data (e.g. a computed total "
    "across multiple results, a detected pattern or anomaly).\n\n"
    "Never restate row counts, describe what the query searched for, or paraphrase data the user can already "
    "see.\nWhen in doubt, output nothing.";

class SystemPromptTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(shop_.adapter()); }
  std::string Build(std::string_view type, bool read_only, const std::vector<std::string>& tables = {}) {
    return BuildSystemPrompt(kBackground, type, read_only, tables, *shop_.adapter());
  }
  testing::ShopDb shop_;
};

TEST_F(SystemPromptTest, ReadOnlyDropsTheMutationLine) {
  const std::string read_only = Build("oracle", true);
  const std::string writable = Build("oracle", false);
  EXPECT_EQ(read_only, kBase + kRules);
  EXPECT_EQ(writable, kBase + kMutation + kRules);
  EXPECT_EQ(writable.size() - read_only.size(), 142u);
  EXPECT_EQ(read_only.find("run_mutation"), std::string::npos);
}

TEST_F(SystemPromptTest, GuideByEngineType) {
  struct Case {
    std::string type, title;
  };
  for (const Case& c : std::vector<Case>{{"mysql", "# MySQL Dialect Guide\n"},
                                         {"sqlite", "# SQLite Dialect Guide\n"},
                                         {"postgres", "# PostgreSQL Dialect Guide\n"},
                                         {"Postgres", ""},
                                         {"postgresql", ""},
                                         {"", ""}}) {
    const std::string prompt = Build(c.type, true);
    if (c.title.empty()) {
      EXPECT_TRUE(skills::ForDB(c.type).empty()) << c.type;
      EXPECT_EQ(prompt, kBase + kRules) << c.type;
    } else {
      EXPECT_TRUE(skills::ForDB(c.type).starts_with(c.title)) << c.type;
      EXPECT_EQ(prompt, kBase + kRules + "\n\n" + std::string(skills::ForDB(c.type))) << c.type;
    }
  }
}

// Each guide opens with its title and the sentence naming the engine in bold, then its sections in order.
TEST(DialectGuideTest, TitlesSentencesAndSections) {
  struct Case {
    std::string type, title, engine;
    std::vector<std::string> sections;
  };
  const std::vector<Case> cases = {
      {"mysql", "# MySQL Dialect Guide", "**MySQL**",
       {"Identifier Quoting", "String Comparison", "String Functions", "Pagination", "Auto-Increment",
        "Date & Time", "Common Patterns", "JSON (MySQL 5.7.8+)", "Gotchas"}},
      {"sqlite", "# SQLite Dialect Guide", "**SQLite**",
       {"Identifier Quoting", "Type System (Dynamic Typing)", "Pagination", "Auto-Increment", "Limited ALTER TABLE",
        "String Matching", "String Functions", "Date & Time", "JSON (SQLite 3.38+ built-in, or json1 extension)",
        "Common Patterns", "Gotchas"}},
      {"postgres", "# PostgreSQL Dialect Guide", "**PostgreSQL**",
       {"Identifier Quoting", "Type Casting", "String Matching", "Pagination", "JSON / JSONB", "Common Patterns",
        "Window Functions", "CTEs", "Gotchas"}},
  };
  for (const Case& c : cases) {
    const std::string guide(skills::ForDB(c.type));
    std::vector<std::string> lines;
    for (size_t start = 0; start <= guide.size();) {
      size_t end = guide.find('\n', start);
      if (end == std::string::npos) end = guide.size();
      lines.push_back(guide.substr(start, end - start));
      start = end + 1;
    }
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], c.title);
    EXPECT_EQ(lines[1], "");
    EXPECT_TRUE(lines[2].starts_with("You are connected to a " + c.engine + " database.")) << lines[2];
    std::vector<std::string> sections;
    for (const auto& line : lines) {
      if (line.starts_with("## ")) sections.push_back(line.substr(3));
    }
    EXPECT_EQ(sections, c.sections) << c.type;
    EXPECT_NE(guide.back(), '\n') << c.type;
  }
  // A few rules that a model gets wrong without them.
  EXPECT_NE(skills::ForDB("mysql").find("ON DUPLICATE KEY UPDATE"), std::string::npos);
  EXPECT_NE(skills::ForDB("mysql").find("ANSI_QUOTES"), std::string::npos);
  EXPECT_NE(skills::ForDB("sqlite").find("PRAGMA foreign_keys = ON"), std::string::npos);
  EXPECT_NE(skills::ForDB("sqlite").find("no ILIKE"), std::string::npos);
  EXPECT_NE(skills::ForDB("postgres").find("RANK() OVER (PARTITION BY"), std::string::npos);
  EXPECT_NE(skills::ForDB("postgres").find("ON CONFLICT (id) DO UPDATE"), std::string::npos);
}

TEST_F(SystemPromptTest, ContextTables) {
  base::LogCapture log;
  const std::string prompt = Build("other", true, {"customers", "missing", "broken", "loose", "we\"ird"});
  EXPECT_EQ(prompt, kBase + kRules +
                        "\n\n<context_schemas>\n"
                        "<table name=\"customers\">\n"
                        "  <col name=\"id\" type=\"INTEGER\" nullable=\"true\" pk=\"true\"/>\n"
                        "  <col name=\"name\" type=\"TEXT\"/>\n"
                        "  <col name=\"email\" type=\"TEXT\" nullable=\"true\"/>\n"
                        "  <col name=\"note\" type=\"TEXT\" nullable=\"true\"/>\n"
                        "</table>\n"
                        "<table name=\"missing\">\n"
                        "\n"
                        "</table>\n"
                        "<table name=\"loose\">\n"
                        "  <col name=\"amount\" type=\"REAL\"/>\n"
                        "</table>\n"
                        "<table name=\"we\\\"ird\">\n"
                        "  <col name=\"col\"q\" type=\"TEXT\" nullable=\"true\"/>\n"
                        "</table>\n"
                        "</context_schemas>");
  EXPECT_TRUE(log.Has(
      R"([AgentLoop] step 3: building system prompt (dbType="other" contextTables=[customers missing broken loose we"ird] readOnly=true))"));
  EXPECT_TRUE(log.Has(R"([AgentLoop] fetching schema for context table "customers")"));
  EXPECT_TRUE(log.Has(R"([AgentLoop] context table "customers": 4 columns)"));
  EXPECT_TRUE(log.Has(R"([AgentLoop] context table "missing": 0 columns)"));
  EXPECT_TRUE(log.Has(R"([AgentLoop] context table "loose": 2 columns)"));
  EXPECT_TRUE(log.Contains(R"([AgentLoop] schema fetch error for "broken": )"));
  EXPECT_TRUE(log.Has("[AgentLoop] system prompt extended with 4 context table schemas (XML)"));
}

TEST_F(SystemPromptTest, NoBlockWithoutReadableTables) {
  base::LogCapture log;
  EXPECT_EQ(Build("sqlite", false, {}), kBase + kMutation + kRules + "\n\n" + std::string(skills::ForDB("sqlite")));
  EXPECT_EQ(Build("other", false, {"broken"}), kBase + kMutation + kRules);
  EXPECT_FALSE(log.Contains("system prompt extended"));

  // A cancelled run reads no schema, and the prompt is still built.
  auto run = base::WithCancel(kBackground);
  run.cancel();
  EXPECT_EQ(BuildSystemPrompt(run.ctx, "other", true, {"customers"}, *shop_.adapter()), kBase + kRules);
}

// PostgreSQL answers nullable and key columns with booleans.
TEST(PostgresSystemPromptTest, BooleanSchemaColumns) {
  REQUIRE_POSTGRES();
  auto adapter = db::NewPostgresAdapter(talvin::testing::PostgresConnInfo());
  ASSERT_TRUE(adapter.ok()) << adapter.error().message();
  std::string table = "talvin_prompt_" + base::NewUUID().value_or("x");
  std::erase(table, '-');
  ASSERT_TRUE((*adapter)->Exec(kBackground, "CREATE TABLE " + table + " (id INTEGER PRIMARY KEY, label TEXT)").ok());
  const std::string prompt = BuildSystemPrompt(kBackground, "postgres", true, {table}, **adapter);
  EXPECT_TRUE(prompt.ends_with("\n\n<context_schemas>\n<table name=\"" + table +
                               "\">\n"
                               "  <col name=\"id\" type=\"integer\" pk=\"true\"/>\n"
                               "  <col name=\"label\" type=\"text\" nullable=\"true\"/>\n"
                               "</table>\n</context_schemas>"))
      << prompt.substr(prompt.size() - 300);
  EXPECT_NE(prompt.find("# PostgreSQL Dialect Guide"), std::string::npos);
  EXPECT_TRUE((*adapter)->Exec(kBackground, "DROP TABLE " + table).ok());
  EXPECT_TRUE((*adapter)->Close().ok());
}

}  // namespace
}  // namespace talvin::agent

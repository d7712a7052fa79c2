/*
 * Checks the sample SQLite database and the first-launch step that creates it and registers a
 * connection to it. The first group calls CreateSampleDB, or its schema and insert steps, and
 * inspects the result through a separate raw SqliteFile handle. The second drives
 * LocalDB::SeedSampleConnection, with Reopen standing for a program restart. Seeding depends on
 * whether the store has connections: with none it replaces the file and then stores a connection,
 * otherwise it leaves the file alone. Many expected values are exact, so a change to the sample
 * data needs matching changes here.
 */
#include "store/sample_db.hpp"

#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "base/log.hpp"
#include "store/local_db.hpp"
#include "store/sqlite_file.hpp"
#include "support/temp_home.hpp"

// Records are written with designated initializers naming only the fields a case cares about.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace talvin::store {
namespace {

using talvin::testing::SqliteFile;
using talvin::testing::TempDir;

// ---- the sample file ----

class SampleFileTest : public ::testing::Test {
 protected:
  // Builds a new sample file for each test, so rows added by one test do not reach another. The
  // capture has to exist before the call, and comparing the full list of lines also rejects extra
  // log output. A fatal failure here makes GoogleTest skip the test body.
  void SetUp() override {
    path_ = dir_.Join("sample.db");
    base::LogCapture log;
    auto st = CreateSampleDB(path_);
    ASSERT_TRUE(st.ok()) << st.error().message();
    EXPECT_EQ(log.Lines(), (std::vector<std::string>{"[SampleDB] creating sample database at " + path_,
                                                    "[SampleDB] sample database created successfully"}));
  }
  TempDir dir_;
  std::string path_;
};

TEST_F(SampleFileTest, SchemaAndJournalMode) {
  // Write-ahead logging is recorded in the database file itself, so this separate connection can
  // see the mode that CreateSampleDB set.
  SqliteFile db(path_);
  EXPECT_EQ(db.Text("PRAGMA journal_mode"), "wal");
  // Ordering by the rowid of sqlite_master lists tables in creation order, and the name filter
  // drops SQLite's own internal tables.
  EXPECT_EQ(db.Text("SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master WHERE type='table' "
                    "AND name NOT LIKE 'sqlite_%' ORDER BY rowid)"),
            "categories,customers,products,orders,order_items");
  EXPECT_EQ(db.Int("SELECT COUNT(*) FROM pragma_foreign_key_list('order_items')"), 2);
  // The checks of the orders and order_items tables hold.
  EXPECT_NE(db.ExecError("INSERT INTO orders (customer_id, status, total_amount) VALUES (1, 'lost', 1.0)")
                .find("CHECK constraint failed"),
            std::string::npos);
  // Order 1 and product 1 exist and the price is valid, so the zero quantity is what the check
  // rejects.
  EXPECT_NE(db.ExecError("INSERT INTO order_items (order_id, product_id, quantity, unit_price) VALUES (1, 1, 0, 1.0)")
                .find("CHECK constraint failed"),
            std::string::npos);
  EXPECT_EQ(db.ExecError("INSERT INTO customers (first_name, last_name, email) "
                         "VALUES ('A', 'B', 'alice.johnson@example.com')"),
            "UNIQUE constraint failed: customers.email");
  // Defaults of the columns the rows do not set.
  db.Exec("INSERT INTO orders (customer_id, total_amount) VALUES (1, 5.0)");
  // The sample holds orders 1 to 100. The rejected order above used up no id, so this row gets
  // 101.
  EXPECT_EQ(db.Text("SELECT status FROM orders WHERE id = 101"), "pending");
}

TEST_F(SampleFileTest, RowsMeetEveryStatedCountRangeAndDistribution) {
  SqliteFile db(path_);
  // Every result is compared as text. Many checks count the rows that break a rule and expect "0";
  // a query that fails gives "" and so cannot pass as zero.
  auto q = [&](const std::string& sql) { return db.Text(sql); };

  // Row counts.
  EXPECT_EQ(q("SELECT (SELECT COUNT(*) FROM categories) || '/' || (SELECT COUNT(*) FROM customers) || '/' || "
              "(SELECT COUNT(*) FROM products) || '/' || (SELECT COUNT(*) FROM orders) || '/' || "
              "(SELECT COUNT(*) FROM order_items)"),
            "5/40/30/100/145");
  // Ids run 1 upward in insertion order.
  EXPECT_EQ(q("SELECT MIN(id) || '-' || MAX(id) FROM order_items"), "1-145");

  // Categories.
  EXPECT_EQ(q("SELECT group_concat(name, '|') FROM (SELECT name FROM categories ORDER BY id)"),
            "Electronics|Clothing|Books|Home & Garden|Sports");
  EXPECT_EQ(q("SELECT description FROM categories WHERE id = 1"), "Gadgets, devices, and accessories");
  EXPECT_EQ(q("SELECT COUNT(*) FROM categories WHERE description IS NULL OR description = ''"), "0");

  // Customers: names, e-mail, phones, countries, creation time.
  EXPECT_EQ(q("SELECT group_concat(first_name, ' ') FROM (SELECT first_name FROM customers ORDER BY id)"),
            "Alice Bob Carol David Emma Frank Grace Henry Isabel Jack Karen Liam Mia Noah Olivia Paul Quinn Rachel "
            "Sam Tina Uma Victor Wendy Xavier Yara Zoe Aaron Bella Caleb Diana Ethan Fiona George Hannah Ian Julia "
            "Kevin Laura Mason Natalie");
  EXPECT_EQ(q("SELECT COUNT(DISTINCT substr(email, instr(email, '@'))) FROM customers"), "1");
  // Rebuilds each address from the customer's own names plus the domain already in the row, so
  // Alice Johnson must have alice.johnson before the @.
  EXPECT_EQ(q("SELECT COUNT(*) FROM customers WHERE email = lower(first_name) || '.' || lower(last_name) || "
              "substr(email, instr(email, '@'))"),
            "40");
  // The phone number follows from the id: customer 1 has 555-0101 and customer 40 has 555-0140.
  EXPECT_EQ(q("SELECT COUNT(*) FROM customers WHERE phone = printf('555-%04d', 100 + id)"), "40");
  // Sorting ties by country code keeps the text stable. The counts add up to the 40 customers: 23
  // + 3 + 2 + 12 countries with one each.
  EXPECT_EQ(q("SELECT group_concat(country || '=' || n, ' ') FROM (SELECT country, COUNT(*) AS n FROM customers "
              "GROUP BY country ORDER BY n DESC, country)"),
            "US=23 CA=3 AU=2 AE=1 BR=1 DE=1 FR=1 GB=1 IE=1 IN=1 JP=1 KR=1 MX=1 NL=1 SG=1");
  EXPECT_EQ(q("SELECT COUNT(*) FROM customers WHERE city IS NULL OR city = '' OR last_name = ''"), "0");
  // Customers are stamped with the time of insertion, unlike orders, whose dates are fixed. Both
  // sides are UTC text in a format that sorts by time, and ten minutes leaves room for a slow run.
  EXPECT_EQ(q("SELECT COUNT(*) FROM customers WHERE created_at BETWEEN datetime('now', '-10 minutes') AND "
              "datetime('now')"),
            "40");

  // Products: categories, prices, stock, the named ones.
  EXPECT_EQ(q("SELECT group_concat(n, ' ') FROM (SELECT COUNT(*) AS n FROM products GROUP BY category_id "
              "ORDER BY category_id)"),
            "8 7 7 4 4");
  // The four extremes are taken independently and need not belong to one product. Here the Smart
  // Watch supplies both the highest price and the lowest stock.
  EXPECT_EQ(q("SELECT MIN(price) || ' ' || MAX(price) || ' ' || MIN(stock_quantity) || ' ' || MAX(stock_quantity) "
              "FROM products"),
            "12.99 199.99 15 200");
  EXPECT_EQ(q("SELECT group_concat(id || ':' || name || ':' || price || ':' || stock_quantity, '|') FROM products "
              "WHERE id IN (1, 21, 30)"),
            "1:Wireless Headphones:89.99:42|21:Smart Watch:199.99:15|30:Jump Rope:12.99:103");
  EXPECT_EQ(q("SELECT COUNT(*) FROM products WHERE price <> round(price, 2)"), "0");

  // Orders: owners, dates, statuses, shipping, totals, order 1.
  EXPECT_EQ(q("SELECT COUNT(*) FROM customers WHERE id NOT IN (SELECT customer_id FROM orders)"), "0");
  // Looks for orphans directly, because SQLite enforces foreign keys only on connections where
  // enforcement is turned on.
  EXPECT_EQ(q("SELECT COUNT(*) FROM orders WHERE customer_id NOT IN (SELECT id FROM customers)"), "0");
  EXPECT_EQ(q("SELECT date(MIN(created_at)) || ' ' || date(MAX(created_at)) FROM orders"), "2024-08-05 2025-02-12");
  // datetime() returns its input unchanged only when it is already in the YYYY-MM-DD HH:MM:SS
  // form, and NULL when it cannot be parsed. IS NOT counts that NULL as a difference, whereas <>
  // would silently drop the row.
  EXPECT_EQ(q("SELECT COUNT(*) FROM orders WHERE datetime(created_at) IS NOT created_at OR "
              "(shipped_at IS NOT NULL AND datetime(shipped_at) IS NOT shipped_at)"),
            "0");
  EXPECT_EQ(q("SELECT group_concat(status || '=' || n, ' ') FROM (SELECT status, COUNT(*) AS n FROM orders "
              "GROUP BY status ORDER BY n DESC)"),
            "delivered=62 shipped=19 processing=10 pending=7 cancelled=2");
  // These are the orders that never left: 10 processing + 7 pending + 2 cancelled = 19.
  EXPECT_EQ(q("SELECT COUNT(*) FROM orders WHERE shipped_at IS NULL"), "19");
  // Each bracket yields 0 or 1, so <> picks the orders where the two disagree, in either
  // direction: shipped without a date, or dated without being shipped.
  EXPECT_EQ(q("SELECT COUNT(*) FROM orders WHERE (shipped_at IS NULL) <> (status NOT IN ('delivered', 'shipped'))"),
            "0");
  // Cutting both times to dates gives whole days. Order 1, created on 1 October at 09:15 and
  // shipped on 3 October at 14:00, counts as 2.0.
  EXPECT_EQ(q("SELECT MIN(d) || ' ' || MAX(d) FROM (SELECT julianday(date(shipped_at)) - julianday(date(created_at)) "
              "AS d FROM orders WHERE shipped_at IS NOT NULL)"),
            "1.0 2.0");
  EXPECT_EQ(q("SELECT COUNT(*) FROM orders WHERE shipped_at IS NOT NULL AND shipped_at <= created_at"), "0");
  EXPECT_EQ(q("SELECT MIN(total_amount) || ' ' || MAX(total_amount) FROM orders"), "19.99 204.97");
  EXPECT_EQ(q("SELECT customer_id || '|' || status || '|' || total_amount || '|' || created_at || '|' || shipped_at "
              "FROM orders WHERE id = 1"),
            "1|delivered|139.98|2024-10-01 09:15:00|2024-10-03 14:00:00");

  // Order items: items per order, products, quantities, prices, totals, order 1.
  EXPECT_EQ(q("SELECT group_concat(n || 'x' || orders, ' ') FROM (SELECT n, COUNT(*) AS orders FROM "
              "(SELECT COUNT(*) AS n FROM order_items GROUP BY order_id) GROUP BY n ORDER BY n)"),
            "1x59 2x37 3x4");
  // Grouping order_items cannot reveal an order that has no items, so that is checked here. The
  // spread above covers everything: 59 + 37 + 4 = 100 orders and 59 + 2 x 37 + 3 x 4 = 145 items.
  EXPECT_EQ(q("SELECT COUNT(*) FROM orders WHERE id NOT IN (SELECT order_id FROM order_items)"), "0");
  EXPECT_EQ(q("SELECT COUNT(DISTINCT product_id) FROM order_items"), "27");
  EXPECT_EQ(q("SELECT COUNT(*) FROM order_items WHERE product_id NOT IN (SELECT id FROM products)"), "0");
  EXPECT_EQ(q("SELECT group_concat(quantity || 'x' || n, ' ') FROM (SELECT quantity, COUNT(*) AS n FROM order_items "
              "GROUP BY quantity ORDER BY quantity)"),
            "1x144 2x1");
  // An item stores its own unit price, which differs from the product's current price in exactly
  // six rows. The tolerance absorbs floating-point noise.
  EXPECT_EQ(q("SELECT COUNT(*) FROM order_items i JOIN products p ON p.id = i.product_id "
              "WHERE abs(i.unit_price - p.price) > 0.001"),
            "6");
  // Totals are stored, not computed, and exactly nine differ from the sum of their items. Order 1
  // agrees: 89.99 + 49.99 = 139.98.
  EXPECT_EQ(q("SELECT COUNT(*) FROM orders o WHERE abs(o.total_amount - (SELECT SUM(quantity * unit_price) "
              "FROM order_items WHERE order_id = o.id)) > 0.001"),
            "9");
  EXPECT_EQ(q("SELECT group_concat(product_id || '@' || unit_price || 'x' || quantity, ' ') FROM "
              "(SELECT * FROM order_items WHERE order_id = 1 ORDER BY id)"),
            "1@89.99x1 3@49.99x1");
}

// The second run gets past the schema step and adds the five categories again, giving 10, then
// stops at the first repeated customer e-mail. The categories stay because the tables are not
// filled as one all-or-nothing step.
TEST_F(SampleFileTest, MakingTheFileTwiceFailsOnTheCustomersAndKeepsEarlierRows) {
  auto st = CreateSampleDB(path_);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "insert data: customers: UNIQUE constraint failed: customers.email");
  SqliteFile db(path_);
  EXPECT_EQ(db.Int("SELECT COUNT(*) FROM categories"), 10);
  EXPECT_EQ(db.Int("SELECT COUNT(*) FROM customers"), 40);
}

TEST(SampleData, EachInsertIsWrappedWithItsTableAndEarlierRowsStay) {
  // This must be the order in which insertSampleData fills the tables, since the loop treats lower
  // indexes as already filled and higher ones as untouched. With products dropped, categories and
  // customers have rows while orders and order_items are empty.
  const std::vector<std::string> tables = {"categories", "customers", "products", "orders", "order_items"};
  for (size_t missing = 0; missing < tables.size(); ++missing) {
    SCOPED_TRACE(tables[missing]);
    TempDir dir;
    SqliteFile db(dir.Join("partial.db"));
    ASSERT_TRUE(createSampleSchema(db.handle()).ok());
    db.Exec("DROP TABLE " + tables[missing]);
    auto st = insertSampleData(db.handle());
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), tables[missing] + ": no such table: " + tables[missing]);
    for (size_t i = 0; i < missing; ++i) EXPECT_GT(db.Int("SELECT COUNT(*) FROM " + tables[i]), 0) << tables[i];
    for (size_t i = missing + 1; i < tables.size(); ++i) EXPECT_EQ(db.Int("SELECT COUNT(*) FROM " + tables[i]), 0);
  }
}

TEST(SampleData, EachStepOfMakingTheFileWrapsItsFailure) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> prepare;
    std::string error;
  };
  // The cases fail one step later each time. SQLite creates a missing file but not missing
  // directories, so the first fails on open. It reads the header lazily, so a file of junk opens
  // and fails only at the journal mode. Tables and indexes share one set of names, so the index
  // blocks the orders table.
  const std::vector<Case> cases = {
      {"missing directory", [](const std::string&) {}, "open sample db: unable to open database file"},
      {"not a database",
       [](const std::string& path) { std::ofstream(path) << std::string(4096, 'x'); },
       "set WAL: file is not a database"},
      {"name taken by an index",
       [](const std::string& path) {
         // The handle closes when this lambda returns, before CreateSampleDB opens the same file.
         SqliteFile db(path);
         db.Exec("CREATE TABLE t (a); CREATE INDEX orders ON t(a);");
       },
       "create schema: there is already an index named orders"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path =
        std::string(c.name) == "missing directory" ? dir.Join("no/such/dir/sample.db") : dir.Join("sample.db");
    c.prepare(path);
    base::LogCapture log;
    auto st = CreateSampleDB(path);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), c.error);
    EXPECT_FALSE(log.Contains("created successfully"));
  }
}

// ---- first-launch seeding ----

class SeedTest : public talvin::testing::TempHomeTest {
 protected:
  // A fatal assertion inside a helper only leaves that helper, so the wrapper is needed to stop
  // the caller as well.
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(Reopen()); }

  // A new start of the program: a fresh store object on the same file.
  void Reopen() {
    // The old store is destroyed first, so two store objects never have the file open together.
    db_.reset();
    auto opened = LocalDB::NewLocalDB();
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    db_ = std::move(*opened);
  }
  // Gives true when the sample was created, false when seeding was skipped, and an error when a
  // step failed.
  base::Result<bool> Seed() { return db_->SeedSampleConnection(home_.DataDir()); }
  std::string SamplePath() const { return home_.DataDir() + "/sample.db"; }

  std::unique_ptr<LocalDB> db_;
};

TEST_F(SeedTest, FirstStartMakesTheFileAndTheConnection) {
  base::LogCapture log;
  auto seeded = Seed();
  ASSERT_TRUE(seeded.ok()) << seeded.error().message();
  EXPECT_TRUE(*seeded);
  EXPECT_TRUE(log.Has("[LocalDB] SeedSampleConnection: seeding sample DB at " + SamplePath()));
  EXPECT_TRUE(log.Has("[SampleDB] creating sample database at " + SamplePath()));
  EXPECT_TRUE(log.Has("[LocalDB] SeedSampleConnection: sample connection created"));

  auto list = db_->List();
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 1u);
  const Connection& c = (*list)[0];
  EXPECT_EQ(c.name, "Sample Store (SQLite)");
  EXPECT_EQ(c.type, "sqlite");
  EXPECT_EQ(c.database, SamplePath());
  EXPECT_EQ(c.metadata, R"({"envLabel":"dev"})");
  EXPECT_EQ(c.password_key, "");
  EXPECT_EQ(c.host, "");
  EXPECT_EQ(c.port, 0);
  EXPECT_EQ(c.username, "");
  EXPECT_EQ(c.connection_string, "");

  SqliteFile sample(SamplePath());
  EXPECT_EQ(sample.Int("SELECT COUNT(*) FROM order_items"), 145);
}

TEST_F(SeedTest, LaterStartsWithAConnectionLeaveTheFileAlone) {
  ASSERT_TRUE(*Seed());
  {
    SqliteFile sample(SamplePath());
    // The extra table is a marker: a file that had been made again would not contain it.
    sample.Exec("CREATE TABLE my_notes (t TEXT); INSERT INTO my_notes VALUES ('mine')");
  }
  ASSERT_NO_FATAL_FAILURE(Reopen());
  base::LogCapture log;
  auto seeded = Seed();
  ASSERT_TRUE(seeded.ok());
  EXPECT_FALSE(*seeded);
  // The skip message must be the only line, which also shows that CreateSampleDB was not entered.
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"[LocalDB] SeedSampleConnection: connections exist, skipping seed"});
  SqliteFile sample(SamplePath());
  EXPECT_EQ(sample.Text("SELECT t FROM my_notes"), "mine");
  EXPECT_EQ(db_->List()->size(), 1u);
}

// Seeding looks at whether there is any connection, not whether the sample's own is present. With
// "mine" still stored, the deleted sample does not come back and its file keeps the marker table.
TEST_F(SeedTest, AnotherConnectionKeepsTheOldSampleFileAfterTheSampleIsDeleted) {
  ASSERT_TRUE(*Seed());
  ASSERT_TRUE(db_->Create(ConnectionInput{.name = "mine", .type = "postgres"}, "").ok());
  ASSERT_TRUE(db_->Delete(1).ok());
  {
    SqliteFile sample(SamplePath());
    sample.Exec("CREATE TABLE my_notes (t TEXT)");
  }
  ASSERT_NO_FATAL_FAILURE(Reopen());
  EXPECT_FALSE(*Seed());
  SqliteFile sample(SamplePath());
  EXPECT_EQ(sample.Int("SELECT COUNT(*) FROM sqlite_master WHERE name = 'my_notes'"), 1);
}

TEST_F(SeedTest, DeletingEveryConnectionReseedsFromScratch) {
  ASSERT_TRUE(*Seed());
  {
    // The user changes the sample file; a second handle keeps part of that change in the write-ahead log,
    // and copies of the log and shared-memory files are left beside it, as after a crash.
    SqliteFile sample(SamplePath());
    // Without automatic checkpoints the insert stays in the log instead of moving to the main
    // file. The copies are taken while the handle is open, because closing the last connection
    // checkpoints the log and removes it.
    sample.Exec("PRAGMA wal_autocheckpoint=0");
    sample.Exec("INSERT INTO customers (first_name, last_name, email) VALUES ('Mallory', 'X', 'm@x.test')");
    std::filesystem::copy_file(SamplePath() + "-wal", home_.DataDir() + "/stale-wal");
    std::filesystem::copy_file(SamplePath() + "-shm", home_.DataDir() + "/stale-shm");
  }
  std::filesystem::copy_file(home_.DataDir() + "/stale-wal", SamplePath() + "-wal",
                             std::filesystem::copy_options::overwrite_existing);
  std::filesystem::copy_file(home_.DataDir() + "/stale-shm", SamplePath() + "-shm",
                             std::filesystem::copy_options::overwrite_existing);
  // Kept to compare with the log found after seeding. An empty log would make that comparison
  // meaningless.
  const auto stale_wal = *base::ReadFile(SamplePath() + "-wal");
  ASSERT_FALSE(stale_wal.empty());

  // This was the only connection, so the next start finds none and seeds again.
  ASSERT_TRUE(db_->Delete(1).ok());
  ASSERT_NO_FATAL_FAILURE(Reopen());
  auto seeded = Seed();
  ASSERT_TRUE(seeded.ok()) << seeded.error().message();
  EXPECT_TRUE(*seeded);

  auto list = db_->List();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].id, 2);  // a new row, never the old id
  // The new database may have no log or one of its own; only the old bytes still being there is a
  // failure.
  auto wal = base::ReadFile(SamplePath() + "-wal");
  EXPECT_TRUE(!wal.ok() || *wal != stale_wal);
  SqliteFile sample(SamplePath());
  EXPECT_EQ(sample.Int("SELECT COUNT(*) FROM customers"), 40);
  // The row could return from the old main file or from the stale log being replayed into the new
  // one, so its absence covers both.
  EXPECT_EQ(sample.Int("SELECT COUNT(*) FROM customers WHERE first_name = 'Mallory'"), 0);
}

TEST_F(SeedTest, FailureToMakeTheFileStoresNoConnectionAndTheNextStartRetries) {
  // A directory where the file belongs cannot be removed, and cannot be opened as a database.
  ASSERT_TRUE(base::MakeDirs(SamplePath() + "/inside", 0700).ok());
  // Failing to remove the old file is only logged, and the attempt goes on. The error returned
  // comes from the later open, with one prefix for each layer it passed through.
  base::LogCapture log;
  auto seeded = Seed();
  ASSERT_FALSE(seeded.ok());
  EXPECT_EQ(seeded.error().message(), "create sample db: open sample db: unable to open database file");
  EXPECT_TRUE(log.Has("[LocalDB] SeedSampleConnection: could not remove old sample.db: remove " + SamplePath() +
                      ": is a directory"));
  // With no connection stored, the next start still counts zero and tries again once the directory
  // is gone.
  EXPECT_TRUE(db_->List()->empty());

  std::filesystem::remove_all(SamplePath());
  ASSERT_NO_FATAL_FAILURE(Reopen());
  auto retried = Seed();
  ASSERT_TRUE(retried.ok()) << retried.error().message();
  EXPECT_TRUE(*retried);
}

TEST_F(SeedTest, StoreErrorsAreWrappedWithTheirStep) {
  {
    // A store that refuses new connections: the sample file is made, the connection is not stored.
    SqliteFile raw(home_.DataDir() + "/talvin.db");
    // The trigger blocks inserts but not reads, so counting works and the sample file is made
    // before the failure. The text given to RAISE becomes the engine's error message.
    raw.Exec("CREATE TRIGGER no_inserts BEFORE INSERT ON user_connections BEGIN SELECT RAISE(ABORT, 'read-only "
             "store'); END");
  }
  base::LogCapture log;
  auto seeded = Seed();
  ASSERT_FALSE(seeded.ok());
  EXPECT_EQ(seeded.error().message(), "insert sample connection: read-only store");
  EXPECT_TRUE(log.Has("[LocalDB] Create: insert error: read-only store"));
  // The file is made before the connection is stored, and it is left in place when storing fails.
  EXPECT_TRUE(std::filesystem::exists(SamplePath()));

  {
    SqliteFile raw(home_.DataDir() + "/talvin.db");
    // Counting connections is the first step, so without the table seeding fails there. The store
    // is not reopened: SQLite notices a schema change made through another connection.
    raw.Exec("DROP TABLE user_connections");
  }
  auto counted = Seed();
  ASSERT_FALSE(counted.ok());
  EXPECT_EQ(counted.error().message(), "count connections: no such table: user_connections");
}

}  // namespace
}  // namespace talvin::store

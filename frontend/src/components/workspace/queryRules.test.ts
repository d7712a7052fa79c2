import { describe, expect, it } from "vitest";
import { isReadStatement } from "./queryRules";

describe("read statements", () => {
  it.each([
    ["SELECT * FROM orders", true],
    ["  select 1", true],
    ["-- top customers\nSELECT 1", true],
    ["/* a\nb */ WITH t AS (SELECT 1) SELECT * FROM t", true],
    ["values (1)", true],
    ["PRAGMA table_info(orders)", true],
    ["EXPLAIN SELECT 1", true],
    ["SHOW TABLES;", true],
    ["DESCRIBE orders", true],
    ["TABLE orders", true],
    ["DELETE FROM orders", false],
    ["-- SELECT\nDELETE FROM orders", false],
    ["/* SELECT */ UPDATE orders SET total = 0", false],
    ["SELECT 1; DROP TABLE orders", false],
    ["selected_rows", false],
    ["", false],
    ["-- only a comment", false],
    ["/* unterminated SELECT", false],
    ["INSERT INTO t SELECT 1", false],
  ])("%j reads only: %s", (sql, expected) => expect(isReadStatement(sql)).toBe(expected));
});

import { describe, expect, it } from "vitest";
import { envMetadata, getEnvLabel } from "./envLabels";

describe("getEnvLabel", () => {
  it.each<[unknown, string | undefined]>([
    ['{"envLabel":"dev"}', "dev"],
    ['{"envLabel":"production","other":1}', "production"],
    ['{"envLabel":"prod"}', undefined],
    ['{"envLabel":"Dev"}', undefined],
    ['{"envLabel":3}', undefined],
    ["not json", undefined],
    ["", undefined],
    ['["dev"]', undefined],
    ["null", undefined],
    ['"dev"', undefined],
    [undefined, undefined],
    [42, undefined],
  ])("metadata %j gives %j", (metadata, label) => {
    expect(getEnvLabel({ metadata })).toBe(label);
  });

  it("round-trips through the metadata the form writes", () => {
    expect(getEnvLabel({ metadata: envMetadata("staging") })).toBe("staging");
    expect(envMetadata(undefined)).toBeUndefined();
  });
});

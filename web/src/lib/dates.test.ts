import { describe, expect, it } from "vitest";
import { date_time_text, parse_backend_date } from "@/lib/dates";
import { format_date_time } from "@/lib/format";

// Local times are compared through the local constructor, so the table holds in any zone.
const local = (y: number, mo: number, d: number, h = 0, mi = 0, s = 0, ms = 0) => new Date(y, mo - 1, d, h, mi, s, ms).getTime();

describe("backend dates", () => {
  it.each<[string, unknown, number | null]>([
    ["space form, local", "2025-03-04 05:06:07", local(2025, 3, 4, 5, 6, 7)],
    ["T form, local", "2025-03-04T05:06:07", local(2025, 3, 4, 5, 6, 7)],
    ["without seconds", "2025-03-04 05:06", local(2025, 3, 4, 5, 6)],
    ["fraction of a second", "2025-03-04T05:06:07.123456", local(2025, 3, 4, 5, 6, 7, 123)],
    ["date alone is local midnight", "2025-03-04", local(2025, 3, 4)],
    ["UTC", "2025-03-04T05:06:07Z", Date.UTC(2025, 2, 4, 5, 6, 7)],
    ["space form with UTC", "2025-03-04 05:06:07Z", Date.UTC(2025, 2, 4, 5, 6, 7)],
    ["offset", "2025-03-04T13:06:07+08:00", Date.UTC(2025, 2, 4, 5, 6, 7)],
    ["offset without colon", "2025-03-04T00:06:07-0500", Date.UTC(2025, 2, 4, 5, 6, 7)],
    ["offset in hours", "2025-03-04T07:06:07+02", Date.UTC(2025, 2, 4, 5, 6, 7)],
    ["Unix seconds", 1741064767, 1741064767000],
    ["Unix milliseconds", 1741064767123, 1741064767123],
    ["Unix seconds as text", "1741064767", 1741064767000],
    ["surrounding blanks", " 2025-03-04 05:06:07 ", local(2025, 3, 4, 5, 6, 7)],
    ["leap day", "2024-02-29 00:00:00", local(2024, 2, 29)],
    ["no such day", "2025-02-29 00:00:00", null],
    ["month 13", "2025-13-01 00:00:00", null],
    ["hour 24", "2025-03-04 24:00:00", null],
    ["offset hours past 23", "2025-03-04T05:06:07+24:00", null],
    ["slashes", "2025/03/04 05:06:07", null],
    ["English words", "March 4, 2025", null],
    ["empty", "", null],
    ["null", null, null],
    ["not a number", Number.NaN, null],
  ])("%s", (_name, value, expected) => {
    expect(parse_backend_date(value)?.getTime() ?? null).toBe(expected);
  });

  it("shows local date and time in the numeric Chinese form, and a text that is no date as it came", () => {
    expect(date_time_text(new Date(2025, 2, 4, 5, 6))).toBe("2025/03/04 05:06");
    expect(format_date_time("2025-03-04 05:06:07")).toBe("2025/03/04 05:06");
    expect(format_date_time("yesterday")).toBe("yesterday");
  });
});

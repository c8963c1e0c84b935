import { csvCell, csvText } from "./csv";

describe("csv", () => {
  it.each([
    [null, ""],
    [undefined, ""],
    ["", ""],
    ["Amira Haddad", "Amira Haddad"],
    ["Haddad, Amira", '"Haddad, Amira"'],
    ['The "Rock"', '"The ""Rock"""'],
    ["two\nlines", '"two\nlines"'],
    ["carriage\rreturn", "carriage\rreturn"],
    [42, "42"],
    [-5, "-5"],
    [2.5, "2.5"],
    [true, "true"],
    [false, "false"],
  ])("csvCell(%j) is %j", (value, text) => {
    expect(csvCell(value)).toBe(text);
  });

  // Outside texts that a spreadsheet would run as a formula.
  it.each([
    ["=HYPERLINK(\"http://x\")", "\"'=HYPERLINK(\"\"http://x\"\")\""],
    ["=1+2", "'=1+2"],
    ["+1 555 0100", "'+1 555 0100"],
    ["-2+3", "'-2+3"],
    ["@SUM(A1)", "'@SUM(A1)"],
    ["\tTabbed", "'\tTabbed"],
    ["\rReturn", "'\rReturn"],
    ["=A1,B1", "\"'=A1,B1\""],
    ["a=b", "a=b"],
  ])("a formula-like text %j is kept as text", (value, text) => {
    expect(csvCell(value)).toBe(text);
  });

  it("joins lines with CR LF after the byte-order mark, no line break at the end", () => {
    expect(csvText(["Name", "Visits"], [["Amira", 3], ["Jonas, B", null]])).toBe(
      '\uFEFFName,Visits\r\nAmira,3\r\n"Jonas, B",',
    );
  });

  it("a header without rows is the mark and the header line", () => {
    expect(csvText(["Day", "Time"], [])).toBe("\uFEFFDay,Time");
  });
});

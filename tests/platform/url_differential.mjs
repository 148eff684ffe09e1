// Reads one JSON array [input, base-or-null] per line from standard input and
// prints one line per case: "=" and the href, or "!" when the URL does not parse.
// Run by the URL parser's differential test with Node's built-in URL.
import { createInterface } from "node:readline";

const lines = createInterface({ input: process.stdin, crlfDelay: Infinity });
const out = [];
for await (const line of lines) {
  if (line === "") continue;
  const [input, base] = JSON.parse(line);
  try {
    const url = base === null ? new URL(input) : new URL(input, base);
    out.push("=" + url.href);
  } catch {
    out.push("!");
  }
}
process.stdout.write(out.join("\n") + "\n");

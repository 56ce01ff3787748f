// Oracle test of our Mermaid check: the Mermaid parser (npm `mermaid`) judges every diagram of the
// corpus pages, our check (the program given as the first argument) judges the same pages, and
// the two must agree where it matters:
// - renders.md: the parser accepts every diagram, and our check flags none;
// - mistakes.md: the parser refuses every diagram, and our check flags each one.
// Our check flagging any diagram the parser accepts fails the test, on either page.
// Exits 0 when every check holds, 1 on a failed check, 77 (skipped) when mermaid is not
// installed (run `npm ci` in tests/interop).
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import path from 'node:path';

let mermaid;
try {
  // Mermaid sanitizes labels with DOMPurify, which needs a browser window; parsing needs none of
  // it, so its two entry points become pass-throughs.
  const { default: DOMPurify } = await import('dompurify');
  DOMPurify.addHook = () => {};
  DOMPurify.sanitize = (text) => text;
  ({ default: mermaid } = await import('mermaid'));
} catch (error) {
  console.error(`mermaid not installed (npm ci in tests/interop): ${error.message}`);
  process.exit(77);
}
mermaid.initialize({ startOnLoad: false });

const [checkProgram, corpusDir] = process.argv.slice(2);
if (!checkProgram || !corpusDir) {
  console.error('usage: mermaid_oracle.mjs MERMAID_CHECK_PROGRAM CORPUS_DIR');
  process.exit(2);
}

// The ```mermaid blocks of a corpus page, each named by the last "## " heading before it. The
// corpus pages are our own, with plain fences only.
function diagramsOf(page) {
  const diagrams = [];
  let name = '';
  let body = null;
  for (const line of page.split('\n')) {
    if (body === null && line.startsWith('## ')) {
      name = line.slice(3).trim();
    } else if (body === null && line.trim() === '```mermaid') {
      body = [];
    } else if (body !== null && line.trim() === '```') {
      diagrams.push({ name, text: body.join('\n') });
      body = null;
    } else if (body !== null) {
      body.push(line);
    }
  }
  return diagrams;
}

// The numbers (1-based) of the diagrams our check flags on a page, from its report lines
// "- Diagram N (opens on line L), line M: ..." (the report lists 100 problems at most: keep each
// corpus page below that).
function flaggedBy(page) {
  const report = execFileSync(checkProgram, [page], { encoding: 'utf8' });
  const flagged = new Set();
  for (const match of report.matchAll(/^- Diagram (\d+) \(opens on line \d+\), line \d+: /gm)) {
    flagged.add(Number(match[1]));
  }
  return { flagged, report };
}

// The parser's verdict. A JavaScript fault (a missing browser object, say) is no verdict on the
// diagram: it fails the test instead of counting as a refusal.
async function parses(text) {
  try {
    await mermaid.parse(text);
    return { accepted: true };
  } catch (error) {
    const reason = String(error?.message ?? error).split('\n')[0];
    const fault = error instanceof TypeError || error instanceof ReferenceError;
    return { accepted: false, fault, reason };
  }
}

const failures = [];
let judged = 0;
for (const [file, mistakes] of [['renders.md', false], ['mistakes.md', true]]) {
  const page = path.join(corpusDir, file);
  const diagrams = diagramsOf(readFileSync(page, 'utf8'));
  if (diagrams.length === 0) {
    failures.push(`${file}: no diagrams found`);
    continue;
  }
  const { flagged, report } = flaggedBy(page);
  for (const [index, diagram] of diagrams.entries()) {
    const number = index + 1;
    const verdict = await parses(diagram.text);
    const ours = flagged.has(number);
    const where = `${file} diagram ${number} "${diagram.name}"`;
    judged += 1;
    if (verdict.fault) {
      failures.push(`${where}: the parser failed without judging it (${verdict.reason})`);
      continue;
    }
    if (verdict.accepted && ours) {
      failures.push(`${where}: the parser accepts it, but our check flags it`);
    }
    if (mistakes && verdict.accepted) {
      failures.push(`${where}: listed as a mistake, but the parser accepts it`);
    }
    if (mistakes && !verdict.accepted && !ours) {
      failures.push(`${where}: the parser refuses it (${verdict.reason}), but our check passes it`);
    }
    if (!mistakes && !verdict.accepted) {
      failures.push(`${where}: listed as rendering, but the parser refuses it (${verdict.reason})`);
    }
  }
  if (failures.length > 0) {
    console.error(`our report on ${file}:\n${report}`);
  }
}

if (failures.length > 0) {
  console.error(failures.join('\n'));
  process.exit(1);
}
console.log(`mermaid oracle: ${judged} diagrams, parser and check agree`);

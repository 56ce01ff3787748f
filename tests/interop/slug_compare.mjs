// Interoperability test: the link weaver's heading slugs against github-slugger 2.0.0, the
// package that reproduces GitHub's heading anchors. The table comes from the program given as
// the first argument (slug_table). Exits 0 when every slug agrees, 1 otherwise, 77 (skipped)
// when the package is not installed (run `npm ci` in tests/interop).
import { execFileSync } from 'node:child_process';

let slugger;
try {
  slugger = await import('github-slugger');
} catch (error) {
  console.error(`github-slugger not installed (npm ci in tests/interop): ${error.message}`);
  process.exit(77);
}
const { default: GithubSlugger, slug } = slugger;

const tableProgram = process.argv[2];
if (!tableProgram) {
  console.error('usage: slug_compare.mjs SLUG_TABLE_PROGRAM');
  process.exit(2);
}
const table = JSON.parse(execFileSync(tableProgram, [], { maxBuffer: 1 << 28, encoding: 'utf8' }));

const codePoints = (text) => [...text].map((c) => 'U+' + c.codePointAt(0).toString(16).toUpperCase().padStart(4, '0')).join(' ');
let failures = 0;
for (const [heading, ours] of table.slugs) {
  const theirs = slug(heading);
  if (theirs !== ours) {
    if (++failures <= 40) {
      console.error(`slug of ${JSON.stringify(heading)} (${codePoints(heading)}): ours ${JSON.stringify(ours)}, github-slugger ${JSON.stringify(theirs)}`);
    }
  }
}
for (const [titles, ours] of table.sequences) {
  const numbering = new GithubSlugger();
  const theirs = titles.map((title) => numbering.slug(title));
  if (JSON.stringify(theirs) !== JSON.stringify(ours)) {
    ++failures;
    console.error(`numbering of ${JSON.stringify(titles)}: ours ${JSON.stringify(ours)}, github-slugger ${JSON.stringify(theirs)}`);
  }
}
console.log(`${table.slugs.length} slugs and ${table.sequences.length} numbered sequences compared, ${failures} differ`);
process.exit(failures === 0 ? 0 : 1);

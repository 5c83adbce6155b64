// Release notes as the update dialog reads them, without a browser.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { loadSections } from '../support/sections.mjs';

const { notesBlocks } = loadSections(['notesBlocks']);
const plain = (v) => JSON.parse(JSON.stringify(v));

test('headings, lists and paragraphs come out in the shapes notes use', () => {
  const cases = [
    ['## Title\n- one\n- two\nA paragraph\nover two lines', [
      { kind: 'h', level: 4, spans: [{ text: 'Title' }] },
      { kind: 'ul', items: [[{ text: 'one' }], [{ text: 'two' }]] },
      { kind: 'p', spans: [{ text: 'A paragraph over two lines' }] },
    ]],
    ['# Big', [{ kind: 'h', level: 3, spans: [{ text: 'Big' }] }]],
    ['###### Deep', [{ kind: 'h', level: 6, spans: [{ text: 'Deep' }] }]],
    // No space after the hashes: a paragraph, and the reading moves on.
    ['#nospace\n- item', [{ kind: 'p', spans: [{ text: '#nospace' }] }, { kind: 'ul', items: [[{ text: 'item' }]] }]],
    ['line\r\n\r\n  \r\nnext\rlast', [{ kind: 'p', spans: [{ text: 'line' }] }, { kind: 'p', spans: [{ text: 'next last' }] }]],
    ['* **bold** and `code` <b>x</b>', [{ kind: 'ul', items: [[
      { text: 'bold', bold: true }, { text: ' and ' }, { text: 'code', code: true }, { text: ' <b>x</b>' }]] }]],
    ['**** and ``', [{ kind: 'p', spans: [{ text: '**** and ``' }] }]],
    ['', []],
  ];
  for (const [text, want] of cases) assert.deepEqual(plain(notesBlocks(text)), want, JSON.stringify(text));
});

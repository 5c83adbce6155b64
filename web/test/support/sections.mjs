// Loads the page script's sections (all but the start-up) into a fresh
// context, for tests of the logic that needs no browser.
import { readdirSync, readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import vm from 'node:vm';

const jsDir = join(dirname(fileURLToPath(import.meta.url)), '..', '..', '..', 'assets', 'js');

export function sectionFiles() {
  return readdirSync(jsDir).filter((f) => f.endsWith('.js')).sort();
}

// names: the inner functions and constants to hand back; globals: more of
// the page's world (such as a stand-in document) for sections that look at it.
export function loadSections(names, { href = 'http://127.0.0.1:4000/', globals = {} } = {}) {
  const files = sectionFiles().filter((f) => !/^9\d-/.test(f));
  const src = files.map((f) => readFileSync(join(jsDir, f), 'utf8')).join('\n');
  const url = new URL(href);
  const context = vm.createContext({
    location: { protocol: url.protocol, host: url.host, pathname: url.pathname },
    navigator: { platform: 'Linux x86_64', userAgent: 'test' },
    console,
    setTimeout,
    clearTimeout,
    queueMicrotask,
    ...globals,
  });
  return vm.runInContext(`'use strict';\n${src}\n({ ${names.join(', ')} })`, context);
}

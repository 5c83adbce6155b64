// Starts the built quillmoor as a user would, headless, and waits for the
// serving lines that carry the address to open.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { until } from './browser.mjs';

// Runs `exe args` in cwd with env, in a process group of its own so a test
// can end everything it started. Resolves once the address is printed (or
// fails with what the instance said); `output()` gives all it said so far.
export async function startInstance(exe, args, { cwd, env }) {
  let output = '';
  let address = '';
  const instance = spawn(exe, args, { cwd, env, stdio: ['ignore', 'pipe', 'pipe'], detached: true });
  instance.stdout.on('data', (d) => {
    output += d;
    const m = /^ {2}(http:\/\/127\.0\.0\.1:\d+\/\?t=[0-9a-f]+)$/m.exec(output);
    if (m) address = m[1];
  });
  instance.stderr.on('data', (d) => {
    output += d;
  });
  await until(() => address || instance.exitCode !== null, 'the serving lines', 30000);
  assert.ok(address, 'no serving lines; the instance said:\n' + output);
  return { instance, address, output: () => output };
}

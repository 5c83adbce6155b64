// A download site for the page's update tests: the loopback HTTPS server of
// tests/release-site with a certificate made for the test, Ed25519 release
// keys made with openssl, and helpers that publish signed releases as the
// real site lays them out. A test build of quillmoor reads the site, the
// keys and the version it plays from update-source.json in its state folder.
import { execFileSync, spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const serverScript = join(dirname(fileURLToPath(import.meta.url)), '..', '..', '..', 'tests', 'release-site', 'server.py');
const sha256 = (data) => createHash('sha256').update(data).digest('hex');

export async function startReleaseSite() {
  const dir = mkdtempSync(join(tmpdir(), 'qm-site-'));
  const www = join(dir, 'www');
  mkdirSync(www);
  const run = (...args) => execFileSync('openssl', args, { cwd: dir, stdio: ['ignore', 'pipe', 'pipe'] });
  run('genpkey', '-algorithm', 'ed25519', '-out', 'primary.pem');
  run('pkey', '-in', 'primary.pem', '-pubout', '-out', 'primary.pub');
  run('req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-keyout', 'site.key',
    '-out', 'site.crt', '-days', '2', '-subj', '/CN=127.0.0.1', '-addext', 'subjectAltName=IP:127.0.0.1');
  const server = spawn('python3', [serverScript, www, join(dir, 'site.crt'), join(dir, 'site.key'), join(dir, 'requests.log')],
    { stdio: ['ignore', 'pipe', 'inherit'] });
  const port = await new Promise((resolve, reject) => {
    let out = '';
    server.stdout.on('data', (d) => {
      out += d;
      const m = /^(\d+)\n/.exec(out);
      if (m) resolve(m[1]);
    });
    server.on('exit', () => reject(new Error('the release site did not start')));
  });
  const base = `https://127.0.0.1:${port}/site`;

  const put = (rel, data) => {
    const path = join(www, rel);
    mkdirSync(dirname(path), { recursive: true });
    writeFileSync(path, data, { mode: 0o755 });
  };
  const sign = (data) => {
    writeFileSync(join(dir, 'to-sign.bin'), data);
    run('pkeyutl', '-sign', '-rawin', '-inkey', 'primary.pem', '-in', 'to-sign.bin', '-out', 'sig.bin');
    return readFileSync(join(dir, 'sig.bin')).toString('base64') + '\n';
  };
  const putSigned = (rel, data) => {
    put(rel, data);
    put(rel + '.sig', sign(data));
  };

  return {
    base,
    put,
    putSigned,
    // The release's archive holding the program, checksums.txt with its
    // signature, and the signed manifest naming them.
    publish(version, program, { notes = '' } = {}) {
      const name = `quillmoor_${version}_linux_amd64.tar.gz`;
      const pack = join(dir, 'pack-' + version);
      mkdirSync(pack, { recursive: true });
      writeFileSync(join(pack, 'quillmoor'), program, { mode: 0o755 });
      execFileSync('tar', ['-C', pack, '-czf', join(dir, name), 'quillmoor']);
      const archive = readFileSync(join(dir, name));
      const sums = `${sha256(archive)}  ${name}\n`;
      const sumsSig = sign(sums);
      put(`site/${version}/${name}`, archive);
      put(`site/${version}/checksums.txt`, sums);
      put(`site/${version}/checksums.txt.sig`, sumsSig);
      const file = (n, data) => ({ name: n, url: `${base}/${version}/${n}`, sha256: sha256(data), size: Buffer.byteLength(data) });
      putSigned(`site/${version}/manifest.json`, JSON.stringify({
        version, date: '2026-01-02T03:04:05Z', notes_url: `https://example.invalid/notes/${version}`, notes,
        files: [file(name, archive), file('checksums.txt', sums), file('checksums.txt.sig', sumsSig)],
      }));
    },
    setLatest(version) {
      put('site/latest.json', JSON.stringify({ version }));
    },
    // What makes a test build of quillmoor read this site and play version.
    source(version) {
      return JSON.stringify({
        site: base, api: `https://127.0.0.1:${port}/api`, download: `https://127.0.0.1:${port}/gh`,
        owner: 'qmowner', repo: 'qmrepo', primaryKey: readFileSync(join(dir, 'primary.pub'), 'utf8'),
        caFile: join(dir, 'site.crt'), version,
      });
    },
    stop() {
      server.kill('SIGKILL');
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

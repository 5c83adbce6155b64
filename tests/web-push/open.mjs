// Opens sealed push bodies as a device's browser does, with the Encrypted
// Content-Encoding library: reads {devices: {id: {priv, auth}}, messages:
// [{deviceId, payload}]} (base64url) from the file named by the first
// argument and prints [{deviceId, text}] as JSON, or exits 1 naming the
// message it could not open.
import { readFileSync } from 'node:fs';
import { createECDH } from 'node:crypto';
import ece from 'http_ece';

const input = JSON.parse(readFileSync(process.argv[2], 'utf8'));
const out = [];
for (const m of input.messages) {
  const dev = input.devices[m.deviceId];
  const ecdh = createECDH('prime256v1');
  ecdh.setPrivateKey(Buffer.from(dev.priv, 'base64url'));
  const body = Buffer.from(m.payload, 'base64url');
  try {
    const text = ece.decrypt(body, { version: 'aes128gcm', privateKey: ecdh, authSecret: dev.auth });
    out.push({ deviceId: m.deviceId, text: text.toString('utf8'), bytes: body.length });
  } catch (e) {
    console.error(`${m.deviceId}: ${e.message}`);
    process.exit(1);
  }
}
process.stdout.write(JSON.stringify(out));

// A real SMTP server for page tests: Debian's aiosmtpd run by tests/peers/smtp_server.py, on a free
// loopback port with the test certificate and one user. Each accepted message lands in `out`.
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

import { freePort, sleep, stopChild, track } from './net.js';

const script = resolve(dirname(fileURLToPath(import.meta.url)), '../../peers/smtp_server.py');

export class Smtp {
  // `mode`: "implicit" (TLS from the first byte), "starttls" (required), "nostarttls" or "noauth".
  // `refuseDomain`: every recipient of that domain is refused with a 550.
  static async start(dir, pki, { mode = 'implicit', user = 'tester@example.test', password = 'test-secret', refuseDomain = '' } = {}) {
    const s = new Smtp();
    s.out = join(dir, `smtp-${mode}`);
    mkdirSync(s.out, { recursive: true });
    s.port = await freePort();
    Object.assign(s, { user, password, mode });
    let log = '';
    s.child = track(spawn('/usr/bin/python3', [script, '--port', String(s.port), '--mode', mode, '--cert', pki.cert,
      '--key', pki.key, '--user', user, '--password', password, '--out', s.out,
      ...(refuseDomain ? ['--refuse-domain', refuseDomain] : [])], { stdio: ['ignore', 'pipe', 'pipe'], detached: true }));
    s.child.stdout.on('data', (c) => { log += c; });
    s.child.stderr.on('data', (c) => { log += c; });
    s.log = () => log;
    const deadline = Date.now() + 20000;
    while (Date.now() < deadline) {
      if (log.includes('READY')) return s;
      if (s.child.exitCode !== null) break;
      await sleep(20);
    }
    await stopChild(s.child);
    throw new Error(`the SMTP server did not start: ${log}`);
  }

  // Every message received so far: {envelope, bytes}.
  received() {
    const out = [];
    for (let i = 1; existsSync(join(this.out, `${i}.json`)); i++) {
      out.push({ envelope: JSON.parse(readFileSync(join(this.out, `${i}.json`), 'utf8')), bytes: readFileSync(join(this.out, `${i}.eml`), 'utf8') });
    }
    return out;
  }

  async stop() {
    await stopChild(this.child);
  }
}

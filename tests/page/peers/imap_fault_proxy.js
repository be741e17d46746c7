// A TLS proxy between the app and a real IMAP server (Dovecot), as tests/peers/imap_fault_proxy.* is for
// the C++ tests: it passes everything on until an armed fault strikes one command line of the client;
// then it drops both connections as a killed server would (`kill`), or swallows the line and passes
// nothing more either way while the connection stays open (`silent`). A fault strikes once.
import { readFileSync } from 'node:fs';
import tls from 'node:tls';

export class ImapFaultProxy {
  // Listens on a free loopback port with the test certificate; each client is joined to the server on
  // `upstreamPort`, whose certificate the test CA signed.
  static async start(pki, upstreamPort) {
    const p = new ImapFaultProxy();
    p.fault = null;
    p.lines = [];
    p.sockets = new Set();
    const ca = readFileSync(pki.ca);
    p.server = tls.createServer({ cert: readFileSync(pki.cert), key: readFileSync(pki.key) }, (client) => p.relay(client, upstreamPort, ca));
    await new Promise((resolve, reject) => {
      p.server.once('error', reject);
      p.server.listen(0, '127.0.0.1', resolve);
    });
    p.port = p.server.address().port;
    return p;
  }

  // `command` is a RegExp (or a text contained in the line) matched against the line after its tag.
  arm(kind, command) {
    this.fault = { kind, command };
  }

  // The command the armed fault struck (its line without the tag), once it has.
  struck() {
    return this.lastStruck ?? null;
  }

  // The client's command lines so far, tags included.
  commands() {
    return [...this.lines];
  }

  strikes(line) {
    if (!this.fault) return null;
    const rest = line.replace(/^\S+\s+/, '');
    const { kind, command } = this.fault;
    if (!(command instanceof RegExp ? command.test(rest) : rest.includes(command))) return null;
    this.fault = null;
    this.lastStruck = rest;
    return kind;
  }

  relay(client, upstreamPort, ca) {
    const upstream = tls.connect({ host: '127.0.0.1', port: upstreamPort, ca, servername: 'localhost' });
    for (const s of [client, upstream]) {
      this.sockets.add(s);
      s.on('error', () => {});
      s.on('close', () => this.sockets.delete(s));
    }
    let silent = false;
    let pending = Buffer.alloc(0);
    upstream.on('data', (d) => { if (!silent) client.write(d); });
    upstream.on('end', () => client.end());
    client.on('end', () => upstream.end());
    client.on('data', (d) => {
      if (silent) return;
      pending = Buffer.concat([pending, d]);
      for (let at = pending.indexOf('\n'); at >= 0; at = pending.indexOf('\n')) {
        const line = pending.subarray(0, at + 1);
        pending = pending.subarray(at + 1);
        const text = line.toString('latin1').replace(/\r?\n$/, '');
        this.lines.push(text);
        const kind = this.strikes(text);
        if (kind === 'kill') {
          client.destroy();
          upstream.destroy();
          return;
        }
        if (kind === 'silent') {
          silent = true;
          return;
        }
        upstream.write(line);
      }
    });
  }

  async stop() {
    for (const s of this.sockets) s.destroy();
    await new Promise((resolve) => this.server.close(resolve));
  }
}

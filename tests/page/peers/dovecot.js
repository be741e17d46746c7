// A real Dovecot IMAP server for page tests, configured as tests/peers/dovecot_server.cpp does: in the
// foreground, its own configuration in a temporary folder, implicit TLS on a free loopback port with the
// test certificate, one passwd-file user, a Maildir with "." as separator.
import { spawn, execFileSync } from 'node:child_process';
import { chmodSync, chownSync, existsSync, mkdirSync, readFileSync, readdirSync, renameSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

import { freePort, listensIn, portAccepts, sleep, stopChild, track } from './net.js';

const DEFAULT_FOLDERS = ['INBOX.Sent', 'INBOX.Drafts', 'INBOX.Archive', 'Trash', 'Spam'];

function dovecotBinary() {
  for (const dir of [...(process.env.PATH || '').split(':'), '/usr/sbin', '/usr/local/sbin']) {
    const p = join(dir, 'dovecot');
    if (dir && existsSync(p)) return p;
  }
  throw new Error('dovecot is not installed');
}

function chownTree(root, uid, gid) {
  chownSync(root, uid, gid);
  if (!statSync(root).isDirectory()) return;
  for (const e of readdirSync(root)) chownTree(join(root, e), uid, gid);
}

export class Dovecot {
  // `dir` must exist (and be reachable by others: the mail user may be nobody).
  static async start(dir, pki, { user = 'tester@example.test', password = 'test-secret', folders = DEFAULT_FOLDERS } = {}) {
    const d = new Dovecot();
    Object.assign(d, { dir, user, password, folders, delivered: 0, maildir: join(dir, 'home', 'Maildir') });
    const root = process.geteuid() === 0;
    const nobody = root ? Number(execFileSync('id', ['-u', 'nobody']).toString().trim()) : process.geteuid();
    const nogroup = root ? Number(execFileSync('id', ['-g', 'nobody']).toString().trim()) : process.getegid();
    d.uid = nobody;
    d.gid = nogroup;
    for (const sub of ['run', 'state']) mkdirSync(join(dir, sub), { recursive: true });
    for (const folder of ['INBOX', ...folders]) {
      for (const sub of ['cur', 'new', 'tmp']) mkdirSync(join(d.folderDir(folder), sub), { recursive: true });
      if (folder !== 'INBOX') writeFileSync(join(d.folderDir(folder), 'maildirfolder'), '');
    }
    writeFileSync(join(d.maildir, 'subscriptions'), folders.map((f) => `${f}\n`).join(''));
    chownTree(join(dir, 'home'), d.uid, d.gid);
    writeFileSync(join(dir, 'passwd'), `${user}:{PLAIN}${password}\n`);
    chmodSync(join(dir, 'passwd'), 0o644);
    const internalUser = root ? null : execFileSync('id', ['-un']).toString().trim();
    for (let attempt = 0; attempt < 5; attempt++) {
      d.port = await freePort();
      const conf = [
        `base_dir = ${join(dir, 'run')}`, `state_dir = ${join(dir, 'state')}`,
        `log_path = ${join(dir, 'dovecot.log')}`, `info_log_path = ${join(dir, 'dovecot.log')}`,
        'protocols = imap', 'listen = 127.0.0.1', 'ssl = required',
        `ssl_cert = <${pki.cert}`, `ssl_key = <${pki.key}`, 'ssl_min_protocol = TLSv1.2',
        'auth_mechanisms = plain login', 'auth_failure_delay = 0', 'disable_plaintext_auth = no',
        'mail_location = maildir:~/Maildir', 'mail_max_userip_connections = 200', 'first_valid_uid = 1',
        `passdb {\n  driver = passwd-file\n  args = scheme=PLAIN username_format=%u ${join(dir, 'passwd')}\n}`,
        `userdb {\n  driver = static\n  args = uid=${d.uid} gid=${d.gid} home=${join(dir, 'home')}\n}`,
        'namespace inbox {\n  inbox = yes\n  separator = .\n  prefix =\n}',
        `service imap-login {\n  chroot =\n  inet_listener imap {\n    port = 0\n  }\n  inet_listener imaps {\n    port = ${d.port}\n    ssl = yes\n  }\n}`,
        'service anvil {\n  chroot =\n  unix_listener anvil-auth-penalty {\n    mode = 0\n  }\n}',
        ...(internalUser ? [`default_internal_user = ${internalUser}`, `default_login_user = ${internalUser}`] : []),
        '',
      ].join('\n');
      writeFileSync(join(dir, 'dovecot.conf'), conf);
      if (await d.launch()) return d;
      await stopChild(d.child);
    }
    throw new Error(`Dovecot did not start: ${d.log()}`);
  }

  async launch() {
    this.child = track(spawn(dovecotBinary(), ['-F', '-c', join(this.dir, 'dovecot.conf')],
      { stdio: 'ignore', detached: true }));
    const deadline = Date.now() + 15000;
    while (Date.now() < deadline) {
      if (this.child.exitCode !== null) return false;
      if (await portAccepts(this.port)) return listensIn(this.child.pid, this.port);
      await sleep(20);
    }
    return false;
  }

  folderDir(folder) {
    return folder === 'INBOX' ? this.maildir : join(this.maildir, `.${folder}`);
  }

  // Makes a folder while the server runs, as a client's CREATE would.
  createFolder(folder) {
    const dir = this.folderDir(folder);
    for (const sub of ['cur', 'new', 'tmp']) mkdirSync(join(dir, sub), { recursive: true });
    writeFileSync(join(dir, 'maildirfolder'), '');
    chownTree(dir, this.uid, this.gid);
  }

  // Puts a message straight into a folder, as a delivery would.
  deliver(folder, message, seen = false) {
    const dir = this.folderDir(folder);
    this.delivered += 1;
    const name = `${Math.floor(Date.now() / 1000)}.V${process.pid}I${String(this.delivered).padStart(8, '0')}.velmora-page-test`;
    const tmp = join(dir, 'tmp', name);
    writeFileSync(tmp, message);
    chownSync(tmp, this.uid, this.gid);
    renameSync(tmp, seen ? join(dir, 'cur', `${name}:2,S`) : join(dir, 'new', name));
  }

  log() {
    const f = join(this.dir, 'dovecot.log');
    return existsSync(f) ? readFileSync(f, 'utf8') : '';
  }

  async stop() {
    await stopChild(this.child);
  }
}

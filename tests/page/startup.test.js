// Start-up failures are fatal: a message on standard error and exit code 101, before any window.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { appBinary } from './harness.js';

test('without a display the start ends with exit code 101 and says why', () => {
  const dir = mkdtempSync(join(tmpdir(), 'velmora-start-'));
  try {
    const env = { PATH: process.env.PATH, HOME: dir, XDG_CONFIG_HOME: join(dir, 'c'), XDG_DATA_HOME: join(dir, 'd'),
      XDG_CACHE_HOME: join(dir, 'k') };
    for (const k of ['ASAN_OPTIONS', 'UBSAN_OPTIONS', 'LSAN_OPTIONS']) if (process.env[k]) env[k] = process.env[k];
    const r = spawnSync(appBinary(), [], { env, encoding: 'utf8', timeout: 30000 });
    assert.equal(r.status, 101, r.stderr);
    assert.match(r.stderr, /running the application failed: the display cannot be opened/);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});

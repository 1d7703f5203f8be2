// What the program keeps in its cache folder (hand-overs, shared loan PDFs, checked archives) is
// its user's alone from the start, also where an older version left that folder open to others.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, mkdirSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { startApp, privateHome, appId } from './harness.mjs';

test('the cache folder is closed to others as soon as the program starts', async () => {
  const folders = privateHome();
  const cache = join(folders.env.XDG_CACHE_HOME, appId);
  mkdirSync(cache, { recursive: true });
  chmodSync(cache, 0o755);
  const app = await startApp({ folders });
  try {
    assert.equal(statSync(cache).mode & 0o777, 0o700);
    assert.equal(await app.invoke('platform_info'), 'linux');
  } finally {
    await app.close();
  }
});

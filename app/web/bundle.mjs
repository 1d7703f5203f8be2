// Bundles the page modules (main.js and what it imports) into the one script the page loads.
// Usage: node bundle.mjs OUTFILE. Through esbuild's API, which finds its binary in the package
// npm installed for this platform, so that npm need not run install scripts.
import { build } from 'esbuild';

const outfile = process.argv[2];
if (!outfile) {
  console.error('usage: node bundle.mjs OUTFILE');
  process.exit(2);
}
await build({
  entryPoints: [new URL('main.js', import.meta.url).pathname],
  bundle: true,
  format: 'iife',
  // The engine embedded in the program.
  target: 'chrome102',
  outfile,
  logLevel: 'warning',
});

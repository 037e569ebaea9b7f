// Shared pieces of the browser tests: the demo server (scripts/demo.sh) on
// a free port of 127.0.0.1 with its own work directory, and Debian's
// chromium driven by playwright-core (no browser is downloaded).
//
// ctest runs every *.test.mjs of this directory as one case, with
// KEL_SOURCE_DIR and KEL_BINARY_DIR set; `node --test` here runs them all
// against ../../build.
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { accessSync, chmodSync, constants, copyFileSync, mkdirSync, writeFileSync } from 'node:fs';
import { mkdtemp, rm } from 'node:fs/promises';
import net from 'node:net';
import { tmpdir } from 'node:os';
import { delimiter, dirname, join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';

import { chromium } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));
export const sourceDir = process.env.KEL_SOURCE_DIR ?? resolve(here, '../..');
export const binaryDir = process.env.KEL_BINARY_DIR ?? join(sourceDir, 'build');

// A port that was free a moment ago; the server binds it right after.
export function freePort() {
  return new Promise((resolvePort, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolvePort(port));
    });
  });
}

// Starts scripts/demo.sh on a free port with a fresh work and board data
// directory; env adds to (or overrides) the demo's environment. Resolves to
// { url, work, log(), stop() } once the server answers.
export async function startDemo({ env = {} } = {}) {
  const work = await mkdtemp(join(tmpdir(), 'kel-browser-'));
  const port = await freePort();
  const child = spawn('bash', [join(sourceDir, 'scripts/demo.sh')], {
    env: {
      ...process.env,
      BUILD: binaryDir,
      PORT: String(port),
      DEMO_DIR: join(work, 'demo'),
      BOARD_DATA_DIR: join(work, 'data'),
      ...env,
    },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let output = '';
  child.stdout.on('data', (chunk) => { output += chunk; });
  child.stderr.on('data', (chunk) => { output += chunk; });
  const exited = once(child, 'exit');
  const url = `http://127.0.0.1:${port}`;
  const stop = async () => {
    if (child.exitCode === null && child.signalCode === null) {
      child.kill('SIGTERM');
      await exited;
    }
    await rm(work, { recursive: true, force: true });
  };
  // The machine may be busy: give the server 20 seconds.
  for (let i = 0; i < 400; i++) {
    if (child.exitCode !== null) break;
    try {
      await fetch(`${url}/`);
      return { url, work, log: () => output, stop };
    } catch {
      await new Promise((r) => setTimeout(r, 50));
    }
  }
  await stop();
  throw new Error(`the demo server did not start:\n${output}`);
}

// The system's chromium, looked up on PATH.
export function findChromium() {
  for (const dir of (process.env.PATH ?? '').split(delimiter)) {
    for (const name of ['chromium', 'chromium-browser']) {
      const candidate = join(dir, name);
      try {
        accessSync(candidate, constants.X_OK);
        return candidate;
      } catch {
        // not here
      }
    }
  }
  throw new Error('chromium is not on PATH; run: bash scripts/deps.sh browser');
}

// Headless chromium. Its sandbox cannot run as root, so it is turned off
// for root only.
export function launchBrowser() {
  return chromium.launch({
    executablePath: findChromium(),
    headless: true,
    chromiumSandbox: process.getuid?.() !== 0,
  });
}

// A path under BUILD/browser/ for files people look at after a run
// (screenshots).
export function artifactPath(name) {
  const dir = join(binaryDir, 'browser');
  mkdirSync(dir, { recursive: true });
  return join(dir, name);
}

// Starts one web server of tests/support/serve.sh (lighttpd, apache,
// nginx, ...) over docroot, with its files under work and env (NAME=value
// strings) for its CGI programs; resolves to { url, stop() }.
export async function startServer(kind, work, docroot, env = []) {
  const child = spawn('bash', [join(sourceDir, 'tests/support/serve.sh'), kind, join(work, `srv-${kind}`), docroot, ...env],
    { stdio: ['pipe', 'pipe', 'pipe'] });
  let log = '';
  child.stderr.on('data', (chunk) => { log += chunk; });
  const exited = once(child, 'exit');
  const lines = createInterface({ input: child.stdout });
  const [url] = await Promise.race([once(lines, 'line'), exited.then(() => [null])]);
  if (!url) throw new Error(`${kind} did not start:\n${log}`);
  return {
    url,
    stop: async () => {
      child.stdin.end();
      await exited;
    },
  };
}

// A fresh work directory below BUILD/servers, readable by the servers'
// users, with a document root "www" holding the given programs of
// BUILD/examples and the pages of files ({ name: text }). Resolves to the
// work directory; the test removes it.
export async function serverWork(prefix, programs, files) {
  mkdirSync(join(binaryDir, 'servers'), { recursive: true });
  const work = await mkdtemp(join(binaryDir, 'servers', `${prefix}.`));
  chmodSync(work, 0o755);
  const www = join(work, 'www');
  mkdirSync(www);
  chmodSync(www, 0o755);
  for (const program of programs) {
    copyFileSync(join(binaryDir, 'examples', program), join(www, program));
    chmodSync(join(www, program), 0o755);
  }
  for (const [name, text] of Object.entries(files)) writeFileSync(join(www, name), text);
  return work;
}

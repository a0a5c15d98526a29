// Chromium, driven by Playwright, opens /workbook.xls as served by
// scripts/serve: it must start a download named workbook.xls whose bytes are
// the golden body. Usage: node download_test.mjs PROGRAM GOLDEN SAVE_AS
import { spawn } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const [program, golden, saveAs] = process.argv.slice(2);
const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');

function findChromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const dir of (process.env.PATH || '').split(':')) {
    for (const name of ['chromium', 'chromium-browser']) {
      const candidate = path.join(dir, name);
      if (existsSync(candidate)) return candidate;
    }
  }
  return null;
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

async function waitForPort(port, server) {
  const deadline = Date.now() + 15000;
  while (Date.now() < deadline) {
    if (server.exitCode !== null) throw new Error(`server exited with status ${server.exitCode}`);
    const open = await new Promise((resolve) => {
      const socket = net.connect(port, '127.0.0.1');
      socket.on('connect', () => { socket.destroy(); resolve(true); });
      socket.on('error', () => resolve(false));
    });
    if (open) return;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  throw new Error(`server not listening on port ${port} after 15 s`);
}

// Opens url in a new page; it must start a download named name.
async function download(context, url, name) {
  const page = await context.newPage();
  const started = page.waitForEvent('download', { timeout: 20000 });
  const navigation = await page.goto(url, { timeout: 20000 }).then(() => null, (error) => error);
  if (navigation === null) {
    throw new Error(`${url} was rendered as a page, not downloaded: ${(await page.content()).slice(0, 80)}`);
  }
  if (!navigation.message.includes('Download is starting')) {
    throw new Error(`${url}: ${navigation.message.split('\n')[0]}`);
  }
  const file = await started;
  const suggested = file.suggestedFilename();
  if (suggested !== name) {
    throw new Error(`${url}: suggested file name ${JSON.stringify(suggested)}, want ${JSON.stringify(name)}`);
  }
  return file;
}

async function main() {
  const executablePath = findChromium();
  if (!executablePath) {
    console.log('chromium not found on PATH (or set CHROMIUM)');
    return 1;
  }
  const response = readFileSync(golden);
  const body = response.subarray(response.indexOf('\r\n\r\n') + 4);
  const port = await freePort();
  // The same start as scripts/serve, after its build and install steps:
  // serve.py stops lighttpd and removes its folder on SIGTERM.
  const server = spawn('python3', [path.join(root, 'scripts/lib/serve.py'), '--port', String(port),
    '--program', program], { stdio: ['ignore', 'ignore', 'inherit'] });
  let browser;
  try {
    await waitForPort(port, server);
    browser = await chromium.launch({
      executablePath,
      args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
        '--disable-component-update', '--disable-sync'],
    });
    const context = await browser.newContext({ acceptDownloads: true });
    const url = `http://127.0.0.1:${port}/workbook.xls`;
    const file = await download(context, url, 'workbook.xls');
    // The name comes from the path alone: the other address saves a file
    // that no spreadsheet application claims.
    await download(context, `http://127.0.0.1:${port}/cgi-bin/workbook.cgi`, 'workbook.cgi');
    await file.saveAs(saveAs);
    const saved = readFileSync(saveAs);
    if (!saved.equals(body)) {
      throw new Error(`saved ${saved.length} bytes differ from the golden body (${body.length} bytes)`);
    }
    console.log(`ok: ${url} downloaded as workbook.xls, ${saved.length} bytes, saved to ${saveAs}`);
    return 0;
  } finally {
    if (browser) await browser.close();
    server.kill('SIGTERM');
    if (server.exitCode === null) await new Promise((resolve) => server.on('exit', resolve));
  }
}

main().then((code) => process.exit(code), (error) => {
  console.error(`FAIL: ${error.message}`);
  process.exit(1);
});

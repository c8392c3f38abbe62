import { spawn, type ChildProcess } from 'node:child_process';
import {
  accessSync,
  constants,
  mkdirSync,
  mkdtempSync,
  readFileSync,
  readdirSync,
  rmSync,
  writeFileSync,
} from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium, type Browser, type BrowserContext, type Locator, type Page } from 'playwright-core';

export const CHROMIUM = '/usr/bin/chromium';
const START_TIMEOUT_MS = 20_000;
const STOP_TIMEOUT_MS = 5_000;
const CODE_TIMEOUT_MS = 10_000;

/** The path in an environment variable; missing or not executable fails the run loudly. */
export function requiredExecutable(variable: string): string {
  const path = process.env[variable];
  if (!path) throw new Error(`${variable} is not set: end-to-end tests need the path of the executable`);
  accessSync(path, constants.X_OK);
  return path;
}

/** A child process whose first stdout line carries `PREFIX=value`; always reaped by stop(). */
export class Service {
  private constructor(
    readonly name: string,
    private readonly child: ChildProcess,
    readonly value: string,
    private readonly log: string[],
  ) {}

  static async start(
    name: string,
    command: string,
    args: string[],
    env: NodeJS.ProcessEnv,
    prefix: string,
  ): Promise<Service> {
    const child = spawn(command, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
    const log: string[] = [];
    let buffered = '';
    let answered = false;
    const value = await new Promise<string>((resolve, reject) => {
      const fail = (why: string) => {
        if (answered) return;
        answered = true;
        clearTimeout(timer);
        child.kill('SIGKILL');
        reject(new Error(`${name}: ${why}\n${log.join('')}`));
      };
      const timer = setTimeout(() => fail(`no ${prefix} line within ${START_TIMEOUT_MS} ms`), START_TIMEOUT_MS);
      child.stdout?.on('data', (chunk: Buffer) => {
        const text = chunk.toString('utf8');
        log.push(text);
        if (answered) return;
        buffered += text;
        const newline = buffered.indexOf('\n');
        if (newline < 0) return;
        const first = buffered.slice(0, newline).trim();
        if (!first.startsWith(`${prefix}=`)) return fail(`first line was not ${prefix}=…: ${first}`);
        answered = true;
        clearTimeout(timer);
        resolve(first.slice(prefix.length + 1));
      });
      child.stderr?.on('data', (chunk: Buffer) => log.push(chunk.toString('utf8')));
      child.on('error', (err) => fail(`could not start: ${err.message}`));
      child.on('exit', (code, signal) => fail(`exited early (code ${code}, signal ${signal})`));
    });
    child.removeAllListeners('exit');
    return new Service(name, child, value, log);
  }

  /** Everything the process printed so far, for failure messages. */
  output(): string {
    return this.log.join('');
  }

  /** Ends the process politely, then forcibly, and waits until it is reaped. */
  async stop(): Promise<void> {
    const child = this.child;
    if (child.exitCode !== null || child.signalCode !== null) return;
    const exited = new Promise<void>((resolve) => child.once('exit', () => resolve()));
    child.kill('SIGTERM');
    const timer = setTimeout(() => child.kill('SIGKILL'), STOP_TIMEOUT_MS);
    await exited;
    clearTimeout(timer);
  }
}

export interface Stack {
  identityUrl: string;
  outbox: string;
  dataDir: string;
  app: Service;
  /** The page address with its token, as printed by `merxel serve`. */
  url: string;
  browser: Browser;
  context: BrowserContext;
  page: Page;
  /** Stops the application and starts it again on the same port and data directory. */
  restartApp(): Promise<void>;
  stop(): Promise<void>;
}

async function startApp(bin: string, listen: string, identityUrl: string, dataDir: string) {
  return Service.start(
    'merxel serve',
    bin,
    ['serve', '--listen', listen],
    { ...process.env, MX_PLATFORM_BASE_URL: identityUrl, MERXEL_DATA_DIR: dataDir },
    'MERXEL_URL',
  );
}

/** The identity service, the application in serve mode and one Chromium page. */
export async function startStack(): Promise<Stack> {
  const merxelBin = requiredExecutable('MERXEL_BIN');
  const identityBin = requiredExecutable('MERXEL_IDENTITY_BIN');
  accessSync(CHROMIUM, constants.X_OK);

  const dir = mkdtempSync(join(tmpdir(), 'merxel-e2e-'));
  const outbox = join(dir, 'outbox.jsonl');
  const dataDir = join(dir, 'data');
  writeFileSync(outbox, '');

  const started: { stop(): Promise<void> }[] = [];
  const stopAll = async () => {
    // The environments' browsers outlive the application by design; the test ends them.
    await stopEnvironmentBrowsers(dataDir);
    for (const s of started.reverse()) await s.stop().catch(() => {});
    rmSync(dir, { recursive: true, force: true });
  };

  try {
    const identity = await Service.start(
      'merxel-identity-dev',
      identityBin,
      ['--listen', '127.0.0.1:0', '--outbox', outbox],
      process.env,
      'IDENTITY_URL',
    );
    started.push(identity);

    let app = await startApp(merxelBin, '127.0.0.1:0', identity.value, dataDir);
    const appHandle = { stop: () => app.stop() };
    started.push(appHandle);

    const browser = await chromium.launch({
      executablePath: CHROMIUM,
      // Chromium refuses to run as root with its sandbox.
      args: ['--no-sandbox'],
      headless: true,
      timeout: START_TIMEOUT_MS,
    });
    started.push({ stop: () => browser.close() });
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, locale: 'zh-CN' });
    context.setDefaultTimeout(15_000);
    const page = await context.newPage();

    const stack: Stack = {
      identityUrl: identity.value,
      outbox,
      dataDir,
      app,
      url: app.value,
      browser,
      context,
      page,
      async restartApp() {
        const port = new URL(stack.url).port;
        await app.stop();
        // The port was just released; binding it again may need a moment.
        let lastError: unknown;
        for (let attempt = 0; attempt < 10; attempt += 1) {
          try {
            app = await startApp(merxelBin, `127.0.0.1:${port}`, identity.value, dataDir);
            stack.app = app;
            stack.url = app.value;
            return;
          } catch (err) {
            lastError = err;
            await new Promise((r) => setTimeout(r, 300));
          }
        }
        throw lastError;
      },
      async stop() {
        await signOut(stack.url);
        await stopAll();
      },
    };
    return stack;
  } catch (err) {
    await stopAll();
    throw err;
  }
}

/**
 * Signs the application out, quietly and within a bound. The keychain copy of the tokens
 * lives in the test session's keyring, not in the stack's data directory: left behind, it
 * would sign the next test file's fresh application in before its page is even shown.
 */
/** Runs a command through serve mode's door, as the page does; its error text when it fails. */
export async function invokeCommand<T>(
  url: string,
  cmd: string,
  args: object,
  timeoutMs = STOP_TIMEOUT_MS,
): Promise<T> {
  const token = new URLSearchParams(new URL(url).hash.replace(/^#/, '')).get('token') ?? '';
  const res = await fetch(new URL(`/invoke/${cmd}`, url), {
    method: 'POST',
    headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
    body: JSON.stringify(args),
    signal: AbortSignal.timeout(timeoutMs),
  });
  const body = (await res.json()) as unknown;
  if (!res.ok) throw new Error(`${cmd}: ${JSON.stringify(body)}`);
  return body as T;
}

async function signOut(url: string): Promise<void> {
  try {
    await invokeCommand(url, 'auth_logout', {});
  } catch {
    // the application is gone already; nothing to sign out of
  }
}

/** Process ids whose command line mentions `needle` (the profiles carry the data dir). */
function processesMentioning(needle: string): number[] {
  const found: number[] = [];
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry) || Number(entry) === process.pid) continue;
    try {
      const cmdline = readFileSync(`/proc/${entry}/cmdline`, 'utf8').replaceAll('\0', ' ');
      if (cmdline.includes(needle) && !exited(Number(entry))) found.push(Number(entry));
    } catch {
      // gone meanwhile
    }
  }
  return found;
}

/** Gone, or a zombie waiting for its parent: it runs no more either way. */
function exited(pid: number): boolean {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2).startsWith('Z');
  } catch {
    return true;
  }
}

function signal(pids: number[], sig: NodeJS.Signals): void {
  for (const pid of pids) {
    try {
      process.kill(pid, sig);
    } catch {
      // already gone
    }
  }
}

/**
 * Ends every browser the application started on profiles under `dataDir`: politely, then
 * forcibly after a bound, and waits until none runs.
 */
export async function stopEnvironmentBrowsers(dataDir: string): Promise<void> {
  const needle = join(dataDir, 'profiles');
  signal(processesMentioning(needle), 'SIGTERM');
  const deadline = Date.now() + STOP_TIMEOUT_MS;
  while (processesMentioning(needle).length > 0 && Date.now() < deadline) await new Promise((r) => setTimeout(r, 100));
  const left = processesMentioning(needle);
  if (left.length === 0) return;
  signal(left, 'SIGKILL');
  const hardDeadline = Date.now() + STOP_TIMEOUT_MS;
  while (processesMentioning(needle).length > 0 && Date.now() < hardDeadline)
    await new Promise((r) => setTimeout(r, 100));
}

interface OutboxLine {
  to: string;
  code: string;
  sent_at: string;
}

function outboxLines(outbox: string, email: string): OutboxLine[] {
  return readFileSync(outbox, 'utf8')
    .split('\n')
    .filter((line) => line.trim() !== '')
    .map((line) => JSON.parse(line) as OutboxLine)
    .filter((line) => line.to === email);
}

/** The newest code sent to `email` after `seen` earlier ones, waiting a bounded time. */
export async function waitForCode(outbox: string, email: string, seen = 0): Promise<string> {
  const deadline = Date.now() + CODE_TIMEOUT_MS;
  for (;;) {
    const lines = outboxLines(outbox, email);
    if (lines.length > seen) return lines[lines.length - 1]!.code;
    if (Date.now() > deadline) throw new Error(`no code for ${email} in the outbox within ${CODE_TIMEOUT_MS} ms`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

export function codesSent(outbox: string, email: string): number {
  return outboxLines(outbox, email).length;
}

// ---- page helpers ----

export const signInHeading = (page: Page) => page.locator('h2', { hasText: /^登录$/ });
export const viewTitle = (page: Page, title: string) => page.locator('h1', { hasText: new RegExp(`^${title}$`) });
export const menuItem = (page: Page, label: string) =>
  page.locator('.mx-nav .ant-menu-title-content', { hasText: new RegExp(`^${label}$`) });

/** Asks for a code on the sign-in screen and returns it from the outbox. */
export async function requestCode(stack: Stack, email: string): Promise<string> {
  const { page } = stack;
  const seen = codesSent(stack.outbox, email);
  await page.getByLabel('邮箱').fill(email);
  await page.getByRole('button', { name: '发送验证码' }).click();
  await outcome(page, page.getByText(`验证码已发到 ${email}，10 分钟内有效`), 'sending the code');
  return waitForCode(stack.outbox, email, seen);
}

/** Opens the page, signs in with a fresh code and waits for the frame. */
export async function signIn(stack: Stack, email: string): Promise<void> {
  const { page } = stack;
  await page.goto(stack.url);
  await signInHeading(page).waitFor();
  const code = await requestCode(stack, email);
  await page.getByLabel('验证码').fill(code);
  await page.getByRole('button', { name: '登录', exact: true }).click();
  await outcome(page, viewTitle(page, '经营总览'), 'signing in');
}

/** Waits for `success` or the sign-in screen's error alert; the alert fails with its text. */
export async function outcome(page: Page, success: Locator, what: string): Promise<void> {
  const error = page.locator('.ant-alert-error');
  await Promise.race([success.waitFor(), error.waitFor()]);
  if (await error.isVisible()) throw new Error(`${what} failed: ${await error.textContent()}`);
}

/** Where failure screenshots go: MERXEL_E2E_ARTIFACTS, else client/ui/e2e-artifacts. */
export const ARTIFACTS_DIR =
  process.env.MERXEL_E2E_ARTIFACTS ?? join(dirname(fileURLToPath(import.meta.url)), '..', 'e2e-artifacts');

/** Saves a screenshot of the page when the finished test failed; never throws. */
export async function screenshotOnFailure(
  stack: Stack | undefined,
  task: { name: string; result?: { state?: string } },
): Promise<void> {
  if (!stack || task.result?.state !== 'fail' || stack.page.isClosed()) return;
  try {
    mkdirSync(ARTIFACTS_DIR, { recursive: true });
    const file = `${task.name.replace(/[^\w\u4e00-\u9fff-]+/g, '_').slice(0, 80)}.png`;
    await stack.page.screenshot({ path: join(ARTIFACTS_DIR, file), timeout: 5_000 });
    console.error(`e2e: screenshot of the failure in ${join(ARTIFACTS_DIR, file)}`);
  } catch (err) {
    console.error('e2e: could not save a failure screenshot', err);
  }
}

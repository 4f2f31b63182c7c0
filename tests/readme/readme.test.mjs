// The README's commands, as a reader would type them. Every fenced `sh` block
// carries a second word that says what it is:
//
//   sh runnable  run here as written, in the README's order, from the source
//                folder, with HOME a home folder where the program has run
//                (options saved, a proxy added, a bid placed); it must end
//                with status 0 within a minute;
//   sh service   starts a service that runs until it is stopped (the
//                sandbox): started here as written, it must say that it
//                listens and answer, and it stays up while the rest run;
//   sh example   needs what a test cannot have (root, the real marketplace's
//                addresses, hours, or this test run itself): only checked.
//
// Every block, whatever its mark, must parse as shell, and every make target,
// preset, build setting and file of the source tree it names must exist; so
// must every section the README links to.
// Once all have run, the README's removal of the program's data must have
// left nothing of the program's in the home folder.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, readdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { account, eventually, expectOneBidEach, fillAccount, openHome, patience, paths, startGroup, startProgram } from '../ui/harness.mjs';

const source = paths.sourceDir;
const readme = readFileSync(path.join(source, 'README.md'), 'utf8');

// Every fenced block: {info, words, text, line}. A fence may be indented (a
// block inside a list item); its lines lose that indentation.
function fencedBlocks(markdown) {
  const blocks = [];
  let open = null;
  markdown.split('\n').forEach((line, index) => {
    const fence = line.match(/^(\s*)```(.*)$/);
    if (!open && fence) {
      open = { indent: fence[1].length, info: fence[2].trim(), lines: [], line: index + 1 };
    } else if (open && fence && fence[2].trim() === '') {
      blocks.push({ info: open.info, words: open.info.split(/\s+/), text: open.lines.join('\n'), line: open.line });
      open = null;
    } else if (open) {
      open.lines.push(line.slice(Math.min(open.indent, line.length - line.trimStart().length)));
    }
  });
  assert.equal(open, null, `the README's block at line ${open?.line} is never closed`);
  return blocks;
}

const blocks = fencedBlocks(readme);
const shellBlocks = blocks.filter((block) => block.words[0] === 'sh');
const where = (block) => `the README's block at line ${block.line}`;

test('every shell block is marked runnable, service or example', () => {
  assert.ok(shellBlocks.length > 0, 'the README shows commands');
  for (const block of shellBlocks) {
    assert.equal(block.words.length, 2, `${where(block)} has one mark: ${block.info}`);
    assert.ok(['runnable', 'service', 'example'].includes(block.words[1]), `${where(block)} is marked ${block.words[1]}`);
  }
  const marks = new Set(shellBlocks.map((block) => block.words[1]));
  assert.ok(marks.has('runnable') && marks.has('service'), 'the README has blocks this test runs');
});

// The anchor a heading gets: lower case, without punctuation, spaces as hyphens.
const anchor = (heading) => heading.trim().toLowerCase().replace(/[^\w\s-]/g, '').replace(/\s/g, '-');

test('every link to a section of the README finds its heading', () => {
  const anchors = new Set([...readme.matchAll(/^#+ (.+)$/gm)].map((m) => anchor(m[1])));
  const links = [...readme.matchAll(/\]\(#([^)]+)\)/g)].map((m) => m[1]);
  assert.ok(links.length > 0, 'the README links to its sections');
  for (const link of links) assert.ok(anchors.has(link), `the README has a section #${link}`);
});

// What a block names: the targets after each `make`, each preset with the
// command that takes it, the -D build settings, and the source tree's files.
function named(text) {
  const commands = text.replace(/\\\n/g, ' ').split('\n').map((line) => line.replace(/(^|\s)#.*$/, ''))
    .flatMap((line) => line.split(/&&|\|\||;|\|/)).map((command) => command.trim().split(/\s+/).filter(Boolean));
  const targets = [];
  for (const command of commands) {
    const first = command.findIndex((word) => !/^[A-Z_]+=/.test(word));
    if (first < 0 || command[first] !== 'make') continue;
    const words = command.slice(first);
    for (const target of words.slice(1)) {
      if (!/^[a-z][\w-]*$/.test(target)) break;
      targets.push(target);
    }
  }
  const presets = [...text.matchAll(/\b(ctest|cmake --build|cmake) --preset (\S+)/g)].map((m) => ({ tool: m[1], name: m[2] }));
  const settings = [...text.matchAll(/-D(TOLVANE_\w+)=/g)].map((m) => m[1]);
  const files = commands.flat().map((word) => word.replace(/^["']|["']$/g, ''))
    .filter((word) => /^(sandbox|scripts|tests|packaging|UI_compiled|src|cmake|bench|shell)\//.test(word));
  return { targets, presets, settings, files };
}

test('every block parses as shell and names only what exists', () => {
  const makefile = readFileSync(path.join(source, 'Makefile'), 'utf8');
  const presets = JSON.parse(readFileSync(path.join(source, 'CMakePresets.json'), 'utf8'));
  const presetNames = {
    cmake: presets.configurePresets.map((p) => p.name),
    'cmake --build': presets.buildPresets.map((p) => p.name),
    ctest: presets.testPresets.map((p) => p.name),
  };
  const settings = readFileSync(path.join(source, 'cmake', 'Settings.cmake'), 'utf8');
  for (const block of shellBlocks) {
    const parsed = spawnSync('bash', ['-n'], { input: block.text, encoding: 'utf8' });
    assert.equal(parsed.status, 0, `${where(block)} parses as shell: ${parsed.stderr}`);
    const names = named(block.text);
    for (const target of names.targets) {
      assert.match(makefile, new RegExp(`^${target}:`, 'm'), `${where(block)}: make ${target} is a target of the Makefile`);
    }
    for (const { tool, name } of names.presets) {
      assert.ok(presetNames[tool].includes(name), `${where(block)}: ${tool} --preset ${name} is a preset`);
    }
    for (const setting of names.settings) {
      assert.match(settings, new RegExp(`^tolvane_setting\\(${setting} `, 'm'), `${where(block)}: ${setting} is a build setting`);
    }
    for (const file of names.files) {
      assert.ok(existsSync(path.join(source, file.replace(/[*].*$/, ''))), `${where(block)}: ${file} is in the source tree`);
    }
  }
});

// The home the runnable blocks run in, with the data of a program that has
// been used: started in the home folder, as the desktop's menu starts it,
// with its options saved, a proxy added and a bid placed. What was there
// before the program ran is the test's own.
let home;
let beforeProgram;
const services = [];
before(async () => {
  home = await openHome('readme', { account, orders: [] });
  beforeProgram = new Set(everythingIn(home.home));
  const program = await startProgram(home.home, { cwd: home.home });
  try {
    const { page } = program;
    await fillAccount(page);
    await page.click('#save-options');
    await page.locator('#save-options:not(.unsaved)').waitFor();
    await page.click('[data-tab=proxies]');
    for (const [name, value] of Object.entries({ name: 'home', proxy: '10.1.2.3', httpPort: '3128', usename: 'ann', password: 's3cret!' })) {
      await page.fill(`#proxy-form [name=${name}]`, value);
    }
    await page.click('#add-proxy');
    await page.locator('#proxy-form-note', { hasText: 'Proxy home saved.' }).waitFor();
    await page.click('#start');
    await program.waitForState('bidding', patience.long);
    await expectOneBidEach(home.sandbox, [31]);
    await program.closeWindow();
  } finally {
    if (!program.ended) await program.kill();
  }
});
after(async () => {
  for (const service of services) service.kill();
  await home?.close();
});

// The environment of a reader's shell in that home: the data and
// configuration folders where a desktop session has them.
function readerEnvironment() {
  const environment = { ...process.env, HOME: home.home };
  delete environment.XDG_DATA_HOME;
  delete environment.XDG_CONFIG_HOME;
  return environment;
}

function startService(block) {
  const service = startGroup('bash', ['-c', block.text], { cwd: source, env: readerEnvironment() });
  services.push(service);
  return service;
}

// The sandbox as the README starts it lists its scenario's orders of the
// start, as the bot asks for them; a scenario with an account would want a
// login first, which the README's leaves out.
async function expectSandboxAnswers(block, service) {
  await eventually(() => service.output.text.includes('sandbox listening'), `${where(block)} to listen (${service.output.text})`);
  const port = Number(block.text.match(/--port (\d+)/)?.[1]);
  const scenarioFile = block.text.match(/--scenario (\S+)/)?.[1];
  assert.ok(port && scenarioFile, `${where(block)} names a port and a scenario`);
  const scenario = JSON.parse(readFileSync(path.join(source, scenarioFile), 'utf8'));
  const reply = await fetch(`http://127.0.0.1:${port}/available_orders?ajax=listOrders`, {
    method: 'POST',
    headers: { 'content-type': 'application/x-www-form-urlencoded' },
    body: new URLSearchParams({ wind: String(scenario.user_id), limit_from: '0', 'academic_level[]': 'any' }),
  });
  assert.equal(reply.status, 200);
  const listed = (await reply.json()).orders.map((entry) => entry.id);
  const atStart = scenario.orders.filter((entry) => (entry.appear_at ?? 0) === 0).map((entry) => entry.order.id);
  assert.ok(atStart.length > 0, 'the scenario lists orders from the start');
  assert.deepEqual(listed, atStart, 'the sandbox lists the scenario\'s orders of the start');
}

// Everything below `folder`, as paths relative to it.
function everythingIn(folder) {
  if (!existsSync(folder)) return [];
  return readdirSync(folder, { recursive: true }).map(String).sort();
}

// What the program left in the home: everything that was not there before
// it ran, but for what the browser keeps of its own there for any profile
// (its crash reports, its settings and sound caches), which is not the
// program's; nor the folders the harness makes for every start: the data
// and configuration folders themselves and the temporary folder (which the
// browser's sound server uses). Shown to two levels below the data folders,
// as a reader would look.
function programsData() {
  const others = /^(\.config\/(chromium|pulse)|\.cache|\.pki|tmp)(\/|$)|^(\.config|\.local|\.local\/share)$/;
  return everythingIn(home.home).filter((entry) => !beforeProgram.has(entry) && !others.test(entry));
}
const shown = (entries) => [...new Set(entries.map((entry) => entry.split('/').slice(0, 4).join('/')))].join(', ');

test('the runnable blocks run as written, and the README\'s removal leaves no data behind', async () => {
  const made = programsData();
  for (const kept of ['.local/share/Corvalis Technologies/proxies.db', '.local/share/Corvalis Technologies/journal.db',
    '.local/share/Corvalis Technologies/tolvane/customer_defaults/options.mk', '.config/Corvalis Technologies/protection.key']) {
    assert.ok(made.includes(kept), `the program made ${kept}: ${shown(made)}`);
  }
  for (const block of shellBlocks) {
    if (block.words[1] === 'service') {
      // The sandbox is the one service the README starts, and this test knows how to ask it.
      assert.match(block.text, /tolvane-sandbox/, `${where(block)} starts the sandbox`);
      await expectSandboxAnswers(block, startService(block));
    } else if (block.words[1] === 'runnable') {
      const run = spawnSync('bash', ['-e', '-o', 'pipefail', '-c', block.text], {
        cwd: source, env: readerEnvironment(), encoding: 'utf8', timeout: 60_000,
      });
      assert.equal(run.status, 0, `${where(block)} runs as written:\n${block.text}\n${run.stdout}${run.stderr}${run.error ?? ''}`);
    }
  }
  for (const service of services) {
    const ended = await Promise.race([service.exited, new Promise((resolve) => { setTimeout(() => resolve('running'), 0); })]);
    assert.equal(ended, 'running', `a service the README starts still runs at the end (${service.output.text})`);
  }
  const left = programsData();
  assert.equal(left.length, 0, `the README's removal leaves nothing of the program's in the home: ${shown(left)}`);
});

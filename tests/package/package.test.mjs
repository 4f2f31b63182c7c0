// The Debian package of this build as a user gets it: CPack makes it, and
// dpkg-deb unpacks it into a scratch root. lintian must find no error in it;
// its control fields must carry the browser, its driver and the package of
// every library the program links; its program must be stripped, with its
// debug symbols in the -dbgsym package beside it; its desktop entry must
// validate and name the installed program and icon; and the unpacked
// program, started through its /usr/bin link from a folder that holds none of
// its files, must show the panel with the package's version and bid, leave
// that folder as it was, and keep Chromium's messages out of its terminal.
// This build points at the sandbox, so making its package must say so.
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { existsSync, lstatSync, mkdirSync, readdirSync, readFileSync, readlinkSync, realpathSync } from 'node:fs';
import path from 'node:path';
import { gunzipSync } from 'node:zlib';
import { after, before, test } from 'node:test';
import { account, env, expectOneBidEach, openHome, patience, startBidding, temporaryFolder } from '../ui/harness.mjs';

const run = (command, args) => execFileSync(command, args, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });

let scratch;
let deb;
let root;
let made;
before(() => {
  scratch = temporaryFolder('package');
  const out = path.join(scratch.path, 'out');
  made = spawnSync(env('TOLVANE_CPACK'), ['--config', env('TOLVANE_CPACK_CONFIG'), '-B', out], { encoding: 'utf8' });
  assert.equal(made.status, 0, `cpack: ${made.stdout}${made.stderr}`);
  const debs = readdirSync(out).filter((name) => name.endsWith('.deb'));
  assert.equal(debs.length, 1, `one package made: ${debs}`);
  deb = path.join(out, debs[0]);
  root = path.join(scratch.path, 'root');
  run('dpkg-deb', ['-x', deb, root]);
});
after(() => scratch?.remove());

const field = (name) => run('dpkg-deb', ['--field', deb, name]).trim();

// The package names of a Depends field: each alternative's name, without its version.
function dependedOn(depends) {
  return new Set(depends.split(',').flatMap((entry) => entry.split('|')).map((name) => name.trim().split(/[\s(]/)[0]));
}

// The packages that hold the library the dynamic loader takes for `soname`.
function ownersOf(soname) {
  const line = run('/sbin/ldconfig', ['-p']).split('\n').find((entry) => entry.trim().startsWith(`${soname} `));
  assert.ok(line, `the loader knows ${soname}`);
  const loaded = realpathSync(line.split('=> ')[1].trim());
  const owners = new Set();
  for (const entry of run('dpkg', ['-S', soname]).trim().split('\n')) {
    const [owner, file] = entry.split(': ');
    if (path.basename(file) === soname && existsSync(file) && realpathSync(file) === loaded) {
      for (const name of owner.split(', ')) owners.add(name.split(':')[0]);
    }
  }
  return owners;
}

// The width and height a PNG file's header gives.
function pngSize(file) {
  const bytes = readFileSync(file);
  assert.equal(bytes.subarray(1, 4).toString('latin1'), 'PNG', `${file} is a PNG`);
  return [bytes.readUInt32BE(16), bytes.readUInt32BE(20)];
}

test('lintian finds no error in the package', () => {
  // lintian exits non-zero for an error; the tags are read all the same, so
  // that a failure names them.
  const checked = spawnSync('lintian', ['--fail-on', 'error', deb], { encoding: 'utf8' });
  const errors = checked.stdout.split('\n').filter((line) => line.startsWith('E: '));
  assert.deepEqual(errors, [], checked.stdout);
  assert.equal(checked.status, 0, `lintian: ${checked.stdout}${checked.stderr}`);
});

test('the program is stripped, and its debug symbols lie in the -dbgsym package under its build id', () => {
  const program = path.join(root, 'usr/lib/tolvane/kestrix-tolvane');
  const sections = run('readelf', ['--section-headers', '--wide', program]);
  assert.doesNotMatch(sections, /\.debug_info|\.symtab/, 'no debug information nor symbol table in the program');
  const buildId = /Build ID: ([0-9a-f]+)/.exec(run('readelf', ['--notes', program]))?.[1];
  assert.ok(buildId, 'the program carries a build id');

  const ddeb = deb.replace(/_([^_]+)_([^_]+)\.deb$/, '-dbgsym_$1_$2.ddeb');
  assert.ok(existsSync(ddeb), `${path.basename(ddeb)} beside the package`);
  const fieldOf = (name) => run('dpkg-deb', ['--field', ddeb, name]).trim();
  assert.equal(fieldOf('Package'), 'tolvane-dbgsym');
  assert.equal(fieldOf('Depends'), `tolvane (= ${field('Version')})`);
  const debugRoot = path.join(scratch.path, 'debug-root');
  run('dpkg-deb', ['-x', ddeb, debugRoot]);
  const debugFile = path.join(debugRoot, 'usr/lib/debug/.build-id', buildId.slice(0, 2), `${buildId.slice(2)}.debug`);
  assert.match(run('readelf', ['--section-headers', '--wide', debugFile]), /\.debug_info/, 'the debug file holds the program\'s debug information');
});

test('making a package of a build with the sandbox\'s addresses says so', () => {
  const said = `${made.stdout}${made.stderr}`;
  assert.match(said, /This package is built with the sandbox's addresses/);
  assert.match(said, /TOLVANE_DOMAIN_NAME=http:\/\/writers\.sandbox-market\.com/, 'naming each such setting');
});

test('the manual page, the changelog and the copyright are where Debian keeps them', () => {
  const docs = path.join(root, 'usr/share/doc/tolvane');
  assert.match(readFileSync(path.join(docs, 'copyright'), 'utf8'), /^Format: https:\/\/www\.debian\.org\/doc\/packaging-manuals\/copyright-format\/1\.0\//);
  const changelog = gunzipSync(readFileSync(path.join(docs, 'changelog.gz'))).toString('utf8');
  assert.ok(changelog.startsWith(`tolvane (${field('Version')}) `), `the changelog's newest entry is the package's version: ${changelog.split('\n')[0]}`);
  const manual = gunzipSync(readFileSync(path.join(root, 'usr/share/man/man1/kestrix-tolvane.1.gz'))).toString('utf8');
  assert.match(manual, /^\.TH KESTRIX-TOLVANE 1 /m);
});

test('the package depends on Chromium, its driver and the package of every library the program links', () => {
  assert.equal(field('Package'), 'tolvane');
  assert.equal(field('Architecture'), run('dpkg', ['--print-architecture']).trim());
  const depends = dependedOn(field('Depends'));
  for (const name of ['chromium', 'chromium-driver']) assert.ok(depends.has(name), `Depends names ${name}: ${field('Depends')}`);

  const program = path.join(root, 'usr/lib/tolvane/kestrix-tolvane');
  const needed = [...run('readelf', ['--dynamic', program]).matchAll(/\(NEEDED\)\s+Shared library: \[([^\]]+)\]/g)].map((m) => m[1]);
  assert.ok(needed.includes('libcurl.so.4'), `the program links libcurl: ${needed}`);
  for (const soname of needed) {
    const owners = ownersOf(soname);
    assert.ok([...owners].some((owner) => depends.has(owner)), `Depends names a package of ${soname} (${[...owners]}): ${field('Depends')}`);
  }
});

test('the desktop entry validates and names the installed program and an icon drawn in every size', () => {
  const entry = path.join(root, 'usr/share/applications/tolvane.desktop');
  run('desktop-file-validate', [entry]);
  const keys = Object.fromEntries(readFileSync(entry, 'utf8').split('\n').filter((line) => line.includes('=')).map((line) => line.split(/=(.*)/s).slice(0, 2)));
  assert.equal(keys.Terminal, 'false');
  assert.equal(keys.Categories, 'Office;');

  // Exec is a name on the PATH: the link in /usr/bin, relative, so that it
  // resolves inside whatever root the package is unpacked in.
  const link = path.join(root, 'usr/bin', keys.Exec);
  assert.ok(lstatSync(link).isSymbolicLink(), `${keys.Exec} in /usr/bin is a link`);
  assert.ok(!path.isAbsolute(readlinkSync(link)), 'the link is relative');
  assert.equal(realpathSync(link), realpathSync(path.join(root, 'usr/lib/tolvane/kestrix-tolvane')));

  const icons = path.join(root, 'usr/share/icons/hicolor');
  assert.match(readFileSync(path.join(icons, 'scalable/apps', `${keys.Icon}.svg`), 'utf8'), /<svg[\s>]/);
  const sizes = readdirSync(icons).filter((name) => /^\d+x\d+$/.test(name));
  for (const size of [16, 32, 48, 64, 128, 256]) assert.ok(sizes.includes(`${size}x${size}`), `a ${size}x${size} icon among ${sizes}`);
  for (const size of sizes) {
    assert.deepEqual(pngSize(path.join(icons, size, 'apps', `${keys.Icon}.png`)), size.split('x').map(Number), `the ${size} icon`);
  }
});

test('the shell runtime\'s application lies whole in the program\'s folder, with the program\'s version', () => {
  // The runtime is started in the program's folder and loads the manifest's
  // main script, which loads its neighbours.
  const folder = path.join(root, 'usr/lib/tolvane');
  const manifest = JSON.parse(readFileSync(path.join(folder, 'package.json'), 'utf8'));
  // The manifest carries the program's version too, in a manifest's three parts.
  const threeParts = (version) => [...version.split('.'), '0', '0'].slice(0, 3).join('.');
  assert.equal(manifest.version, threeParts(field('Version')), 'the manifest\'s version is the package\'s');
  const main = path.join(folder, manifest.main);
  const required = [...readFileSync(main, 'utf8').matchAll(/require\('(\.[^']+)'\)/g)].map((m) => m[1]);
  assert.ok(required.length > 0, 'the start script loads a neighbour');
  for (const name of required) assert.ok(existsSync(path.resolve(path.dirname(main), `${name}.js`)), `${name} beside ${main}`);
});

test('the unpacked program started from a folder without its files shows the panel with the package\'s version and bids', async () => {
  // A launcher starts the program in the home folder, where none of its files lie.
  const elsewhere = path.join(scratch.path, 'started-here');
  mkdirSync(elsewhere);
  const suite = await openHome('package-run', { account, orders: [] }, { program: path.join(root, 'usr/bin/kestrix-tolvane'), cwd: elsewhere });
  try {
    await suite.withProgram(async (program) => {
      const { page } = program;
      await page.waitForFunction((shown) => document.getElementById('version').textContent === shown, `v${field('Version')}`, { timeout: patience.long });
      await startBidding({ page, program });
      await expectOneBidEach(suite.sandbox, [3001]);
      assert.deepEqual(await program.closeWindow(), { code: 1, signal: null }, 'closing the window ends the program with status 1');
      // Chromium's lines begin "[pid:tid:MMDD/hhmmss.micros:LEVEL:".
      const chromiumLines = program.group.output.text.split('\n').filter((line) => /^\[\d+:\d+:\d{4}\/\d{6}\.\d+:/.test(line));
      assert.deepEqual(chromiumLines, [], 'Chromium\'s messages stay out of the program\'s terminal');
    });
    assert.deepEqual(readdirSync(elsewhere), [], 'nothing is made in the folder the program was started in');
    assert.ok(existsSync(path.join(suite.home, '.local/share/Corvalis Technologies/temp/window/browser.log')), 'they go to the window\'s log');
  } finally {
    await suite.close();
  }
});

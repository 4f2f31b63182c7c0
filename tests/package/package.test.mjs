// The Debian package of this build as a user gets it: CPack makes it, and
// dpkg-deb unpacks it into a scratch root. Its control fields must carry the
// browser, its driver and the package of every library the program links; its
// desktop entry must validate and name the installed program and icon; and the
// unpacked program, started through its /usr/bin link from a folder that holds
// none of its files, must show the panel with the package's version and bid.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, lstatSync, mkdirSync, readdirSync, readFileSync, readlinkSync, realpathSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { account, env, expectOneBidEach, openHome, patience, startBidding, temporaryFolder } from '../ui/harness.mjs';

const run = (command, args) => execFileSync(command, args, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });

let scratch;
let deb;
let root;
before(() => {
  scratch = temporaryFolder('package');
  const out = path.join(scratch.path, 'out');
  run(env('TOLVANE_CPACK'), ['--config', env('TOLVANE_CPACK_CONFIG'), '-B', out]);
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
    });
  } finally {
    await suite.close();
  }
});

// The README's command that runs the sandbox on its own, taken from the
// README and run as written from the source folder (it names the asan
// build's sandbox), inside this test's own network namespace: the scenario
// it names is a real file, and the sandbox lists its orders.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { eventually } from '../ui/harness.mjs';

const source = process.env.TOLVANE_SOURCE_DIR;
if (!source) throw new Error('TOLVANE_SOURCE_DIR is not set; run the demo tests through ctest (label demo)');

test('the README\'s sandbox command runs as written and lists its scenario\'s orders', async () => {
  const readme = readFileSync(path.join(source, 'README.md'), 'utf8');
  const command = readme.match(/^build\/asan\/sandbox\/tolvane-sandbox .*$/m)?.[0];
  assert.ok(command, 'the README shows the command');
  const port = Number(command.match(/--port (\d+)/)?.[1]);
  const scenarioPath = command.match(/--scenario (\S+)/)?.[1];
  assert.ok(port && scenarioPath, `the command names a port and a scenario: ${command}`);
  const scenario = JSON.parse(readFileSync(path.join(source, scenarioPath), 'utf8'));

  const child = spawn('sh', ['-c', `exec ${command}`], { cwd: source, stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  child.stdout.on('data', (chunk) => { output += chunk; });
  child.stderr.on('data', (chunk) => { output += chunk; });
  const exited = new Promise((resolve) => child.once('exit', resolve));
  try {
    await eventually(() => output.includes('sandbox listening'), `the sandbox to listen (${output})`);
    // The order list as the bot asks for it; a scenario with an account
    // wants a login first, which this one leaves out.
    const reply = await fetch(`http://127.0.0.1:${port}/available_orders?ajax=listOrders`, {
      method: 'POST',
      headers: { 'content-type': 'application/x-www-form-urlencoded' },
      body: new URLSearchParams({ wind: String(scenario.user_id), limit_from: '0', 'academic_level[]': 'any' }),
    });
    assert.equal(reply.status, 200);
    const listed = (await reply.json()).orders.map((order) => order.id);
    const atStart = scenario.orders.filter((entry) => (entry.appear_at ?? 0) === 0).map((entry) => entry.order.id);
    assert.ok(atStart.length > 0, 'the scenario lists orders from the start');
    assert.deepEqual(listed, atStart, 'the sandbox lists the scenario\'s orders of the start');
  } finally {
    child.kill('SIGKILL');
    await exited;
  }
});

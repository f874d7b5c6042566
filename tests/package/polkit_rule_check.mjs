// Evaluates an installed polkit rules file the way polkitd calls it (one
// addRule callback per file, action and subject objects) over a table of
// requests, and prints the first one whose answer differs from the expected.
import fs from 'node:fs';
import vm from 'node:vm';

const [file, unit] = process.argv.slice(2);
const rules = [];
const polkit = {
  Result: { YES: 'yes', NO: 'no', AUTH_ADMIN: 'auth_admin', NOT_HANDLED: null },
  addRule: (fn) => rules.push(fn),
  addAdminRule: () => {},
  log: () => {},
};
vm.runInNewContext(fs.readFileSync(file, 'utf8'), { polkit }, { filename: file });
if (rules.length !== 1) throw new Error(`${file}: expected one rule, found ${rules.length}`);

const MANAGE = 'org.freedesktop.systemd1.manage-units';
const cases = [
  // [what, action id, unit, verb, local, active, allowed]
  ['start by an active local user', MANAGE, unit, 'start', true, true, true],
  ['stop', MANAGE, unit, 'stop', true, true, false],
  ['restart', MANAGE, unit, 'restart', true, true, false],
  ['another unit', MANAGE, 'ssh.service', 'start', true, true, false],
  ['a unit whose name only begins the same', MANAGE, `${unit}.bak`, 'start', true, true, false],
  ['remote session', MANAGE, unit, 'start', false, true, false],
  ['inactive session', MANAGE, unit, 'start', true, false, false],
  ['unit files', 'org.freedesktop.systemd1.manage-unit-files', unit, 'start', true, true, false],
];
let failed = 0;
for (const [what, id, u, verb, local, active, allowed] of cases) {
  const details = { unit: u, verb };
  const action = { id, lookup: (k) => details[k] };
  const subject = { local, active, user: 'someone', isInGroup: () => false };
  const result = rules[0](action, subject);
  const got = result === polkit.Result.YES;
  const ok = got === allowed && (allowed || result == null);
  if (!ok) {
    console.error(`polkit rule: ${what}: got ${JSON.stringify(result)}`);
    failed++;
  }
}
if (failed) process.exit(1);
console.log(`polkit rule: ${cases.length} requests answered as expected`);

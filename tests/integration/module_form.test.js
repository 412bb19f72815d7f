// The module-file form: the launcher, the desktop module it runs by default, and the updater
// module run as a copy outside the install folder, as the update hand-off runs it.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { copyFileSync, cpSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { BINARY, dataDir, makeWorkDir, readIfExists, tempHome } from './lib/harness.js';
import { readBuildFiles } from '../../tools/devservice/lib/releases.js';

const BIN = dirname(BINARY);
const MODULE_FORM = existsSync(join(BIN, 'desktop.so'));
const skip = MODULE_FORM ? false : `${BIN} is not a module-file build (-DVVD_MODULE_FILES=ON)`;

// The installer runs with no display and no session bus.
function headlessEnv(home) {
  const env = { ...process.env, HOME: home };
  delete env.DISPLAY;
  delete env.DBUS_SESSION_BUS_ADDRESS;
  return env;
}

function launch(args, { home, cwd = home, env = { ...process.env, HOME: home } }) {
  return spawnSync(BINARY, args, { cwd, env, timeout: 30_000 });
}

// The update helper: a copy of updater.so in a folder of its own, as in a stage directory.
function helperCopy() {
  const stage = mkdtempSync(join(tmpdir(), 'vvd-stage-'));
  const helper = join(stage, 'update-helper.so');
  copyFileSync(join(BIN, 'updater.so'), helper);
  return { stage, helper };
}

describe('module-file form', { skip }, () => {
  it('lays out the launcher, the seven modules and the resources in one folder', () => {
    const modules = ['crypto2', 'desktop', 'file_transfer', 'input_control', 'mac_support', 'photo_transfer', 'updater'];
    for (const name of ['vivavivodo', ...modules.map((m) => `${m}.so`), 'web/icon192.png', 'cacert.pem']) {
      assert.ok(existsSync(join(BIN, name)), `${name} in ${BIN}`);
    }
    assert.deepEqual(readdirSync(BIN).filter((name) => name.startsWith('lib')), [], 'no "lib" prefix');
  });

  for (const [label, moduleArgs] of [
    ['without a module argument, the desktop module beside the launcher', []],
    ['with the desktop module named first', [join(BIN, 'desktop.so')]],
  ]) {
    it(`runs the host ${label}`, () => {
      const home = tempHome();
      const work = makeWorkDir(home);
      const run = launch([...moduleArgs, '--smoke-test'], { home });
      assert.equal(run.status, 0, run.stderr.toString());
      const result = JSON.parse(readFileSync(join(work, 'v2-smoke.json'), 'utf8'));
      assert.equal(result.ok, true);
      assert.match(result.title, /^Vivavivodo \d+\.\d+\.\d+ \u2014 /);
    });
  }

  it('refuses a module file it cannot load or run, with status 1', () => {
    const home = tempHome();
    for (const [file, reason] of [
      [join(home, 'missing.so'), /cannot load the module file .*missing\.so/],
      [join(BIN, 'crypto2.so'), /crypto2\.so cannot be run \(it has no vvd_module_main\)/],
    ]) {
      const run = launch([file, '--smoke-test'], { home });
      assert.equal(run.status, 1, file);
      assert.match(run.stderr.toString(), reason);
    }
  });

  it('runs a copy of the updater module from another folder, headless: only "--apply-update" and a plan install', () => {
    const home = tempHome();
    const { stage, helper } = helperCopy();
    const plan = join(stage, 'plan.json');
    const env = headlessEnv(home);

    // Each of these does nothing and ends with status 0.
    for (const args of [[], ['--smoke-test'], ['--apply-update'], ['--apply-update', plan, 'more'], [plan]]) {
      const run = launch([helper, ...args], { home, cwd: stage, env });
      assert.equal(run.status, 0, `${JSON.stringify(args)}: ${run.stderr}`);
      assert.deepEqual(readdirSync(stage), ['update-helper.so'], JSON.stringify(args));
    }

    // A plan that does not exist: the installer runs (its dependencies resolved from the launcher's
    // folder) and reports through error.txt beside the plan.
    const run = launch([helper, '--apply-update', plan], { home, cwd: stage, env });
    assert.equal(run.status, 1, run.stderr.toString());
    const error = readFileSync(join(stage, 'error.txt'), 'utf8');
    assert.ok(error.length > 0);
    assert.ok(run.stderr.toString().includes(error), 'the same text on standard error');
    assert.equal(existsSync(join(home, 'work')), false);
  });

  it('keeps the display, the keyring and the image codec out of the updater module', () => {
    // ldd resolves the whole closure, the other modules included, through the launcher's path.
    const libraries = execFileSync('ldd', [join(BIN, 'updater.so')]).toString();
    assert.match(libraries, /crypto2\.so => /);
    for (const unwanted of [/libQt/, /libX11|libxcb|libXext|libXtst/, /libsecret/, /libvips/, /libgtk|libgdk/]) {
      assert.doesNotMatch(libraries, unwanted);
    }
  });

  it('gives only the launcher a search path, as DT_RPATH, so that it serves the modules it loads', () => {
    const launcher = execFileSync('readelf', ['-d', BINARY]).toString();
    assert.match(launcher, /\(RPATH\)\s+Library rpath: \[\$ORIGIN\]/);
    assert.doesNotMatch(launcher, /RUNPATH/);
    for (const name of readdirSync(BIN).filter((n) => n.endsWith('.so'))) {
      const dynamic = execFileSync('readelf', ['-d', join(BIN, name)]).toString();
      assert.doesNotMatch(dynamic, /RPATH|RUNPATH/, `${name} carries no search path of its own`);
    }
  });

  it('never loads a library planted beside the update helper', () => {
    const home = tempHome();
    const { stage, helper } = helperCopy();
    for (const name of readdirSync(BIN).filter((n) => n.endsWith('.so') && n !== 'desktop.so')) {
      copyFileSync(join(BIN, name), join(stage, name));
    }
    const plan = join(stage, 'plan.json');
    // The loader reports every file it opens and every library it starts.
    const run = launch([helper, '--apply-update', plan], { home, cwd: stage, env: { ...headlessEnv(home), LD_DEBUG: 'libs' } });
    assert.equal(run.status, 1, 'no plan: the installer ran and failed');
    const loaderLog = run.stderr.toString();
    assert.match(loaderLog, new RegExp(`calling init: ${BIN.replaceAll('.', '\\.')}/crypto2\\.so`));
    const fromStage = loaderLog.split('\n').filter((line) => /^\s*\d+:/.test(line) && line.includes(`${stage}/`) && !line.includes('update-helper.so'));
    assert.deepEqual(fromStage, [], 'nothing looked up in the stage folder');
  });

  it('makes a release that the installer accepts: the modules export only the program\'s own names', () => {
    // Exported, every Asio and Beast instantiation's name would stay after stripping.
    const files = readBuildFiles(BIN);
    const unpacked = files.reduce((sum, [, bytes]) => sum + bytes.length, 0);
    assert.ok(unpacked <= 20_000_000, `${unpacked} bytes unpacked`);
    const exported = execFileSync('nm', ['-D', '--defined-only', '-C', join(BIN, 'updater.so')]).toString();
    assert.match(exported, / T vvd_module_main$/m);
    assert.doesNotMatch(exported, / boost::asio::/);
  });

  it('undoes an interrupted update before it loads the desktop module, never before the update helper', () => {
    const home = tempHome();
    makeWorkDir(home);
    // An installation of its own: a journal may touch only the files beside the launcher.
    const folder = join(mkdtempSync(join(tmpdir(), 'vvd-install-')), 'Vivavivodo');
    cpSync(BIN, folder, { recursive: true });
    const updates = join(dataDir(home), 'updates');
    const icon = join(folder, 'web', 'icon192.png');
    const original = readFileSync(icon);

    // 2.7.3's update process died after replacing the icon.
    const stage = join(updates, '2.7.3');
    mkdirSync(join(stage, 'backup', 'new', 'web'), { recursive: true });
    writeFileSync(join(stage, 'plan.json'), '{}');
    writeFileSync(join(stage, 'backup', '0'), original);
    writeFileSync(join(stage, 'backup', 'new', 'web', 'icon192.png'), 'the 2.7.3 icon');
    writeFileSync(icon, 'the 2.7.3 icon');
    writeFileSync(join(stage, 'backup', 'journal.json'), JSON.stringify([[icon, join(stage, 'backup', '0'), true]]));
    // 2.7.4's journal was planted: it names a file outside the installation.
    const planted = join(updates, '2.7.4');
    const victim = join(home, 'victim');
    writeFileSync(victim, 'precious');
    mkdirSync(join(planted, 'backup'), { recursive: true });
    writeFileSync(join(planted, 'plan.json'), '{}');
    writeFileSync(join(planted, 'backup', '0'), 'planted');
    writeFileSync(join(planted, 'backup', 'journal.json'), JSON.stringify([[victim, join(planted, 'backup', '0'), true]]));

    const { helper } = helperCopy();
    const helperRun = spawnSync(join(folder, 'vivavivodo'), [helper, '--smoke-test'], { cwd: home, env: headlessEnv(home), timeout: 30_000 });
    assert.equal(helperRun.status, 0, helperRun.stderr.toString());
    assert.equal(readFileSync(icon, 'utf8'), 'the 2.7.3 icon', 'the update helper leaves the journal to its installer');

    const run = spawnSync(join(folder, 'vivavivodo'), ['--smoke-test'], { cwd: home, env: { ...process.env, HOME: home }, timeout: 30_000 });
    assert.equal(run.status, 0, run.stderr.toString());
    assert.ok(readFileSync(icon).equals(original), 'the icon restored');
    assert.equal(readIfExists(join(updates, 'failed-2.7.3')), 'Update rolled back');
    assert.ok(readIfExists(join(stage, 'error.txt')));
    assert.equal(readFileSync(victim, 'utf8'), 'precious');
    assert.ok(existsSync(join(updates, 'failed-2.7.4')), 'the planted journal is refused for good');
  });
});

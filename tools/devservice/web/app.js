// The viewer page: sign-in, the account's computers, and a session with one of them.
// The password is used for the login request and to derive the vault key, then dropped;
// a device secret is opened from its vault in this page and never sent anywhere.
import { openSecret, vaultKey } from '/viewer/protocol.js';
import { Connection } from '/connection.js';
import { InputBridge } from '/input.js';
import { StatsOverlay } from '/overlay.js';
import { Panels } from '/panels.js';

const $ = (id) => document.getElementById(id);
const RECONNECT_WAIT_MS = 20000; // the host takes a few seconds to come back after a session

const state = { email: null, token: null, vaultKey: null, devices: [], device: null, connection: null };

class SignedOut extends Error {}

async function api(path, { method = 'GET', body, auth = true } = {}) {
  const headers = {};
  if (body !== undefined) headers['Content-Type'] = 'application/json';
  if (auth) headers.Authorization = `Bearer ${state.token}`;
  let response;
  try {
    response = await fetch(path, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) });
  } catch {
    throw new Error('The service could not be reached. Check the connection and try again.');
  }
  const answer = await response.json().catch(() => ({}));
  if (response.ok) return answer;
  if (auth && response.status === 401) throw new SignedOut('Your sign-in has expired. Sign in again.');
  throw Object.assign(new Error(answer.error ?? `The service answered with an error (${response.status}).`), { status: response.status });
}

function showView(name) {
  for (const view of ['sign-in', 'devices', 'session']) $(`${view}-view`).hidden = view !== name;
  $('sign-out').hidden = name === 'sign-in';
  $('account').textContent = name === 'sign-in' ? '' : state.email;
}

function say(id, text, ok = false) {
  $(id).textContent = text;
  $(id).classList.toggle('ok', ok);
}

function signOut(text = '') {
  endSession();
  Object.assign(state, { email: null, token: null, vaultKey: null, devices: [], device: null });
  showView('sign-in');
  say('sign-in-message', text);
}

function handleFailure(error, messageId) {
  if (error instanceof SignedOut) signOut(error.message);
  else say(messageId, error.message);
}

async function signIn(event) {
  event.preventDefault();
  const email = $('email').value.trim();
  const password = $('password').value;
  const otp = $('otp').value.trim();
  $('sign-in').disabled = true;
  say('sign-in-message', 'Signing in…', true);
  try {
    const login = await api('/api/auth/login', { method: 'POST', body: { email, password, otp }, auth: false });
    say('sign-in-message', 'Signed in. Preparing the key for your computers’ vaults…', true);
    state.vaultKey = await vaultKey(password, login.vault_salt);
    state.email = email;
    state.token = login.token;
    $('password').value = '';
    $('otp').value = '';
    say('sign-in-message', '');
    showView('devices');
    await loadDevices();
  } catch (error) {
    say('sign-in-message', error.message);
  } finally {
    $('sign-in').disabled = false;
  }
}

// quiet: a background refresh of the online states that leaves the message line alone.
async function loadDevices({ quiet = false } = {}) {
  if (!quiet) say('devices-message', '');
  try {
    const { devices } = await api('/api/devices');
    const shown = (list) => JSON.stringify(list.map((d) => [d.id, d.name, d.online]));
    const changed = shown(devices) !== shown(state.devices);
    state.devices = devices;
    if (changed || !quiet) renderDevices();
    if (!devices.length && !quiet) say('devices-message', 'No computer is registered with this account yet. Register one in the Vivavivodo window on that computer.', true);
  } catch (error) {
    if (!quiet || error instanceof SignedOut) handleFailure(error, 'devices-message');
  }
}

function renderDevices() {
  $('devices').replaceChildren(...state.devices.map((device) => {
    const li = document.createElement('li');
    li.dataset.device = device.id;
    const name = document.createElement('span');
    name.className = 'name';
    name.textContent = device.name;
    const online = document.createElement('span');
    online.className = device.online ? 'online' : 'offline';
    online.textContent = !device.online ? '○ Offline' : device.in_use ? '● In use' : '● Online';
    const connect = document.createElement('button');
    connect.type = 'button';
    connect.textContent = 'Connect';
    connect.addEventListener('click', () => openDevice(device.id));
    li.append(name, online, connect);
    return li;
  }));
}

// The device's record now: its vault and whether its host is online.
async function fetchDevice(id) {
  const device = await api(`/api/devices/${encodeURIComponent(id)}`);
  const known = state.devices.find((d) => d.id === id);
  if (known) Object.assign(known, device);
  return device;
}

async function openSecretOf(device) {
  try {
    return await openSecret(device.vault, state.vaultKey);
  } catch {
    throw new Error(`The vault of “${device.name}” does not open with your account password. ` +
      'If the password changed after the computer was registered, register it again on that computer.');
  }
}

function offlineText(device) {
  return `“${device.name}” is offline. Start Vivavivodo on that computer, allow remote access there, and try again.`;
}

function inUseText(device) {
  return `“${device.name}” is in use: someone else is connected to it. Try again when their session has ended.`;
}

async function openDevice(id) {
  say('devices-message', 'Opening…', true);
  try {
    const device = await fetchDevice(id);
    renderDevices();
    const secret = await openSecretOf(device);
    if (!device.online) {
      say('devices-message', offlineText(device));
      return;
    }
    say('devices-message', '');
    state.device = device;
    state.secret = secret;
    showView('session');
    $('device-name').textContent = device.name;
    await connect();
  } catch (error) {
    handleFailure(error, 'devices-message');
  }
}

function setState(text, tone = '') {
  const line = $('state');
  line.textContent = text;
  line.className = `state ${tone}`;
  if (!$('ended').hidden) $('ended-text').textContent = text;
}

// Until a session's first picture, and after it ends, the canvas is dimmed under the state's text.
function showEnded(text) {
  $('screen').classList.add('ended');
  $('ended').hidden = false;
  $('ended-text').textContent = text;
}

function showLive() {
  $('screen').classList.remove('ended');
  $('ended').hidden = true;
}

// Paste and open exist only in the Windows and macOS hosts; "ready" names the platform.
const PHOTO_ACTION_PLATFORMS = ['win32', 'darwin'];

function offerPhotoActions(offered) {
  $('photo-options').hidden = !offered;
  $('photo-saved-only').hidden = offered;
  if (!offered) for (const id of ['photo-paste', 'photo-open']) $(id).checked = false;
}

async function waitOnline(device, waitMs) {
  const until = performance.now() + waitMs;
  for (;;) {
    const fresh = await fetchDevice(device.id);
    if (fresh.online) return true;
    if (performance.now() >= until) return false;
    setState('Waiting for the computer to come online…');
    await new Promise((resolve) => setTimeout(resolve, 1000));
  }
}

async function connect(waitMs = 0) {
  endSession();
  const device = state.device;
  $('reconnect').hidden = true;
  $('quality').value = 'sharp';
  $('frame-info').textContent = '';
  offerPhotoActions(false);
  showEnded('');
  setState('Waiting for the computer…');
  try {
    if (!(await waitOnline(device, waitMs))) {
      setState(offlineText(device), 'bad');
      $('reconnect').hidden = false;
      return;
    }
    const connection = new Connection({ deviceId: device.id, token: state.token, secret: state.secret, canvas: $('canvas') });
    state.connection = connection;
    window.vvd.connection = connection;
    panels.attach(connection);
    statistics.attach(connection);
    connection.addEventListener('state', (e) => {
      if (state.connection === connection) setState(e.detail.text, e.detail.tone);
    });
    connection.addEventListener('message', (e) => onHostMessage(connection, e.detail));
    connection.addEventListener('frame', (e) => onFrame(e.detail));
    connection.addEventListener('closed', (e) => onClosed(connection, e.detail));
    await connection.open();
    input.focus();
    panels.list('Documents', '');
  } catch (error) {
    if (error instanceof SignedOut) return signOut(error.message);
    if (state.device !== device) return;
    let text = error.message;
    // A refused connection says nothing in the browser: ask the service why.
    const fresh = await fetchDevice(device.id).catch((e) => e);
    if (fresh instanceof SignedOut) return signOut(fresh.message);
    if (fresh && fresh.online === false) text = offlineText(device);
    else if (fresh?.in_use) text = inUseText(device);
    setState(text, 'bad');
    $('reconnect').hidden = false;
  }
}

function endSession() {
  const connection = state.connection;
  state.connection = null;
  if (!connection) return;
  input.releaseAll();
  connection.close();
  $('cursor').hidden = true;
}

function onHostMessage(connection, message) {
  if (state.connection !== connection) return;
  if (message.type === 'cursor') placeCursor(message.x, message.y);
  else if (message.type === 'quality_settings') $('quality').value = message.mode;
  else if (message.type === 'ready') offerPhotoActions(PHOTO_ACTION_PLATFORMS.includes(message.platform));
}

function onClosed(connection, detail) {
  if (state.connection !== connection) return;
  showEnded(detail.text);
  setState(detail.text, 'bad');
  $('reconnect').hidden = false;
  $('cursor').hidden = true;
}

let lastCursor = null;

function onFrame({ width, height, resized }) {
  $('frame-info').textContent = `${width} × ${height}`;
  showLive();
  if (resized) layout();
}

// The frame keeps its aspect ratio and fills the free space, larger or smaller than itself.
function layout() {
  const canvas = $('canvas');
  const screen = $('screen');
  const { width, height } = canvas;
  const scale = Math.min(screen.clientWidth / width, screen.clientHeight / height);
  canvas.style.width = `${Math.max(1, Math.floor(width * scale))}px`;
  canvas.style.height = `${Math.max(1, Math.floor(height * scale))}px`;
  if (lastCursor) placeCursor(lastCursor.x, lastCursor.y);
}

function placeCursor(x, y) {
  lastCursor = { x, y };
  const canvas = $('canvas');
  const box = canvas.getBoundingClientRect();
  const outer = $('screen').getBoundingClientRect();
  const cursor = $('cursor');
  cursor.style.left = `${box.left - outer.left + x * box.width}px`;
  cursor.style.top = `${box.top - outer.top + y * box.height}px`;
  cursor.hidden = false;
}

const panels = new Panels();
const statistics = new StatsOverlay({ element: $('statistics'), toggle: $('statistics-toggle') });
const input = new InputBridge({
  screen: $('screen'),
  canvas: $('canvas'),
  keys: $('keys'),
  send: (command) => state.connection?.send(command) ?? Promise.reject(new Error('No session')),
  frameSize: () => ({ width: $('canvas').width, height: $('canvas').height }),
});
// For tests and measurements in the browser.
window.vvd = { connection: null, panels, input };

$('sign-in-form').addEventListener('submit', signIn);
$('sign-out').addEventListener('click', () => signOut());
$('refresh').addEventListener('click', () => loadDevices());
setInterval(() => {
  if (state.token && !$('devices-view').hidden) loadDevices({ quiet: true });
}, 5000);
$('back').addEventListener('click', () => {
  endSession();
  state.device = null;
  showView('devices');
  loadDevices();
});
$('reconnect').addEventListener('click', () => connect(RECONNECT_WAIT_MS));
$('quality').addEventListener('change', (e) => {
  state.connection?.send({ action: 'quality', mode: e.target.value }).catch(() => {});
});
$('screen').addEventListener('pointerdown', () => input.focus());
// Folded away, the panel leaves its width to the picture (the screen's size change lays it out again).
$('panel-toggle').addEventListener('click', () => {
  const fold = !$('side-panel').hidden;
  $('side-panel').hidden = fold;
  $('panel-toggle').setAttribute('aria-expanded', String(!fold));
  $('panel-toggle').textContent = fold ? 'Show panel' : 'Hide panel';
});
new ResizeObserver(layout).observe($('screen'));
addEventListener('pagehide', () => endSession());
showView('sign-in');

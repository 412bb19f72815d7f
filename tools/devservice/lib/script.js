// Scripted behaviour queued by tests through the control interface.
import { HttpError, isObject } from './http_util.js';

const HOST_STEP_KEYS = new Set(['refuse', 'silence', 'first', 'second', 'close_after_ms', 'abrupt', 'oversized']);
const HTTP_RULE_KEYS = new Set(['method', 'path', 'status', 'body', 'content_type', 'times', 'delay_ms']);

export class Script {
  #hostSteps = [];
  #httpRules = [];

  add({ host = [], http = [] }) {
    if (!Array.isArray(host) || !Array.isArray(http)) throw new HttpError(400, '"host" and "http" must be arrays.');
    host.forEach((step) => checkKeys(step, HOST_STEP_KEYS, 'host step'));
    http.forEach((rule) => checkKeys(rule, HTTP_RULE_KEYS, 'http rule'));
    this.#hostSteps.push(...host.map(normaliseHostStep));
    this.#httpRules.push(...http.map(normaliseHttpRule));
    return this.pending();
  }

  // Every attempt on the host endpoint takes one step, accepted or not.
  nextHostStep() {
    return this.#hostSteps.shift() ?? null;
  }

  takeHttpRule(method, path) {
    const index = this.#httpRules.findIndex((rule) => matches(rule, method, path));
    if (index < 0) return null;
    const rule = this.#httpRules[index];
    if (--rule.times <= 0) this.#httpRules.splice(index, 1);
    return rule;
  }

  pending() {
    return { host: this.#hostSteps.length, http: this.#httpRules.length };
  }

  clear() {
    this.#hostSteps = [];
    this.#httpRules = [];
  }
}

function checkKeys(value, allowed, what) {
  if (!isObject(value)) throw new HttpError(400, `Each ${what} must be an object.`);
  const unknown = Object.keys(value).filter((k) => !allowed.has(k));
  if (unknown.length) throw new HttpError(400, `Unknown ${what} member: ${unknown.join(', ')}`);
}

function normaliseHostStep(step) {
  const number = (name) => {
    const v = step[name];
    if (v !== undefined && !(Number.isInteger(v) && v >= 0)) throw new HttpError(400, `"${name}" must be a whole number.`);
    return v;
  };
  const text = (name) => {
    if (step[name] !== undefined && typeof step[name] !== 'string') throw new HttpError(400, `"${name}" must be text.`);
    return step[name];
  };
  const refuse = number('refuse');
  if (refuse !== undefined && (refuse < 200 || refuse > 599 || refuse === 101)) {
    throw new HttpError(400, '"refuse" must be an HTTP status.');
  }
  return {
    refuse,
    silence: step.silence === true,
    first: text('first'),
    second: text('second'),
    closeAfterMs: number('close_after_ms'),
    abrupt: step.abrupt === true,
    oversized: number('oversized'),
  };
}

function normaliseHttpRule(rule) {
  for (const name of ['method', 'path', 'content_type']) {
    if (rule[name] !== undefined && typeof rule[name] !== 'string') throw new HttpError(400, `"${name}" must be text.`);
  }
  if (rule.delay_ms !== undefined && !(Number.isInteger(rule.delay_ms) && rule.delay_ms >= 0)) {
    throw new HttpError(400, '"delay_ms" must be a whole number.');
  }
  const status = rule.status ?? 200;
  if (!Number.isInteger(status) || status < 200 || status > 599) throw new HttpError(400, '"status" must be an HTTP status.');
  const times = rule.times ?? 1;
  if (!Number.isInteger(times) || times < 1) throw new HttpError(400, '"times" must be a whole number of at least 1.');
  return {
    method: rule.method?.toUpperCase(),
    path: rule.path,
    status,
    // Text is sent as it is, so a test can send HTML, nothing, or broken JSON.
    body: rule.body === undefined ? '' : typeof rule.body === 'string' ? rule.body : JSON.stringify(rule.body),
    contentType: rule.content_type ?? 'application/json',
    times,
    delayMs: rule.delay_ms ?? 0,
  };
}

// A path ending in "*" matches every path that starts with the part before it.
function matches(rule, method, path) {
  if (rule.method && rule.method !== method) return false;
  if (rule.path === undefined) return true;
  return rule.path.endsWith('*') ? path.startsWith(rule.path.slice(0, -1)) : rule.path === path;
}

// Accounts, login tokens and devices, all in memory.
import { randomBytes } from 'node:crypto';
import { HttpError } from './http_util.js';

export const LOGIN_TOKEN_LIFETIME_MS = 60 * 60 * 1000;

export class Store {
  health = true; // what GET /api/health reports; switched through control
  #accounts = new Map(); // lower-case email -> { email, password, otp, vaultSalt }
  #logins = new Map(); // login token -> { email, expires }
  #devices = new Map(); // id -> { id, token, name, created, email, vault }
  #deviceTokens = new Map(); // device token -> id
  #tokenLifetimeMs;
  #now;

  constructor({ tokenLifetimeMs = LOGIN_TOKEN_LIFETIME_MS, now = Date.now } = {}) {
    this.#tokenLifetimeMs = tokenLifetimeMs;
    this.#now = now;
  }

  // Creates the account, or updates password and one-time code of an existing one
  // (its salt and devices stay), so repeated test set-ups need no clean-up.
  saveAccount({ email, password, otp }) {
    if (typeof email !== 'string' || !email.trim()) throw new HttpError(400, 'An email is required.');
    if (typeof password !== 'string' || !password) throw new HttpError(400, 'A password is required.');
    if (otp !== undefined && otp !== null && typeof otp !== 'string') throw new HttpError(400, 'otp must be text.');
    const key = accountKey(email);
    const existing = this.#accounts.get(key);
    const account = existing ?? { email: email.trim(), vaultSalt: randomBytes(16).toString('base64') };
    account.password = password;
    account.otp = otp || null;
    this.#accounts.set(key, account);
    return { account, created: !existing };
  }

  account(email) {
    return typeof email === 'string' ? (this.#accounts.get(accountKey(email)) ?? null) : null;
  }

  login({ email, password, otp }) {
    const account = this.account(email);
    if (!account || account.password !== password) throw new HttpError(401, 'Invalid email or password.');
    if (account.otp !== null && otp !== account.otp) throw new HttpError(401, 'Invalid authenticator or recovery code.');
    const token = randomToken();
    this.#logins.set(token, { email: account.email, expires: this.#now() + this.#tokenLifetimeMs });
    return { token, vault_salt: account.vaultSalt };
  }

  accountForToken(token) {
    const login = token ? this.#logins.get(token) : undefined;
    if (!login) return null;
    if (this.#now() >= login.expires) {
      this.#logins.delete(token);
      return null;
    }
    return this.account(login.email);
  }

  addDevice(account, name, vault) {
    const device = {
      id: `dev-${randomBytes(6).toString('hex')}`,
      token: randomToken(),
      name,
      created: new Date(this.#now()).toISOString(),
      email: account.email,
      vault,
    };
    this.#devices.set(device.id, device);
    this.#deviceTokens.set(device.token, device.id);
    return device;
  }

  device(id) {
    return this.#devices.get(id) ?? null;
  }

  deviceForToken(token) {
    const id = token ? this.#deviceTokens.get(token) : undefined;
    return id ? this.device(id) : null;
  }

  removeDevice(id) {
    const device = this.#devices.get(id);
    if (!device) return false;
    this.#devices.delete(id);
    this.#deviceTokens.delete(device.token);
    return true;
  }

  devices() {
    return [...this.#devices.values()];
  }
}

// What the service answers at registration, members in this order.
export function deviceRecord(device) {
  return { id: device.id, token: device.token, name: device.name, created: device.created };
}

// What may be shown without giving away the device token.
export function publicDevice(device) {
  return { id: device.id, name: device.name, created: device.created, email: device.email };
}

function accountKey(email) {
  return email.trim().toLowerCase();
}

function randomToken() {
  return randomBytes(32).toString('base64url');
}

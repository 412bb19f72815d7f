// Starts a private service on ephemeral ports and offers short-hands for its API and control.
import { randomBytes } from 'node:crypto';
import { request } from 'node:http';
import { startService } from '../../server.js';
import { requestJson } from '../../viewer/scripted_viewer.js';
import { testCa, testTlsDir } from './tls.js';

export const PASSWORD = 'correct horse battery';

export async function startTestService(t, options = {}) {
  const service = await startService({ port: 0, controlPort: 0, stateDir: testTlsDir(), ...options });
  t.after(() => service.close());
  const ca = testCa();
  const wsUrl = service.url.replace('https:', 'wss:');

  const api = (path, { method, body, token } = {}) =>
    requestJson(service.url + path, { method: method ?? (body === undefined ? 'GET' : 'POST'), body, token, ca });

  // headers: sent as given (Host, Origin, Content-Type of the JSON body), for the refusal tests.
  const control = (path, body, { method, headers, raw } = {}) =>
    new Promise((resolve, reject) => {
      const payload = raw ?? (body === undefined ? undefined : JSON.stringify(body));
      // agent: false, as a kept-alive connection may be closed by the server (after 5 s idle) just as it is reused.
      const options = {
        agent: false,
        method: method ?? (payload === undefined ? 'GET' : 'POST'),
        headers: { ...(payload === undefined ? {} : { 'Content-Type': 'application/json' }), ...headers },
      };
      const req = request(service.controlUrl + path, options, (res) => {
        const chunks = [];
        res.on('data', (c) => chunks.push(c));
        res.on('end', () => resolve({ status: res.statusCode, body: JSON.parse(Buffer.concat(chunks).toString('utf8')) }));
      });
      req.on('error', reject);
      req.end(payload);
    });

  // A fresh account, signed in.
  const account = async ({ otp } = {}) => {
    const email = `user-${randomBytes(4).toString('hex')}@example.test`;
    await control('/control/accounts', { email, password: PASSWORD, otp });
    const login = await api('/api/auth/login', { body: { email, password: PASSWORD, otp: otp ?? '' } });
    return { email, password: PASSWORD, token: login.body.token, vaultSalt: login.body.vault_salt };
  };

  // A device registered through control; the record carries its device secret.
  const device = async (owner, name = 'Test computer') => (await control('/control/devices', { email: owner.email, name })).body;

  return { service, ca, wsUrl, api, control, account, device };
}

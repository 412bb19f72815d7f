// Release server: the signed release metadata and artifacts below "/downloads/updates/".
// handle() answers every request whose path begins with "/downloads/"; controlRoutes are merged
// into the control interface.
export function createReleaseServer({ stateDir, apiServer, requestLog }) {
  return {
    controlRoutes: {},
    handle(req, res) {
      res.writeHead(404, { 'Content-Type': 'text/plain' });
      res.end('Not found.');
    },
    reset() {},
  };
}

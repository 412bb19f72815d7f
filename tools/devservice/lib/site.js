// The viewer page: static files served at the service's origin.
export function createSite() {
  return {
    // True when the request was answered (a page or one of its files).
    handle(req, res) {
      return false;
    },
  };
}

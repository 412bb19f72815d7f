// The side panels of a session: clipboard, files (browse, download, upload) and photos.
import {
  Download, MAX_FILE, MAX_PHOTO, ROOTS, fileGetCommand, fileListCommand, newId, photoCommands, sameId, uploadCommands,
} from '/viewer/transfer.js';

const ANSWER_TIMEOUT_MS = 30000;
const CLIPBOARD_LIMIT = 8000;

const $ = (id) => document.getElementById(id);

export function sizeText(bytes) {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${(bytes / 1048576).toFixed(1)} MB`;
}

function show(element, text, ok = false) {
  element.textContent = text;
  element.classList.toggle('ok', ok);
}

// Calls onMessage(message) for each host message until it returns true; resolves then.
// 'progress' from onMessage restarts the clock. Rejects when the session closes or no
// progress is made for `idleMs`.
function follow(connection, onMessage, idleMs = ANSWER_TIMEOUT_MS) {
  return new Promise((resolve, reject) => {
    let timer;
    const arm = () => {
      clearTimeout(timer);
      timer = setTimeout(() => finish(reject, new Error('The computer did not answer in time.')), idleMs);
    };
    const onEvent = (event) => {
      try {
        const result = onMessage(event.detail);
        if (result === 'progress') arm();
        else if (result) finish(resolve);
      } catch (error) {
        finish(reject, error);
      }
    };
    const onClosed = () => finish(reject, new Error('The session ended before the computer answered.'));
    function finish(settle, value) {
      clearTimeout(timer);
      connection.removeEventListener('message', onEvent);
      connection.removeEventListener('closed', onClosed);
      settle(value);
    }
    connection.addEventListener('message', onEvent);
    connection.addEventListener('closed', onClosed);
    arm();
  });
}

// The first message for `id` of one of `types`.
function answer(connection, id, types) {
  let found;
  return follow(connection, (m) => {
    if (types.includes(m.type) && sameId(m.id, id)) found = m;
    return found !== undefined;
  }).then(() => found);
}

export class Panels {
  connection = null;
  #listing = 0; // the newest list request; older answers are dropped
  #downloading = false;

  constructor() {
    $('clipboard-get').addEventListener('click', () => this.clipboardGet());
    $('clipboard-set').addEventListener('click', () => this.clipboardSet());
    for (const button of document.querySelectorAll('[data-root]')) {
      button.addEventListener('click', () => this.list(button.dataset.root, ''));
    }
    $('upload-file').addEventListener('change', (e) => {
      const file = e.target.files[0];
      e.target.value = '';
      if (file) this.upload(file);
    });
    $('photo-file').addEventListener('change', (e) => {
      const file = e.target.files[0];
      e.target.value = '';
      if (file) this.photo(file);
    });
    dropZone($('upload-drop'), (file) => this.upload(file));
    dropZone($('photo-drop'), (file) => this.photo(file));
  }

  // A new session: the panels work on it and start from Documents.
  attach(connection) {
    this.connection = connection;
    this.#downloading = false;
    for (const id of ['clipboard-message', 'files-message', 'upload-message', 'photo-message']) show($(id), '');
    for (const id of ['download-progress', 'upload-progress', 'photo-progress']) $(id).hidden = true;
    $('file-list').replaceChildren();
    $('file-path').textContent = '';
  }

  async clipboardGet() {
    const message = $('clipboard-message');
    show(message, 'Reading the computer’s clipboard…', true);
    try {
      const id = newId('clip');
      await this.connection.send({ action: 'clipboard_get', id });
      const reply = await answer(this.connection, id, ['clipboard_result', 'transfer_error']);
      if (reply.type === 'transfer_error') {
        show(message, `The computer’s clipboard could not be read${reply.message ? `: ${reply.message}` : '.'}`);
        return;
      }
      $('clipboard-text').value = reply.text;
      show(message, `Got ${[...reply.text].length} characters from the computer’s clipboard.`, true);
      // Onto this device's clipboard too, where the browser allows it.
      navigator.clipboard?.writeText(reply.text).catch(() => {});
    } catch (error) {
      show(message, error.message);
    }
  }

  async clipboardSet() {
    const message = $('clipboard-message');
    const text = $('clipboard-text').value;
    if ([...text].length > CLIPBOARD_LIMIT) {
      show(message, `The clipboard takes at most ${CLIPBOARD_LIMIT} characters.`);
      return;
    }
    try {
      const id = newId('clip');
      await this.connection.send({ action: 'clipboard_set', id, text });
      const reply = await answer(this.connection, id, ['clipboard_result', 'transfer_error']);
      if (reply.type === 'transfer_error') show(message, `The computer’s clipboard was not changed${reply.message ? `: ${reply.message}` : '.'}`);
      else show(message, 'The text is on the computer’s clipboard.', true);
    } catch (error) {
      show(message, error.message);
    }
  }

  // The previous folder's entries go at once, so nothing listed belongs to another folder than the
  // one shown; a folder that cannot be shown stays empty.
  async list(root, path) {
    const message = $('files-message');
    const listing = ++this.#listing;
    for (const button of document.querySelectorAll('[data-root]')) {
      button.setAttribute('aria-selected', String(button.dataset.root === root));
    }
    this.#render(root, path, []);
    show(message, 'Loading…', true);
    try {
      const id = newId('list');
      await this.connection.send(fileListCommand(id, root, path));
      const reply = await answer(this.connection, id, ['file_list', 'transfer_error']);
      if (listing !== this.#listing) return;
      if (reply.type === 'transfer_error') {
        show(message, `This folder cannot be shown: ${reply.message}`);
        return;
      }
      this.#render(root, path, reply.entries ?? []);
      show(message, reply.entries?.length ? '' : 'This folder is empty.', true);
    } catch (error) {
      if (listing === this.#listing) show(message, error.message);
    }
  }

  // Each entry keeps the folder it was listed in.
  #render(root, folder, entries) {
    $('file-path').textContent = [root, folder].filter(Boolean).join('/') + '/';
    const items = [];
    if (folder) items.push(this.#entry('..', true, null, () => this.list(root, parentOf(folder))));
    for (const e of entries) {
      const path = folder ? `${folder}/${e.name}` : e.name;
      items.push(e.directory
        ? this.#entry(`${e.name}/`, true, null, () => this.list(root, path))
        : this.#entry(e.name, false, e.size, () => this.download(root, path, e.name)));
    }
    $('file-list').replaceChildren(...items);
  }

  #entry(label, folder, size, onClick) {
    const li = document.createElement('li');
    const button = document.createElement('button');
    button.type = 'button';
    button.className = folder ? 'entry folder' : 'entry file';
    button.textContent = label;
    button.title = folder ? `Open ${label}` : `Download ${label}`;
    button.addEventListener('click', onClick);
    li.append(button);
    if (size !== null) {
      const span = document.createElement('span');
      span.className = 'size';
      span.textContent = sizeText(size);
      li.append(span);
    }
    return li;
  }

  async download(root, path, name) {
    const message = $('files-message');
    const progress = $('download-progress');
    if (this.#downloading) {
      show(message, 'One download at a time: wait for the current one to finish.');
      return;
    }
    this.#downloading = true;
    const download = new Download(newId('get'));
    progress.value = 0;
    progress.hidden = false;
    show(message, `Downloading ${name}…`, true);
    try {
      const done = follow(this.connection, (m) => {
        if (!sameId(m.id, download.id)) return false;
        if (download.accept(m)) return true;
        if (download.size) progress.value = download.received / download.size;
        return 'progress';
      });
      await this.connection.send(fileGetCommand(download.id, root, path));
      await done;
      if (download.error !== null) {
        show(message, `${name} could not be downloaded: ${download.error}`);
        return;
      }
      const bytes = await download.bytes(); // size and SHA-256 checked here
      progress.value = 1;
      saveFile(bytes, download.name);
      show(message, `Downloaded ${download.name} (${sizeText(bytes.length)}), SHA-256 checked.`, true);
    } catch (error) {
      show(message, `${name} was not saved: ${error.message}`);
    } finally {
      this.#downloading = false;
      progress.hidden = true;
    }
  }

  async upload(file) {
    const message = $('upload-message');
    const progress = $('upload-progress');
    if (!this.connection || this.connection.phase !== 'connected') return show(message, 'Connect to the computer first.');
    if (file.size > MAX_FILE) return show(message, `${file.name} is larger than 25 MB, the most the computer accepts.`);
    progress.value = 0;
    progress.hidden = false;
    show(message, `Sending ${file.name}…`, true);
    try {
      const bytes = new Uint8Array(await file.arrayBuffer());
      const id = newId('put');
      let refused = null;
      const reply = answer(this.connection, id, ['file_saved', 'transfer_error']).then((m) => {
        if (m.type === 'transfer_error') refused = m;
        return m;
      });
      reply.catch(() => {});
      const commands = await uploadCommands(id, bytes, file.name);
      let sent = 0;
      for (const c of commands) {
        if (refused) break; // the host gave up on this upload: stop sending its chunks
        await this.connection.sendPaced(c);
        if (c.action === 'file_chunk') {
          sent += 1;
          progress.value = sent / (commands.length - 2);
        }
      }
      const m = await reply;
      if (m.type === 'transfer_error') show(message, `${file.name} was not saved on the computer: ${m.message}`);
      else show(message, `Saved on the computer as Downloads/Vivavivodo/${m.name}`, true);
    } catch (error) {
      show(message, `${file.name} was not sent: ${error.message}`);
    } finally {
      progress.hidden = true;
    }
  }

  async photo(file) {
    const message = $('photo-message');
    const progress = $('photo-progress');
    if (!this.connection || this.connection.phase !== 'connected') return show(message, 'Connect to the computer first.');
    if (file.size > MAX_PHOTO) return show(message, `${file.name} is larger than 8 MB, the most the computer accepts for a photo.`);
    const paste = $('photo-paste').checked;
    const open = $('photo-open').checked;
    progress.value = 0;
    progress.hidden = false;
    show(message, `Sending ${file.name}…`, true);
    try {
      const bytes = new Uint8Array(await file.arrayBuffer());
      const id = newId('photo');
      const reply = answer(this.connection, id, ['photo_saved', 'photo_error']);
      reply.catch(() => {});
      const commands = photoCommands(id, bytes, { paste, open });
      for (const [i, c] of commands.entries()) {
        await this.connection.sendPaced(c);
        progress.value = (i + 1) / commands.length;
      }
      const m = await reply;
      if (m.type === 'photo_error') {
        // A failed paste comes without "photo_saved" although the file was kept.
        const kept = paste ? ' If only the paste failed, the photo is still in Downloads/Vivavivodo.' : '';
        show(message, `The computer reported a problem with the photo: ${m.message}${kept}`);
        return;
      }
      const done = [`Saved as Downloads/Vivavivodo/${m.name}`];
      if (paste) done.push('pasted');
      if (open) done.push('opening');
      show(message, `${done.join(', ')}.`, true);
      // Opening can still fail after the save.
      if (open) {
        let failure;
        const openFailed = (e) => (failure = e.type === 'photo_error' && sameId(e.id, id) ? e : undefined) !== undefined;
        follow(this.connection, openFailed, 5000)
          .then(() => show(message, `Saved as Downloads/Vivavivodo/${m.name}, but it could not be opened: ${failure.message}`))
          .catch(() => {});
      }
    } catch (error) {
      show(message, `The photo was not sent: ${error.message}`);
    } finally {
      progress.hidden = true;
    }
  }
}

function parentOf(path) {
  const slash = path.lastIndexOf('/');
  return slash < 0 ? '' : path.slice(0, slash);
}

function saveFile(bytes, name) {
  const url = URL.createObjectURL(new Blob([bytes], { type: 'application/octet-stream' }));
  const link = document.createElement('a');
  link.href = url;
  link.download = name;
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), 60000);
}

function dropZone(zone, onFile) {
  zone.addEventListener('dragover', (e) => {
    e.preventDefault();
    zone.classList.add('over');
  });
  zone.addEventListener('dragleave', () => zone.classList.remove('over'));
  zone.addEventListener('drop', (e) => {
    e.preventDefault();
    zone.classList.remove('over');
    const file = e.dataTransfer?.files?.[0];
    if (file) onFile(file);
  });
}

export { ROOTS };

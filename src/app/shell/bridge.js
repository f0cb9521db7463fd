// The page's side of the command bridge, injected at document start into the app's own top frame.
// window.tarnwick.invoke(name, args) answers a Promise: resolved with the command's value, rejected with its error
// object or the bridge's rejection text. window.tarnwick.listen(event, handler) answers a Promise of the function
// that removes the listener; the handler receives {event, id, payload}. window.tarnwick.shell(name, args) calls a
// shell facility (dialog_open, dialog_save, set_theme, close_guard): resolved with its value, rejected with a text.
// The message handlers live in the script world of bridge_channel.js; calls reach them as DOM events on the top
// document and come back the same way.
(() => {
  'use strict';
  if (window.top !== window || Object.prototype.hasOwnProperty.call(window, 'tarnwick')) return;

  // Calls waiting for their answer, by id.
  const waiting = new Map();
  let nextCall = 1;
  document.addEventListener('tarnwick-bridge-answer', (event) => {
    const answer = event.detail;
    const call = answer && waiting.get(answer.id);
    if (!call) return;
    waiting.delete(answer.id);
    if (answer.ok) call.resolve(answer.text);
    else call.reject(answer.error);
  });

  // Posts one message to a channel ("bridge" or "shell"); answers a Promise of the handler's reply text.
  const relay = (channel, message) =>
    new Promise((resolve, reject) => {
      const id = nextCall++;
      waiting.set(id, { resolve, reject });
      document.dispatchEvent(new CustomEvent('tarnwick-bridge-call', { detail: { id, channel, message } }));
    });

  // The largest attachment the journal takes (50 MiB); larger bytes are refused here, before they are copied.
  const maxBytes = 52428800;
  const tooLarge = 'invalid bridge message: a byte buffer is larger than 50 MB';

  const asBytes = (value) => {
    if (value instanceof Uint8Array) return value;
    if (value instanceof ArrayBuffer) return new Uint8Array(value);
    return null;
  };

  const toBase64 = (bytes) => {
    const parts = [];
    for (let i = 0; i < bytes.length; i += 0x8000) {
      parts.push(String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000)));
    }
    return btoa(parts.join(''));
  };

  // Byte buffers travel beside the message text, one base64 text each (the message channel carries strings
  // whole but not typed arrays); their places in the arguments hold null and the message names the buffer.
  const encode = (cmd, args) => {
    const buffers = [];
    const whole = asBytes(args);
    if (whole) {
      if (whole.length > maxBytes) throw tooLarge;
      buffers.push(toBase64(whole));
      return { text: JSON.stringify({ cmd, raw: 0 }), buffers };
    }
    const bytes = [];
    const paths = new WeakMap();
    const text = JSON.stringify(args === undefined ? {} : args, function (key, value) {
      const base = paths.get(this);
      const path = base === undefined ? [] : base.concat([Array.isArray(this) ? Number(key) : key]);
      const buffer = asBytes(value);
      if (buffer) {
        if (buffer.length > maxBytes) throw tooLarge;
        bytes.push({ path, buffer: buffers.length });
        buffers.push(toBase64(buffer));
        return null;
      }
      if (value !== null && typeof value === 'object') paths.set(value, path);
      return value;
    });
    const message = '{"cmd":' + JSON.stringify(cmd) + ',"args":' + text + ',"bytes":' + JSON.stringify(bytes) + '}';
    return { text: message, buffers };
  };

  const invoke = (cmd, args) => {
    let message;
    try {
      message = encode(String(cmd), args);
    } catch (error) {
      // A value that cannot be encoded (a cycle, a detached buffer, bytes past the limit) rejects the call.
      return Promise.reject(String(error));
    }
    return relay('bridge', message).then((text) => {
      const reply = JSON.parse(text);
      if (reply.ok) return reply.value;
      throw reply.value;
    });
  };

  const shell = (name, args) => {
    let message;
    try {
      message = JSON.stringify({ name: String(name), args: args === undefined ? {} : args });
    } catch (error) {
      return Promise.reject(String(error));
    }
    return relay('shell', message).then((text) => {
      const reply = JSON.parse(text);
      if (reply.ok) return reply.value;
      throw reply.value;
    });
  };

  const listeners = new Map();
  let nextId = 1;

  const listen = (event, handler) => {
    if (typeof handler !== 'function') return Promise.reject('listen needs a handler function');
    const name = String(event);
    if (!listeners.has(name)) listeners.set(name, new Set());
    const entry = { id: nextId++, handler };
    listeners.get(name).add(entry);
    return Promise.resolve(() => {
      const set = listeners.get(name);
      if (set) set.delete(entry);
    });
  };

  const emit = (name, payload) => {
    const set = listeners.get(name);
    if (!set) return;
    for (const entry of Array.from(set)) {
      try {
        entry.handler({ event: name, id: entry.id, payload });
      } catch (error) {
        console.error(error);
      }
    }
  };

  const attachmentUrl = (id) => 'tw-attachment://localhost/' + encodeURIComponent(String(id));

  Object.defineProperty(window, '__tarnwickBridgeEmit', { value: emit });
  Object.defineProperty(window, 'tarnwick', {
    value: Object.freeze({ invoke, listen, attachmentUrl, shell }),
    enumerable: true,
  });
})();

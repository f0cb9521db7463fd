// The shell's end of the command bridge inside the page, injected at document start into the app's own top frame
// in a script world of its own. Only this world has the message handlers, so no other frame (a sandboxed iframe,
// a document of another origin) can post to the shell; the page's script world reaches them only through the
// calls below, which travel as DOM events on the top document, where no frame of another origin can dispatch.
//
// A call: the event "tarnwick-bridge-call" with detail {id, channel: "bridge" | "shell", message}. Its answer:
// the event "tarnwick-bridge-answer" with detail {id, ok: true, text} (the handler's reply text) or
// {id, ok: false, error} (the rejection's text).
(() => {
  'use strict';
  if (window.top !== window) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channels = handlers && { bridge: handlers.tarnwick, shell: handlers.tarnwickShell };
  if (!channels || !channels.bridge || !channels.shell) return;

  const answer = (detail) => {
    document.dispatchEvent(new CustomEvent('tarnwick-bridge-answer', { detail }));
  };

  document.addEventListener('tarnwick-bridge-call', (event) => {
    const call = event.detail;
    if (call === null || typeof call !== 'object' || typeof call.id !== 'number') return;
    const id = call.id;
    const channel = channels[call.channel];
    if (!channel) {
      answer({ id, ok: false, error: 'unknown bridge channel' });
      return;
    }
    let posted;
    try {
      posted = channel.postMessage(call.message);
    } catch (error) {
      answer({ id, ok: false, error: String(error && error.message ? error.message : error) });
      return;
    }
    posted.then(
      (text) => answer({ id, ok: true, text: String(text) }),
      (error) => answer({ id, ok: false, error: String(error && error.message ? error.message : error) }),
    );
  });
})();

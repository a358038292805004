// Installed into every page before its own scripts. Only pages from the client's own origin get
// the bridge; the host checks the origin again on every message. The webview's transport is the
// only part of a toolkit here: `post` sends one message and resolves with the host's answer
// envelope (a JSON text). `features` says once what this host provides the pages.
(() => {
  if (location.origin !== "@PAGE_ORIGIN@" || window.hostBridge) return;
  const post = (@POST_MESSAGE@);
  const call = async (message) => {
    const answer = JSON.parse(await post(message));
    if (answer.ok) return answer.value;
    throw answer.error;  // a bare string, never an Error object
  };
  const validName = (name) => typeof name === "string" && /^[A-Za-z0-9\-\/:_]+$/.test(name);
  const listeners = new Map();

  const bridge = Object.freeze({
    features: Object.freeze({ drawsOrb: @DRAWS_ORB@, needsCollectorNudge: @NEEDS_COLLECTOR_NUDGE@, announces: @ANNOUNCES@ }),
    invoke(command, args) {
      return call({ kind: "invoke", command: String(command), args: args === undefined ? {} : args });
    },
    listen(event, handler) {
      if (!validName(event)) return Promise.reject("invalid event name " + JSON.stringify(event));
      if (typeof handler !== "function") return Promise.reject("listen needs a handler");
      if (!listeners.has(event)) listeners.set(event, []);
      listeners.get(event).push(handler);
      return Promise.resolve(() => {
        const list = listeners.get(event) || [];
        const at = list.indexOf(handler);
        if (at >= 0) list.splice(at, 1);
      });
    },
    emit(event, payload) {
      if (!validName(event)) return Promise.reject("invalid event name " + JSON.stringify(event));
      return call({ kind: "emit", event, payload: payload === undefined ? null : payload }).then(() => undefined);
    },
  });
  Object.defineProperty(window, "hostBridge", { value: bridge, enumerable: false });
  Object.defineProperty(window, "__dorvexDeliver", {
    enumerable: false,
    value: (event, payload) => {
      for (const handler of (listeners.get(event) || []).slice()) {
        try { handler({ event, payload }); } catch (error) { console.error(error); }
      }
    },
  });

  // Drag region: only the pressed element itself counts, not its ancestors.
  document.addEventListener("mousedown", (e) => {
    const target = e.target;
    if (!(target instanceof Element) || !target.hasAttribute("data-drag-region")) return;
    if (target.getAttribute("data-drag-region") === "false" || e.button !== 0) return;
    if (e.detail !== 1 && e.detail !== 2) return;
    e.preventDefault();
    e.stopImmediatePropagation();
    post({ kind: "drag", clicks: e.detail }).catch(() => {});
  });

  // External links that ask for a new window open in the default browser.
  document.addEventListener("click", (e) => {
    const link = e.target instanceof Element ? e.target.closest("a") : null;
    if (!link || link.target !== "_blank" || !/^(https?:\/\/|mailto:|tel:)/.test(link.href)) return;
    e.preventDefault();
    bridge.invoke("open_external", { path: link.href }).catch(() => {});
  });

  if (@DEV_CONSOLE@) {
    for (const level of ["log", "info", "warn", "error", "debug"]) {
      const original = console[level].bind(console);
      console[level] = (...args) => {
        original(...args);
        const text = args.map((a) => {
          if (typeof a === "string") return a;
          if (a instanceof Error) return String(a);
          try { return JSON.stringify(a); } catch { return String(a); }
        }).join(" ");
        post({ kind: "console", level, text }).catch(() => {});
      };
    }
  }
})();

// The page's side of the desktop shell. The shell injects this script at
// document start into every top-level page it shows; pages come only from
// its own scheme: tavlo://app/index.html (the main window) and
// tavlo://app/area?station=ID (an area window; ID is "all" for every work
// area). The page's origin is tavlo://app, a secure origin; it may fetch its
// own files and, once the hub (or the station's proxy) runs, its port on
// 127.0.0.1 over http and ws, nothing else. The port is chosen as the role
// starts; a page served before is served again.
//
//   window.tavlo.invoke(name, args = {}) -> Promise
//       a desktop command; resolves with its JSON answer; rejects with the
//       {code, message} object of a command error, or with a plain string
//       (the errors of open_area_window and get_hub_endpoint, an unknown
//       command, a missing or mistyped argument, a window that may not call)
//   window.tavlo.revealFile(path) -> Promise<null>  (only under the data folder)
//   window.tavlo.restart() -> Promise that does not settle
//   window.tavlo.updater.status() -> Promise<{enabled, version}>
//   window.tavlo.updater.check() -> Promise<{version, notes} | null>
//   window.tavlo.updater.install() -> Promise (the application restarts)
//   window.tavlo.app -> {name, version}
//   window.Notification: the shell's desktop notifications; permission is
//       the shell's ("granted" or "denied"), requestPermission answers it.
//
// A click on an http, https, mailto or tel link that asks for a new window
// (target _blank, Ctrl or Shift) opens the system's handler; every other
// navigation away from tavlo://app is refused.
(() => {
  "use strict";
  const shell = __TAVLO_SHELL__;
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tavlo;
  const call = (name, args) => {
    if (!channel) return Promise.reject("the desktop shell is not available");
    let message;
    try {
      message = JSON.stringify({ name: String(name), args: args === undefined ? {} : args });
    } catch (e) {
      return Promise.reject(`command \`${name}\`: its arguments are not JSON`);
    }
    return channel.postMessage(message).then((text) => {
      const settled = JSON.parse(text);
      if (settled.ok) return settled.value;
      throw settled.value;
    });
  };
  const tavlo = Object.freeze({
    invoke: (name, args) => call(name, args),
    revealFile: (path) => call("opener:reveal", { path }),
    restart: () => call("process:restart", {}),
    updater: Object.freeze({
      status: () => call("updater:status", {}),
      check: () => call("updater:check", {}),
      install: () => call("updater:install", {}),
    }),
    app: Object.freeze({ name: shell.name, version: shell.version }),
  });
  Object.defineProperty(window, "tavlo", { value: tavlo, enumerable: true });

  let permission = shell.notification;
  let counter = 0;
  class Notification extends EventTarget {
    static get permission() { return permission; }
    static requestPermission(callback) {
      const answer = Promise.resolve(permission);
      if (typeof callback === "function") answer.then(callback);
      return answer;
    }
    constructor(title, options = {}) {
      super();
      if (arguments.length === 0) throw new TypeError("Notification needs a title");
      this.title = String(title);
      this.body = options.body === undefined ? "" : String(options.body);
      this.tag = options.tag === undefined ? "" : String(options.tag);
      this.data = options.data === undefined ? null : options.data;
      this.onclick = null;
      this.onshow = null;
      this.onclose = null;
      this.onerror = null;
      this._id = this.tag || `n${++counter}`;
      if (permission !== "granted") {
        queueMicrotask(() => this._fire("error"));
        return;
      }
      call("notification:notify", { id: this._id, title: this.title, body: this.body })
        .then(() => this._fire("show"), () => this._fire("error"));
    }
    close() {
      call("notification:close", { id: this._id }).then(() => this._fire("close"), () => {});
    }
    _fire(type) {
      const event = new Event(type);
      const handler = this["on" + type];
      if (typeof handler === "function") handler.call(this, event);
      this.dispatchEvent(event);
    }
  }
  Object.defineProperty(window, "Notification", { value: Notification, writable: false, configurable: false });
})();

# A station's view of the network in the mDNS tests: browses for the hub's
# service type on 127.0.0.1 and prints one JSON line per change it sees.
# Ends when its standard input is closed.
import json
import sys

from zeroconf import IPVersion, ServiceBrowser, ServiceListener, Zeroconf

TYPE = "_tavlo._tcp.local."


def txt_entries(raw):
    out, i = [], 0
    while raw and i < len(raw):
        n = raw[i]
        out.append(raw[i + 1:i + 1 + n].decode("utf-8", "replace"))
        i += 1 + n
    return out


class Listener(ServiceListener):
    def emit(self, event, zc, type_, name):
        line = {"event": event, "name": name}
        if event != "removed":
            info = zc.get_service_info(type_, name, timeout=3000)
            if info is not None:
                line.update(port=info.port, server=info.server, txt=txt_entries(info.text),
                            addresses=info.parsed_addresses())
        print(json.dumps(line), flush=True)

    def add_service(self, zc, type_, name):
        self.emit("added", zc, type_, name)

    def update_service(self, zc, type_, name):
        self.emit("updated", zc, type_, name)

    def remove_service(self, zc, type_, name):
        self.emit("removed", zc, type_, name)


zc = Zeroconf(interfaces=["127.0.0.1"], ip_version=IPVersion.V4Only)
browser = ServiceBrowser(zc, TYPE, Listener())
print(json.dumps({"event": "ready"}), flush=True)
sys.stdin.read()
browser.cancel()
zc.close()

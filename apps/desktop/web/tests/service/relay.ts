// A relay between a paired register and the hub that can catch a request's
// answer: the request passes to the hub whole, and what the hub says after it
// (read from the TLS records, which stay sealed) is held back until the test
// lets it pass or cuts the connection, as a link that loses an answer does.
import { connect, createServer, type Server, type Socket } from 'node:net';

const APPLICATION_DATA = 23;

/** A connection whose answer is held. */
export interface Caught {
  /** The held answer goes on to the register, and so does the rest. */
  release(): void;
  /** The answer is lost: both sides of the connection are closed. */
  cut(): void;
}

export class AnswerRelay {
  port = 0;
  private server: Server;
  private sockets = new Set<Socket>();
  private waiting: ((c: Caught) => void) | null = null;

  private constructor(private readonly target: number) {
    this.server = createServer((inner) => this.relay(inner));
  }

  /** A relay on a free port of 127.0.0.1 to `target` there. */
  static async to(target: number): Promise<AnswerRelay> {
    const r = new AnswerRelay(target);
    await new Promise<void>((ok) => r.server.listen(0, '127.0.0.1', ok));
    r.port = (r.server.address() as { port: number }).port;
    return r;
  }

  /** The next connection made from now on has its answer held; answers it once the request has gone to the hub. */
  catchNext(): Promise<Caught> {
    return new Promise((ok) => (this.waiting = ok));
  }

  async close(): Promise<void> {
    for (const s of this.sockets) s.destroy();
    await new Promise((ok) => this.server.close(ok));
  }

  private relay(inner: Socket) {
    const outer = connect(this.target, '127.0.0.1');
    for (const s of [inner, outer]) {
      this.sockets.add(s);
      s.on('close', () => this.sockets.delete(s));
    }
    inner.on('error', () => outer.destroy());
    outer.on('error', () => inner.destroy());
    inner.on('end', () => outer.end());
    outer.on('end', () => inner.end());

    const catching = this.waiting;
    this.waiting = null;
    // the register's side, read record by record: its first sealed record ends the handshake on its side
    let head = Buffer.alloc(0);
    let left = 0;
    let sealed = false;
    let held: Buffer[] | null = null;
    const caught: Caught = {
      release: () => {
        const chunks = held ?? [];
        held = null;
        for (const c of chunks) inner.write(c);
      },
      cut: () => {
        inner.destroy();
        outer.destroy();
      },
    };
    inner.on('data', (d: Buffer) => {
      outer.write(d);
      if (sealed || !catching) return;
      let at = 0;
      while (at < d.length && !sealed) {
        if (left > 0) {
          const n = Math.min(left, d.length - at);
          left -= n;
          at += n;
          continue;
        }
        const part = d.subarray(at, at + 5 - head.length);
        head = Buffer.concat([head, part]);
        at += part.length;
        if (head.length < 5) break;
        const type = head[0];
        left = head.readUInt16BE(3);
        head = Buffer.alloc(0);
        if (type === APPLICATION_DATA) {
          sealed = true;
          held = [];
          // the request goes in this flight; the hub has it a moment later
          setTimeout(() => catching(caught), 50);
        }
      }
    });
    outer.on('data', (d: Buffer) => {
      if (held) held.push(Buffer.from(d));
      else inner.write(d);
    });
  }
}

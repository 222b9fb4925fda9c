// A link that can go silent: a TCP relay that, once cut, drops whatever either
// side sends and closes nothing, as a switch that drops every packet or a
// pulled cable does. New connections while cut are taken and left unanswered.
import { createServer, connect, type Server, type Socket } from 'node:net';

export class SilentLink {
  port = 0;
  private cutAt: number | null = null;
  private server: Server;
  private sockets = new Set<Socket>();

  private constructor(private readonly target: number) {
    this.server = createServer((inner) => {
      this.sockets.add(inner);
      inner.on('close', () => this.sockets.delete(inner));
      inner.on('error', () => undefined);
      if (this.cutAt !== null) return;
      const outer = connect(this.target, '127.0.0.1');
      this.sockets.add(outer);
      outer.on('close', () => this.sockets.delete(outer));
      outer.on('error', () => inner.destroy());
      inner.on('error', () => outer.destroy());
      inner.on('data', (d) => this.cutAt === null && outer.write(d));
      outer.on('data', (d) => this.cutAt === null && inner.write(d));
      // a close while the link is up passes as it would
      inner.on('end', () => this.cutAt === null && outer.end());
      outer.on('end', () => this.cutAt === null && inner.end());
    });
  }

  /** A relay on a free port of 127.0.0.1 to `target` there. */
  static async to(target: number): Promise<SilentLink> {
    const l = new SilentLink(target);
    await new Promise<void>((r) => l.server.listen(0, '127.0.0.1', r));
    l.port = (l.server.address() as { port: number }).port;
    return l;
  }

  /** From now on nothing passes; answers when it was cut (ms since the epoch). */
  cut(): number {
    this.cutAt = Date.now();
    return this.cutAt;
  }

  /** The link works again for the connections made from now on (the cut ones stay dead). */
  mend(): void {
    this.cutAt = null;
    for (const s of this.sockets) s.destroy();
  }

  async close(): Promise<void> {
    for (const s of this.sockets) s.destroy();
    await new Promise((r) => this.server.close(r));
  }
}

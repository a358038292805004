// A pointer for tests under a wlroots compositor: the virtual-pointer protocol
// (zwlr_virtual_pointer_v1) spoken straight on the Wayland socket. A headless compositor's seat
// has no pointer until some device is there, and without one no click reaches a window; this one
// stays connected until closed, as a mouse would.
import { createConnection } from 'node:net';

const BTN_LEFT = 0x110;

export class VirtualPointer {
  // Connects to the compositor at `socketPath` (an absolute path) and makes the pointer.
  static async connect(socketPath) {
    const pointer = new VirtualPointer(createConnection(socketPath));
    await pointer.#setUp();
    return pointer;
  }

  #socket;
  #input = Buffer.alloc(0);
  #globals = new Map();
  #waiting = new Map();  // callback id → resolve
  #failed = null;
  #nextId = 2;
  #pointer = 0;

  constructor(socket) {
    this.#socket = socket;
    socket.on('data', (chunk) => this.#read(chunk));
    socket.on('error', (err) => { this.#failed = err; });
  }

  #send(object, opcode, words) {
    const body = Buffer.concat(words.map((w) => (typeof w === 'string' ? VirtualPointer.#string(w) : VirtualPointer.#uint(w))));
    const header = Buffer.alloc(8);
    header.writeUInt32LE(object, 0);
    header.writeUInt32LE(((8 + body.length) << 16) | opcode, 4);
    this.#socket.write(Buffer.concat([header, body]));
  }

  static #uint(value) {
    const b = Buffer.alloc(4);
    b.writeUInt32LE(value >>> 0, 0);
    return b;
  }

  static #string(text) {
    const bytes = Buffer.from(`${text}\0`, 'utf8');
    const padded = Buffer.alloc(4 + Math.ceil(bytes.length / 4) * 4);
    padded.writeUInt32LE(bytes.length, 0);
    bytes.copy(padded, 4);
    return padded;
  }

  #read(chunk) {
    this.#input = Buffer.concat([this.#input, chunk]);
    while (this.#input.length >= 8) {
      const object = this.#input.readUInt32LE(0);
      const word = this.#input.readUInt32LE(4);
      const size = word >>> 16;
      const opcode = word & 0xffff;
      if (this.#input.length < size) break;
      const body = this.#input.subarray(8, size);
      if (object === 1 && opcode === 0) {
        this.#failed = new Error(`Wayland error ${body.readUInt32LE(4)}: ${body.subarray(12).toString('utf8')}`);
      } else if (object === 2 && opcode === 0) {
        const length = body.readUInt32LE(4);
        this.#globals.set(body.subarray(8, 8 + length - 1).toString('utf8'), body.readUInt32LE(0));
      } else if (opcode === 0 && this.#waiting.has(object)) {
        this.#waiting.get(object)();
        this.#waiting.delete(object);
      }
      this.#input = this.#input.subarray(size);
    }
  }

  // Resolves once the compositor has handled every request sent so far.
  #roundtrip() {
    const callback = this.#nextId++;
    const done = new Promise((resolve, reject) => {
      this.#waiting.set(callback, resolve);
      setTimeout(() => reject(this.#failed ?? new Error('the compositor did not answer')), 5000);
    });
    this.#send(1, 0, [callback]);  // wl_display.sync
    return done.then(() => {
      if (this.#failed) throw this.#failed;
    });
  }

  async #setUp() {
    this.#send(1, 1, [this.#nextId++]);  // wl_display.get_registry: id 2
    await this.#roundtrip();
    const name = this.#globals.get('zwlr_virtual_pointer_manager_v1');
    if (name === undefined) throw new Error('the compositor offers no zwlr_virtual_pointer_manager_v1');
    const manager = this.#nextId++;
    this.#send(2, 0, [name, 'zwlr_virtual_pointer_manager_v1', 1, manager]);  // wl_registry.bind
    this.#pointer = this.#nextId++;
    this.#send(manager, 0, [0, this.#pointer]);  // create_virtual_pointer on the default seat
    await this.#roundtrip();
  }

  #time() {
    return Number(process.hrtime.bigint() / 1000000n) >>> 0;
  }

  // Moves to (x, y) of a layout `width`×`height` pixels large.
  async move(x, y, width, height) {
    this.#send(this.#pointer, 1, [this.#time(), x, y, width, height]);  // motion_absolute
    this.#send(this.#pointer, 4, []);  // frame
    await this.#roundtrip();
  }

  async button(pressed) {
    this.#send(this.#pointer, 2, [this.#time(), BTN_LEFT, pressed ? 1 : 0]);
    this.#send(this.#pointer, 4, []);
    await this.#roundtrip();
  }

  // A left click at (x, y).
  async click(x, y, width, height) {
    await this.move(x, y, width, height);
    await this.button(true);
    await this.button(false);
  }

  close() {
    this.#socket.destroy();
  }
}

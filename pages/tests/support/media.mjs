// Microphone and transcription-stream helpers for the bubble tests.
//
//   writeWav(path, samples, rate)  a mono 16-bit PCM WAV file from integer samples.
//   micScript()                    an init script around getUserMedia: records each request's
//                                  constraints and every stream handed out (window.__mic), can hold
//                                  requests until the test grants or refuses them, and turns the
//                                  voice processing off so the fake microphone's file arrives as is;
//                                  the page's other audio constraints (a chosen device) go through.
//   micRequests(page) / micControl(page, 'grant' | 'refuse', index)
//   startStreamServer()            a WebSocket server on 127.0.0.1 recording every connection:
//                                  { origin, connections: [{ url, messages, closedAt, closeCode,
//                                    send(obj|text), frames() }], requests, holdOpen, release(),
//                                    refuseNext, onConnection, close() }; messages are { text } or
//                                  { binary: Buffer }, with `at`. While holdOpen is set, openings
//                                  wait for release(); while refuseNext is above 0, each opening
//                                  takes one off it and has its TCP connection cut; onConnection,
//                                  if set, hears each new connection first.
//   startSilentServer()            accepts connections and never answers: { origin, close() }.
import { writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { createServer as createTcpServer } from 'node:net';
import { WebSocketServer } from 'ws';
import { wavFile } from '../../../devservice/wav.mjs';

export function writeWav(path, samples, rate = 16000) {
  const data = Buffer.alloc(samples.length * 2);
  samples.forEach((s, i) => data.writeInt16LE(s, i * 2));
  writeFileSync(path, wavFile(data, rate));
}

function installMic() {
  const real = navigator.mediaDevices.getUserMedia.bind(navigator.mediaDevices);
  const mic = { hold: false, requests: [], streams: [], pending: [] };
  window.__mic = mic;
  // Gain control and noise suppression would reshape the test signal; the page's own request is
  // recorded above and checked by the tests.
  const open = (constraints) => {
    const asked = constraints && typeof constraints.audio === 'object' ? constraints.audio : {};
    return real({ audio: { ...asked, echoCancellation: false, noiseSuppression: false, autoGainControl: false } })
      .then((stream) => { mic.streams.push(stream); return stream; });
  };
  navigator.mediaDevices.getUserMedia = (constraints) => {
    mic.requests.push(JSON.parse(JSON.stringify(constraints)));
    if (!mic.hold) return open(constraints);
    return new Promise((resolve, reject) => mic.pending.push({
      grant: () => open(constraints).then(resolve, reject),
      refuse: () => reject(new DOMException('Permission denied', 'NotAllowedError')),
    }));
  };
}

export function micScript({ hold = false } = {}) {
  return `(${installMic})(); window.__mic.hold = ${JSON.stringify(hold)};`;
}

export function micRequests(page) {
  return page.evaluate(() => window.__mic.requests);
}

export function micControl(page, action, index) {
  return page.evaluate(([a, i]) => window.__mic.pending[i][a](), [action, index]);
}

export function liveTracks(page) {
  return page.evaluate(() => window.__mic.streams.flatMap((s) => s.getTracks()).filter((t) => t.readyState === 'live').length);
}

export async function startStreamServer() {
  const http = createServer((req, res) => res.writeHead(404).end());
  const server = new WebSocketServer({ noServer: true });
  const connections = [];
  const held = [];
  const stream = {
    connections,
    holdOpen: false,
    requests: 0,
    refuseNext: 0,
    onConnection: null,
    // Lets the held openings complete, oldest first.
    release: () => { for (const open of held.splice(0)) open(); },
  };
  http.on('upgrade', (req, socket, head) => {
    stream.requests++;
    if (stream.refuseNext > 0) {
      stream.refuseNext--;
      socket.destroy();
      return;
    }
    const open = () => { if (!socket.destroyed) server.handleUpgrade(req, socket, head, (ws) => server.emit('connection', ws, req)); };
    if (stream.holdOpen) held.push(open); else open();
  });
  server.on('connection', (socket, request) => {
    const connection = {
      url: request.url,
      messages: [],
      openedAt: Date.now(),
      closedAt: null,
      closeCode: null,
      socket,
      send: (message) => socket.send(typeof message === 'string' ? message : JSON.stringify(message)),
      frames: () => connection.messages.filter((m) => m.binary).map((m) => m.binary),
    };
    socket.on('message', (data, isBinary) => {
      const at = Date.now();
      connection.messages.push(isBinary ? { binary: Buffer.from(data), at } : { text: data.toString(), at });
    });
    socket.on('close', (code) => {
      connection.closedAt = Date.now();
      connection.closeCode = code;
    });
    connections.push(connection);
    if (stream.onConnection) stream.onConnection(connection);
  });
  await new Promise((resolve) => http.listen(0, '127.0.0.1', resolve));
  stream.origin = `http://127.0.0.1:${http.address().port}`;
  stream.close = () => new Promise((resolve) => {
    for (const client of server.clients) client.terminate();
    http.closeAllConnections();
    http.close(resolve);
  });
  return stream;
}

export async function startSilentServer() {
  const sockets = new Set();
  const server = createTcpServer((socket) => {
    sockets.add(socket);
    socket.on('error', () => {});
    socket.on('close', () => sockets.delete(socket));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    origin: `http://127.0.0.1:${server.address().port}`,
    close: () => new Promise((resolve) => {
      for (const socket of sockets) socket.destroy();
      server.close(resolve);
    }),
  };
}

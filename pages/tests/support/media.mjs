// Microphone and transcription-stream helpers for the bubble tests.
//
//   writeWav(path, samples, rate)  a mono 16-bit PCM WAV file from integer samples.
//   micScript()                    an init script around getUserMedia: records each request's
//                                  constraints and every stream handed out (window.__mic), can hold
//                                  requests until the test grants or refuses them, and turns the
//                                  voice processing off so the fake microphone's file arrives as is.
//   micRequests(page) / micControl(page, 'grant' | 'refuse', index)
//   startStreamServer()            a WebSocket server on 127.0.0.1 recording every connection:
//                                  { origin, connections: [{ url, messages, closedAt, send(obj|text) }],
//                                    close() }; messages are { text } or { binary: Buffer }, with `at`.
import { writeFileSync } from 'node:fs';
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
  const open = () => real({ audio: { echoCancellation: false, noiseSuppression: false, autoGainControl: false } })
    .then((stream) => { mic.streams.push(stream); return stream; });
  navigator.mediaDevices.getUserMedia = (constraints) => {
    mic.requests.push(JSON.parse(JSON.stringify(constraints)));
    if (!mic.hold) return open();
    return new Promise((resolve, reject) => mic.pending.push({
      grant: () => open().then(resolve, reject),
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
  const server = new WebSocketServer({ host: '127.0.0.1', port: 0 });
  await new Promise((resolve) => server.once('listening', resolve));
  const connections = [];
  server.on('connection', (socket, request) => {
    const connection = {
      url: request.url,
      messages: [],
      closedAt: null,
      socket,
      send: (message) => socket.send(typeof message === 'string' ? message : JSON.stringify(message)),
    };
    socket.on('message', (data, isBinary) => {
      const at = Date.now();
      connection.messages.push(isBinary ? { binary: Buffer.from(data), at } : { text: data.toString(), at });
    });
    socket.on('close', () => { connection.closedAt = Date.now(); });
    connections.push(connection);
  });
  return {
    origin: `http://127.0.0.1:${server.address().port}`,
    connections,
    close: () => new Promise((resolve) => {
      for (const client of server.clients) client.terminate();
      server.close(resolve);
    }),
  };
}

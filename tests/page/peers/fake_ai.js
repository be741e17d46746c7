// A stand-in for the AI providers on 127.0.0.1, as tests/peers/fake_ai_server does for the C++ tests:
// plain HTTP that records every request and answers in the provider's own wire format, Ollama's
// /api/chat (stream false) and OpenAI's /v1/chat/completions, with what the test's handler gives.
import { createServer } from 'node:http';

export class FakeAi {
  // `handler(request)` gives the answer's message content (a text), or {status, body} for a failure.
  static async start(handler, { delayMs = 0 } = {}) {
    const ai = new FakeAi();
    ai.requests = [];
    ai.handler = handler;
    ai.delayMs = delayMs;
    ai.server = createServer((req, res) => {
      let body = '';
      req.setEncoding('utf8');
      req.on('data', (c) => { body += c; });
      req.on('end', async () => {
        const record = { method: req.method, path: req.url, headers: req.headers, body };
        try { record.json = JSON.parse(body); } catch { record.json = null; }
        ai.requests.push(record);
        if (ai.delayMs) await new Promise((r) => setTimeout(r, ai.delayMs));
        const answer = await ai.handler(record);
        if (answer && typeof answer === 'object') {
          res.writeHead(answer.status, { 'Content-Type': 'application/json' });
          res.end(answer.body);
          return;
        }
        const model = record.json?.model || 'model';
        const reply = req.url.startsWith('/api/chat')
          ? { model, created_at: new Date().toISOString(), message: { role: 'assistant', content: String(answer) }, done: true }
          : { id: 'chatcmpl-1', object: 'chat.completion', created: Math.floor(Date.now() / 1000), model,
              choices: [{ index: 0, message: { role: 'assistant', content: String(answer) }, finish_reason: 'stop' }] };
        res.writeHead(200, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify(reply));
      });
    });
    await new Promise((r) => ai.server.listen(0, '127.0.0.1', r));
    ai.port = ai.server.address().port;
    return ai;
  }

  url(path) {
    return `http://127.0.0.1:${this.port}${path}`;
  }

  async stop() {
    this.server.closeAllConnections();
    await new Promise((r) => this.server.close(r));
  }
}

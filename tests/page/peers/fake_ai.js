// A stand-in for the AI providers that the page calls itself, on 127.0.0.1: plain HTTP speaking the
// OpenAI chat-completions format (POST /v1/chat/completions) and Ollama's /api/chat with stream false,
// with the cross-origin answers that the public services give a page. It records every request and
// answers in the order the test queued; with nothing queued it answers 500.
import { createServer } from 'node:http';

export function openaiAnswer(content) {
  return {
    status: 200,
    body: JSON.stringify({
      id: 'chatcmpl-test', object: 'chat.completion', model: 'gpt-4o-mini',
      choices: [{ index: 0, message: { role: 'assistant', content }, finish_reason: 'stop' }],
    }),
  };
}

export function ollamaAnswer(content) {
  return {
    status: 200,
    body: JSON.stringify({ model: 'llama3.2', created_at: '2026-01-01T00:00:00Z', message: { role: 'assistant', content }, done: true }),
  };
}

export function openaiError(status, message) {
  return { status, body: JSON.stringify({ error: { message, type: 'invalid_request_error' } }) };
}

const CORS = {
  'Access-Control-Allow-Origin': '*',
  'Access-Control-Allow-Methods': 'POST, GET, OPTIONS',
  'Access-Control-Allow-Headers': 'Content-Type, Authorization, x-api-key, anthropic-version',
  'Access-Control-Max-Age': '600',
};

export class FakeAi {
  static async start() {
    const s = new FakeAi();
    s.recorded = [];
    s.queue = [];
    s.server = createServer((req, res) => s.handle(req, res));
    await new Promise((resolve, reject) => {
      s.server.once('error', reject);
      s.server.listen(0, '127.0.0.1', resolve);
    });
    s.port = s.server.address().port;
    return s;
  }

  url(path) {
    return `http://127.0.0.1:${this.port}${path}`;
  }

  push(answer) {
    this.queue.push(answer);
  }

  // The chat requests received (preflights left out): {method, path, headers, body, json}.
  requests() {
    return this.recorded.slice();
  }

  handle(req, res) {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      if (req.method === 'OPTIONS') {
        res.writeHead(204, CORS);
        res.end();
        return;
      }
      const body = Buffer.concat(chunks).toString('utf8');
      let json = null;
      try {
        json = JSON.parse(body);
      } catch {
        json = null;
      }
      this.recorded.push({ method: req.method, path: req.url, headers: req.headers, body, json });
      const answer = this.queue.shift() || { status: 500, body: JSON.stringify({ error: { message: 'no scripted answer' } }) };
      res.writeHead(answer.status, { 'Content-Type': 'application/json', ...CORS });
      res.end(answer.body);
    });
  }

  async stop() {
    await new Promise((resolve) => this.server.close(resolve));
  }
}

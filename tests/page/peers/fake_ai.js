// A stand-in for the AI providers on 127.0.0.1, for page tests: HTTPS with the test certificate (or
// plain HTTP, as a local Ollama is reached), recording every request with its headers and body and
// answering as the test scripts it, in the OpenAI chat-completions, Anthropic messages and Ollama
// chat/tags formats. The page calls it from its own origin, so it answers CORS preflights as the real
// services do for browsers.
import { createServer as createHttpServer } from 'node:http';
import { createServer as createHttpsServer } from 'node:https';
import { readFileSync } from 'node:fs';

export const openaiText = (content, model = 'gpt-4o-mini') => ({
  body: {
    id: 'chatcmpl-test', object: 'chat.completion', created: 1700000000, model,
    choices: [{ index: 0, message: { role: 'assistant', content }, finish_reason: 'stop' }],
    usage: { prompt_tokens: 10, completion_tokens: 5, total_tokens: 15 },
  },
});

// An answer that asks for tool calls: [{name, arguments (object)}].
export const openaiToolCalls = (calls, model = 'gpt-4o-mini') => ({
  body: {
    id: 'chatcmpl-tools', object: 'chat.completion', created: 1700000000, model,
    choices: [{
      index: 0,
      message: {
        role: 'assistant', content: null,
        tool_calls: calls.map((c, i) => ({ id: `call_${i + 1}_${c.name}`, type: 'function', function: { name: c.name, arguments: JSON.stringify(c.arguments) } })),
      },
      finish_reason: 'tool_calls',
    }],
  },
});

export const anthropicText = (text) => ({
  body: { id: 'msg_test', type: 'message', role: 'assistant', content: [{ type: 'text', text }], stop_reason: 'end_turn' },
});

export const ollamaText = (content, model = 'llama3.2') => ({
  body: { model, created_at: '2024-01-01T00:00:00Z', message: { role: 'assistant', content }, done: true },
});

export const ollamaTags = (names) => ({
  body: { models: names.map((name) => ({ name, model: name, size: 1, digest: 'x' })) },
});

export const errorAnswer = (status, message) => ({ status, body: { error: { message, type: 'invalid_request_error' } } });

export class FakeAi {
  // `tls`: {cert, key} paths (tests/page/peers/pki.js); without it plain HTTP.
  static async start({ tls } = {}) {
    const ai = new FakeAi();
    ai.tls = Boolean(tls);
    ai.recorded = [];
    ai.queue = [];
    ai.handler = null;
    const listener = (req, res) => ai.serve(req, res);
    ai.server = tls
      ? createHttpsServer({ cert: readFileSync(tls.cert), key: readFileSync(tls.key) }, listener)
      : createHttpServer(listener);
    await new Promise((resolve, reject) => {
      ai.server.once('error', reject);
      ai.server.listen(0, '127.0.0.1', resolve);
    });
    ai.port = ai.server.address().port;
    return ai;
  }

  url(path = '') {
    return `${this.tls ? 'https' : 'http'}://127.0.0.1:${this.port}${path}`;
  }

  // Answers computed from each request (returning undefined falls back to the queue).
  handle(fn) {
    this.handler = fn;
  }

  // Answers given one per request, in order.
  push(...answers) {
    this.queue.push(...answers);
  }

  // Every request but the CORS preflights, in order.
  requests() {
    return this.recorded.filter((r) => r.method !== 'OPTIONS');
  }

  preflights() {
    return this.recorded.filter((r) => r.method === 'OPTIONS');
  }

  clear() {
    this.recorded = [];
    this.queue = [];
  }

  serve(req, res) {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', async () => {
      const body = Buffer.concat(chunks).toString('utf8');
      let json = null;
      try {
        json = body ? JSON.parse(body) : null;
      } catch { /* not JSON */ }
      const record = { method: req.method, path: req.url, headers: { ...req.headers }, body, json, at: Date.now() };
      this.recorded.push(record);
      const cors = {
        'Access-Control-Allow-Origin': req.headers.origin || '*',
        'Access-Control-Allow-Methods': 'GET, POST, OPTIONS',
        'Access-Control-Allow-Headers': req.headers['access-control-request-headers'] || 'authorization, content-type, x-api-key, anthropic-version',
        'Access-Control-Max-Age': '600',
        Vary: 'Origin',
      };
      if (req.method === 'OPTIONS') {
        res.writeHead(204, cors);
        res.end();
        return;
      }
      let answer = this.handler ? await this.handler(record) : undefined;
      if (answer === undefined) answer = this.queue.shift();
      if (answer === undefined) answer = errorAnswer(500, 'no scripted answer');
      if (answer.delayMs) await new Promise((r) => setTimeout(r, answer.delayMs));
      const text = typeof answer.body === 'string' ? answer.body : JSON.stringify(answer.body ?? {});
      res.writeHead(answer.status ?? 200, { 'Content-Type': answer.contentType || 'application/json', ...cors });
      res.end(text);
    });
  }

  async stop() {
    if (!this.server) return;
    this.server.closeAllConnections?.();
    await new Promise((r) => this.server.close(r));
    this.server = null;
  }
}

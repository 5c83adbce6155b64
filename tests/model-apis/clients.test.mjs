// The chat agent's model API stand-ins, read by the vendors' own client
// libraries: each library must take the stand-in's stream for a real answer
// of its API, text, reasoning, tool calls and usage alike.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import Anthropic from '@anthropic-ai/sdk';
import OpenAI from 'openai';
import { GoogleGenAI } from '@google/genai';

let standin;
let base;

before(async () => {
  const program = process.env.QM_MODEL_STANDIN;
  assert.ok(program, 'QM_MODEL_STANDIN names the stand-in program');
  standin = spawn(program, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const port = await new Promise((resolve, reject) => {
    let out = '';
    standin.stdout.on('data', (d) => {
      out += d;
      if (out.includes('\n')) resolve(out.trim());
    });
    standin.on('exit', (code) => reject(new Error(`the stand-in ended with ${code}`)));
  });
  base = `http://127.0.0.1:${port}`;
});

after(() => {
  standin.stdin.end();
});

const tool = {
  name: 'read_file',
  description: 'reads a file',
  schema: { type: 'object', properties: { path: { type: 'string' } } },
};

test('Anthropic Messages stream', async () => {
  const client = new Anthropic({ baseURL: base, apiKey: 'sk-ant-test', maxRetries: 0 });
  let streamed = '';
  const stream = client.messages.stream({
    model: 'm', max_tokens: 100, messages: [{ role: 'user', content: 'hi' }],
  });
  stream.on('text', (t) => { streamed += t; });
  const msg = await stream.finalMessage();
  assert.equal(streamed, 'hello from fake');
  assert.equal(msg.content[0].text, 'hello from fake');
  assert.equal(msg.stop_reason, 'end_turn');
  assert.equal(msg.usage.input_tokens, 12);
  assert.equal(msg.usage.cache_read_input_tokens, 3);
  assert.equal(msg.usage.cache_creation_input_tokens, 2);
  assert.equal(msg.usage.output_tokens, 7);

  const call = await client.messages.stream({
    model: 'm', max_tokens: 100,
    tools: [{ name: tool.name, description: tool.description, input_schema: tool.schema }],
    messages: [{ role: 'user', content: 'please use a tool' }],
  }).finalMessage();
  assert.equal(call.stop_reason, 'tool_use');
  const use = call.content.find((b) => b.type === 'tool_use');
  assert.deepEqual(use.input, { path: 'README.md' });
  assert.equal(use.name, 'read_file');

  const done = await client.messages.stream({
    model: 'm', max_tokens: 100,
    messages: [
      { role: 'user', content: 'please use a tool' },
      { role: 'assistant', content: call.content },
      { role: 'user', content: [{ type: 'tool_result', tool_use_id: use.id, content: '# readme' }] },
    ],
  }).finalMessage();
  assert.equal(done.content[0].text, 'done: tool ran');

  const think = await client.messages.stream({
    model: 'm', max_tokens: 100, messages: [{ role: 'user', content: 'think first' }],
  }).finalMessage();
  assert.equal(think.content[0].type, 'thinking');
  assert.equal(think.content[0].thinking, 'let me see');
  assert.equal(think.content[0].signature, 'c2lnbmVk');
});

test('OpenAI chat completions stream', async () => {
  const client = new OpenAI({ baseURL: `${base}/v1`, apiKey: 'sk-test', maxRetries: 0 });
  const chunks = await client.chat.completions.create({
    model: 'm', stream: true, stream_options: { include_usage: true },
    messages: [{ role: 'user', content: 'hi' }],
  });
  let text = '';
  let usage;
  for await (const c of chunks) {
    if (c.choices[0]?.delta?.content) text += c.choices[0].delta.content;
    if (c.usage) usage = c.usage;
  }
  assert.equal(text, 'hello from fake');
  assert.equal(usage.prompt_tokens, 12);
  assert.equal(usage.completion_tokens, 7);
  assert.equal(usage.prompt_tokens_details.cached_tokens, 3);

  const runner = client.chat.completions.stream({
    model: 'm', stream_options: { include_usage: true },
    tools: [{ type: 'function', function: { name: tool.name, description: tool.description, parameters: tool.schema } }],
    messages: [{ role: 'user', content: 'please use a tool' }],
  });
  const done = await runner.finalChatCompletion();
  const choice = done.choices[0];
  assert.equal(choice.finish_reason, 'tool_calls');
  assert.equal(choice.message.content, 'reading it');
  assert.equal(choice.message.tool_calls[0].function.name, 'read_file');
  assert.deepEqual(JSON.parse(choice.message.tool_calls[0].function.arguments), { path: 'README.md' });
});

test('Gemini streamGenerateContent', async () => {
  const ai = new GoogleGenAI({ apiKey: 'key-test', httpOptions: { baseUrl: base } });
  let text = '';
  let last;
  for await (const chunk of await ai.models.generateContentStream({ model: 'm', contents: 'hi' })) {
    text += chunk.text ?? '';
    last = chunk;
  }
  assert.equal(text, 'hello from fake');
  assert.equal(last.candidates[0].finishReason, 'STOP');
  assert.equal(last.usageMetadata.promptTokenCount, 12);

  const calls = [];
  for await (const chunk of await ai.models.generateContentStream({
    model: 'm', contents: 'please use a tool',
    config: { tools: [{ functionDeclarations: [{ name: tool.name, description: tool.description, parameters: tool.schema }] }] },
  })) {
    for (const c of chunk.functionCalls ?? []) calls.push(c);
  }
  assert.equal(calls.length, 1);
  assert.equal(calls[0].name, 'read_file');
  assert.deepEqual(calls[0].args, { path: 'README.md' });

  let thought = '';
  for await (const chunk of await ai.models.generateContentStream({ model: 'm', contents: 'think first' })) {
    for (const p of chunk.candidates?.[0]?.content?.parts ?? []) if (p.thought) thought += p.text;
  }
  assert.equal(thought, 'let me see');
});

// A conforming Agent Client Protocol agent written with the protocol's own
// SDK, scripted per test by its first argument. It speaks on its standard
// streams, as an adapter does, and reports what it saw of the client back in
// agent_message_chunk updates so the tests can read it on the client side.
import { spawn } from "node:child_process";
import { existsSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { Readable, Writable } from "node:stream";
import * as acp from "@agentclientprotocol/sdk";

const scenario = process.argv[2] ?? "updates";
// "load" and "load-refused" offer session/load. Their sessions are kept in
// the folder named by the second argument, one file per session holding its
// prompts and replies, so that a later run of the agent can replay them.
const offersLoad = scenario === "load" || scenario === "load-refused";
const journal = process.argv[3] ?? "";
let sessionId = "sess-1";
const sessionFile = (id) => join(journal, `${id.replace(/[^a-zA-Z0-9-]/g, "_")}.json`);
const history = (id) => (existsSync(sessionFile(id)) ? JSON.parse(readFileSync(sessionFile(id), "utf8")) : []);
const keep = (role, text) => {
  if (!journal) return;
  writeFileSync(sessionFile(sessionId), JSON.stringify([...history(sessionId), { role, text }]));
};
let cancelled = null; // resolves the running turn's wait for session/cancel

const say = (client, text) =>
  client.notify(acp.methods.client.session.update, {
    sessionId,
    update: { sessionUpdate: "agent_message_chunk", content: { type: "text", text } },
  });

const ask = (client, id) =>
  client.request(acp.methods.client.session.requestPermission, {
    sessionId,
    toolCall: { toolCallId: id, title: `touch ${id}`, kind: "execute", status: "pending",
                rawInput: { command: `touch ${id}` } },
    options: [
      { optionId: "allow", name: "Allow", kind: "allow_once" },
      { optionId: "reject", name: "Reject", kind: "reject_once" },
    ],
  });

const outcomeText = (r) =>
  r.outcome.outcome === "selected" ? `selected ${r.outcome.optionId}` : r.outcome.outcome;

async function prompt({ params, client }) {
  const text = params.prompt.map((b) => b.text ?? "").join("");
  switch (scenario) {
    case "load":
    case "load-refused":
      keep("user", text);
      keep("agent", `you said: ${text}`);
      await say(client, `you said: ${text}`);
      return { stopReason: "end_turn" };
    case "updates": {
      const count = Number(/^count (\d+)$/.exec(text)?.[1] ?? 0);
      for (let i = 0; i < count; i++) await say(client, `chunk ${i}`);
      if (count > 0) return { stopReason: "end_turn" };
      await say(client, `you said: ${text}`);
      await client.notify(acp.methods.client.session.update, {
        sessionId,
        update: { sessionUpdate: "agent_thought_chunk", content: { type: "text", text: "hmm" } },
      });
      await client.notify(acp.methods.client.session.update, {
        sessionId,
        update: { sessionUpdate: "tool_call", toolCallId: "t1", title: "List files", kind: "execute",
                  status: "pending", rawInput: { command: "ls" },
                  locations: [{ path: "/tmp/x", line: 4 }] },
      });
      await client.notify(acp.methods.client.session.update, {
        sessionId,
        update: { sessionUpdate: "tool_call_update", toolCallId: "t1", status: "completed",
                  content: [{ type: "content", content: { type: "text", text: "a.txt" } },
                            { type: "diff", path: "/tmp/x", oldText: "", newText: "new\n" }] },
      });
      await client.notify(acp.methods.client.session.update, {
        sessionId,
        update: { sessionUpdate: "plan",
                  entries: [{ content: "read", priority: "high", status: "completed" },
                            { content: "write", priority: "low", status: "pending" }] },
      });
      return { stopReason: "end_turn" };
    }
    case "permission": {
      const r = await ask(client, "p1");
      await say(client, outcomeText(r));
      return { stopReason: "end_turn" };
    }
    case "many-permissions": {
      // 33 at once: the client serves 32 and refuses the next.
      const all = await Promise.allSettled(
        Array.from({ length: 33 }, (_, i) => ask(client, `m${i}`)));
      for (const r of all) {
        await say(client, r.status === "fulfilled" ? outcomeText(r.value)
                                                   : `error ${r.reason.code} ${r.reason.message}`);
      }
      return { stopReason: "end_turn" };
    }
    case "cancel": {
      const wait = new Promise((resolve) => { cancelled = resolve; });
      const asked = Promise.all([ask(client, "c1"), ask(client, "c2")]);
      await wait;
      for (const r of await asked) await say(client, outcomeText(r));
      return { stopReason: "cancelled" };
    }
    case "fs": {
      try {
        await client.request("fs/read_text_file", { sessionId, path: "/etc/hostname" });
        await say(client, "read it");
      } catch (e) {
        await say(client, `error ${e.code} ${e.message}`);
      }
      return { stopReason: "end_turn" };
    }
    case "error":
      throw new acp.RequestError(-32603, "the model is unavailable");
    case "crash":
      process.stderr.write("fatal: the model exploded\n", () => process.exit(3));
      return new Promise(() => {});
    case "stall":
    case "trap":
      return new Promise(() => {});
    default:
      throw new Error(`unknown scenario ${scenario}`);
  }
}

if (scenario === "trap") {
  // An adapter that ignores hang-up, termination and the end of its input,
  // with a child of its own that does the same.
  process.on("SIGHUP", () => {});
  process.on("SIGTERM", () => {});
  setInterval(() => {}, 1000);
  const child = spawn("/bin/sh", ["-c", "trap '' HUP TERM; while :; do sleep 1; done"],
                      { stdio: "ignore" });
  process.stderr.write(`child ${child.pid}\n`);
}

acp
  .agent({ name: "quillmoor-test-agent" })
  .onRequest(acp.methods.agent.initialize, () => ({
    protocolVersion: scenario === "version2" ? 2 : acp.PROTOCOL_VERSION,
    agentCapabilities: { loadSession: offersLoad },
    agentInfo: { name: "test-agent", title: "Test agent", version: "1.0.0" },
    authMethods: [{ id: "login", name: "Log in", description: "Sign in with a browser" }],
  }))
  .onRequest(acp.methods.agent.authenticate, ({ params }) => {
    if (params.methodId !== "login") throw new acp.RequestError(-32602, "no such sign-in method");
    return {};
  })
  .onRequest(acp.methods.agent.session.new, () => {
    if (scenario === "auth") throw new acp.RequestError(-32000, "Authentication required");
    if (offersLoad) sessionId = `sess-${process.pid}-${Date.now()}`;
    return { sessionId };
  })
  .onRequest(acp.methods.agent.session.load, async ({ params, client }) => {
    if (scenario === "load-refused") throw new acp.RequestError(-32603, "that session is gone");
    if (!params.cwd.startsWith("/") || !Array.isArray(params.mcpServers)) {
      throw new acp.RequestError(-32602, "session/load without an absolute cwd and mcpServers");
    }
    if (!existsSync(sessionFile(params.sessionId))) {
      throw new acp.RequestError(-32002, `no session ${params.sessionId}`);
    }
    // The conversation replayed before the answer, as the protocol has it.
    sessionId = params.sessionId;
    for (const { role, text } of history(sessionId)) {
      await client.notify(acp.methods.client.session.update, {
        sessionId,
        update: { sessionUpdate: role === "user" ? "user_message_chunk" : "agent_message_chunk",
                  content: { type: "text", text } },
      });
    }
    return {};
  })
  .onRequest(acp.methods.agent.session.prompt, prompt)
  .onNotification(acp.methods.agent.session.cancel, () => {
    if (cancelled) cancelled();
  })
  .connect(acp.ndJsonStream(Writable.toWeb(process.stdout), Readable.toWeb(process.stdin)));

// Loopback stand-ins of the three model APIs the chat agent speaks, each
// answering in its vendor's own streaming format: Anthropic's Messages
// events, OpenAI's chat completion chunks and Gemini's streamGenerateContent
// chunks as server-sent events. One server answers all three, by path:
//
//   POST /v1/messages                              Anthropic
//   POST /v1/chat/completions                      OpenAI
//   POST /v1beta/models/<model>:streamGenerateContent?alt=sse   Gemini
//
// Every answer follows a fixed script read from the conversation's last
// message, so a test knows what comes back:
//   - a tool result: "done: tool ran";
//   - a prompt holding "use a tool": "reading it" and a call of read_file
//     with {"path":"README.md"};
//   - a prompt holding "run a command": "running it" and a call of
//     run_command with {"command":"echo from the tool"}, or, for "run a
//     command: X", with X as the command;
//   - a prompt holding "think": a reasoning block ("let me see"), then the text;
//   - a prompt holding "long answer": 200 numbered lines;
//   - anything else: "hello from fake", in three pieces.
// Usage is fixed per vendor (see kUsage* below). Pieces go out one chunk
// each, so a client sees them arrive one by one.
//
//   testsupport::ModelStandin apis;
//   auto wire = chat::NewWire("openai", apis.URL() + "/v1", "");
//   ... apis.Requests()[0].body ...
#pragma once

#include <string>
#include <vector>

#include "testsupport/http_standin.h"

namespace quillmoor::testsupport {

class ModelStandin {
 public:
  ModelStandin();

  // "http://127.0.0.1:<port>".
  std::string URL() const { return srv_.URL(); }
  int Port() const { return srv_.Port(); }
  std::vector<HttpStandin::Request> Requests() const { return srv_.Requests(); }
  // The server, to push a scripted answer ahead of the stand-in's own.
  HttpStandin& server() { return srv_; }

 private:
  HttpStandin srv_;
};

// The answer a stand-in gives to one request (exposed for a server of one's own).
HttpStandin::Response ModelAnswer(const HttpStandin::Request& req);

}  // namespace quillmoor::testsupport

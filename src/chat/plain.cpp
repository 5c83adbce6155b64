/*
 * Holds a conversation with a model, one line of input per turn. RunPlain takes or makes a wire,
 * then loops: it gets a prompt, adds it to messages, streams the answer through the printer and
 * adds that answer too, so the next request carries what was said before. The event callback
 * shares the answer text and the reasoning flag with the loop, which looks at them once the stream
 * has returned. A failed answer is shown as a red line and the loop goes on.
 */
#include "chat/plain.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "base/text.h"
#include "chat/printer.h"
#include "chat/wire.h"

namespace quillmoor::chat {

namespace {

std::string keyFrom(const Options& opts) {
  for (const auto& name : opts.KeyEnv) {
    // A variable that is set but empty is passed over, so the next name gets its turn.
    if (const char* v = std::getenv(name.c_str()); v != nullptr && *v != '\0') {
      return base::TrimSpace(v);
    }
  }
  const char* v = std::getenv("QUILLMOOR_API_KEY");
  return v == nullptr ? "" : base::TrimSpace(v);
}

void writeAll(std::FILE* f, std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), f);
  // A prompt has no line end, so without the flush it could sit in the stream's buffer while the
  // program waits for input.
  std::fflush(f);
}

}  // namespace

base::Status RunPlain(const Options& opts) {
  std::shared_ptr<Wire> wire = opts.wire;
  if (!wire) {
    auto made = NewWire(opts.Wire, opts.BaseURL, keyFrom(opts));
    if (!made) return base::Unexpected(made.error());
    wire = std::move(*made);
  }
  std::FILE* in = opts.In != nullptr ? opts.In : stdin;
  std::FILE* out = opts.Out != nullptr ? opts.Out : stdout;
  // A width fixed by the caller stays as it is; a measured one is taken again before each request,
  // to follow a resized window.
  const bool measured = opts.Width < 1;
  Printer p([out](std::string_view s) { writeAll(out, s); },
            measured ? resolveWidth(terminalWidth()) : opts.Width, opts.Colour);
  const std::string who = opts.Agent.empty() ? std::string(wire->Name()) : opts.Agent;
  const std::string model = opts.Model.empty() ? "the endpoint's own model" : opts.Model;
  p.line(Style::kDim, fmt::format("quillmoor chat · {} · {} · /exit to leave", who, model));

  std::vector<Message> messages;
  std::string task = base::TrimSpace(opts.Task);
  char* buf = nullptr;
  size_t cap = 0;
  for (;;) {
    std::string prompt;
    if (!task.empty()) {
      prompt = std::move(task);
      // A moved-from string has no promised content; clearing it makes sure the task is used only
      // once.
      task.clear();
    } else {
      p.blankLine();
      p.bare(Style::kBold, "you > ");
      const ssize_t n = ::getline(&buf, &cap, in);
      if (n < 0) {
        // Input ended with the cursor still behind the prompt, so an empty line moves it on before
        // leaving.
        p.line(Style::kPlain, "");
        break;
      }
      prompt = base::TrimSpace(std::string_view(buf, static_cast<size_t>(n)));
    }
    // Both checks come before the message is added, so neither a leaving word nor an empty line is
    // sent. They hold for the task as well.
    if (prompt == "/exit" || prompt == "/quit") break;
    if (prompt.empty()) continue;
    messages.push_back(Message{.role = std::string(kRoleUser), .text = prompt});

    if (measured) p.setWidth(resolveWidth(terminalWidth()));
    p.blankLine();
    std::string answer;
    bool reasoning = false;
    Request req{.model = opts.Model, .messages = messages, .max_tokens = opts.MaxTokens};
    auto st = wire->Stream({}, req, [&](const Event& e) {
      switch (e.kind) {
        case EventKind::EventText:
          if (reasoning) {
            // The last gathered word takes its style only when it is written, so the reasoning is
            // ended while dim is still on.
            p.endMessage();
            p.setDim(false);
            reasoning = false;
          }
          answer += e.text;
          p.text(e.text);
          break;
        case EventKind::EventReasoning:
          if (!reasoning) {
            p.line(Style::kDim, "thinking");
            p.setDim(true);
            reasoning = true;
          }
          p.text(e.text);
          break;
        case EventKind::EventNotice:
          p.line(Style::kDim, "(" + e.text + ")");
          break;
        default:
          break;
      }
    });
    if (reasoning) p.setDim(false);
    p.endMessage();
    answer = base::TrimSpace(answer);
    if (!answer.empty())
      messages.push_back(Message{.role = std::string(kRoleAssistant), .text = answer});
    if (!st) {
      p.line(Style::kRed, "the model could not answer: " + st.error().Text());
    } else if (answer.empty()) {
      p.line(Style::kDim, "(the model answered with nothing)");
    }
  }
  // getline grows one buffer and reuses it for each line, so it is freed once, after the loop.
  std::free(buf);
  return base::Ok();
}

}  // namespace quillmoor::chat

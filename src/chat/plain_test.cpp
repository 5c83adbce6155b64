#include "chat/plain.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "base/json.h"
#include "testsupport/model_standin.h"

namespace quillmoor::chat {
namespace {

// A plain conversation against each stand-in: the task first, then the
// prompts read, each answer streamed, the conversation carried on.
TEST(RunPlain, ConversesWithEachWire) {
  testsupport::ModelStandin apis;
  for (const std::string wire : {"anthropic", "openai", "gemini"}) {
    SCOPED_TRACE(wire);
    std::string input = "please think\n\n/exit\nnot sent\n";
    std::FILE* in = ::fmemopen(input.data(), input.size(), "r");
    char* buf = nullptr;
    size_t len = 0;
    std::FILE* out = ::open_memstream(&buf, &len);
    Options opts;
    opts.Wire = wire;
    opts.BaseURL = apis.URL() + (wire == "openai" ? "/v1" : "");
    opts.Model = "m";
    opts.Task = "hi";
    opts.Width = 60;
    opts.In = in;
    opts.Out = out;
    const size_t before = apis.Requests().size();
    ASSERT_TRUE(RunPlain(opts));
    std::fclose(in);
    std::fclose(out);
    const std::string text(buf, len);
    std::free(buf);
    // Nothing echoes the input here, so output follows a prompt directly. The empty line sends
    // nothing and adds no blank line, which leaves two prompts side by side before /exit ends the
    // run.
    EXPECT_EQ(text, "quillmoor chat · " + wire +
                        " · m · /exit to leave\n\nhello from fake\n\nyou > "
                        "thinking\nlet me see\nhello from fake\n\nyou > you > ");
    auto reqs = apis.Requests();
    ASSERT_EQ(reqs.size(), before + 2);
    // The second request carries the first answer.
    EXPECT_NE(reqs.back().body.find("hello from fake"), std::string::npos) << reqs.back().body;
  }
}

TEST(RunPlain, UnknownWireFails) {
  Options opts;
  opts.Wire = "smoke-signals";
  auto st = RunPlain(opts);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            R"(unknown wire "smoke-signals": it must be anthropic, openai or gemini)");
}

}  // namespace
}  // namespace quillmoor::chat

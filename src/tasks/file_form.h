// The JSON form of the task records and of the board file, for the board's
// own reading and writing (and the tests). Decoding follows the file's
// readers elsewhere: keys match regardless of letter case, unknown keys are
// ignored, and a value of the wrong type makes the whole file unreadable.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "tasks/board.h"
#include "tasks/records.h"

namespace quillmoor::tasks {

// The board file's content.
struct BoardFile {
  int64_t Version = 1;
  int64_t Next = 1;
  std::vector<Task> Tasks;
};

base::Json actorToJson(const Actor& a);
base::Json taskToJson(const Task& t);

// The bytes of tasks.json: two-space indentation, no line break at the end.
std::string encodeBoard(const BoardFile& f);
// The file's content as written; version and ids are not checked here.
base::Result<BoardFile> decodeBoard(std::string_view bytes);

// A board as one operation read it: the content, and whether the file was
// there (a new board gets the exclude entry when first written).
struct Board::Loaded {
  BoardFile file;
  bool existed = false;
};

}  // namespace quillmoor::tasks

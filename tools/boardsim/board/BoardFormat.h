// The board file's format, described once: every field with its type, range, default and help
// text. The parser takes each object's field names and each number's range from here, the writer
// writes the top-level fields in this order, the fuzz input's walk names the protocols and takes
// the ranges it fuzzes whole from here, and docs/board.md's board-file table is BoardFormatTable()
// (a test compares them).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace boardsim {

struct BoardField {
  // Where: "setup", "setup.size"; "[]" an array's element ("heap_buffers[].size"), "{}" the
  // value of an object keyed by numbers ("pcd_buffers{}.size").
  const char *Path;
  const char *Type;  // as docs/board.md gives it
  uint64_t Max;      // numbers: the largest value the field takes (0 for other types)
  const char *Default;
  const char *Help;
  const char *Only = nullptr;  // a sequence step's field: the action it belongs to
};

const std::vector<BoardField> &BoardFields();
// The field at Path (which must be described).
const BoardField &BoardFieldAt(const std::string &Path);
// The names of the fields an object at Path may hold ("" for the board itself), in order; for
// a sequence step, those of its action.
std::vector<std::string> BoardFieldNames(const std::string &Path, const std::string &Action = "");
// docs/board.md's table of the board's fields (Markdown).
std::string BoardFormatTable();

}  // namespace boardsim

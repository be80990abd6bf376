// The board format's one description against what uses it: every board file under tests/ (and
// each as the fuzzer's bytes) read, written and read again is the same board; every described
// field is set by some board file, so that the round trip covers it; the board-file table in
// docs/board.md is the description's.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "BoardFile.h"
#include "BoardFormat.h"
#include "PeImage.h"
#include "tests/fuzz/BoardFuzzInput.h"

namespace {

std::vector<std::string> BoardFiles() {
  std::vector<std::string> Files;
  for (const auto &E : std::filesystem::recursive_directory_iterator(BOARDSIM_SOURCE_DIR "/tests"))
    if (E.path().extension() == ".json") Files.push_back(E.path().string());
  std::sort(Files.begin(), Files.end());
  return Files;
}

std::string ReadText(const std::string &Path) {
  std::ifstream In(Path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
}

boardsim::BoardDescription ReadBack(const boardsim::BoardDescription &Board, std::string &Text) {
  Text = boardsim::BoardToText(Board);
  return boardsim::ParseBoard(Text, Board.Name, ".");
}

TEST(BoardFormat, EveryBoardFileReadWrittenAndReadAgainIsTheSameBoard) {
  std::vector<std::string> Files = BoardFiles();
  ASSERT_GT(Files.size(), 10u);
  std::vector<boardsim::BoardDescription> Boards = {boardsim::DefaultBoard()};
  for (const std::string &F : Files) Boards.push_back(boardsim::ReadBoardFile(F));
  for (const boardsim::BoardDescription &B : Boards) {
    SCOPED_TRACE(B.Name);
    std::string Text;
    EXPECT_TRUE(ReadBack(B, Text) == B) << Text;
    // The fuzzer's bytes of the board: a board of its own, which the text carries whole too.
    std::vector<uint8_t> Bytes = fuzzboard::BytesFromBoard(B);
    boardsim::BoardDescription Fuzzed = fuzzboard::BoardFromBytes(Bytes.data(), Bytes.size());
    EXPECT_TRUE(ReadBack(Fuzzed, Text) == Fuzzed) << Text;
  }
}

// Whether the JSON at J holds the field at Path ("a.b", "a[].b", "a{}.b").
bool Holds(const nlohmann::json &J, const std::string &Path) {
  if (Path.empty()) return true;
  size_t End = Path.find_first_of(".[{");
  std::string Name = Path.substr(0, End);
  if (!J.is_object() || !J.contains(Name)) return false;
  const nlohmann::json &V = J[Name];
  if (End == std::string::npos) return true;
  if (Path[End] == '.') return Holds(V, Path.substr(End + 1));
  std::string Rest = Path.substr(End + 2);  // after "[]" or "{}"
  if (!Rest.empty() && Rest[0] == '.') Rest.erase(0, 1);
  for (const nlohmann::json &E : V)
    if (Holds(E, Rest)) return true;
  return false;
}

TEST(BoardFormat, EveryDescribedFieldIsSetBySomeBoardFile) {
  std::vector<nlohmann::json> Files;
  for (const std::string &F : BoardFiles()) Files.push_back(nlohmann::json::parse(ReadText(F)));
  for (const boardsim::BoardField &F : boardsim::BoardFields()) {
    bool Set = false;
    for (const nlohmann::json &J : Files) Set |= Holds(J, F.Path);
    EXPECT_TRUE(Set) << F.Path << " is set by no board file under tests/";
  }
}

// The help texts name the protocols and the sequence's actions the parser takes, in the order
// of the tables the parser reads; each step field belongs to one of those actions.
TEST(BoardFormat, HelpNamesTheProtocolsAndActionsTheParserTakes) {
  auto Quoted = [](const std::string &Text, const std::regex &Pattern) {
    std::vector<std::string> Out;
    for (auto It = std::sregex_iterator(Text.begin(), Text.end(), Pattern); It != std::sregex_iterator(); ++It)
      Out.push_back((*It)[1]);
    return Out;
  };
  EXPECT_EQ(Quoted(boardsim::BoardFieldAt("protocols").Help, std::regex("`([a-z0-9_]+)`")), boardsim::KnownProtocols());
  std::vector<std::string> Actions;
  for (const boardsim::SequenceAction &A : boardsim::kSequenceActions) Actions.push_back(A.Name);
  EXPECT_EQ(Quoted(boardsim::BoardFieldAt("sequence").Help, std::regex(R"re("action": "([a-z0-9_]+)")re")),
            Actions);
  for (const boardsim::BoardField &F : boardsim::BoardFields())
    if (F.Only) EXPECT_NE(std::find(Actions.begin(), Actions.end(), F.Only), Actions.end()) << F.Path;
}

TEST(BoardFormat, DocsTableIsTheDescription) {
  std::string Doc = ReadText(BOARDSIM_SOURCE_DIR "/docs/board.md");
  std::string Table = boardsim::BoardFormatTable();
  size_t At = Doc.find(Table.substr(0, Table.find('\n') + 1));
  ASSERT_NE(At, std::string::npos) << "docs/board.md has no board-file table; it is:\n" << Table;
  size_t End = Doc.find("\n\n", At);
  EXPECT_EQ(Doc.substr(At, End - At + 1), Table);
}

}  // namespace

namespace {

// A misspelt name is refused with the nearest known one; a name near none gets no guess.
TEST(BoardFormat, MisspeltNamesGetTheNearestKnownOne) {
  const std::pair<const char *, const char *> Cases[] = {
      {R"({"faults": [{"service": "GetVarible"}]})", "; did you mean \"GetVariable\"?"},
      {R"({"faults": [{"service": "GetVariable", "status": "EFI_DEVICE_EROR"}]})", "; did you mean \"EFI_DEVICE_ERROR\"?"},
      {R"({"protocols": ["s3_save_stat"]})", "; did you mean \"s3_save_state\"?"},
      {R"({"sequence": [{"action": "install_protocol", "protocol": "Ready_To_Lock"}]})", "; did you mean \"ready_to_lock\"?"},
      {R"({"heap_bufers": []})", "unknown field 'heap_bufers'; did you mean \"heap_buffers\"?"},
      {R"({"setup": {"sise": 4}})", "unknown field 'setup.sise'; did you mean \"size\"?"},
      {R"({"faults": [{"service": "Reboot"}]})", ""},
  };
  for (auto [Board, Suggestion] : Cases) {
    SCOPED_TRACE(Board);
    try {
      boardsim::ParseBoard(Board, "test", ".");
      ADD_FAILURE() << "accepted";
    } catch (const boardsim::InputError &E) {
      std::string Message = E.what();
      if (*Suggestion)
        EXPECT_NE(Message.find(Suggestion), std::string::npos) << Message;
      else
        EXPECT_EQ(Message.find("did you mean"), std::string::npos) << Message;
    }
  }
}

}  // namespace

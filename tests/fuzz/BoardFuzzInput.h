// The fuzzer's bytes as a board, and a board as such bytes (the seed corpus made from the
// end-to-end boards). Both directions walk one field list, so a board written as bytes reads
// back as the same board, as far as the fuzzed fields reach.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "BoardFile.h"

namespace fuzzboard {

// Any bytes give a board; bytes that run out read as zeros. The board still goes through the
// board-file parser (see BoardToText) before it runs.
boardsim::BoardDescription BoardFromBytes(const uint8_t *Data, size_t Size);
std::vector<uint8_t> BytesFromBoard(const boardsim::BoardDescription &Board);

// The instruction budget of a fuzzed run: far above what any designed path needs.
constexpr uint64_t kInstructionBudget = 5000000;

}  // namespace fuzzboard

// The board-run target's mode by default, the one file compiled for each of the two targets
// (the rest of their code is compiled once for both): board_run_image_fuzz is board_run_fuzz in
// the image-mutating mode (BOARD_RUN_MUTATES_IMAGE=1).
#ifndef BOARD_RUN_MUTATES_IMAGE
#define BOARD_RUN_MUTATES_IMAGE 0
#endif

extern const bool kBoardRunMutatesImage = BOARD_RUN_MUTATES_IMAGE != 0;

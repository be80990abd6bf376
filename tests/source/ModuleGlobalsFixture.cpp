// An object for the module-globals check to read: one marked global, and writable state of each
// kind the check must find unmarked.
#include "Firmware/Base.h"

MODULE_GLOBAL UINT32 mMarkedGlobal;
UINT32 mUnmarkedGlobal;
UINT32 mUnmarkedInitialisedGlobal = 7;
static UINT32 mUnmarkedFileGlobal;
const UINT32 kReadOnlyGlobal = 9;

UINT32 *FixtureTouch() {
  static UINT32 UnmarkedLocal;
  mUnmarkedFileGlobal++;
  UnmarkedLocal += kReadOnlyGlobal;
  return &UnmarkedLocal;
}

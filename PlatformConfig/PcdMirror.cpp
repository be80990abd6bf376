// The PCD mirroring, in a fixed order that PCD callbacks elsewhere may observe. The statuses
// of the set operations are not examined.
#include "PcdMirror.h"
#include "../Entry/Helpers.h"

EXTERN_C_BEGIN

namespace {

VOID SetPcdBool(UINTN TokenNumber, BOOLEAN Value) { GetPcdProtocol()->SetBool(TokenNumber, Value); }

// One call per token, lowest bits first, each token taking Width bits of Field.
VOID SetPcdBitFields(UINTN FirstToken, UINTN Count, UINT8 Field, UINTN Width) {
  UINT8 Mask = (UINT8)((1u << Width) - 1);
  for (UINTN i = 0; i < Count; i++) {
    SetPcd8(FirstToken + i, (UINT8)((Field >> (i * Width)) & Mask));
  }
}

}  // namespace

VOID SetPcd8(UINTN TokenNumber, UINT8 Value) { GetPcdProtocol()->Set8(TokenNumber, Value); }

VOID MirrorConfigToPcds(const SETUP_CONFIG *Config) {
  SetPcdBool(809, Config->Pcd809);  // the byte as it is: 2 stays 2
  SetPcd8(225, (UINT8)Config->Pcd225);
  if (Config->Pcd781 != PCD781_UNCHANGED) {
    GetPcdProtocol()->Set64(781, Config->Pcd781);
  }
  SetPcdBitFields(758, 8, Config->PcdFlags758, 1);
  SetPcdBitFields(785, 8, Config->PcdFlags785, 1);
  SetPcdBitFields(771, 4, Config->PcdPairs771, 2);
  SetPcdBitFields(775, 4, Config->PcdPairs775, 2);
  SetPcd8(752, Config->Pcd752);
  SetPcd8(784, Config->Pcd784);
  SetPcd8(756, Config->Pcd756);
  SetPcd8(793, Config->Pcd793);
  SetPcd8(766, Config->Pcd766);
  SetPcd8(755, Config->Pcd755);
  SetPcd8(799, Config->Pcd799);
  SetPcd8(800, Config->Pcd800);
  SetPcd8(757, Config->Pcd757);
  SetPcd8(753, Config->Pcd753);
  SetPcd8(797, Config->Pcd797);
  SetPcd8(783, Config->Pcd783);
  SetPcdBool(227, FALSE);
  SetPcdBool(229, FALSE);
  SetPcd8(802, Config->Pcd802);
  SetPcdBool(741, Config->Pcd741);
  SetPcdBool(742, Config->Pcd742);
  SetPcd8(811, Config->Pcd811);
  SetPcd8(728, Config->Pcd728);
  SetPcdBool(750, TRUE);
}

EXTERN_C_END

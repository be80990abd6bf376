// The PCD mirroring: Setup options copied into dynamic PCD tokens, plus three fixed values.
#pragma once
#include "SetupConfig.h"

// Token 781 keeps its value when the image holds this.
#define PCD781_UNCHANGED 0xFFull

EXTERN_C_BEGIN

// Config must hold Setup data (SetupMissing 0). 46 calls, 47 when token 781 is written.
VOID MirrorConfigToPcds(const SETUP_CONFIG *Config);
VOID SetPcd8(UINTN TokenNumber, UINT8 Value);

EXTERN_C_END

#pragma once

#include <string>

#include "Input/NameTable.h"

// Key and button names of the uinput back end: Linux input event codes. Constant
// tables fixed when the program is built; any thread reads them without a lock.
extern const NameTable uinputKeyCodes;
extern const NameTable uinputButtonCodes;

// The Linux key code of a key name (see `lookupNameCode`).
int uinputKeyCode(const std::string& name);
// The Linux button code of a button name (see `lookupNameCode`).
int uinputButtonCode(const std::string& name);
// True when the key code of the name is one of the eight shift, control, alt and
// meta keys.
bool uinputIsModifier(const std::string& name);

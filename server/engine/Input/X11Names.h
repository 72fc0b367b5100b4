#pragma once

#include <string>

#include "Input/NameTable.h"

// Key and button names of the X11 back end: keysyms and core pointer button
// numbers. Constant tables fixed when the program is built; any thread reads them
// without a lock.
extern const NameTable x11KeySyms;
extern const NameTable x11ButtonCodes;

// The keysym of a key name (see `lookupNameCode`).
int x11KeySym(const std::string& name);
// The pointer button number of a button name (see `lookupNameCode`).
int x11ButtonCode(const std::string& name);
// True when the keysym of the name is Shift, Control, Meta, Alt, Super or Hyper
// (left or right); Caps Lock and Shift Lock are not.
bool x11IsModifier(const std::string& name);

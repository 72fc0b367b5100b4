#pragma once

// The legacy X11 keysym that types a Unicode character, for code points up to
// U+318E; 0 where there is none (also outside that range and for negative values).
// Any thread.
int unicodeToKeysym(int codePoint);

// The number of characters that have a keysym.
int unicodeKeysymCount();

#pragma once

// Declared with the script layer, which calls it too.
#include "Libs/IAgentServer.h"

#pragma once

// The request type lives with the script layer, which every agent operation hands down to.
#include "Libs/AgentRequest.h"

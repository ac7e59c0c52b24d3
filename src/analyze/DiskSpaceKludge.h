#pragma once
// The free-space query lives with the other file-system helpers; this name stays for its callers.
#include "common/DiskSpaceKludge.h"

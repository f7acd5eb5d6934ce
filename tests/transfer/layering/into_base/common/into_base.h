// A primitive of the library that takes a header of base/ that is no header-only primitive: the
// layering check must refuse it, as the library links nothing of the programs.
#pragma once

#include "base/result.h"

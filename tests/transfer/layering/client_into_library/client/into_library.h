// zorvan-update reaching inside the library: the layering check must refuse it, as only
// transfer/include/Quenlo.h is for the programs.
#pragma once

#include "transfer/common/file.h"

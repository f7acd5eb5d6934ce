// The shared folder taking a header of the server: the layering check must refuse it, as base/
// includes nothing of ours.
#pragma once

#include "server/verify/verify.h"

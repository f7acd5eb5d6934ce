// A shared primitive that reaches up into an engine: the layering check must refuse it.
#pragma once

#include "transfer/https/https_transfer.h"

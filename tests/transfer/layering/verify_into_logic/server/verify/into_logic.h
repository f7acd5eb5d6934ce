// A check that reaches up into the update logic: the layering check must refuse it.
#pragma once

#include "server/download_item.h"

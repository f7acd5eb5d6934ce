// The update logic reaching up into the bus hosting: the layering check must refuse it.
#pragma once

#include "server/bus/item_object.h"

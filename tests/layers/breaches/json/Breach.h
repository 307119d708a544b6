// A header of the json layer that includes a system header; the layer check must report it.
#pragma once

#include <unistd.h>

#include <string>

#include "core/StrUtils.h"

// A source of the core layer that reaches up to the log layer; the layer check must report it.
#include "core/StrUtils.h"
#include "log/DebugLog.h"
#include "platform/Clock.h"

// The platform layer may include system headers; the layer check must accept this file.
#include <unistd.h>

#include "platform/Clock.h"

// The JSON library in one include: value model, parser and document builder, text writer. Used by
// the message envelope and catalogue and by the debug log's settings file.
#pragma once

#include "json/JsonParser.h"
#include "json/JsonValue.h"
#include "json/JsonWriter.h"

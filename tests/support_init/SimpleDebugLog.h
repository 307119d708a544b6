// The debug log of programs that keep no log (fuzz targets, benchmarks): a synchronous log that formats
// each record as the file log does, applies the logging level, the records-per-minute limit and the log
// streams, and hands every record to the log sink (ILogSink). It writes no files.
#pragma once

#include <memory>

class IDebugLog;

// A new synchronous log with the defaults: logging level 2, 10000 records per minute, no streams listed,
// no sink (records are then dropped).
std::shared_ptr<IDebugLog> CreateSimpleDebugLog();

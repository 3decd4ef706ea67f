// Structured log events with levels. The engine reports through log_event; nothing is printed
// unless a sink is installed (the Python module installs none, so events are discarded).
#pragma once

#include <string_view>

namespace korvane_common {

enum class LogLevel { Debug, Info, Warn, Error };

using LogSink = void (*)(LogLevel level, std::string_view message);

// Installs the process-wide sink (nullptr discards events). Not synchronised with log_event:
// install it before starting threads.
void set_log_sink(LogSink sink);
void log_event(LogLevel level, std::string_view message);

}  // namespace korvane_common

/*
 * Hands each event to one process-wide function pointer, called directly on the logging thread.
 */
#include "common/utils/log.hpp"

namespace korvane_common {
namespace {
LogSink g_sink = nullptr;
}

void set_log_sink(LogSink sink) { g_sink = sink; }

void log_event(LogLevel level, std::string_view message) {
  if (g_sink) g_sink(level, message);
}

}  // namespace korvane_common

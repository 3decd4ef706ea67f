// Forwards the engine's log events (common/utils/log.hpp) to Python's `logging`, logger
// "korvane": debug, info, warning and error as DEBUG, INFO, WARNING and ERROR. An event can be
// raised on any thread, with or without the interpreter lock, and under engine locks, so the
// sink only queues it (C++ only, no Python); the queue is emptied into `logging` with the lock
// held and no engine lock: at the end of opening and closing a database, and otherwise by a
// pending call that the interpreter runs on its main thread at the next bytecode boundary.
// Once the interpreter has finished, `logging` is gone: warnings and errors then go straight to
// the standard error, one line each ("ERROR:korvane:..."), and so do those left unread.
#pragma once

namespace korvane {

// Installs the sink; called once by the module initialiser, before any engine thread exists.
void install_engine_log();
// Emits the queued events. Needs the interpreter lock; must not be called under an engine lock.
// Never fails: a failing handler is reported as unraisable and the rest are still emitted.
void forward_engine_log();
// Writes the events still queued to the standard error (see above) and empties the queue. For
// the end of the process, when the interpreter has finished; no Python API.
void write_unforwarded_engine_log();

}  // namespace korvane

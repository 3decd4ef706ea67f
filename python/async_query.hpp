// KorvaneDB.execute_async: runs a query on a worker thread and hands its outcome to an asyncio
// future of the calling thread's running loop.
//
// On the caller's thread (interpreter lock held): the arguments are checked and the parameters
// converted, the running loop is looked up (asyncio's RuntimeError when there is none, before
// any thread exists), a future is made on it and the job goes to the process's WorkerPool. On a
// worker thread, without the interpreter lock: the engine call under the database lock in shared
// mode; then the handle is released (which may close the database) and the outcome is handed to
// the loop. A loop that watches descriptors gets it through an inbox of its own (an eventfd it
// reads, registered on first use): the worker only queues it and signals, and the loop's thread
// makes the AsyncQueryResult (or the mapped exception) and completes the future itself, in the
// caller's copied context. The loop spends nothing on a job while it is out: it sleeps in its
// selector, or serves its other callbacks, until the one signal comes (polling for a short
// query's outcome cost the loop more CPU than the query's whole hand-over). Only while outcomes
// have been coming within a few microseconds of their submission does it first look for the
// outcome itself, awake, for at most that long, in one callback scheduled with call_soon: the
// worker then queues the outcome without a signal, and the loop is not put to sleep and woken
// for a query that is over sooner than that takes. Any other loop, and
// one that has closed, gets it as before: the worker takes the interpreter lock and schedules it
// with call_soon_threadsafe. A future cancelled in the
// meantime gets nothing, on either side of that hand-over. Cancelling also stops the job: the
// future (an asyncio.Future of a class of this module) has a cancel() that first asks the job's
// interrupt token to stop, which the engine polls at batch boundaries (and the job before it
// starts), so a cancelled query stops early and a writing one rolls back. The token decides that
// request against the writing query's commit point with one compare-exchange: once the query
// has committed, cancel() returns False and the future completes with its result, so a future
// that reports cancellation wrote nothing. The future's done-callback asks the same of a job whose
// future was completed some other way.
//
// Interpreter exit: once the interpreter has begun to shut down (an atexit hook registered when
// the pool is first used marks it, and the interpreter's own finalising flag backs it), a job
// that finishes touches no Python object: it drops its outcome and leaks its references to the
// loop, future and context rather than release them without the interpreter.
#pragma once

#include "python/binding.hpp"
#include "python/database.hpp"

namespace korvane {

// The body of KorvaneDB.execute_async(query, params=None): returns the future.
PyRef execute_async(const SharedKorvaneDB& db, Args& args);

}  // namespace korvane
